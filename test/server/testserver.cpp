/*
 * Plays a file-sync server for client tests: WebDAV, chunked and bulk uploads, the OCS API,
 * logins, avatars and the updater. handle() takes one request, lets fault rules and the path
 * prefix answer first, passes the rest to dispatch(), which routes it by path, and logs the
 * outcome. Each user has a DavTree, and the ways of uploading a file meet in storeFile(), which
 * checks conditions and checksum before old content is replaced. Unfinished uploads, jobs, locks
 * and held answers outlive a request, so the order of requests matters. Large bodies are hashed on
 * helper threads.
 */
#include "testserver.h"

#include "activityfilterapi.h"
#include "davtree.h"
#include "xmlnamespaces.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QThreadPool>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <openssl/evp.h>
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <unistd.h>
#include <zlib.h>

namespace VYC {

namespace {

const QString davNs = QStringLiteral("DAV:");
const QString vyNs = QString::fromLatin1(XmlNamespaces::vy);
const QString zvNs = QString::fromLatin1(XmlNamespaces::zv);
const QString ocsNs = QString::fromLatin1(XmlNamespaces::ocs);
// The request log keeps at most the first 64 KiB of a body, so large uploads do not pile up in
// memory there.
constexpr int logBodyLimit = 64 * 1024;

QByteArray xmlEscape(const QString &text)
{
    // The scan comes first because file lists escape several texts per entry: text without one of
    // the four characters skips the copy that toHtmlEscaped() builds. "a&b" becomes "a&amp;b".
    for (const QChar c : text) {
        if (c == QLatin1Char('<') || c == QLatin1Char('>') || c == QLatin1Char('&') || c == QLatin1Char('"'))
            return text.toHtmlEscaped().toUtf8();
    }
    return text.toUtf8();
}

QByteArray httpDate(qint64 secs)
{
    // RFC 7231 IMF-fixdate with English names whatever the locale; written
    // by hand because listings format one per entry.
    static const char days[7][4] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The time must be taken in UTC, since the text below ends in "GMT" whatever the machine's
    // time zone is.
    const QDateTime t = QDateTime::fromSecsSinceEpoch(secs, Qt::UTC);
    const QDate d = t.date();
    const QTime tm = t.time();
    char buf[40];
    // Qt counts weekdays from 1 for Monday and months from 1, hence the two "- 1". For secs = 0
    // the weekday is 4, so days[3] gives "Thu" and the result is "Thu, 01 Jan 1970 00:00:00 GMT".
    snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[d.dayOfWeek() - 1], d.day(), months[d.month() - 1],
        d.year(), tm.hour(), tm.minute(), tm.second());
    return QByteArray(buf);
}

QString propKey(const QString &ns, const QString &name)
{
    // Joins namespace and name into one key, such as "{DAV:}getetag". Dead properties are stored
    // under this key, and davPropfind() takes it apart again at the "}", so both places must keep
    // to the same form.
    return QLatin1Char('{') + ns + QLatin1Char('}') + name;
}

// "Sabre\DAV\Exception\..." names are what clients match on in error bodies.
QByteArray exceptionFor(int status)
{
    // A status that is not listed, such as 500 or 502, gets the bare base name, so an error body
    // has an exception name in any case.
    switch (status) {
    case 400: return QByteArrayLiteral("Sabre\\DAV\\Exception\\BadRequest");
    case 401: return QByteArrayLiteral("Sabre\\DAV\\Exception\\NotAuthenticated");
    case 403: return QByteArrayLiteral("Sabre\\DAV\\Exception\\Forbidden");
    case 404: return QByteArrayLiteral("Sabre\\DAV\\Exception\\NotFound");
    case 405: return QByteArrayLiteral("Sabre\\DAV\\Exception\\MethodNotAllowed");
    case 409: return QByteArrayLiteral("Sabre\\DAV\\Exception\\Conflict");
    case 412: return QByteArrayLiteral("Sabre\\DAV\\Exception\\PreconditionFailed");
    case 415: return QByteArrayLiteral("Sabre\\DAV\\Exception\\UnsupportedMediaType");
    case 416: return QByteArrayLiteral("Sabre\\DAV\\Exception\\RequestedRangeNotSatisfiable");
    case 423: return QByteArrayLiteral("Sabre\\DAV\\Exception\\Locked");
    case 501: return QByteArrayLiteral("Sabre\\DAV\\Exception\\NotImplemented");
    case 503: return QByteArrayLiteral("Sabre\\DAV\\Exception\\ServiceUnavailable");
    case 507: return QByteArrayLiteral("Sabre\\DAV\\Exception\\InsufficientStorage");
    default: return QByteArrayLiteral("Sabre\\DAV\\Exception");
    }
}

QString defaultMessageFor(int status)
{
    // The texts here replace the plain HTTP reason phrase for statuses where clients show or
    // compare the message. Other statuses fall back to the phrase.
    switch (status) {
    case 503: return QStringLiteral("Service unavailable");
    case 507: return QStringLiteral("Insufficient space in target");
    case 423: return QStringLiteral("The resource you tried to edit is locked");
    case 412: return QStringLiteral("An If-Match header was specified, but none of the specified ETags matched.");
    default: return QString::fromLatin1(reasonPhrase(status));
    }
}

ServerResponse davError(int status, const QString &message, const QByteArray &exception = QByteArray())
{
    // The exception name follows from the status unless the caller passes one, as for a bad path,
    // where a 400 must read "InvalidPath" instead of "BadRequest".
    ServerResponse r;
    r.status = status;
    r.body = davErrorBody(exception.isEmpty() ? exceptionFor(status) : exception, message);
    r.setHeader("Content-Type", "application/xml; charset=utf-8");
    return r;
}

// Checksum types the server can verify, by the names uploads use.
class ChecksumVerifier
{
public:
    explicit ChecksumVerifier(const QByteArray &header)
    {
        // The header holds one "TYPE:hex" entry (some uploaders send several,
        // space separated); the first recognised one is checked.
        for (const QByteArray &entry : header.split(' ')) {
            const int colon = entry.indexOf(':');
            // An entry without a type in front of the colon, such as ":abcd" or "abcd", cannot be
            // checked and is passed over.
            if (colon <= 0)
                continue;
            const QByteArray type = entry.left(colon).toUpper();
            // Set before the type is known. For an entry with an unknown type the value is
            // overwritten by the next entry or stays without effect, since the verifier is then
            // not active.
            _expected = entry.mid(colon + 1).toLower();
            const EVP_MD *md = nullptr;
            _sha1 = type == "SHA1";
            if (type == "SHA1")
                md = EVP_sha1();
            else if (type == "MD5")
                md = EVP_md5();
            else if (type == "SHA256")
                md = EVP_sha256();
            else if (type == "SHA3-256")
                md = EVP_sha3_256();
            else if (type == "ADLER32")
                _adler = true;
            else
                continue;
            if (md) {
                _digest = EVP_MD_CTX_new();
                // A digest that cannot be set up is remembered rather than reported here.
                // matches() then refuses the upload, where otherwise an unchecked body would pass
                // as checked.
                if (!_digest || EVP_DigestInit_ex(_digest, md, nullptr) != 1)
                    _failed = true;
            }
            _active = true;
            // Called this way zlib returns the start value of the sum, which is 1 and not 0.
            _adlerValue = adler32(0L, Z_NULL, 0);
            return;
        }
    }
    // Freeing a null context is allowed, so this also fits ADLER32 and a verifier that found
    // nothing to check.
    ~ChecksumVerifier() { EVP_MD_CTX_free(_digest); }
    ChecksumVerifier(const ChecksumVerifier &) = delete;
    ChecksumVerifier &operator=(const ChecksumVerifier &) = delete;

    bool active() const { return _active; }
    bool isSha1() const { return _active && _sha1; }
    QByteArray expected() const { return _expected; }
    void add(const char *data, qint64 size)
    {
        // Without a recognised checksum neither branch applies, so callers may feed data without
        // asking active() first.
        if (_digest) {
            if (EVP_DigestUpdate(_digest, data, size_t(size)) != 1)
                _failed = true;
        } else if (_adler) {
            // zlib takes at most 4 GiB at once.
            while (size > 0) {
                // zlib takes the length as a uInt, so a larger block is fed in steps of 1 GiB; 2.5
                // GiB makes three calls.
                const uInt n = uInt(qMin<qint64>(size, 1 << 30));
                _adlerValue = adler32(_adlerValue, reinterpret_cast<const Bytef *>(data), n);
                data += n;
                size -= n;
            }
        }
    }
    // Closes the digest and compares it, so it can be asked once, after the last add(). An upload
    // without a recognised checksum counts as matching, because there is nothing to hold against
    // it.
    bool matches()
    {
        if (!_active)
            return true;
        if (_failed)
            return false;
        if (_digest) {
            unsigned char md[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            if (EVP_DigestFinal_ex(_digest, md, &length) != 1)
                return false;
            return QByteArray(reinterpret_cast<const char *>(md), int(length)).toHex() == _expected;
        }
        // Senders write this checksum with or without leading zeros. Both sides are padded to
        // eight digits, so the value 1 matches "1" as well as "00000001".
        return QByteArray::number(qulonglong(_adlerValue), 16).rightJustified(8, '0') == _expected.rightJustified(8, '0');
    }

private:
    bool _active = false;
    bool _sha1 = false;
    bool _adler = false;
    bool _failed = false;
    uLong _adlerValue = 0;
    QByteArray _expected;
    EVP_MD_CTX *_digest = nullptr;
};

// The chunks of an upload read one after the other as one file, straight
// from where each is kept.
class ChunkSequence : public QIODevice
{
public:
    // Keeps its own copy of the chunk list, so the chunks stay available for as long as the
    // sequence is in use, even after the upload's entry was removed. The total size is the sum of
    // the recorded chunk sizes.
    explicit ChunkSequence(const QVector<StoredChunk> &parts)
        : _parts(parts)
    {
        for (const auto &part : _parts)
            _size += part.size;
        // Unbuffered, so that QIODevice puts no buffer of its own in between and large reads go
        // straight to readData().
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return false; }
    qint64 size() const override { return _size; }
    bool seek(qint64 pos) override
    {
        // The base class must hear of the new position too, since it keeps pos() itself;
        // readData() works from _index and _offset alone.
        if (pos < 0 || pos > _size || !QIODevice::seek(pos))
            return false;
        _index = 0;
        _offset = pos;
        // Turns a position in the whole into a chunk and an offset within it. With chunks of 10,
        // 10 and 5 bytes, position 12 becomes chunk 1, offset 2, and position 25 becomes index 3,
        // where reading gives no more bytes.
        while (_index < _parts.size() && _offset >= _parts.at(_index).size) {
            _offset -= _parts.at(_index).size;
            ++_index;
        }
        return true;
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        qint64 done = 0;
        // One read may cross chunk borders. Asked for 8 bytes at position 6 of two 10-byte chunks,
        // the loop takes 4 bytes from the first and 4 from the second.
        while (done < maxSize && _index < _parts.size()) {
            const StoredChunk &part = _parts.at(_index);
            const qint64 want = qMin(maxSize - done, part.size - _offset);
            qint64 got = 0;
            if (part.file) {
                // The file's own position is compared on each pass and moved only when it differs,
                // so reading a chunk from start to end needs no extra seeks.
                if (part.file->pos() != _offset && !part.file->seek(_offset))
                    return -1;
                got = part.file->read(data + done, want);
                if (got <= 0)
                    return -1; // the spooled file lost bytes: no silent short file
            } else {
                got = want;
                memcpy(data + done, part.data.constData() + _offset, size_t(got));
            }
            done += got;
            _offset += got;
            if (_offset >= part.size) {
                ++_index;
                _offset = 0;
            }
        }
        return done;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QVector<StoredChunk> _parts;
    qint64 _size = 0;
    int _index = 0;
    qint64 _offset = 0;
};

// Runs tasks one after another, in the order given, on a thread of its own.
class SerialWorker
{
public:
    // With a single thread the pool can run just one task at a time, which gives the order that
    // hashing depends on.
    SerialWorker() { _pool.setMaxThreadCount(1); }
    // Tasks hold pointers to the objects that posted them, so the worker must not go away while
    // one is waiting or running.
    ~SerialWorker() { _pool.waitForDone(); }
    SerialWorker(const SerialWorker &) = delete;
    SerialWorker &operator=(const SerialWorker &) = delete;

    void post(std::function<void()> task) { _pool.start(std::move(task)); }
    void waitForDone() { _pool.waitForDone(); }

private:
    QThreadPool _pool;
};

// Feeds a verifier from a thread of its own once a body gets large, so that
// hashing a large upload runs alongside storing it instead of after it.
// Blocks are hashed in the order they were added.
class BackgroundHasher
{
public:
    explicit BackgroundHasher(ChecksumVerifier &verifier)
        : _verifier(verifier)
        , _room(maxQueuedBytes)
    {
    }
    // Queued blocks refer to the verifier and to this object, so they are worked off before either
    // can disappear. For the same reason the verifier must be declared before the hasher, as
    // storeFileContent() does.
    ~BackgroundHasher() { finish(); }
    BackgroundHasher(const BackgroundHasher &) = delete;
    BackgroundHasher &operator=(const BackgroundHasher &) = delete;

    void add(const char *data, qint64 size)
    {
        // Up to 4 MiB in all are hashed on the calling thread, where a second thread would gain
        // little. With blocks of 1 MiB the first four are done here and the fifth starts the
        // worker. Once it exists, all later blocks go there, however small, or they would overtake
        // the queued ones.
        if (!_worker && _added + size <= inlineBytes) {
            _added += size;
            _verifier.add(data, size);
            return;
        }
        if (!_worker)
            _worker = std::make_unique<SerialWorker>();
        // At most so much waits, copied, for its turn.
        const int held = int(qMin(size, maxQueuedBytes));
        // Blocks the caller while 64 MiB are waiting, so a fast sender cannot fill the memory with
        // copies. A block above the limit asks for just the 64 MiB that exist; asking for its full
        // size would wait forever.
        _room.acquire(held);
        _added += size;
        // The block is copied because the caller may reuse its buffer as soon as add() returns.
        // The room is given back after hashing, in the same amount that was taken.
        _worker->post([this, held, block = QByteArray(data, int(size))] {
            _verifier.add(block.constData(), block.size());
            _room.release(held);
        });
    }

    // Waits until every block is hashed.
    void finish()
    {
        if (_worker)
            _worker->waitForDone();
    }

private:
    static constexpr qint64 inlineBytes = 4 * 1024 * 1024;
    static constexpr qint64 maxQueuedBytes = 64 * 1024 * 1024;

    ChecksumVerifier &_verifier;
    QSemaphore _room;
    std::unique_ptr<SerialWorker> _worker;
    qint64 _added = 0;
};

}

// A SHA1 over an upload's chunks in the order they arrive, computed on a
// thread of its own while the client sends the next ones, so that the MOVE
// assembling a large upload need not read all of it again to check it. It
// counts only when the chunks it covers are exactly the ones assembled.
// Used from one thread; only the hashing runs on the other.
class RunningSha1
{
public:
    RunningSha1()
        : _context(EVP_MD_CTX_new())
    {
        // A digest that cannot be started marks itself as failed. covers() is then false and the
        // MOVE hashes the assembled content in the ordinary way.
        _failed = !_context || EVP_DigestInit_ex(_context, EVP_sha1(), nullptr) != 1;
    }
    ~RunningSha1()
    {
        // The flag lets a task leave its read loop early, so dropping an abandoned upload does not
        // wait for gigabytes to be hashed. The wait must still come before the context is freed,
        // as the task may be using it.
        _stop = true;
        _worker.waitForDone();
        EVP_MD_CTX_free(_context);
    }
    RunningSha1(const RunningSha1 &) = delete;
    RunningSha1 &operator=(const RunningSha1 &) = delete;

    // False when the chunk does not come after every chunk before it.
    bool append(qint64 number, const StoredChunk &chunk)
    {
        // A running digest cannot take an earlier chunk in afterwards. Chunks 1, 2, 5 are fine;
        // after 5, number 3 is refused, and so is a second 5. The caller then drops this object.
        if (!_numbers.isEmpty() && number <= _numbers.last())
            return false;
        // Numbers and sizes are noted on the caller's thread and the worker does not touch them,
        // so covers() can read them without a lock.
        _numbers.append(number);
        _sizes.append(chunk.size);
        // The task takes its own copy of the chunk, which keeps the data at hand until it has been
        // hashed. After one failure the later chunks are skipped, since the digest is lost anyway.
        _worker.post([this, chunk] {
            if (!_failed && !hash(chunk))
                _failed = true;
        });
        return true;
    }

    // Whether the chunks hashed are `numbers` with `sizes`, so far without
    // a read error.
    bool covers(const QVector<qint64> &numbers, const QVector<qint64> &sizes) const
    {
        // Numbers and sizes must both agree with what is being assembled. If a chunk was left out,
        // the lists differ and the digest is not used. Chunks may still be waiting to be hashed at
        // this point; result() waits for them.
        return !_failed && numbers == _numbers && sizes == _sizes;
    }

    // The digest in hex once every chunk is hashed; empty when a chunk could
    // not be read. Later chunks may still follow.
    QByteArray result()
    {
        // After the wait no task is running, so the context can be read here without a lock.
        _worker.waitForDone();
        if (_failed)
            return QByteArray();
        // The digest is finished on a copy of the context, because finishing closes a context for
        // good. The original stays open for chunks that come later.
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> final(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!final || EVP_MD_CTX_copy_ex(final.get(), _context) != 1 || EVP_DigestFinal_ex(final.get(), md, &length) != 1)
            return QByteArray();
        return QByteArray(reinterpret_cast<const char *>(md), int(length)).toHex();
    }

private:
    bool hash(const StoredChunk &chunk)
    {
        if (!chunk.file)
            return EVP_DigestUpdate(_context, chunk.data.constData(), size_t(chunk.data.size())) == 1;
        auto *file = qobject_cast<QFileDevice *>(chunk.file.data());
        // Reading past the device's own position needs a real file descriptor. A device without
        // one counts as a failure, and the digest is then given up.
        if (!file || file->handle() < 0)
            return false;
        QByteArray block(1024 * 1024, Qt::Uninitialized);
        off_t offset = 0;
        while (offset < chunk.size) {
            if (_stop)
                return false;
            // pread takes the offset as an argument and leaves the file's position alone, which
            // matters because another thread may be reading the same file at the same time.
            const ssize_t n = ::pread(file->handle(), block.data(), size_t(qMin<qint64>(block.size(), chunk.size - offset)), offset);
            if (n < 0 && errno == EINTR)
                continue;
            // Zero here means the file ended before its recorded size was reached, so it counts as
            // a failure just like a read error. An interrupted call was already repeated above.
            if (n <= 0)
                return false;
            if (EVP_DigestUpdate(_context, block.constData(), size_t(n)) != 1)
                return false;
            offset += n;
        }
        return true;
    }

    EVP_MD_CTX *_context = nullptr;
    SerialWorker _worker;
    QVector<qint64> _numbers;
    QVector<qint64> _sizes;
    // Written by the hashing thread and read by the owner's thread without a lock, hence atomic;
    // the same holds for _stop in the other direction.
    std::atomic<bool> _failed { false };
    std::atomic<bool> _stop { false };
};

namespace {

// Feeds a whole open file to the verifier in large reads straight into
// one buffer: the hash, not the reading, sets the pace. pread leaves the
// device's own position alone.
bool hashFile(QFileDevice *file, ChecksumVerifier &verifier, QString *error)
{
    // One megabyte at a time, in a buffer that is reused and not cleared first, as each read
    // overwrites what gets hashed.
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    off_t offset = 0;
    while (true) {
        const ssize_t n = ::pread(file->handle(), block.data(), size_t(block.size()), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = QStringLiteral("read '%1': %2").arg(file->fileName(), QString::fromLocal8Bit(strerror(errno)));
            return false;
        }
        // The loop runs to the end of the file and does not rely on a size noted earlier. Short
        // reads do no harm, since the offset moves on by what was really read.
        if (n == 0)
            return true;
        verifier.add(block.constData(), n);
        offset += n;
    }
}

// The open file that holds the whole upload when it came as one spooled
// chunk: it can take the destination's place as it is. Null otherwise.
QFileDevice *wholeFileOf(const QVector<StoredChunk> &parts, qint64 total)
{
    // With two chunks, or with one held in memory, no single file has the whole content, and the
    // caller has to copy.
    if (parts.size() != 1 || !parts.first().file)
        return nullptr;
    auto *file = qobject_cast<QFileDevice *>(parts.first().file.data());
    // Bytes still in the device's write buffer are not in the file yet.
    if (!file || file->handle() < 0 || !file->flush())
        return nullptr;
    // Both sizes must agree with the announced total. Otherwise the file on disk is not exactly
    // the upload and must not be put in place as it is.
    if (parts.first().size != total || file->size() != total)
        return nullptr;
    return file;
}

// A chunk as the request brought it; a spooled body is kept as it is.
StoredChunk keepChunk(const ServerRequest &request)
{
    StoredChunk chunk;
    // The body is the spooled file only if both point to the same object; then the file is kept
    // open and nothing is copied. In other cases the body is read into memory, and a request
    // without a body gives an empty chunk.
    if (request.spooledBody && request.spooledBody.get() == request.body) {
        chunk.file = request.spooledBody;
        chunk.size = chunk.file->size();
    } else {
        chunk.data = request.body ? request.body->readAll() : QByteArray();
        chunk.size = chunk.data.size();
    }
    return chunk;
}

QJsonObject deepMerge(QJsonObject base, const QJsonObject &over)
{
    // Objects are merged key by key at each depth, while any other value, arrays included,
    // replaces the old one whole. Merging {"dav": {"chunking": ""}} changes that one entry and
    // leaves "bulkupload" beside it as it was.
    for (auto it = over.begin(); it != over.end(); ++it) {
        if (it.value().isObject() && base.value(it.key()).isObject())
            base.insert(it.key(), deepMerge(base.value(it.key()).toObject(), it.value().toObject()));
        else
            base.insert(it.key(), it.value());
    }
    return base;
}

QByteArray encodePath(const QString &rel)
{
    // Segments are encoded one by one, so the "/" between them stays a separator while special
    // characters in a name are escaped: "a b/c#" becomes "a%20b/c%23". The root gives an empty
    // result.
    QByteArray out;
    const auto parts = rel.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (int i = 0; i < parts.size(); ++i) {
        if (i)
            out += '/';
        out += QUrl::toPercentEncoding(parts.at(i));
    }
    return out;
}

// Splits a decoded path into segments; refuses "." and ".." and NUL.
bool cleanSegments(const QString &path, QStringList *segments)
{
    *segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Empty segments are gone by now, so "/a//b/" gives a and b. The check works on decoded text
    // and therefore also catches dots that arrived percent-encoded.
    for (const auto &s : *segments) {
        if (s == QLatin1String(".") || s == QLatin1String("..") || s.contains(QChar(0)))
            return false;
    }
    return true;
}

bool hasPermission(const DavNode *node, QChar letter)
{
    // The letters asked for in this code are W to change a file, C and K to create files and
    // folders, D to delete, N to rename, V to move elsewhere and R to share.
    return node->effectivePermissions().contains(letter);
}

// A lock past its timeout is gone.
void expireLock(DavNode *node)
{
    DavLock &l = node->lock;
    // There is no timer: a lock is tested when a request cares about it. With time 1000 and
    // timeout 300 it is gone from second 1300 on. A timeout of 0 means it does not run out.
    if (l.locked && l.timeout > 0 && QDateTime::currentSecsSinceEpoch() >= l.time + l.timeout)
        l = DavLock();
}

} // namespace

QByteArray davErrorBody(const QByteArray &exception, const QString &message)
{
    // The "message" element is read back by maybeAsync() and handleBulk(), which pass its text on
    // in JSON, so its name and place matter inside this program as well as to clients.
    QByteArray b = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:error xmlns:d=\"DAV:\" xmlns:s=\"";
    b += XmlNamespaces::zv;
    b += "\">\n  <s:exception>" + xmlEscape(QString::fromUtf8(exception)) + "</s:exception>\n  <s:message>"
        + xmlEscape(message) + "</s:message>\n</d:error>\n";
    return b;
}

QByteArray defaultErrorBody(int status)
{
    return davErrorBody(exceptionFor(status), defaultMessageFor(status));
}

struct TestServer::Context
{
    // A reference, so a Context is good only while the request it was made for is being handled.
    const ServerRequest &request;
    QByteArray method;
    QString path; // decoded, without query
    QByteArray query;
    // Empty until dispatch() has authenticated the request. Whatever is answered before that point
    // is logged without a user, and neither activities nor file changes are reported for it.
    QString user;
    bool appPassword = false;
    QByteArray loggedBody;
    QByteArray rootEtag;
    QByteArray prefix; // the path prefix the request came with, for links in answers
    QByteArray origin() const
    {
        // Scheme and host without a slash at the end; callers append the prefix and a path. The
        // host is the one the client addressed, with a local default when the request named none.
        return (request.secure ? QByteArrayLiteral("https://") : QByteArrayLiteral("http://"))
            + (request.host.isEmpty() ? QByteArrayLiteral("127.0.0.1") : request.host);
    }
};

// The instance id is "skv" plus a random number in base 36. The number stays below 0xffffff, which
// needs at most five such digits, so with padding the id has eight characters. The helper APIs are
// created here and live as long as the server.
TestServer::TestServer(QObject *parent)
    : QObject(parent)
    // A fixed length, so answers of two servers have the same length.
    , _instanceId(QStringLiteral("skv") + QString::number(QRandomGenerator::global()->generate() % 0xffffff, 36).rightJustified(5, QLatin1Char('0')))
    , _capabilities(defaultCapabilities())
    , _navigationApps(defaultNavigationApps())
    , _e2eApi(std::make_unique<E2eApi>())
    , _sharingApi(std::make_unique<SharingApi>(this))
    , _userStatusApi(std::make_unique<UserStatusApi>())
    , _searchApi(std::make_unique<SearchApi>())
    , _parvexApi(std::make_unique<ParvexApi>())
    , _activityApi(std::make_unique<ActivityApi>())
    , _loginFlow(std::make_unique<LoginFlowApi>(
          [this](const QString &user, const QString &password) {
              // The login pages take the login password, as the server's do.
              auto it = _users.constFind(user);
              return it != _users.constEnd() && it->password == password;
          },
          [this](const QString &user) {
              // Two ids of 32 hex digits each make a password of 64 characters. It is registered
              // for the user before it is handed out, so the client can sign in with it at once.
              const QString appPassword = QUuid::createUuid().toString(QUuid::Id128) + QUuid::createUuid().toString(QUuid::Id128);
              addAppPassword(user, appPassword);
              return appPassword;
          }))
{
    // The type must be known to Qt by name before the log signal can be delivered to a receiver on
    // another thread.
    qRegisterMetaType<VYC::LoggedRequest>();
    setVersion(QStringLiteral("27.1.2.1"));
}

TestServer::~TestServer() = default;

bool TestServer::setDataDirectory(const QString &dir, QString *error)
{
    if (!QDir().mkpath(dir)) {
        *error = QStringLiteral("mkdir '%1': cannot create").arg(dir);
        return false;
    }
    // Takes effect for users added from now on, since addUser() decides between memory and disk.
    // Set it before the first user. The path is made absolute so that a later change of the
    // working directory does not matter.
    _dataDir = QDir(dir).absolutePath();
    return true;
}

bool TestServer::addUser(const QString &name, const QString &password, const QString &displayName)
{
    // A user name becomes a folder name under the data directory.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.startsWith(QLatin1Char('.')) || name.contains(QLatin1Char(':')))
        return false;
    User u;
    u.password = password;
    u.displayName = displayName.isEmpty() ? name : displayName;
    if (_dataDir.isEmpty()) {
        u.tree.reset(new DavTree(_instanceId));
    } else {
        QString error;
        // Files go to a folder with the user's name, and what the file system cannot hold goes to
        // a JSON file under ".testserver". Names starting with "." were refused above, so no
        // user's folder can collide with that one.
        u.tree = DavTree::openOnDisk(_dataDir + QLatin1Char('/') + name,
            _dataDir + QStringLiteral("/.testserver/") + name + QStringLiteral(".json"), _instanceId, &error);
        if (!u.tree) {
            qWarning("%s", qPrintable(error));
            return false;
        }
    }
    // A name that exists already is replaced together with its tree and its app passwords.
    _users[name] = std::move(u);
    return true;
}

void TestServer::addAppPassword(const QString &user, const QString &appPassword)
{
    auto it = _users.find(user);
    if (it != _users.end())
        it->appPasswords.append(appPassword);
}

void TestServer::revokeAppPasswords(const QString &user)
{
    auto it = _users.find(user);
    if (it != _users.end())
        it->appPasswords.clear();
}

DavTree *TestServer::files(const QString &user) const
{
    // Returns a pointer the server goes on owning, or null for an unknown name. Adding the same
    // user again can make an earlier pointer invalid.
    auto it = _users.find(user);
    return it == _users.end() ? nullptr : it->tree.get();
}

QStringList TestServer::userNames() const
{
    QStringList names = _users.keys();
    // Sorted so that searches and tests see the same order in each run, whatever order the
    // container keeps.
    names.sort();
    return names;
}

QString TestServer::displayName(const QString &user) const
{
    return _users.value(user).displayName;
}

void TestServer::setDisplayName(const QString &user, const QString &displayName)
{
    if (_users.contains(user))
        _users[user].displayName = displayName;
}

void TestServer::setQuota(const QString &user, qint64 used, qint64 total)
{
    if (!_users.contains(user))
        return;
    _users[user].quotaUsed = used;
    _users[user].quotaTotal = total;
}

void TestServer::setVersion(const QString &version, const QString &versionString)
{
    // The full version also steers behaviour: davPatch() compares its first part with 24. The
    // display string is for showing and decides nothing.
    _version = version;
    if (!versionString.isEmpty()) {
        _versionString = versionString;
    } else {
        // "27.1.2.1" is shown as "27.1.2".
        _versionString = version.section(QLatin1Char('.'), 0, 2);
    }
}

void TestServer::mergeCapabilities(const QJsonObject &overrides)
{
    // Adds or changes entries but cannot take a key away. To switch a feature off, give it a false
    // or empty value; an empty "chunking", for instance, makes capabilityAtLeast() fail.
    _capabilities = deepMerge(_capabilities, overrides);
}

QJsonObject TestServer::defaultCapabilities()
{
    // The websocket endpoint in this text doubles as a marker: handleOcs() compares with exactly
    // this value and, while it is unchanged, puts in the endpoint that fits. Changing it here
    // means changing it there too.
    const char *json = R"({
        "core": {"pollinterval": 60, "webdav-root": "remote.php/webdav"},
        "dav": {"chunking": "1.0", "bulkupload": "1.0", "chunkingParallelUploadDisabled": false},
        "files": {"bigfilechunking": true, "blacklisted_files": [".htaccess"], "locking": "1.0",
                  "privateLinks": true, "undelete": true, "versioning": true},
        "checksums": {"supportedTypes": ["SHA1", "MD5", "ADLER32", "SHA256", "SHA3-256"], "preferredUploadType": "SHA1"},
        "files_sharing": {"api_enabled": true, "resharing": true, "default_permissions": 31,
                          "public": {"enabled": true, "upload": true, "multiple": true,
                                     "password": {"enforced": false}, "expire_date": {"enabled": false}},
                          "user": {"send_mail": false}},
        "notify_push": {"type": ["files", "activities", "notifications"],
                        "endpoints": {"websocket": "ws://127.0.0.1/push/ws"}},
        "theming": {"name": "Skarvelin", "color": "#2e5c8a", "color-text": "#ffffff"}
    })";
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

bool TestServer::setLogFile(const QString &path, QString *error)
{
    std::unique_ptr<QFile> f(new QFile(path));
    if (!f->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        *error = QStringLiteral("open '%1': %2").arg(path, f->errorString());
        return false;
    }
    // The old log file is replaced only after the new one was opened, so a failed call leaves
    // logging as it was.
    _logFile = std::move(f);
    return true;
}

QByteArray gzipCompress(QIODevice *device, qint64 length)
{
    // Packs a given number of bytes from a device as one gzip stream and holds just one block of
    // input at a time. An empty result means that zlib could not be started.
    z_stream stream{};
    // 16 + 15: the gzip wrapper around a 32 KiB window; runs of equal bytes
    // pack about a thousand to one.
    if (deflateInit2(&stream, 9, Z_DEFLATED, 16 + 15, 9, Z_RLE) != Z_OK)
        return QByteArray();
    QByteArray packed;
    QByteArray out(256 * 1024, Qt::Uninitialized);
    qint64 left = length;
    int flush = Z_NO_FLUSH;
    do {
        QByteArray block = left > 0 ? device->read(qMin<qint64>(left, 4 * 1024 * 1024)) : QByteArray();
        left -= block.size();
        // A device that ends early sets the rest to zero. The stream is then closed properly with
        // what there was, and the loop does not wait for bytes that will not come.
        if (block.isEmpty())
            left = 0;
        // The last block has to be passed with Z_FINISH, which writes the trailer. If reads are
        // filled, 9 MiB come as blocks of 4, 4 and 1, and the third finishes. A length of 0 makes
        // one round with an empty block and gives a valid empty stream.
        flush = left > 0 ? Z_NO_FLUSH : Z_FINISH;
        stream.next_in = reinterpret_cast<Bytef *>(block.data());
        stream.avail_in = uInt(block.size());
        // A full output buffer may mean that zlib has more to give for the same input, so it is
        // called again until some room is left over.
        do {
            stream.next_out = reinterpret_cast<Bytef *>(out.data());
            stream.avail_out = uInt(out.size());
            deflate(&stream, flush);
            packed.append(out.constData(), out.size() - int(stream.avail_out));
        } while (stream.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&stream);
    return packed;
}

bool FaultRule::parse(const QString &spec, FaultRule *rule, QString *error)
{
    // Words are split at spaces, so neither the pattern nor a value can contain one. "reason" is
    // percent-decoded for that purpose: "Too%20busy" gives two words.
    const QStringList words = spec.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.size() < 2) {
        *error = QStringLiteral("fault needs a method and a path pattern: '%1'").arg(spec);
        return false;
    }
    // The rule is built in a local copy and handed over at the end, so the caller's rule is
    // unchanged when a spec is refused.
    FaultRule r;
    // A "*" leaves the method empty, which the matching code reads as any method. Other names are
    // put in upper case, as they are compared exactly.
    if (words.at(0) != QLatin1String("*"))
        r.method = words.at(0).toUpper().toUtf8();
    r.path = QRegularExpression(words.at(1));
    if (!r.path.isValid()) {
        *error = QStringLiteral("fault path pattern '%1': %2").arg(words.at(1), r.path.errorString());
        return false;
    }
    for (int i = 2; i < words.size(); ++i) {
        const QString &w = words.at(i);
        const QString key = w.section(QLatin1Char('='), 0, 0);
        // Everything after the first "=" belongs to the value, so "body=a=b" gives "a=b".
        const QString value = w.section(QLatin1Char('='), 1);
        // Starts as true because text values cannot fail; the number conversions below overwrite
        // it. A switch given with a value, such as "stall=1", matches no branch and ends in the
        // last one, which refuses the spec.
        bool ok = true;
        if (key == QLatin1String("status"))
            r.status = value.toInt(&ok);
        else if (key == QLatin1String("body"))
            r.body = value.toUtf8();
        else if (key == QLatin1String("header") && value.contains(QLatin1Char(':')))
            r.headers.append(qMakePair(value.section(QLatin1Char(':'), 0, 0).toUtf8(), value.section(QLatin1Char(':'), 1).toUtf8()));
        else if (key == QLatin1String("delay"))
            r.transport.delayMs = value.toInt(&ok);
        else if (key == QLatin1String("drop"))
            r.transport.dropAfterBytes = value.toLongLong(&ok);
        else if (key == QLatin1String("stall") && value.isEmpty())
            r.transport.stall = true;
        else if (key == QLatin1String("hold") && value.isEmpty())
            r.transport.hold = true;
        else if (key == QLatin1String("truncate"))
            r.transport.truncateBodyTo = value.toLongLong(&ok);
        else if (key == QLatin1String("pad"))
            r.transport.padBodyBy = value.toLongLong(&ok);
        else if (key == QLatin1String("nolength") && value.isEmpty())
            r.transport.noLength = true;
        else if (key == QLatin1String("chunked") && value.isEmpty())
            r.transport.chunked = true;
        else if (key == QLatin1String("gzip") && value.isEmpty())
            r.transport.gzip = true;
        else if (key == QLatin1String("trickle"))
            r.transport.trickleMs = value.toInt(&ok);
        else if (key == QLatin1String("rate"))
            r.transport.rateBytesPerSecond = value.toLongLong(&ok);
        else if (key == QLatin1String("dropheader") && !value.isEmpty())
            r.transport.droppedHeaders.append(value.toUtf8());
        else if (key == QLatin1String("bodyfile") && !value.isEmpty()) {
            // Read while the spec is parsed and not when the rule fires, so later changes to the
            // file have no effect.
            QFile file(value);
            ok = file.open(QIODevice::ReadOnly);
            if (ok)
                r.body = file.readAll();
        } else if (key == QLatin1String("reason") && !value.isEmpty())
            r.transport.reason = QByteArray::fromPercentEncoding(value.toUtf8());
        else if (key == QLatin1String("times"))
            r.times = value.toInt(&ok);
        else
            ok = false;
        if (!ok) {
            *error = QStringLiteral("fault: cannot read '%1'").arg(w);
            return false;
        }
    }
    *rule = r;
    return true;
}

namespace {
// Splits a request target into the decoded path and the raw query. The query stays encoded,
// because the parsers called later decode each value themselves; decoding it here would turn an
// escaped "&" into a separator.
QString decodedPathOf(const QByteArray &target, QByteArray *query)
{
    QByteArray path = target;
    const int q = path.indexOf('?');
    if (q >= 0) {
        *query = path.mid(q + 1);
        path.truncate(q);
    }
    // An absolute-form target ("http://host/path") is reduced to its path.
    if (path.startsWith("http://") || path.startsWith("https://")) {
        // The search starts behind the "//" of the scheme, so it finds the slash that ends the
        // host name. A target without a path gives -1 and is read as the root.
        const int slash = path.indexOf('/', path.indexOf("//") + 2);
        path = slash < 0 ? QByteArrayLiteral("/") : path.mid(slash);
    }
    // Decoded with its explicit length: a "%00" must stay in the name (and
    // be refused) rather than cut the path short.
    const QByteArray decoded = QByteArray::fromPercentEncoding(path);
    return QString::fromUtf8(decoded.constData(), decoded.size());
}
}

TransportFault TestServer::held(TransportFault fault, const QString &path)
{
    // Gives a held answer its own number and notes its path. The number goes along with the fault
    // and comes back in heldReleased(), so several held answers to one path can be told apart.
    if (fault.hold) {
        fault.holdId = ++_lastHoldId;
        _held.insert(fault.holdId, path);
    }
    return fault;
}

void TestServer::releaseHeld(const QRegularExpression &path)
{
    // The loop runs over a copy, because entries are removed on the way and a receiver of the
    // signal may cause new ones. Each entry is removed before its signal, so heldCount() is
    // already right when the signal arrives.
    const auto held = _held;
    for (auto it = held.cbegin(); it != held.cend(); ++it) {
        if (path.match(it.value()).hasMatch()) {
            _held.remove(it.key());
            emit heldReleased(it.key());
        }
    }
}

int TestServer::heldCount(const QRegularExpression &path) const
{
    // The pattern may match anywhere in the path unless it has anchors of its own; the same goes
    // for releaseHeld() and the fault rules.
    return int(std::count_if(_held.cbegin(), _held.cend(), [&path](const QString &p) { return path.match(p).hasMatch(); }));
}

TransportFault TestServer::transportFault(const ServerRequest &request)
{
    QByteArray query;
    const QString path = decodedPathOf(request.target, &query);
    // The stalling updater is made here, at transport level, because an answer that does not come
    // cannot be expressed as a response in handleUpdate().
    if (_updateAnswer == UpdateAnswer::Stall && path == QLatin1String("/client/")) {
        TransportFault stall;
        stall.stall = true;
        return stall;
    }
    for (auto &f : _faults) {
        // Rules without a status act on the transport alone, so they are both chosen and counted
        // here. A "times" of 0 is used up, a positive one counts down, and a negative one lasts
        // for good. The first rule that fits wins.
        if (f.times == 0 || f.status != 0)
            continue;
        if (!f.method.isEmpty() && f.method != request.method)
            continue;
        if (!f.path.match(path).hasMatch())
            continue;
        if (f.times > 0)
            --f.times;
        return held(f.transport, path);
    }
    // Rules with a status carry their transport part along with the answer.
    for (const auto &f : _faults) {
        // Rules with a status are not counted down here, as handle() does that when it answers
        // with the status. Counting in both places would use up a "times=2" rule with a single
        // request.
        if (f.times == 0 || f.status == 0)
            continue;
        if (!f.method.isEmpty() && f.method != request.method)
            continue;
        if (f.path.match(path).hasMatch()) {
            return held(f.transport, path);
        }
    }
    return TransportFault();
}

bool TestServer::checkPassword(const QString &user, const QString &password) const
{
    auto it = _users.find(user);
    // The login password and app passwords are equally good here; authenticate() is the one that
    // tells them apart.
    return it != _users.end() && (it->password == password || it->appPasswords.contains(password));
}

bool TestServer::capabilityAtLeast(const QString &section, const QString &key, const QString &version) const
{
    // The same ordering test clients apply to these version strings.
    const QByteArray value = _capabilities.value(section).toObject().value(key).toString().toUtf8();
    // The comparison is byte by byte, so "1.0" is enough for "1.0" but "1.10" sorts below "1.9". A
    // missing or empty capability counts as switched off whatever version is asked for.
    return !value.isEmpty() && qstrcmp(value, version.toUtf8()) >= 0;
}

QString TestServer::authenticate(const ServerRequest &request, bool *appPassword) const
{
    // Returns the user's name, or an empty string when the credentials are missing, malformed or
    // wrong. The flag for app passwords is set only together with a result that passed a check of
    // the header's scheme.
    const QByteArray auth = request.header("Authorization");
    if (auth.startsWith("Bearer ")) {
        *appPassword = false;
        return _oauth2.userForAccessToken(QString::fromUtf8(auth.mid(7).trimmed()));
    }
    if (!auth.startsWith("Basic "))
        return QString();
    const QByteArray decoded = QByteArray::fromBase64(auth.mid(6).trimmed());
    // Only the first colon separates name and password, so a password may contain colons. A name
    // cannot, which is why addUser() refuses one.
    const int colon = decoded.indexOf(':');
    if (colon < 0)
        return QString();
    const QString user = QString::fromUtf8(decoded.left(colon));
    const QString password = QString::fromUtf8(decoded.mid(colon + 1));
    auto it = _users.find(user);
    if (it == _users.end())
        return QString();
    // The login password is compared first and is not affected by a wipe order, which concerns a
    // single app password.
    if (it->password == password) {
        *appPassword = false;
        return user;
    }
    // A device ordered to wipe itself is refused until it reports the wipe.
    if (it->appPasswords.contains(password) && !_wipeOrders.value(password, false)) {
        *appPassword = true;
        return user;
    }
    return QString();
}

ServerResponse TestServer::handle(const ServerRequest &request)
{
    // User and prefix start out empty and are filled in on the way, so the log written at the end
    // shows how far the request came.
    Context ctx{request, request.method, QString(), QByteArray(), QString(), false, QByteArray(), QByteArray(), QByteArray()};
    ctx.path = decodedPathOf(request.target, &ctx.query);
    // The body is peeked at and not read, so the handler still finds all of it. A sequential body
    // is left alone and its log entry stays empty.
    if (request.body && !request.body->isSequential())
        ctx.loggedBody = request.body->peek(logBodyLimit);

    // The root ETag of the authenticated user before the request, so a change
    // can be noticed afterwards.
    {
        // This sign-in serves the comparison below only. The user of the request is set in
        // dispatch(), after the parts that need no login.
        bool app = false;
        const QString user = authenticate(request, &app);
        if (!user.isEmpty())
            ctx.rootEtag = _users.value(user).tree->root()->etag;
    }
    ServerResponse response;
    bool faulted = false;
    // Fault rules come before everything else, including the path prefix, so their patterns see
    // the path as the client sent it. A rule that fires stops the request: it is not dispatched,
    // and nothing in the user's files changes.
    for (auto &f : _faults) {
        if (f.times == 0 || f.status == 0)
            continue;
        if (!f.method.isEmpty() && f.method != request.method)
            continue;
        if (!f.path.match(ctx.path).hasMatch())
            continue;
        if (f.times > 0)
            --f.times;
        // A rule without a body gets the server's usual error document for its status. A body of
        // its own is sent as XML when it begins like XML, and as plain text otherwise.
        response.status = f.status;
        response.body = f.body.isEmpty() ? defaultErrorBody(f.status) : f.body;
        response.setHeader("Content-Type", f.body.isEmpty() || f.body.startsWith("<?xml") ? "application/xml; charset=utf-8" : "text/plain");
        for (const auto &h : f.headers)
            response.setHeader(h.first, h.second);
        faulted = true;
        break;
    }
    if (!faulted && !_pathPrefix.isEmpty()) {
        // Installed below a prefix: only paths there exist, without it.
        if (ctx.path.startsWith(_pathPrefix + QLatin1Char('/'))) {
            // With the prefix "/cloud", "/cloud/status.php" is handled as "/status.php". The
            // prefix is remembered, because links in answers must contain it again.
            ctx.path = ctx.path.mid(_pathPrefix.size());
            ctx.prefix = _pathPrefix.toUtf8();
        } else if (_pathPrefixRequired) {
            response.status = 404;
            response.body = defaultErrorBody(404);
            response.setHeader("Content-Type", "application/xml; charset=utf-8");
            faulted = true;
        }
    }
    if (!faulted) {
        response = dispatch(ctx);
        // Recorded before filesChanged() goes out, so that a receiver which asks for the
        // activities at once finds this one among them.
        recordFileActivity(ctx, response);
        // Anything that changed a user's files is announced (push channel).
        if (!ctx.user.isEmpty()) {
            DavTree *tree = _users.value(ctx.user).tree.get();
            // Comparing ETags catches a change whichever handler made it. Creating a share leaves
            // the ETag alone and is therefore not announced.
            if (tree && tree->root()->etag != ctx.rootEtag)
                emit filesChanged(ctx.user);
        }
    }

    if (_strictTransportSecurity)
        response.setHeader("Strict-Transport-Security", "max-age=15768000");
    response.setHeader("Date", httpDate(QDateTime::currentSecsSinceEpoch()));
    // Answers with these statuses have no body by the rules of HTTP, so they get no computed
    // length either.
    const bool bodiless = response.status == 204 || response.status == 304 || response.status < 200;
    // A length set by the handler is kept: for HEAD it describes a body that is not sent, and for
    // a file it belongs to the device that is streamed.
    if (!bodiless && !response.bodyDevice && response.header("Content-Length").isEmpty())
        response.setHeader("Content-Length", QByteArray::number(response.body.size()));
    // Comes last so that the log holds the final status, for injected faults as well as for real
    // answers.
    record(ctx, response);
    return response;
}

void TestServer::record(const Context &ctx, const ServerResponse &response)
{
    LoggedRequest e;
    e.time = QDateTime::currentDateTimeUtc();
    e.method = ctx.method;
    e.path = ctx.path;
    e.target = ctx.request.target;
    e.query = ctx.query;
    for (const auto &h : ctx.request.headers) {
        // Credentials never reach the log.
        const bool secret = qstricmp(h.first.constData(), "Authorization") == 0 || qstricmp(h.first.constData(), "Cookie") == 0
            || qstricmp(h.first.constData(), "Proxy-Authorization") == 0 || qstricmp(h.first.constData(), "e2e-token") == 0;
        e.headers.append(qMakePair(h.first, secret ? h.second.left(h.second.indexOf(' ') + 1) + "<redacted>" : h.second));
    }
    e.body = ctx.loggedBody;
    e.user = ctx.user;
    e.status = response.status;
    _log.append(e);
    if (_logFile) {
        // One line holds time, method, target, status and user, with "-" for a request without a
        // user.
        _logFile->write(e.time.toString(Qt::ISODateWithMs).toUtf8() + ' ' + e.method + ' ' + ctx.request.target + ' '
            + QByteArray::number(e.status) + ' ' + (e.user.isEmpty() ? QByteArrayLiteral("-") : e.user.toUtf8()) + '\n');
        // Flushed after each line, so that a test can read the file while the server is still
        // running.
        _logFile->flush();
    }
    emit requestHandled(e);
}

ServerResponse TestServer::handleUpdate(Context &ctx)
{
    ServerResponse r;
    if (ctx.method != "GET") {
        r.status = 405;
        return r;
    }
    const QString downloadPrefix = QStringLiteral("/client/download/");
    // Installer files are looked up by the name after the prefix. When a redirect is set, each
    // download is sent on to that server with the path unchanged, and the stored files are not
    // consulted.
    if (ctx.path.startsWith(downloadPrefix)) {
        const QString name = ctx.path.mid(downloadPrefix.size());
        if (_updateDownloadRedirect.isValid()) {
            QUrl target = _updateDownloadRedirect;
            target.setPath(ctx.path);
            r.status = 302;
            r.setHeader("Location", target.toEncoded());
            return r;
        }
        const auto it = _updateDownloads.constFind(name);
        if (it == _updateDownloads.constEnd()) {
            r.status = 404;
            return r;
        }
        r.body = *it;
        r.setHeader("Content-Type", "application/octet-stream");
        return r;
    }
    if (ctx.path != QLatin1String("/client/")) {
        r.status = 404;
        return r;
    }
    // A page that is not XML, sent with status 200: the client has to notice from the content that
    // this is no update document.
    if (_updateAnswer == UpdateAnswer::Unparsable) {
        r.body = "<html><body>Service temporarily moved</body>";
        r.setHeader("Content-Type", "text/html; charset=utf-8");
        return r;
    }
    r.body = _updateDocument;
    r.setHeader("Content-Type", "application/xml; charset=utf-8");
    return r;
}

ServerResponse TestServer::handleWipe(Context &ctx)
{
    // The token in the form is the only authentication of both requests.
    const QByteArray body = ctx.request.body ? ctx.request.body->readAll() : QByteArray();
    const QString token = QUrlQuery(QString::fromLatin1(body)).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
    bool known = false;
    // Looks through all users, because the request names no user. An empty token is ruled out
    // first, so a form without one cannot match.
    for (const auto &u : qAsConst(_users))
        known = known || (!token.isEmpty() && u.appPasswords.contains(token));
    ServerResponse r;
    r.setHeader("Content-Type", "application/json; charset=utf-8");
    QJsonObject o;
    if (!known) {
        r.status = 404;
        o.insert(QStringLiteral("error"), QStringLiteral("Device not found"));
    } else if (ctx.path.endsWith(QLatin1String("/check"))) {
        // Asking leaves the token as it is, so the device can ask again and can still report
        // afterwards that it has wiped itself.
        o.insert(QStringLiteral("wipe"), _wipeOrders.value(token, false));
    } else {
        // Each report with a known token is noted for the test. The token is withdrawn only when a
        // wipe had really been ordered; a report without an order leaves the device signed in.
        _wipedTokens.append(token);
        if (_wipeOrders.value(token, false)) {
            // A wiped device's token is gone for good.
            _wipeOrders.remove(token);
            for (auto &u : _users)
                u.appPasswords.removeAll(token);
        }
    }
    r.body = QJsonDocument(o).toJson(QJsonDocument::Compact);
    return r;
}

// The order of the tests is part of the behaviour. First come paths that need no login, then
// maintenance mode, then the sign-in, and after it everything that belongs to a user. A path moved
// to another block changes who may reach it and whether it works during maintenance.
ServerResponse TestServer::dispatch(Context &ctx)
{
    const QString &p = ctx.path;
    // Answered before maintenance mode is tested, because this is where clients read whether the
    // server is in maintenance.
    if (p == QLatin1String("/status.php"))
        return handleStatus(ctx);
    if (p == OAuth2Tokens::tokenPath())
        return _oauth2.handleTokenRequest(ctx.request);
    if (p == OAuth2Tokens::authorizePath())
        return _oauth2.handleAuthorize(ctx.request, ctx.query, [this](const QString &user, const QString &password) {
            // The login form takes the login password, as the server's does.
            auto it = _users.constFind(user);
            return it != _users.constEnd() && it->password == password;
        });
    if (p == QLatin1String("/index.php/login"))
        return handleLoginPage(ctx);
    if (LoginFlowApi::handles(p))
        return _loginFlow->handle(ctx.request, p, ctx.origin(), ctx.prefix);
    if (p.startsWith(QLatin1String("/client/")))
        return handleUpdate(ctx);
    if (p == QLatin1String("/index.php/204")) {
        ServerResponse r;
        r.status = 204;
        return r;
    }
    if (ctx.method == "POST"
        && (p == QLatin1String("/index.php/core/wipe/check") || p == QLatin1String("/index.php/core/wipe/success")))
        return handleWipe(ctx);
    // The apps' icons are static files, served to anyone as a real server does.
    if ((ctx.method == "GET" || ctx.method == "HEAD") && p.startsWith(QLatin1String("/apps/"))
        && p.endsWith(QLatin1String("/img/app.svg")) && p.count(QLatin1Char('/')) == 4)
        return appIcon();
    const bool dav = p.startsWith(QLatin1String("/remote.php/"));
    // WebDAV clients get the error document they parse and others plain text, both with 503.
    // Credentials are not looked at, so a wrong password is not reported as long as maintenance
    // lasts.
    if (_maintenance) {
        if (dav)
            return davError(503, QStringLiteral("System in maintenance mode."));
        ServerResponse r;
        r.status = 503;
        r.body = "Service unavailable: maintenance mode";
        r.setHeader("Content-Type", "text/plain; charset=utf-8");
        return r;
    }
    // Without credentials OPTIONS is answered here, so a client can discover WebDAV before it
    // signs in. With credentials it goes on to handleDav(), or is refused if they are wrong.
    if (dav && ctx.method == "OPTIONS" && ctx.request.header("Authorization").isEmpty()) {
        ServerResponse r;
        r.setHeader("DAV", "1, 3, extended-mkcol");
        r.setHeader("Allow", "OPTIONS, GET, HEAD, DELETE, PROPFIND, PUT, PROPPATCH, COPY, MOVE, MKCOL, LOCK, UNLOCK, PATCH");
        return r;
    }

    // The capabilities are public, as on a real server; they say nothing
    // about a user.
    if (ctx.method == "GET" && !ctx.request.hasHeader("Authorization")
        && (p == QLatin1String("/ocs/v1.php/cloud/capabilities") || p == QLatin1String("/ocs/v2.php/cloud/capabilities")))
        return handleOcs(ctx, QStringLiteral("cloud/capabilities"), p.startsWith(QLatin1String("/ocs/v2.php/")));

    ctx.user = authenticate(ctx.request, &ctx.appPassword);
    // Applies to servers whose login is not Basic, and just to requests without any credentials.
    // Wrong credentials fall through to the ordinary 401 below.
    if (ctx.user.isEmpty() && _loginMethod != LoginMethod::Basic && !ctx.request.hasHeader("Authorization")) {
        if (p.isEmpty() || p == QLatin1String("/") || p == QLatin1String("/index.php") || p == QLatin1String("/index.php/")) {
            // A browser (or a client probing like one) is sent to log in.
            ServerResponse r;
            r.status = 302;
            r.setHeader("Location", ctx.origin() + ctx.prefix + "/index.php/login");
            return r;
        }
        // For OAuth2 the challenge names Bearer, which tells the client what kind of login to
        // start. It is given on WebDAV paths only; elsewhere the Basic challenge follows.
        if (_loginMethod == LoginMethod::OAuth2 && dav) {
            ServerResponse r = davError(401, QStringLiteral("No public access to this resource."));
            r.setHeader("WWW-Authenticate", "Bearer realm=\"Skarvelin\"");
            return r;
        }
    }
    if (ctx.user.isEmpty()) {
        // The message tells a missing header from wrong credentials, which helps when a test
        // fails, while the status is 401 in both cases.
        ServerResponse r = davError(401, ctx.request.hasHeader("Authorization")
                ? QStringLiteral("Username or password was incorrect")
                : QStringLiteral("No 'Authorization: Basic' header found. Either the client didn't send one, or the server is misconfigured"));
        r.setHeader("WWW-Authenticate", "Basic realm=\"Skarvelin\", charset=\"UTF-8\"");
        return r;
    }

    if (p.isEmpty() || p == QLatin1String("/") || p == QLatin1String("/index.php")) {
        ServerResponse r;
        r.body = "<!DOCTYPE html><html><head><title>Skarvelin</title></head><body></body></html>\n";
        r.setHeader("Content-Type", "text/html; charset=utf-8");
        if (ctx.method == "HEAD") {
            // The length is set before the body is dropped. handle() would otherwise count the
            // empty body and announce 0.
            r.setHeader("Content-Length", QByteArray::number(r.body.size()));
            r.body.clear();
        }
        return r;
    }
    const QString avatarPrefix = QStringLiteral("/index.php/avatar/");
    // "/index.php/avatar/anna/64" gives the user "anna" and the size 64. Without a size the
    // conversion gives 0, which handleAvatar() reads as the stored picture unchanged.
    if (p.startsWith(avatarPrefix) && ctx.method == "GET")
        return handleAvatar(ctx, p.mid(avatarPrefix.size()).section(QLatin1Char('/'), 0, 0),
            p.mid(avatarPrefix.size()).section(QLatin1Char('/'), 1, 1).toInt());
    const QString davAvatarPrefix = QStringLiteral("/remote.php/dav/avatars/");
    // This form has a file name at the end: from "anna/128.png" the part before the dot gives the
    // size 128.
    if (p.startsWith(davAvatarPrefix) && ctx.method == "GET")
        return handleAvatar(ctx, p.mid(davAvatarPrefix.size()).section(QLatin1Char('/'), 0, 0),
            p.mid(davAvatarPrefix.size()).section(QLatin1Char('/'), 1, 1).section(QLatin1Char('.'), 0, 0).toInt());
    for (const bool v2 : {false, true}) {
        const QString prefix = v2 ? QStringLiteral("/ocs/v2.php/") : QStringLiteral("/ocs/v1.php/");
        if (p.startsWith(prefix))
            return handleOcs(ctx, p.mid(prefix.size()), v2);
    }
    const QString fileTypeIconPrefix = QStringLiteral("/index.php/apps/theming/img/core/filetypes/");
    if (p.startsWith(fileTypeIconPrefix) && p.endsWith(QLatin1String(".svg")) && ctx.method == "GET") {
        // The last four characters are ".svg", which leaves the bare name of the file type. An
        // unknown type has no icon and gives 404.
        const QByteArray icon = ActivityApi::fileTypeIcon(p.mid(fileTypeIconPrefix.size()).chopped(4));
        if (icon.isEmpty())
            return davError(404, QStringLiteral("Not found: %1").arg(p));
        ServerResponse r;
        r.body = icon;
        r.setHeader("Content-Type", "image/svg+xml");
        return r;
    }
    if (p == QLatin1String("/index.php/apps/groupfolders/folders") && ctx.method == "GET")
        return handleGroupFolders(ctx);
    if (p == QLatin1String("/index.php/core/preview") && ctx.method == "GET")
        return _shellApi.preview(ctx.query, _users[ctx.user].tree.get());
    const QString filesPrefix = QStringLiteral("/remote.php/dav/files/");
    if (p.startsWith(filesPrefix)) {
        const QString rest = p.mid(filesPrefix.size());
        const QString user = rest.section(QLatin1Char('/'), 0, 0);
        // Files of another user are reported as not found, whether or not that user exists, so the
        // answer does not give names away.
        if (user != ctx.user)
            return davError(404, QStringLiteral("Principal with name %1 not found").arg(user));
        // The base is percent-encoded and includes the prefix, because davPropfind() puts it in
        // front of each path it lists. davMoveCopy() decodes it before comparing it with a
        // destination.
        const QByteArray base = ctx.prefix + "/remote.php/dav/files/" + QUrl::toPercentEncoding(user) + '/';
        return handleDav(ctx, _users[ctx.user].tree.get(), QString::fromUtf8(base), rest.section(QLatin1Char('/'), 1));
    }
    const QString uploadsPrefix = QStringLiteral("/remote.php/dav/uploads/");
    if (p.startsWith(uploadsPrefix)) {
        const QString rest = p.mid(uploadsPrefix.size());
        // An upload area belongs to one user, just like the files.
        if (rest.section(QLatin1Char('/'), 0, 0) != ctx.user)
            return davError(404, QStringLiteral("Principal with name %1 not found").arg(rest.section(QLatin1Char('/'), 0, 0)));
        return handleUploads(ctx, _users[ctx.user].tree.get(), rest.section(QLatin1Char('/'), 1));
    }
    if (p == QLatin1String("/remote.php/dav/bulk"))
        return handleBulk(ctx, _users[ctx.user].tree.get());
    const QString jobPrefix = QStringLiteral("/remote.php/dav/job-status/");
    if (p.startsWith(jobPrefix))
        return handleJobStatus(ctx, p.mid(jobPrefix.size()));
    // The older address without a user name leads to the same tree. Position 19 is one behind the
    // 18 characters of "/remote.php/webdav", so the slash is skipped too, and the address without
    // a slash gives the root.
    if (p == QLatin1String("/remote.php/webdav") || p.startsWith(QLatin1String("/remote.php/webdav/")))
        return handleDav(ctx, _users[ctx.user].tree.get(), QString::fromUtf8(ctx.prefix) + QStringLiteral("/remote.php/webdav/"), p.mid(19));
    return davError(404, QStringLiteral("Not found: %1").arg(p));
}

void TestServer::recordFileActivity(const Context &ctx, const ServerResponse &response)
{
    // Only successful requests leave an activity, so a refused delete does not show up in the
    // list.
    if (ctx.user.isEmpty() || response.status < 200 || response.status >= 300)
        return;
    // Stored files are recorded where they are stored.
    const bool move = ctx.method == "MOVE";
    if (!move && ctx.method != "DELETE" && ctx.method != "MKCOL")
        return;
    // The path of a request inside the user's files, relative to their root
    // and starting with "/"; empty when it is elsewhere.
    const auto filePath = [&](const QString &path) {
        // Both addresses of the user's files are cut to the same form: "/remote.php/webdav/Docs/a"
        // and its longer counterpart each give "/Docs/a".
        const QString dav = QStringLiteral("/remote.php/dav/files/") + ctx.user;
        const QString webdav = QStringLiteral("/remote.php/webdav");
        for (const QString &base : { dav, webdav }) {
            if (path.startsWith(base + QLatin1Char('/')))
                return path.mid(base.size());
        }
        return QString();
    };
    // The id of what now stands at a path of the user's tree (0: nothing).
    const auto idOf = [&](const QString &path) -> qint64 {
        // The request is done by now, so the lookup finds the item as it is afterwards. Tree paths
        // have no leading "/", hence mid(1).
        const DavTree *tree = _users.value(ctx.user).tree.get();
        const DavNode *node = tree ? tree->find(path.mid(1)) : nullptr;
        return node ? static_cast<qint64>(node->id) : 0;
    };
    const QString source = filePath(ctx.path);
    if (move) {
        QString destination = QUrl(QString::fromUtf8(ctx.request.header("Destination"))).path(QUrl::FullyDecoded);
        // The prefix was already cut from ctx.path but not from the header, so it has to be cut
        // here before the two are treated alike.
        if (!ctx.prefix.isEmpty() && destination.startsWith(QString::fromUtf8(ctx.prefix)))
            destination = destination.mid(ctx.prefix.size());
        const QString target = filePath(destination);
        // A MOVE that assembles chunks starts in the upload area, where filePath() gives an empty
        // source, so it is not taken for a rename. storeFile() has recorded it already.
        if (!target.isEmpty() && !source.isEmpty())
            _activityApi->recordFileEvent(ctx.user, ctx.user, QStringLiteral("file_renamed"), source, target, idOf(target));
        return;
    }
    if (source.isEmpty())
        return;
    // A created folder can be found in the tree and gets its id; a deleted item has no node any
    // more and is recorded without one.
    if (ctx.method == "MKCOL")
        _activityApi->recordFileEvent(ctx.user, ctx.user, QStringLiteral("file_created"), source, QString(), idOf(source));
    else
        _activityApi->recordFileEvent(ctx.user, ctx.user, QStringLiteral("file_deleted"), source);
}

bool TestServer::parseLoginMethod(const QString &name, LoginMethod *method)
{
    // An unknown name returns false and leaves *method as it was, so a caller's default survives.
    if (name == QLatin1String("basic"))
        *method = LoginMethod::Basic;
    else if (name == QLatin1String("browser"))
        *method = LoginMethod::BrowserLogin;
    else if (name == QLatin1String("oauth2"))
        *method = LoginMethod::OAuth2;
    else
        return false;
    return true;
}

ServerResponse TestServer::handleLoginPage(Context &)
{
    // Only what a browser sent to log in finds; the test logins go through
    // the OAuth2 authorisation form or the login flows.
    ServerResponse r;
    r.body = "<!DOCTYPE html><html><head><title>Skarvelin - Log in</title></head><body><form method=\"post\">"
             "<input name=\"user\"><input name=\"password\" type=\"password\"></form></body></html>\n";
    r.setHeader("Content-Type", "text/html; charset=utf-8");
    return r;
}

ServerResponse TestServer::handleStatus(Context &ctx)
{
    // A handful of fields that clients read before they sign in. "maintenance" follows the switch
    // a test sets, and both versions come from setVersion().
    QJsonObject o;
    o.insert(QStringLiteral("installed"), true);
    o.insert(QStringLiteral("maintenance"), _maintenance);
    o.insert(QStringLiteral("needsDbUpgrade"), false);
    o.insert(QStringLiteral("version"), _version);
    o.insert(QStringLiteral("versionstring"), _versionString);
    o.insert(QStringLiteral("edition"), QString());
    o.insert(QStringLiteral("productname"), QStringLiteral("Skarvelin"));
    o.insert(QStringLiteral("extendedSupport"), false);
    ServerResponse r;
    r.body = QJsonDocument(o).toJson(QJsonDocument::Compact);
    r.setHeader("Content-Type", "application/json; charset=utf-8");
    return r;
}

QJsonArray TestServer::defaultNavigationApps()
{
    QJsonArray apps;
    // Links are stored without a host, since the address of the server is not known here.
    // handleOcs() puts it in front when the client asks for absolute links.
    const auto app = [](const char *id, const char *name) {
        QJsonObject o;
        o.insert(QStringLiteral("id"), QLatin1String(id));
        o.insert(QStringLiteral("name"), QLatin1String(name));
        o.insert(QStringLiteral("href"), QStringLiteral("/index.php/apps/%1/").arg(QLatin1String(id)));
        // The path has the shape that dispatch() serves to anyone as an app icon: "/apps/", the
        // id, then "/img/app.svg".
        o.insert(QStringLiteral("icon"), QStringLiteral("/apps/%1/img/app.svg").arg(QLatin1String(id)));
        o.insert(QStringLiteral("type"), QStringLiteral("link"));
        return o;
    };
    apps.append(app("files", "Files"));
    apps.append(app("activity", "Activity"));
    return apps;
}

ServerResponse TestServer::appIcon()
{
    // A monochrome icon, as the server ships them and the client tints: a
    // rounded frame.
    ServerResponse r;
    r.body = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"32\" viewBox=\"0 0 32 32\">"
             "<path fill=\"#000\" fill-rule=\"evenodd\" d=\"M7 2h18a5 5 0 0 1 5 5v18a5 5 0 0 1-5 5H7a5 5 0 0 1-5-5V7"
             "a5 5 0 0 1 5-5zM9 9v14h14V9z\"/></svg>";
    r.setHeader("Content-Type", "image/svg+xml");
    return r;
}

qint64 TestServer::addChatMessageNotification(const QString &to, const QString &from, const QString &room, const QString &message)
{
    // The chat message is stored first, because its id is needed for the notification, whose
    // "object_id" reads "room/id" and leads the client back to the message.
    const qint64 id = _parvexApi->addMessage(room, from, message);
    _activityApi->addNotification(to,
        QJsonObject { { QStringLiteral("app"), QStringLiteral("parvex") },
            { QStringLiteral("subject"), QStringLiteral("%1 sent you a message").arg(from) },
            { QStringLiteral("message"), message }, { QStringLiteral("object_type"), QStringLiteral("chat") },
            { QStringLiteral("subjectRichParameters"),
                QJsonObject { { QStringLiteral("user"),
                    QJsonObject { { QStringLiteral("type"), QStringLiteral("user") }, { QStringLiteral("id"), from },
                        { QStringLiteral("name"), from } } } } },
            { QStringLiteral("object_id"), QStringLiteral("%1/%2").arg(room).arg(id) } });
    return id;
}

QByteArray TestServer::generatedAvatar(const QString &user, int size)
{
    // The colour comes from the name, so a user keeps it from run to run.
    const QByteArray hash = QCryptographicHash::hash(user.toUtf8(), QCryptographicHash::Md5);
    // The first byte of the hash, 0 to 255, is spread over the hue circle: 128 gives 128 * 359 /
    // 255 = 180. The cast is needed because char may be signed, and a negative hue is not valid.
    // Saturation and brightness are fixed, so the white figure stands out on each colour.
    const QColor background = QColor::fromHsv(quint8(hash.at(0)) * 359 / 255, 150, 190);
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(background);
    {
        // The painter lives in a block of its own so that it has finished with the image before
        // the image is saved.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 255, 255, 220));
        const qreal s = size;
        // A circle for the head, from 16 to 52 percent of the height, and an ellipse for the
        // shoulders that begins at 58 percent and runs past the lower edge, where it is cut off.
        painter.drawEllipse(QRectF(s * 0.32, s * 0.16, s * 0.36, s * 0.36));
        painter.drawEllipse(QRectF(s * 0.14, s * 0.58, s * 0.72, s * 0.6));
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

ServerResponse TestServer::handleAvatar(Context &, const QString &user, int size)
{
    ServerResponse r;
    const auto it = _avatars.constFind(user);
    // A user without a picture, an unknown user and an empty picture all get 404, which tells the
    // client to draw a substitute itself.
    if (it == _avatars.constEnd() || it->isEmpty()) {
        r.status = 404;
        return r;
    }
    r.body = *it;
    // As a server does, a picture larger than the size asked for comes
    // down in that size (a smaller one as it is).
    QImage image;
    // A picture that cannot be decoded goes out as stored. With size 64, one of 512x256 comes down
    // to 64x32, as the aspect ratio is kept.
    if (size > 0 && image.loadFromData(*it) && (image.width() > size || image.height() > size)) {
        QBuffer buffer(&r.body);
        // Cleared first, so that no bytes of the stored picture remain behind a shorter one.
        r.body.clear();
        buffer.open(QIODevice::WriteOnly);
        image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation).save(&buffer, "PNG");
    }
    r.setHeader("Content-Type", "image/png");
    return r;
}

QJsonObject TestServer::userStatusCapability(bool enabled, bool supportsEmoji)
{
    // Builds an object for mergeCapabilities(). While "enabled" is not true, handleOcs() does not
    // pass requests on to the user status API, so this also switches the endpoint.
    QJsonObject userStatus;
    userStatus.insert(QStringLiteral("enabled"), enabled);
    userStatus.insert(QStringLiteral("supports_emoji"), supportsEmoji);
    QJsonObject caps;
    caps.insert(QStringLiteral("user_status"), userStatus);
    return caps;
}

QJsonObject TestServer::groupFoldersCapability()
{
    // Meant for mergeCapabilities(): handleGroupFolders() answers 404 until this entry is present.
    return QJsonDocument::fromJson(R"({"groupfolders": {"appVersion": "14.0.0", "hasGroupFolders": true}})").object();
}

ServerResponse TestServer::handleGroupFolders(Context &ctx)
{
    const bool announced = _capabilities.value(QStringLiteral("groupfolders")).toObject().value(QStringLiteral("hasGroupFolders")).toBool();
    if (!announced)
        return davError(404, QStringLiteral("Not found: /index.php/apps/groupfolders/folders"));
    // This address lies outside the OCS paths but asks for the same header. A request without it
    // gets 412 and a JSON message, not the OCS form of the error.
    if (ctx.request.header("OCS-APIREQUEST") != "true") {
        ServerResponse r;
        r.status = 412;
        r.body = R"({"message":"CSRF check failed"})";
        r.setHeader("Content-Type", "application/json; charset=utf-8");
        return r;
    }
    // Keys are the folders' ids, as the app answers them.
    QJsonObject data;
    // Ids are the positions in the list counted from 1, so they shift when a test changes the
    // list.
    int id = 1;
    for (const QString &mountPoint : _groupFolders.value(ctx.user)) {
        QJsonObject folder;
        folder.insert(QStringLiteral("id"), id);
        folder.insert(QStringLiteral("mount_point"), mountPoint);
        folder.insert(QStringLiteral("permissions"), 31);
        // The same value that PROPFIND gives for unlimited space.
        folder.insert(QStringLiteral("quota"), -3);
        folder.insert(QStringLiteral("size"), 0);
        data.insert(QString::number(id), folder);
        ++id;
    }
    QJsonObject meta;
    meta.insert(QStringLiteral("status"), QStringLiteral("ok"));
    meta.insert(QStringLiteral("statuscode"), 100);
    meta.insert(QStringLiteral("message"), QStringLiteral("OK"));
    QJsonObject ocs;
    ocs.insert(QStringLiteral("meta"), meta);
    ocs.insert(QStringLiteral("data"), data);
    QJsonObject root;
    root.insert(QStringLiteral("ocs"), ocs);
    ServerResponse r;
    r.body = QJsonDocument(root).toJson(QJsonDocument::Compact);
    r.setHeader("Content-Type", "application/json; charset=utf-8");
    return r;
}

ServerResponse TestServer::handleOcs(Context &ctx, const QString &apiPath, bool v2)
{
    const QUrlQuery query(QString::fromUtf8(ctx.query));
    // Parameters of a form-encoded body count as the query's, as for the
    // real server: a POST without a body of its own carries its query there.
    QUrlQuery form;
    // Peeked at, since the handlers further down still need the body. It is used for the "format"
    // parameter only.
    if (ctx.request.body && ctx.request.header("Content-Type").startsWith("application/x-www-form-urlencoded"))
        form = QUrlQuery(QString::fromUtf8(ctx.request.body->peek(64 * 1024)));
    const bool json = query.queryItemValue(QStringLiteral("format")) == QLatin1String("json")
        || form.queryItemValue(QStringLiteral("format")) == QLatin1String("json")
        || ctx.request.header("Accept").contains("application/json");
    // OCS answers in v1 carry HTTP 200 and code 100 for success; v2 mirrors
    // the HTTP status and uses 200.
    auto reply = [&](int ocsStatus, const QJsonValue &data, const QString &message) {
        // Wraps an API's result in the OCS envelope, as JSON or XML, and works out two codes: the
        // one inside the envelope and the HTTP status around it. The handlers deal with OCS codes
        // and need not know which version was asked.
        const bool ok = ocsStatus == 100 || ocsStatus == 200;
        int statuscode = ocsStatus;
        int http = 200;
        if (v2) {
            if (ocsStatus == 100)
                statuscode = 200;
            // In v2 the HTTP status follows the OCS code: 997 gives 401, 998 gives 404, codes from
            // 400 to 599 stay as they are, and any other failure becomes 400. In v1 a 404 is
            // reported inside an HTTP 200, and only 997 changes the status.
            http = ok ? 200 : (ocsStatus == 997 ? 401 : (ocsStatus == 998 ? 404 : (ocsStatus >= 400 && ocsStatus < 600 ? ocsStatus : 400)));
        } else if (ocsStatus == 997) {
            http = 401;
        }
        ServerResponse r;
        r.status = http;
        if (json) {
            QJsonObject meta;
            meta.insert(QStringLiteral("status"), ok ? QStringLiteral("ok") : QStringLiteral("failure"));
            meta.insert(QStringLiteral("statuscode"), statuscode);
            meta.insert(QStringLiteral("message"), message.isEmpty() ? QStringLiteral("OK") : message);
            QJsonObject ocs;
            ocs.insert(QStringLiteral("meta"), meta);
            ocs.insert(QStringLiteral("data"), data);
            QJsonObject top;
            top.insert(QStringLiteral("ocs"), ocs);
            r.body = QJsonDocument(top).toJson(QJsonDocument::Compact);
            r.setHeader("Content-Type", "application/json; charset=utf-8");
        } else {
            QByteArray xml = "<?xml version=\"1.0\"?>\n<ocs>\n <meta>\n  <status>";
            xml += ok ? "ok" : "failure";
            xml += "</status>\n  <statuscode>" + QByteArray::number(statuscode) + "</statuscode>\n  <message>"
                + xmlEscape(message.isEmpty() ? QStringLiteral("OK") : message) + "</message>\n </meta>\n <data>";
            // Turns a JSON value into elements, calling itself for nested ones. Entries of an
            // array have no name of their own and become "element". True is written as "1"; false
            // and null give an empty element.
            std::function<void(const QJsonValue &, const QString &)> write = [&](const QJsonValue &v, const QString &name) {
                const QByteArray tag = xmlEscape(name.isEmpty() ? QStringLiteral("element") : name);
                xml += '<' + tag + '>';
                if (v.isObject()) {
                    const QJsonObject o = v.toObject();
                    for (auto it = o.begin(); it != o.end(); ++it)
                        write(it.value(), it.key());
                } else if (v.isArray()) {
                    for (const auto &e : v.toArray())
                        write(e, QString());
                } else if (v.isBool()) {
                    xml += v.toBool() ? "1" : "";
                } else if (v.isDouble()) {
                    xml += QByteArray::number(v.toDouble());
                } else {
                    xml += xmlEscape(v.toString());
                }
                xml += "</" + tag + '>';
            };
            if (data.isObject()) {
                const QJsonObject o = data.toObject();
                for (auto it = o.begin(); it != o.end(); ++it)
                    write(it.value(), it.key());
            }
            xml += "</data>\n</ocs>\n";
            r.body = xml;
            r.setHeader("Content-Type", "text/xml; charset=UTF-8");
        }
        return r;
    };

    // Comes before the choice of API, so the header is required of each OCS request, the public
    // capabilities included. Without it the HTTP status is 401 in v1 and v2 alike.
    if (ctx.request.header("OCS-APIREQUEST") != "true")
        return reply(997, QJsonObject(), QStringLiteral("CSRF check failed"));

    // A slash at the end is dropped once here, so the comparisons below need not allow for it.
    const QString api = apiPath.endsWith(QLatin1Char('/')) ? apiPath.chopped(1) : apiPath;
    if (api == QLatin1String("cloud/capabilities") && ctx.method == "GET") {
        // Works on a copy: what is filled in below depends on this request, while the stored
        // capabilities stay as the test set them.
        QJsonObject caps = _capabilities;
        // The push endpoint follows the address the client used, unless a
        // test set one explicitly.
        QJsonObject push = caps.value(QStringLiteral("notify_push")).toObject();
        if (!push.isEmpty()) {
            QJsonObject endpoints = push.value(QStringLiteral("endpoints")).toObject();
            // An endpoint set on the server replaces the default one. If a test merged a different
            // value into the capabilities, neither branch applies and that value goes out
            // unchanged.
            if (!_pushEndpoint.isEmpty() && endpoints.value(QStringLiteral("websocket")).toString() == QLatin1String("ws://127.0.0.1/push/ws")) {
                endpoints.insert(QStringLiteral("websocket"), _pushEndpoint.toString());
                push.insert(QStringLiteral("endpoints"), endpoints);
                caps.insert(QStringLiteral("notify_push"), push);
            } else if (endpoints.value(QStringLiteral("websocket")).toString() == QLatin1String("ws://127.0.0.1/push/ws")) {
                const QByteArray origin = ctx.origin();
                // Everything from the first colon on is kept and the scheme is exchanged, so an
                // https address turns into a wss one with the same host and port.
                endpoints.insert(QStringLiteral("websocket"),
                    QString::fromUtf8((ctx.request.secure ? "wss" : "ws") + origin.mid(origin.indexOf(':')) + "/push/ws"));
                push.insert(QStringLiteral("endpoints"), endpoints);
                caps.insert(QStringLiteral("notify_push"), push);
            }
        }
        // The entry appears as soon as one editor exists, so a client can tell from the
        // capabilities whether the listing is worth fetching.
        if (!_shellApi.editors().isEmpty()) {
            QJsonObject files = caps.value(QStringLiteral("files")).toObject();
            files.insert(QStringLiteral("directEditing"),
                QJsonObject{ { QStringLiteral("url"), QString(QString::fromUtf8(ctx.origin()) + QStringLiteral("/ocs/v2.php/apps/files/api/v1/directEditing")) },
                    { QStringLiteral("etag"), QStringLiteral("editors-1") } });
            caps.insert(QStringLiteral("files"), files);
        }
        QJsonObject version;
        const QStringList parts = _version.split(QLatin1Char('.'));
        // value() gives an empty string for a part that is not there, which converts to 0: version
        // "28" is reported as 28, 0, 0.
        version.insert(QStringLiteral("major"), parts.value(0).toInt());
        version.insert(QStringLiteral("minor"), parts.value(1).toInt());
        version.insert(QStringLiteral("micro"), parts.value(2).toInt());
        version.insert(QStringLiteral("string"), _versionString);
        version.insert(QStringLiteral("edition"), QString());
        version.insert(QStringLiteral("extendedSupport"), false);
        QJsonObject core = caps.value(QStringLiteral("core")).toObject();
        QJsonObject status;
        status.insert(QStringLiteral("version"), _version);
        status.insert(QStringLiteral("versionstring"), _versionString);
        // The version is repeated inside the "core" capabilities, which are completed here and not
        // replaced.
        core.insert(QStringLiteral("status"), status);
        caps.insert(QStringLiteral("core"), core);
        QJsonObject data;
        data.insert(QStringLiteral("version"), version);
        data.insert(QStringLiteral("capabilities"), caps);
        return reply(100, data, QString());
    }
    if (api == QLatin1String("core/navigation/apps") && ctx.method == "GET" && v2) {
        const bool absolute = query.queryItemValue(QStringLiteral("absolute")) == QLatin1String("true");
        QJsonArray apps;
        for (const auto &value : qAsConst(_navigationApps)) {
            QJsonObject app = value.toObject();
            if (absolute) {
                for (const auto &key : { QStringLiteral("href"), QStringLiteral("icon") }) {
                    const QString link = app.value(key).toString();
                    // A link that has a host already does not start with "/" and is left alone.
                    if (link.startsWith(QLatin1Char('/')))
                        app.insert(key, QString(QString::fromUtf8(ctx.origin()) + link));
                }
            }
            apps.append(app);
        }
        // The ETag is computed over the finished list, after links were made absolute. The two
        // forms of the list therefore have different ETags, and so does the same list asked for
        // through another address.
        const QByteArray etag = '"' + QCryptographicHash::hash(QJsonDocument(apps).toJson(QJsonDocument::Compact), QCryptographicHash::Md5).toHex() + '"';
        // When the client's copy is current, an empty 304 is sent without the OCS envelope. The
        // ETag is repeated in both kinds of answer.
        if (ctx.request.header("If-None-Match") == etag) {
            ServerResponse r;
            r.status = 304;
            r.setHeader("ETag", etag);
            return r;
        }
        ServerResponse r = reply(100, apps, QString());
        r.setHeader("ETag", etag);
        return r;
    }
    if (api == QLatin1String("cloud/user") && ctx.method == "GET") {
        const User &u = _users[ctx.user];
        QJsonObject data;
        data.insert(QStringLiteral("id"), ctx.user);
        data.insert(QStringLiteral("display-name"), u.displayName);
        data.insert(QStringLiteral("displayname"), u.displayName);
        data.insert(QStringLiteral("email"), QString());
        QJsonObject quota;
        // A used quota below zero stands for "not set" and is replaced by the real size of the
        // user's files. JSON numbers are doubles, hence the casts.
        quota.insert(QStringLiteral("used"), double(u.quotaUsed >= 0 ? u.quotaUsed : u.tree->treeSize(u.tree->root())));
        quota.insert(QStringLiteral("quota"), double(u.quotaTotal));
        data.insert(QStringLiteral("quota"), quota);
        return reply(100, data, QString());
    }
    if (v2 && _capabilities.contains(QStringLiteral("activity")) && ActivityFilterApi::handles(ctx.method, api))
        return reply(100, ActivityFilterApi::answer(_activityApi->activities(ctx.user), ctx.query), QString());
    if (v2) {
        // This API sees each v2 request that got this far and decides itself whether it is
        // concerned. If "handled" stays false, the search for a handler goes on below. The two
        // flags tell it which of its parts the capabilities announce.
        const auto a = _activityApi->handle(ctx.user, ctx.method, api, ctx.query, ctx.request.header("If-None-Match"),
            QString::fromUtf8(ctx.origin() + ctx.prefix), _capabilities.contains(QStringLiteral("activity")),
            _capabilities.value(QStringLiteral("notifications")).toObject().contains(QStringLiteral("ocs-endpoints")));
        if (a.notModified) {
            ServerResponse r;
            r.status = 304;
            r.setHeader("ETag", a.etag);
            return r;
        }
        if (!a.xmlBody.isEmpty()) {
            ServerResponse r;
            r.body = a.xmlBody;
            // Despite its name the field may hold JSON; the first character decides which type is
            // announced.
            r.setHeader("Content-Type", a.xmlBody.startsWith('{') ? "application/json; charset=utf-8" : "text/xml; charset=UTF-8");
            return r;
        }
        if (a.handled) {
            ServerResponse r = reply(a.ocsStatus, a.data, a.message);
            if (!a.etag.isEmpty())
                r.setHeader("ETag", a.etag);
            return r;
        }
    }
    const QString userStatusPrefix = QStringLiteral("apps/user_status/api/v1/");
    if (v2 && api.startsWith(userStatusPrefix)
        && _capabilities.value(QStringLiteral("user_status")).toObject().value(QStringLiteral("enabled")).toBool()) {
        // The body is read inside the matching branch. Read any earlier, it would be used up, and
        // the handlers further down would find it empty.
        const QByteArray body = ctx.request.body ? ctx.request.body->readAll() : QByteArray();
        const auto a = _userStatusApi->handle(ctx.user, ctx.method, api.mid(userStatusPrefix.size()), body);
        return reply(a.ocsStatus, a.data, a.message);
    }
    if (api == QLatin1String("core/apppassword") && ctx.method == "DELETE" && v2) {
        // Only a token can revoke itself; the login password is not a token.
        if (!ctx.appPassword)
            return reply(403, QJsonObject(), QStringLiteral("Cannot delete a password that is not an app password"));
        // Takes the password out of the header again, in the same way as authenticate(). An app
        // password can only have come in a Basic header, so cutting six characters is right here.
        const QByteArray decoded = QByteArray::fromBase64(ctx.request.header("Authorization").mid(6).trimmed());
        _users[ctx.user].appPasswords.removeAll(QString::fromUtf8(decoded.mid(decoded.indexOf(':') + 1)));
        return reply(100, QJsonArray(), QString());
    }
    if (v2 && EditLocallyApi::handles(api)) {
        // A POST without a body carries its query as a form body.
        QByteArray params = ctx.query;
        if (params.isEmpty() && ctx.request.body
            && ctx.request.header("Content-Type").startsWith("application/x-www-form-urlencoded"))
            params = ctx.request.body->readAll();
        const auto a = _editLocallyApi.handle(ctx.user, ctx.method, api, params);
        return reply(a.ocsStatus, QJsonObject(), a.message);
    }
    // Tried for v1 and v2 alike. It costs little when the path is not its own, as "handled" is
    // then false.
    const auto editing = _shellApi.directEditing(ctx.method, api, ctx.query, QString::fromUtf8(ctx.origin()), _users[ctx.user].tree.get());
    if (editing.handled)
        return reply(editing.ocsStatus, editing.data, editing.message);
    const QString sharingPrefix = QStringLiteral("apps/files_sharing/api/v1/");
    if (v2 && api.startsWith(sharingPrefix)) {
        const QByteArray body = ctx.request.body ? ctx.request.body->readAll() : QByteArray();
        // The base address carries the prefix, so the share links built from it also work on a
        // server below a prefix.
        const auto a = _sharingApi->handle(ctx.user, ctx.method, api.mid(sharingPrefix.size()), ctx.query, body,
            QString::fromUtf8(ctx.origin() + ctx.prefix));
        return reply(a.ocsStatus, a.data, a.message);
    }
    const QString searchPrefix = QStringLiteral("search/");
    if (v2 && api.startsWith(searchPrefix)) {
        const auto a = _searchApi->handle(ctx.method, api.mid(searchPrefix.size()), query, _users[ctx.user].tree.get(),
            QString::fromUtf8(ctx.origin() + ctx.prefix));
        return reply(a.ocsStatus, a.data, a.message);
    }
    const QString parvexPrefix = QStringLiteral("apps/parvex/");
    if (v2 && api.startsWith(parvexPrefix)) {
        const QByteArray body = ctx.request.body ? ctx.request.body->readAll() : QByteArray();
        const auto a = _parvexApi->handle(ctx.user, ctx.method, api.mid(parvexPrefix.size()), query, body);
        return reply(a.ocsStatus, a.data, a.message);
    }
    const QString e2ePrefix = QStringLiteral("apps/end_to_end_encryption/api/v1/");
    if (v2 && api.startsWith(e2ePrefix)) {
        const QByteArray body = ctx.request.body ? ctx.request.body->readAll() : QByteArray();
        const auto a = _e2eApi->handle(ctx.user, ctx.method, api.mid(e2ePrefix.size()), ctx.query, ctx.request, body,
            _users[ctx.user].tree.get());
        return reply(a.ocsStatus, a.data, a.message);
    }
    // Nobody took the request. The code 998 becomes HTTP 404 in v2, while v1 sends it inside a
    // 200.
    return reply(998, QJsonObject(), QStringLiteral("Invalid query, please check the syntax. API specifications are here: http://www.skarvelin.org/ocs/"));
}

namespace {

struct PropName
{
    QString ns;
    QString name;
};

QByteArray elementName(const PropName &p, QByteArray *declaration)
{
    // The three known namespaces have prefixes that the multistatus root declares. Any other one
    // is declared on the element itself, through the second result, which belongs in the start tag
    // alone. A name without a namespace stays bare.
    declaration->clear();
    if (p.ns == davNs)
        return "d:" + p.name.toUtf8();
    if (p.ns == vyNs)
        return "vy:" + p.name.toUtf8();
    if (p.ns == zvNs)
        return "zv:" + p.name.toUtf8();
    if (p.ns.isEmpty())
        return p.name.toUtf8();
    *declaration = " xmlns:x=\"" + xmlEscape(p.ns) + '"';
    return "x:" + p.name.toUtf8();
}

QByteArray emptyElement(const PropName &p)
{
    QByteArray decl;
    const QByteArray n = elementName(p, &decl);
    return '<' + n + decl + "/>";
}

QByteArray wrapped(const PropName &p, const QByteArray &inner)
{
    // The inner text is put in as it is, so callers must have escaped it, or have built it as XML
    // on purpose.
    QByteArray decl;
    const QByteArray n = elementName(p, &decl);
    return '<' + n + decl + '>' + inner + "</" + n + '>';
}

// Whether someone other than `user` holds a lock on the node or below it.
bool lockedForOthers(DavNode *node, const QString &user)
{
    expireLock(node);
    // A lock whose owner type is not 0 blocks everybody, even when it names the same user, because
    // it was not set by that user directly.
    if (node->lock.locked && (node->lock.ownerType != 0 || node->lock.owner != user))
        return true;
    // The search goes down the whole subtree: a folder with one locked file deep inside cannot be
    // deleted or moved.
    for (const auto &c : node->children) {
        if (lockedForOthers(c.second.get(), user))
            return true;
    }
    return false;
}

bool isInside(const DavNode *node, const DavNode *ancestor)
{
    // The node itself counts as inside, so moving a folder directly into itself is caught as well
    // as moving it into one of its subfolders.
    for (const DavNode *n = node; n; n = n->parent) {
        if (n == ancestor)
            return true;
    }
    return false;
}

bool isProtected(const PropName &p)
{
    // These values are computed by the server, so a client may not set them. One of them in a
    // PROPPATCH makes the whole request fail.
    static const QStringList davLive = {QStringLiteral("resourcetype"), QStringLiteral("getetag"),
        QStringLiteral("getcontentlength"), QStringLiteral("getlastmodified"), QStringLiteral("lockdiscovery"),
        QStringLiteral("supportedlock"), QStringLiteral("quota-used-bytes"), QStringLiteral("quota-available-bytes")};
    static const QStringList vyLive = {QStringLiteral("id"), QStringLiteral("fileid"), QStringLiteral("permissions"),
        QStringLiteral("size"), QStringLiteral("checksums"), QStringLiteral("share-types"),
        QStringLiteral("data-fingerprint"), QStringLiteral("downloadURL"), QStringLiteral("dDC"),
        QStringLiteral("privatelink")};
    if (p.ns == davNs)
        return davLive.contains(p.name);
    if (p.ns == vyNs)
        return vyLive.contains(p.name);
    if (p.ns == zvNs)
        return p.name == QLatin1String("is-encrypted") || p.name.startsWith(QLatin1String("lock"));
    return false;
}

// Copies the element the reader stands on, with everything inside it, as a
// self-contained fragment that declares every namespace it uses.
QString serialiseElement(QXmlStreamReader &r)
{
    QString out;
    QXmlStreamWriter w(&out);
    // Counts open elements and stops when the first one is closed. For an element with one child
    // it runs 1, 2, 1, 0. The reader is left on the closing tag and not behind it, which
    // davProppatch() has to allow for.
    int depth = 0;
    while (!r.atEnd()) {
        if (r.isStartElement()) {
            // Passing the namespace address and not the prefix lets the writer declare what it
            // needs, so the fragment can be put into a later answer on its own.
            w.writeStartElement(r.namespaceUri().toString(), r.name().toString());
            for (const auto &a : r.attributes()) {
                if (a.namespaceUri().isEmpty())
                    w.writeAttribute(a.name().toString(), a.value().toString());
                else
                    w.writeAttribute(a.namespaceUri().toString(), a.name().toString(), a.value().toString());
            }
            ++depth;
        } else if (r.isCharacters()) {
            w.writeCharacters(r.text().toString());
        } else if (r.isEndElement()) {
            w.writeEndElement();
            if (--depth == 0)
                break;
        }
        r.readNext();
    }
    return out;
}

} // namespace

// True when the request touches an encrypted folder that is locked and does not bring the right
// token. The folder that contains the item counts: for "Enc/a.bin" it is "Enc", for a name at the
// top it is the root.
bool TestServer::lacksE2eToken(const Context &ctx, DavTree *tree, const QString &relPath) const
{
    QString rel = relPath;
    // A folder's path may end in "/", which would make the folder itself look like the parent.
    while (rel.endsWith(QLatin1Char('/')))
        rel.chop(1);
    const int slash = rel.lastIndexOf(QLatin1Char('/'));
    const DavNode *folder = slash < 0 ? tree->root() : tree->find(rel.left(slash));
    if (!folder || !folder->encrypted)
        return false;
    // Locks are kept by the folder's numeric id. A folder without a lock asks for no token, and an
    // unencrypted one is not looked up at all.
    const auto locks = _e2eApi->heldLocks();
    const auto it = locks.constFind(QByteArray::number(folder->id));
    return it != locks.constEnd() && ctx.request.header("e2e-token") != it.value();
}

ServerResponse TestServer::handleDav(Context &ctx, DavTree *tree, const QString &base, const QString &relPath)
{
    QStringList segs;
    if (!cleanSegments(relPath, &segs))
        return davError(400, QStringLiteral("Path '%1' is not valid").arg(relPath), QByteArrayLiteral("Sabre\\DAV\\Exception\\InvalidPath"));
    const QString rel = segs.join(QLatin1Char('/'));
    // May be null. PUT and MKCOL are therefore sent on before the test for a missing item, since
    // what they create does not exist yet.
    DavNode *node = tree->find(rel);
    const QByteArray &m = ctx.method;

    if (m == "OPTIONS") {
        ServerResponse r;
        r.setHeader("DAV", "1, 3, extended-mkcol");
        r.setHeader("Allow", "OPTIONS, GET, HEAD, DELETE, PROPFIND, PUT, PROPPATCH, COPY, MOVE, MKCOL, LOCK, UNLOCK, PATCH");
        r.setHeader("MS-Author-Via", "DAV");
        return r;
    }
    if ((m == "PUT" || m == "MKCOL" || m == "DELETE") && lacksE2eToken(ctx, tree, rel))
        return davError(403, QStringLiteral("The folder is locked; send its e2e-token"));
    if (m == "MOVE") {
        // A MOVE touches the folder it goes to as well, so the destination is checked, too. The
        // part of its path behind the base is relative to the user's files, as lacksE2eToken()
        // expects.
        const QString destPath = QUrl::fromEncoded(ctx.request.header("Destination").trimmed()).path(QUrl::FullyDecoded);
        const int at = destPath.indexOf(base);
        if (at >= 0 && lacksE2eToken(ctx, tree, destPath.mid(at + base.size())))
            return davError(403, QStringLiteral("The folder is locked; send its e2e-token"));
    }
    if (m == "PUT")
        return davPut(ctx, tree, rel);
    if (m == "MKCOL")
        return davMkcol(ctx, tree, rel);
    if (!node)
        return davError(404, QStringLiteral("File with name %1 could not be located").arg(rel));
    if (m == "PROPFIND")
        return davPropfind(ctx, tree, node, base);
    if (m == "PROPPATCH")
        return davProppatch(ctx, tree, node, base);
    if (m == "GET" || m == "HEAD")
        return davGet(ctx, tree, node, m == "HEAD");
    if (m == "DELETE")
        return davDelete(ctx, tree, node);
    if (m == "MOVE" || m == "COPY")
        return davMoveCopy(ctx, tree, node, base, m == "MOVE");
    if (m == "PATCH")
        return davPatch(ctx, tree, node);
    if (m == "LOCK" || m == "UNLOCK")
        return davLock(ctx, tree, node, m == "LOCK");
    // The remaining methods get 501, but for items that exist; a missing one was answered with 404
    // before its method was looked at.
    return davError(501, QStringLiteral("There was no plugin in the system that was willing to handle this %1 method.").arg(QString::fromUtf8(m)));
}

ServerResponse TestServer::davPropfind(Context &ctx, DavTree *tree, DavNode *node, const QString &base)
{
    // A request without a body asks for all properties, which is what the standard says too.
    enum { AllProp, PropNames, Props } mode = AllProp;
    QList<PropName> wanted;
    const QByteArray body = ctx.request.body ? ctx.request.body->readAll() : QByteArray();
    if (!body.trimmed().isEmpty()) {
        QXmlStreamReader r(body);
        bool sawRoot = false;
        int depth = 0;
        bool inProp = false;
        while (!r.atEnd()) {
            r.readNext();
            if (r.isStartElement()) {
                ++depth;
                const QString ns = r.namespaceUri().toString();
                const QString name = r.name().toString();
                // The level tells what an element is: 1 is the root, 2 the kind of question and 3
                // a property asked for by name. Anything deeper is ignored.
                if (depth == 1) {
                    if (ns != davNs || name != QLatin1String("propfind"))
                        return davError(400, QStringLiteral("The root element of a PROPFIND body must be {DAV:}propfind"));
                    sawRoot = true;
                } else if (depth == 2 && ns == davNs) {
                    if (name == QLatin1String("prop")) {
                        mode = Props;
                        inProp = true;
                    } else if (name == QLatin1String("propname")) {
                        mode = PropNames;
                    } else if (name == QLatin1String("allprop")) {
                        mode = AllProp;
                    }
                } else if (depth == 3 && inProp) {
                    wanted.append({ns, name});
                }
            } else if (r.isEndElement()) {
                if (depth == 2)
                    inProp = false;
                --depth;
            }
        }
        if (r.hasError() || !sawRoot)
            return davError(400, QStringLiteral("The PROPFIND body is not valid XML: %1").arg(r.errorString()));
    }

    const QByteArray depthHeader = ctx.request.header("Depth").trimmed().toLower();
    // "infinity" becomes -1, which the recursion passes on unchanged and which therefore never
    // reaches 0. A missing header or any other value counts as 1.
    const int depth = depthHeader == "0" ? 0 : (depthHeader == "infinity" ? -1 : 1);

    // Finds the value the server computes for a property, as XML ready to be inserted. False means
    // that this item does not have it, and the caller then looks among the dead properties before
    // it reports 404 for that one.
    auto liveValue = [&](const DavNode *n, const PropName &p, QByteArray *value) -> bool {
        // A dead property set by a test stands in for the derived value.
        if (p.ns == ocsNs && p.name == QLatin1String("share-permissions") && !n->deadProps.contains(propKey(p.ns, p.name))) {
            *value = QByteArray::number(SharingApi::sharePermissions(n));
            return true;
        }
        if (p.ns == davNs) {
            if (p.name == QLatin1String("resourcetype")) {
                *value = n->isDir ? QByteArrayLiteral("<d:collection/>") : QByteArray();
                return true;
            }
            if (p.name == QLatin1String("getlastmodified")) {
                *value = httpDate(n->mtime);
                return true;
            }
            if (p.name == QLatin1String("getetag")) {
                *value = "&quot;" + n->etag + "&quot;";
                return true;
            }
            // Folders have no length, so the property is reported as missing for them and not as
            // 0.
            if (p.name == QLatin1String("getcontentlength") && !n->isDir) {
                *value = QByteArray::number(n->size);
                return true;
            }
            if (p.name == QLatin1String("getcontenttype") && !n->isDir) {
                *value = xmlEscape(n->contentType.isEmpty() ? QStringLiteral("application/octet-stream") : n->contentType);
                return true;
            }
            if (p.name == QLatin1String("quota-used-bytes") && n->isDir) {
                *value = QByteArray::number(tree->treeSize(n));
                return true;
            }
            if (p.name == QLatin1String("quota-available-bytes") && n->isDir) {
                *value = "-3"; // unlimited
                return true;
            }
            return false;
        }
        if (p.ns == vyNs) {
            if (p.name == QLatin1String("id")) {
                *value = tree->fileIdOf(n).toUtf8();
                return true;
            }
            if (p.name == QLatin1String("fileid")) {
                *value = QByteArray::number(n->id);
                return true;
            }
            if (p.name == QLatin1String("permissions")) {
                *value = xmlEscape(n->effectivePermissions());
                return true;
            }
            if (p.name == QLatin1String("size")) {
                *value = QByteArray::number(tree->treeSize(n));
                return true;
            }
            if (p.name == QLatin1String("checksums") && !n->isDir && !n->checksums.isEmpty()) {
                *value = "<vy:checksum>" + xmlEscape(QString::fromUtf8(n->checksums)) + "</vy:checksum>";
                return true;
            }
            // An item that is not shared still has this property, with nothing in it.
            if (p.name == QLatin1String("share-types")) {
                value->clear();
                for (int t : n->shareTypes)
                    *value += "<vy:share-type>" + QByteArray::number(t) + "</vy:share-type>";
                return true;
            }
            // Only the root has no parent, so the fingerprint is answered for it alone.
            if (p.name == QLatin1String("data-fingerprint") && !n->parent) {
                *value = xmlEscape(QString::fromUtf8(_dataFingerprint));
                return true;
            }
            if (p.name == QLatin1String("downloadURL") && !n->downloadUrl.isEmpty()) {
                *value = xmlEscape(n->downloadUrl);
                return true;
            }
            if (p.name == QLatin1String("dDC") && !n->downloadCookies.isEmpty()) {
                *value = xmlEscape(n->downloadCookies);
                return true;
            }
            if (p.name == QLatin1String("privatelink")) {
                *value = xmlEscape(QString::fromUtf8(ctx.origin() + "/f/" + QByteArray::number(n->id)));
                return true;
            }
            return false;
        }
        if (p.ns == zvNs) {
            if (p.name == QLatin1String("is-encrypted")) {
                *value = n->encrypted ? "1" : "0";
                return true;
            }
            if (p.name == QLatin1String("lock")) {
                *value = n->lock.locked ? "1" : "0";
                return true;
            }
            // Details of a lock exist only while there is one; otherwise these names count as
            // missing, whereas "lock" itself is answered with 0.
            if (!n->lock.locked)
                return false;
            const DavLock &l = n->lock;
            if (p.name == QLatin1String("lock-owner-type"))
                *value = QByteArray::number(l.ownerType);
            else if (p.name == QLatin1String("lock-owner"))
                *value = xmlEscape(l.owner);
            else if (p.name == QLatin1String("lock-owner-displayname"))
                *value = xmlEscape(l.ownerDisplayName);
            else if (p.name == QLatin1String("lock-owner-editor"))
                *value = xmlEscape(l.editor);
            else if (p.name == QLatin1String("lock-time"))
                *value = QByteArray::number(l.time);
            else if (p.name == QLatin1String("lock-timeout"))
                *value = QByteArray::number(l.timeout);
            else
                return false;
            return true;
        }
        return false;
    };

    // The set sent for "allprop". Costly or special values are left out and have to be asked for
    // by name.
    static const QList<PropName> allLive = {{davNs, QStringLiteral("resourcetype")}, {davNs, QStringLiteral("getlastmodified")},
        {davNs, QStringLiteral("getetag")}, {davNs, QStringLiteral("getcontentlength")}, {davNs, QStringLiteral("getcontenttype")}};
    static const QList<PropName> nameable = allLive
        + QList<PropName>{{vyNs, QStringLiteral("id")}, {vyNs, QStringLiteral("fileid")}, {vyNs, QStringLiteral("permissions")},
            {vyNs, QStringLiteral("size")}, {vyNs, QStringLiteral("share-types")}, {zvNs, QStringLiteral("is-encrypted")},
            {zvNs, QStringLiteral("lock")}};

    QByteArray out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:multistatus xmlns:d=\"DAV:\" xmlns:vy=\"";
    out += XmlNamespaces::vy;
    out += "\" xmlns:zv=\"";
    out += XmlNamespaces::zv;
    out += "\">";
    // Writes one item and then, as long as levels remain, its children. The text grows in one
    // buffer, so parents come before their children in the answer.
    std::function<void(const DavNode *, int)> emitNode = [&](const DavNode *n, int levels) {
        const QString rel = tree->pathOf(n);
        QByteArray href = base.toUtf8() + encodePath(rel);
        // Paths of folders end in "/". The root is left out because the base already ends in one.
        if (n->isDir && !rel.isEmpty())
            href += '/';
        out += "<d:response><d:href>" + xmlEscape(QString::fromUtf8(href)) + "</d:href>";
        QByteArray found, missing;
        if (mode == Props) {
            for (const PropName &p : qAsConst(wanted)) {
                // The order is computed value, dead property, missing. A dead property was stored
                // as a complete element with its namespaces, so it goes out without wrapping.
                QByteArray v;
                const QString key = propKey(p.ns, p.name);
                if (liveValue(n, p, &v))
                    found += wrapped(p, v);
                else if (n->deadProps.contains(key))
                    found += n->deadProps.value(key).toUtf8();
                else
                    missing += emptyElement(p);
            }
        } else {
            const QList<PropName> &live = mode == AllProp ? allLive : nameable;
            for (const PropName &p : live) {
                QByteArray v;
                if (liveValue(n, p, &v))
                    found += mode == AllProp ? wrapped(p, v) : emptyElement(p);
            }
            for (auto it = n->deadProps.cbegin(); it != n->deadProps.cend(); ++it) {
                if (mode == AllProp) {
                    found += it.value().toUtf8();
                } else {
                    // Takes the key apart again: in "{DAV:}x" the "}" stands at 5, so mid(1, 4)
                    // gives "DAV:" and the name starts at 6.
                    const QString ns = it.key().mid(1, it.key().indexOf(QLatin1Char('}')) - 1);
                    found += emptyElement({ns, it.key().mid(it.key().indexOf(QLatin1Char('}')) + 1)});
                }
            }
        }
        // Written even when empty if nothing is missing either, because each response needs at
        // least one status block.
        if (!found.isEmpty() || missing.isEmpty())
            out += "<d:propstat><d:prop>" + found + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>";
        if (!missing.isEmpty())
            out += "<d:propstat><d:prop>" + missing + "</d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>";
        out += "</d:response>\n";
        // Depth 1 lists the children with 0 levels left and stops there; -1 is handed down as it
        // is and reaches the whole subtree.
        if (n->isDir && levels != 0) {
            for (const auto &c : n->children)
                emitNode(c.second.get(), levels < 0 ? -1 : levels - 1);
        }
    };
    emitNode(node, depth);
    out += "</d:multistatus>\n";

    ServerResponse r;
    r.status = 207;
    r.body = out;
    r.setHeader("Content-Type", "application/xml; charset=utf-8");
    return r;
}

ServerResponse TestServer::davProppatch(Context &ctx, DavTree *tree, DavNode *node, const QString &base)
{
    // All changes are collected before one is made, since a protected property further down the
    // list has to stop the earlier ones as well.
    struct Op
    {
        bool set;
        PropName prop;
        QString element;
    };
    QList<Op> ops;
    const QByteArray body = ctx.request.body ? ctx.request.body->readAll() : QByteArray();
    QXmlStreamReader r(body);
    int depth = 0;
    bool sawRoot = false;
    bool setting = false;
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement()) {
            ++depth;
            const QString ns = r.namespaceUri().toString();
            const QString name = r.name().toString();
            // The nesting is propertyupdate, then set or remove, then prop, then the property, so
            // names are found at level 4. Instructions are kept in the order of the document.
            if (depth == 1) {
                if (ns != davNs || name != QLatin1String("propertyupdate"))
                    return davError(400, QStringLiteral("The root element of a PROPPATCH body must be {DAV:}propertyupdate"));
                sawRoot = true;
            } else if (depth == 2) {
                setting = name == QLatin1String("set");
            } else if (depth == 4) {
                Op op{setting, {ns, name}, QString()};
                if (setting)
                    op.element = serialiseElement(r); // stands on the end element afterwards
                ops.append(op);
                // Copying or skipping the element consumed its closing tag, which the loop will
                // not see any more, so the level is corrected here. Without this the next property
                // would be looked for one level too deep.
                --depth;
                if (!setting)
                    r.skipCurrentElement();
            }
        } else if (r.isEndElement()) {
            --depth;
        }
    }
    if (r.hasError() || !sawRoot)
        return davError(400, QStringLiteral("The PROPPATCH body is not valid XML: %1").arg(r.errorString()));
    if (lockedForOthers(node, ctx.user))
        return davError(423, defaultMessageFor(423));

    // One protected property spoils the whole request: it is reported with 403, the others with
    // 424, and nothing is stored. Setting "getetag" together with a property of one's own gives
    // 403 for the first and 424 for the second.
    bool anyProtected = false;
    for (const Op &op : ops)
        anyProtected = anyProtected || isProtected(op.prop);
    QByteArray ok, forbidden, failed;
    for (const Op &op : ops) {
        const QByteArray e = emptyElement(op.prop);
        if (isProtected(op.prop))
            forbidden += e;
        else if (anyProtected)
            failed += e; // all or nothing
        else
            ok += e;
    }
    if (!anyProtected) {
        // Applied in document order, so setting and then removing the same property leaves it
        // removed. The tree is asked to save once, after all of them.
        for (const Op &op : ops) {
            const QString key = propKey(op.prop.ns, op.prop.name);
            if (op.set)
                node->deadProps.insert(key, op.element);
            else
                node->deadProps.remove(key);
        }
        tree->persist(node);
    }
    const QString rel = tree->pathOf(node);
    QByteArray href = base.toUtf8() + encodePath(rel);
    if (node->isDir && !rel.isEmpty())
        href += '/';
    QByteArray out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:multistatus xmlns:d=\"DAV:\" xmlns:vy=\"";
    out += XmlNamespaces::vy;
    out += "\" xmlns:zv=\"";
    out += XmlNamespaces::zv;
    out += "\"><d:response><d:href>" + xmlEscape(QString::fromUtf8(href)) + "</d:href>";
    auto propstat = [&](const QByteArray &props, const char *status) {
        // An empty group writes nothing, so the answer holds only the statuses that occurred.
        if (!props.isEmpty())
            out += "<d:propstat><d:prop>" + props + "</d:prop><d:status>HTTP/1.1 " + status + "</d:status></d:propstat>";
    };
    propstat(ok, "200 OK");
    propstat(forbidden, "403 Forbidden");
    propstat(failed, "424 Failed Dependency");
    out += "</d:response></d:multistatus>\n";
    ServerResponse resp;
    resp.status = 207;
    resp.body = out;
    resp.setHeader("Content-Type", "application/xml; charset=utf-8");
    return resp;
}

ServerResponse TestServer::davGet(Context &ctx, DavTree *tree, DavNode *node, bool headOnly)
{
    // Clients test with HEAD whether a folder exists, so this must not end in the 501 that a GET
    // of a folder gets.
    if (node->isDir && headOnly) {
        ServerResponse r; // a folder exists, even though it has no body to GET
        r.setHeader("Content-Length", "0");
        return r;
    }
    if (node->isDir)
        return davError(501, QStringLiteral("GET is only implemented on File objects"));
    ServerResponse r;
    const QByteArray quotedEtag = '"' + node->etag + '"';
    // The usual type is stored as an empty string by storeFileContent() and filled in again here.
    r.setHeader("Content-Type", node->contentType.isEmpty() ? QByteArrayLiteral("application/octet-stream") : node->contentType.toUtf8());
    r.setHeader("ETag", quotedEtag);
    r.setHeader("VY-ETag", quotedEtag);
    r.setHeader("VY-FileId", tree->fileIdOf(node).toUtf8());
    r.setHeader("Last-Modified", httpDate(node->mtime));
    r.setHeader("Accept-Ranges", "bytes");
    if (!node->checksums.isEmpty())
        r.setHeader("VY-Checksum", node->checksums);

    const QByteArray ifNoneMatch = ctx.request.header("If-None-Match");
    // The header may list several ETags; it is enough that the quoted one appears somewhere in it.
    // The 304 takes along the headers set so far, which include the ETag and the date.
    if (!ifNoneMatch.isEmpty() && (ifNoneMatch.trimmed() == "*" || ifNoneMatch.contains(quotedEtag))) {
        r.status = 304;
        return r;
    }

    qint64 from = 0;
    qint64 length = node->size;
    const QByteArray range = ctx.request.header("Range").trimmed();
    // Only a single byte range is served partially; anything else gets the
    // whole file, which RFC 7233 allows.
    if (range.startsWith("bytes=") && !range.contains(',')) {
        // For a file of 1000 bytes, "0-99" gives from 0 and length 100, "500-" gives from 500 and
        // length 500, and "-200" gives from 800 and length 200.
        const QByteArray spec = range.mid(6);
        const int dash = spec.indexOf('-');
        bool okFirst = false, okLast = false;
        const qint64 first = spec.left(dash).toLongLong(&okFirst);
        const qint64 last = spec.mid(dash + 1).toLongLong(&okLast);
        bool valid = dash >= 0;
        // With nothing before the dash the number counts from the end. If it is larger than the
        // file, max() stops at 0 and the whole file is sent; "-0" asks for nothing and is ignored.
        if (valid && spec.left(dash).isEmpty() && okLast) { // suffix: the last N bytes
            from = qMax<qint64>(0, node->size - last);
            length = node->size - from;
            valid = last > 0;
        } else if (valid && okFirst) {
            // A start behind the last byte is the one case that is an error. The answer names the
            // real size, so the client can correct its request.
            if (first >= node->size) {
                ServerResponse e = davError(416, QStringLiteral("The start offset (%1) exceeded the size of the entity (%2)").arg(first).arg(node->size));
                e.setHeader("Content-Range", "bytes */" + QByteArray::number(node->size));
                return e;
            }
            from = first;
            // An end beyond the file is cut to the last byte. If the end lies before the start, as
            // in "10-5", the range is not valid and the whole file is sent.
            const qint64 end = okLast ? qMin(last, node->size - 1) : node->size - 1;
            valid = end >= first;
            length = end - first + 1;
        } else {
            valid = false;
        }
        if (valid) {
            r.status = 206;
            r.setHeader("Content-Range", "bytes " + QByteArray::number(from) + '-' + QByteArray::number(from + length - 1) + '/'
                    + QByteArray::number(node->size));
        } else {
            // An unusable range may have changed both values already, so they are put back to the
            // whole file.
            from = 0;
            length = node->size;
        }
    }
    // Set here because the body is a device and handle() computes no length for those. HEAD gets
    // the same value as GET.
    r.setHeader("Content-Length", QByteArray::number(length));
    if (headOnly)
        return r;
    auto dev = tree->openContent(node);
    if (!dev)
        return davError(500, QStringLiteral("Cannot read the file's content"));
    dev->seek(from);
    // The content is not read into memory; the open device passes to the response, and bodyLength
    // limits how much of it belongs to the answer.
    r.bodyDevice = QSharedPointer<QIODevice>(dev.release());
    r.bodyLength = length;
    return r;
}

ServerResponse TestServer::davPut(Context &ctx, DavTree *tree, const QString &rel)
{
    if (rel.isEmpty())
        return davError(405, QStringLiteral("The root cannot be replaced by a file"));
    if (ctx.request.hasHeader("Content-Range"))
        return davError(400, QStringLiteral("Content-Range is not supported on PUT"));

    // First chunking protocol: "<name>-chunking-<transfer>-<count>-<index>"
    // with "VY-Chunked: 1". The file appears when the last missing chunk
    // arrives; until then answers carry no ETag.
    static const QRegularExpression chunkName(QStringLiteral("^(.+)-chunking-(\\d+)-(\\d+)-(\\d+)$"));
    // "Docs/a.txt-chunking-77-3-0" is the first of three chunks for "Docs/a.txt" in transfer 77.
    // Without the header the same name is an ordinary file name.
    const QRegularExpressionMatch m = chunkName.match(rel);
    if (ctx.request.header("VY-Chunked").trimmed() == "1" && m.hasMatch()) {
        const QString target = m.captured(1);
        const int count = m.captured(3).toInt();
        const int index = m.captured(4).toInt();
        // The index counts from 0, so it must be below the count. The upper bound keeps a made-up
        // count from starting a loop of any length further down.
        if (count <= 0 || index >= count || count > 1000000)
            return davError(400, QStringLiteral("Invalid chunk name"));
        DavNode *parent = tree->find(target.section(QLatin1Char('/'), 0, -2));
        if (!parent || !parent->isDir)
            return davError(409, QStringLiteral("Files can only be created as children of collections"));
        // User, target and transfer together name an upload. The "v1:" in front keeps these apart
        // from the "ng:" uploads, which sit in the same map.
        const QString key = QStringLiteral("v1:%1:%2:%3").arg(ctx.user, target, m.captured(2));
        ChunkedUpload &up = _uploads[key];
        up.expectedChunks = count;
        up.chunks.insert(QString::number(index), keepChunk(ctx.request));
        // A client may send these headers with any of the chunks; the last value received is kept
        // for the moment of assembly.
        for (const char *name : {"VY-Checksum", "X-VY-Mtime", "VY-Total-Length"}) {
            if (ctx.request.hasHeader(name))
                up.headers[name] = ctx.request.header(name);
        }
        // Chunks are kept by index, so one that is sent again replaces the earlier one and is not
        // counted twice. Every index is below the count, so once there are that many, none is
        // missing, in whatever order they came.
        if (up.chunks.size() < count) {
            ServerResponse r;
            r.status = 201;
            return r;
        }
        QVector<StoredChunk> parts;
        // Goes by number and not by the order of the map, in which "10" would come before "2".
        for (int i = 0; i < count; ++i)
            parts.append(up.chunks.value(QString::number(i)));
        ChunkSequence assembled(parts);
        HeaderList headers = ctx.request.headers;
        for (auto it = up.headers.cbegin(); it != up.headers.cend(); ++it)
            headers.append(qMakePair(it.key(), it.value()));
        // The entry goes before the file is stored, so a refused upload starts again with its
        // first chunk. The sequence holds the data it needs itself.
        _uploads.remove(key);
        if (headerValue(headers, "VY-Total-Length").size() && headerValue(headers, "VY-Total-Length").toLongLong() != assembled.size())
            return davError(400, QStringLiteral("The chunks do not add up to the announced length"));
        return maybeAsync(ctx, storeFile(ctx, tree, target, &assembled, headers));
    }
    return maybeAsync(ctx, storeFile(ctx, tree, rel, ctx.request.body, ctx.request.headers));
}

ServerResponse TestServer::storeFile(Context &ctx, DavTree *tree, const QString &rel, QIODevice *content, const HeaderList &headers,
    QFileDevice *wholeFile, RunningSha1 *knownSha1)
{
    // Every way of storing a file (PUT, bulk, chunks put together) makes
    // the activity of a created or changed file.
    const bool existed = tree->find(rel) != nullptr;
    const ServerResponse response = storeFileContent(ctx, tree, rel, content, headers, wholeFile, knownSha1);
    // The activity is recorded for a success only, and only when the file went into the tree of
    // the signed-in user.
    if (response.status >= 200 && response.status < 300 && !ctx.user.isEmpty() && tree == _users.value(ctx.user).tree.get()) {
        // Looked up again afterwards, because a new file has had no id until now.
        const DavNode *stored = tree->find(rel);
        _activityApi->recordFileEvent(ctx.user, ctx.user, existed ? QStringLiteral("file_changed") : QStringLiteral("file_created"),
            rel.startsWith(QLatin1Char('/')) ? rel : QLatin1Char('/') + rel, QString(), stored ? static_cast<qint64>(stored->id) : 0);
    }
    return response;
}

ServerResponse TestServer::storeFileContent(Context &ctx, DavTree *tree, const QString &rel, QIODevice *content,
    const HeaderList &headers, QFileDevice *wholeFile, RunningSha1 *knownSha1)
{
    // "a/b/c.txt" is split into "a/b" and "c.txt". For a name without a slash the parent path is
    // empty, which finds the root.
    const QString parentPath = rel.section(QLatin1Char('/'), 0, -2);
    const QString name = rel.section(QLatin1Char('/'), -1);
    if (name.isEmpty())
        return davError(405, QStringLiteral("The root cannot be replaced by a file"));
    DavNode *parent = tree->find(parentPath);
    if (!parent || !parent->isDir)
        return davError(409, QStringLiteral("Files can only be created as children of collections"));
    DavNode *existing = parent->child(name);
    if (existing && existing->isDir)
        return davError(405, QStringLiteral("A folder exists with this name"));

    const QByteArray ifMatch = headerValue(headers, "If-Match").trimmed();
    if (!ifMatch.isEmpty()) {
        // "*" asks only that the file exists. For a missing file no value can match, so any
        // If-Match leads to 412 and a client cannot bring back a file that was deleted in the
        // meantime.
        bool matched = existing && ifMatch == "*";
        if (existing && !matched) {
            for (const QByteArray &tag : ifMatch.split(',')) {
                // Each ETag in the list is trimmed and freed of the weak mark "W/", then compared
                // with and without quotes, as clients send both forms.
                QByteArray t = tag.trimmed();
                if (t.startsWith("W/"))
                    t = t.mid(2);
                if (t == '"' + existing->etag + '"' || t == existing->etag)
                    matched = true;
            }
        }
        if (!matched)
            return davError(412, defaultMessageFor(412));
    }
    // With "*" the client wants to create a file and not to replace one; it gets 412 and can treat
    // this as a conflict.
    if (existing && headerValue(headers, "If-None-Match").trimmed() == "*")
        return davError(412, QStringLiteral("An If-None-Match header was specified, but the resource exists"));
    if (existing ? lockedForOthers(existing, ctx.user) : false)
        return davError(423, defaultMessageFor(423));
    // Replacing a file needs W on the file itself, creating one needs C on the folder. A read-only
    // file in a writable folder therefore stays as it is.
    if (existing ? !hasPermission(existing, QLatin1Char('W')) : !hasPermission(parent, QLatin1Char('C')))
        return davError(403, QStringLiteral("You do not have permission to write here"));

    const QByteArray checksum = headerValue(headers, "VY-Checksum").trimmed();
    // Checked on the way in, before the new content takes the place of the
    // old, so a damaged upload never replaces good content.
    ChecksumVerifier verifier(checksum);
    bool checksumMismatch = false;
    // A digest computed while the chunks came in replaces hashing the
    // content once more; it is awaited before the content takes its place.
    const bool checkedAlready = verifier.isSha1() && knownSha1;
    bool digestFailed = false;
    // Two hooks go along to the writing of the file: the observer receives the data as it is
    // copied, and accept has the last word on whether the result may be used. Without a checksum
    // both stay empty.
    DavTree::ChunkObserver observer;
    std::function<bool()> accept;
    // Declared after the verifier, so it is destroyed first and has finished its queue by then. No
    // thread is started for small files.
    BackgroundHasher hasher(verifier);
    if (checkedAlready) {
        // The two failures are kept apart: a digest that could not be computed is the server's
        // problem and gives 500, a wrong one means damaged data and gives 400.
        accept = [&verifier, knownSha1, &checksumMismatch, &digestFailed] {
            const QByteArray digest = knownSha1->result();
            digestFailed = digest.isEmpty();
            checksumMismatch = !digestFailed && digest != verifier.expected();
            return !digestFailed && !checksumMismatch;
        };
    } else if (verifier.active() && content) {
        observer = [&hasher](const char *data, qint64 size) { hasher.add(data, size); };
        accept = [&verifier, &hasher, &checksumMismatch] {
            // The verifier may be asked only after the last queued block was hashed, or it would
            // judge by half the data.
            hasher.finish();
            checksumMismatch = !verifier.matches();
            return !checksumMismatch;
        };
    }

    qint64 mtime = 0;
    const QByteArray mtimeHeader = headerValue(headers, "X-VY-Mtime");
    if (!mtimeHeader.isEmpty()) {
        bool ok = false;
        // Read as a decimal number because some clients send fractions, which are cut off. An
        // unreadable, zero or negative time counts as not sent, and the answer then lacks the
        // "accepted" header.
        mtime = qint64(mtimeHeader.toDouble(&ok));
        if (!ok || mtime <= 0)
            mtime = 0;
    }
    QString error;
    DavNode *node = nullptr;
    // A shortcut for large uploads: the file that already holds the content is put in place
    // instead of being copied. It needs a tree on disk and an upload that is a single file.
    if (wholeFile && tree->isOnDisk()) {
        // Checked before the file takes the old one's place, as on the
        // copying path; a refused upload keeps its chunk for another try.
        if (checkedAlready) {
            if (!accept())
                return digestFailed ? davError(500, QStringLiteral("The upload could not be read to check its checksum"))
                                    : davError(400, QStringLiteral("The computed checksum does not match the one received from the client."));
            // The check is done, so the hook is taken away; the copy below, if it is needed, would
            // otherwise ask a second time.
            accept = nullptr;
        } else if (verifier.active()) {
            if (!hashFile(wholeFile, verifier, &error))
                return davError(500, error);
            if (!verifier.matches())
                return davError(400, QStringLiteral("The computed checksum does not match the one received from the client."));
            // The verifier has closed its digest by now and cannot be fed again, so both hooks
            // have to go before a possible copy.
            observer = nullptr;
            accept = nullptr;
        }
        node = tree->adoptFile(parent, name, wholeFile, mtime, &error);
        // When it cannot (another file system), the copy below does the work.
    }
    if (!node)
        node = tree->writeFile(parent, name, content, mtime, observer, &error, accept);
    // These two flags are looked at before the missing node, because a refusal in accept also
    // leaves no node and they know the real reason.
    if (digestFailed)
        return davError(500, QStringLiteral("The upload could not be read to check its checksum"));
    if (checksumMismatch)
        return davError(400, QStringLiteral("The computed checksum does not match the one received from the client."));
    if (!node)
        return davError(500, error);
    // Kept as the client sent it, with its type, and given back in the same form by GET and
    // PROPFIND. An upload without a checksum clears the old one, which would no longer fit.
    node->checksums = checksum;
    const QByteArray contentType = headerValue(headers, "Content-Type");
    node->contentType = contentType == "application/octet-stream" ? QString() : QString::fromUtf8(contentType);
    tree->persist(node);

    ServerResponse r;
    // Tested for null only, to tell a new file from a replaced one.
    r.status = existing ? 204 : 201;
    const QByteArray quotedEtag = '"' + node->etag + '"';
    r.setHeader("ETag", quotedEtag);
    r.setHeader("VY-ETag", quotedEtag);
    r.setHeader("VY-FileId", tree->fileIdOf(node).toUtf8());
    if (mtime > 0)
        r.setHeader("X-VY-MTime", "accepted");
    return r;
}

ServerResponse TestServer::maybeAsync(Context &ctx, const ServerResponse &done)
{
    if (!_asyncUploads)
        return done;
    // The work is done already; the answer only arrives through the poll.
    AsyncJob job;
    job.user = ctx.user;
    // Sets how many polls are answered with "started" before the result is shown.
    job.pendingPolls = _asyncPendingPolls;
    QJsonObject o;
    if (done.status >= 200 && done.status < 300) {
        // The result is worked out now and stored, with the ETag and file id that the ordinary
        // answer has in its headers.
        o.insert(QStringLiteral("status"), QStringLiteral("finished"));
        o.insert(QStringLiteral("fileId"), QString::fromUtf8(done.header("VY-FileId")));
        o.insert(QStringLiteral("ETag"), QString::fromUtf8(done.header("ETag")));
    } else {
        o.insert(QStringLiteral("status"), QStringLiteral("error"));
        o.insert(QStringLiteral("errorCode"), done.status);
        // The error text is taken out of the XML body, since the poll answers in JSON.
        QXmlStreamReader r(done.body);
        while (!r.atEnd()) {
            if (r.readNextStartElement() && r.name() == QLatin1String("message"))
                o.insert(QStringLiteral("errorMessage"), r.readElementText());
        }
    }
    job.result = o;
    const QString id = QString::number(++_lastAsyncJob);
    _asyncJobs.insert(id, job);
    ServerResponse r;
    // The client gets 202 even if storing has failed; it learns of the error from the job.
    r.status = 202;
    r.setHeader("VY-JobStatus-Location", ctx.prefix + "/remote.php/dav/job-status/" + QUrl::toPercentEncoding(ctx.user) + '/' + id.toUtf8());
    return r;
}

ServerResponse TestServer::handleJobStatus(Context &ctx, const QString &rest)
{
    const QString user = rest.section(QLatin1Char('/'), 0, 0);
    const QString id = rest.section(QLatin1Char('/'), 1);
    auto it = _asyncJobs.find(id);
    // A job of another user looks the same as one that does not exist.
    if (user != ctx.user || it == _asyncJobs.end() || it->user != ctx.user)
        return davError(404, QStringLiteral("Job not found"));
    if (ctx.method != "GET")
        return davError(405, QStringLiteral("Only GET is allowed here"));
    QJsonObject o;
    // With two pending polls the first two answers say "started" and the third gives the result.
    // The job is kept, so asking again later gives the same result.
    if (it->pendingPolls > 0) {
        --it->pendingPolls;
        o.insert(QStringLiteral("status"), QStringLiteral("started"));
    } else {
        o = it->result;
    }
    ServerResponse r;
    r.body = QJsonDocument(o).toJson(QJsonDocument::Compact);
    r.setHeader("Content-Type", "application/json; charset=utf-8");
    return r;
}

ServerResponse TestServer::handleUploads(Context &ctx, DavTree *tree, const QString &rest)
{
    // NG chunking: a collection per transfer under uploads/<user>/<id>,
    // chunks inside, and a MOVE of "<id>/.file" that assembles them.
    if (!capabilityAtLeast(QStringLiteral("dav"), QStringLiteral("chunking")))
        return davError(404, QStringLiteral("Chunked uploads are not enabled"));
    QStringList segs;
    // At most two segments make sense: the transfer and a chunk in it.
    if (!cleanSegments(rest, &segs) || segs.size() > 2)
        return davError(400, QStringLiteral("Invalid upload path"), QByteArrayLiteral("Sabre\\DAV\\Exception\\InvalidPath"));
    if (segs.isEmpty())
        return davError(405, QStringLiteral("Uploads need a transfer collection"));
    const QString key = QStringLiteral("ng:%1/%2").arg(ctx.user, segs.at(0));
    // Empty when the request is about the transfer's collection itself.
    const QString chunk = segs.value(1);
    const bool exists = _uploads.contains(key);
    // Encoded, because it is written into the answer to PROPFIND and needs no further treatment
    // there.
    const QByteArray base = ctx.prefix + "/remote.php/dav/uploads/" + QUrl::toPercentEncoding(ctx.user) + '/' + QUrl::toPercentEncoding(segs.at(0)) + '/';
    const QByteArray &m = ctx.method;

    if (m == "MKCOL" && chunk.isEmpty()) {
        if (exists)
            return davError(405, QStringLiteral("The resource you tried to create already exists"));
        ChunkedUpload &up = _uploads[key];
        // The announced size is kept for the MOVE, which may come without the header.
        if (ctx.request.hasHeader("VY-Total-Length"))
            up.headers["VY-Total-Length"] = ctx.request.header("VY-Total-Length");
        ServerResponse r;
        r.status = 201;
        return r;
    }
    // All that follows needs a collection made by MKCOL. A chunk sent without one gets 404, as
    // does a request for an upload that was already assembled.
    if (!exists)
        return davError(404, QStringLiteral("Upload %1 not found").arg(segs.at(0)));
    ChunkedUpload &up = _uploads[key];
    // ".file" stands for the assembled upload and cannot be the name of a chunk.
    if (m == "PUT" && !chunk.isEmpty() && chunk != QLatin1String(".file")) {
        const StoredChunk stored = keepChunk(ctx.request);
        bool numbered = false;
        const qint64 number = chunk.toLongLong(&numbered);
        // The digest goes before a chunk it may be reading does, so that the
        // chunk is never released on the digest's thread.
        const bool replacing = up.chunks.contains(chunk);
        // A replaced chunk has been hashed already and cannot be taken out of a digest, and a name
        // that is no number has no place in the order. In both cases the MOVE will hash the
        // content itself.
        if (replacing || !numbered)
            up.sha1.reset();
        up.chunks.insert(chunk, stored);
        // A digest can begin only with the first chunk, so it is started when there is exactly
        // one. Once it has been dropped with several chunks present, it is not started again.
        if (!up.sha1 && up.chunks.size() == 1 && numbered)
            up.sha1 = std::make_shared<RunningSha1>();
        // Chunks 1, 2, 3 in this order keep the digest. If 2 arrives before 1, append() refuses
        // the 1 and the digest is dropped; the upload still works and is just checked later.
        if (up.sha1 && !up.sha1->append(number, stored))
            up.sha1.reset();
        ServerResponse r;
        r.status = 201;
        return r;
    }
    if (m == "DELETE") {
        if (chunk.isEmpty()) {
            _uploads.remove(key);
        } else {
            // Dropped for the same reason as with a replaced chunk, and also before the removal,
            // so that the digest's thread is no longer reading it.
            up.sha1.reset();
            if (!up.chunks.remove(chunk))
                return davError(404, QStringLiteral("Chunk %1 not found").arg(chunk));
        }
        ServerResponse r;
        r.status = 204;
        return r;
    }
    if (m == "PROPFIND") {
        if (!chunk.isEmpty() && !up.chunks.contains(chunk))
            return davError(404, QStringLiteral("Chunk %1 not found").arg(chunk));
        QByteArray out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:multistatus xmlns:d=\"DAV:\">";
        auto entry = [&](const QByteArray &href, const QByteArray &props) {
            out += "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props
                + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>\n";
        };
        auto chunkEntry = [&](const QString &name) {
            // A client that resumes an upload reads from this list which chunks have arrived and
            // whether they are complete, so name and size are all it needs.
            entry(base + QUrl::toPercentEncoding(name),
                "<d:resourcetype/><d:getcontentlength>" + QByteArray::number(up.chunks.value(name).size) + "</d:getcontentlength>");
        };
        if (chunk.isEmpty()) {
            entry(base, "<d:resourcetype><d:collection/></d:resourcetype>");
            // With Depth 0 only the collection is described; any other depth lists its chunks as
            // well.
            if (ctx.request.header("Depth").trimmed() != "0") {
                for (auto it = up.chunks.cbegin(); it != up.chunks.cend(); ++it)
                    chunkEntry(it.key());
            }
        } else {
            chunkEntry(chunk);
        }
        out += "</d:multistatus>\n";
        ServerResponse r;
        r.status = 207;
        r.body = out;
        r.setHeader("Content-Type", "application/xml; charset=utf-8");
        return r;
    }
    if (m == "MOVE" && chunk == QLatin1String(".file")) {
        const QUrl destUrl = QUrl::fromEncoded(ctx.request.header("Destination").trimmed());
        const QString destPath = destUrl.path(QUrl::FullyDecoded);
        const QString filesBase = QString::fromUtf8(ctx.prefix) + QStringLiteral("/remote.php/dav/files/") + ctx.user + QLatin1Char('/');
        QStringList destSegs;
        // Chunks can be assembled only into the files of the same user and not onto the root,
        // which would leave no segments.
        if (!destPath.startsWith(filesBase) || !cleanSegments(destPath.mid(filesBase.size()), &destSegs) || destSegs.isEmpty())
            return davError(400, QStringLiteral("The destination is not in this user's files"), QByteArrayLiteral("Sabre\\DAV\\Exception\\InvalidPath"));
        // This request does not pass through handleDav(), so the token of a locked encrypted
        // folder is checked here.
        if (lacksE2eToken(ctx, files(ctx.user), destSegs.join(QLatin1Char('/'))))
            return davError(403, QStringLiteral("The folder is locked; send its e2e-token"));
        // Chunks are ordered by their number (their names are zero-padded).
        QList<QPair<qint64, QString>> order;
        for (auto it = up.chunks.cbegin(); it != up.chunks.cend(); ++it)
            order.append(qMakePair(it.key().toLongLong(), it.key()));
        // Sorting pairs compares the number first and the name second, so chunk 2 comes before
        // chunk 10 even without padding.
        std::sort(order.begin(), order.end());
        QVector<StoredChunk> parts;
        QVector<qint64> numbers;
        QVector<qint64> sizes;
        for (const auto &o : order) {
            parts.append(up.chunks.value(o.second));
            numbers.append(o.first);
            sizes.append(parts.last().size);
        }
        ChunkSequence assembled(parts);
        HeaderList headers = ctx.request.headers;
        // The header of the MOVE wins over the one remembered from MKCOL. Without either, the sum
        // is not checked.
        const QByteArray total = ctx.request.hasHeader("VY-Total-Length") ? ctx.request.header("VY-Total-Length") : up.headers.value("VY-Total-Length");
        if (!total.isEmpty() && total.toLongLong() != assembled.size())
            return davError(400, QStringLiteral("Chunks on server do not sum up to %1 but to %2 bytes").arg(QString::fromUtf8(total)).arg(assembled.size()));
        // "If: <destination> (["etag"])" is the MOVE's form of If-Match.
        static const QRegularExpression ifEtag(QStringLiteral("\\(\\[(.*)\\]\\)"));
        // The captured ETag still has its quotes. Adding it as an If-Match lets storeFileContent()
        // treat it like that of a plain PUT.
        const QRegularExpressionMatch im = ifEtag.match(QString::fromUtf8(ctx.request.header("If")));
        if (im.hasMatch())
            headers.append(qMakePair(QByteArrayLiteral("If-Match"), im.captured(1).toUtf8()));
        // The digest computed on the way is used only if it covers exactly these chunks; otherwise
        // null makes the content be hashed while it is stored. The pointer stays valid, as the
        // upload's entry is removed only after the call.
        RunningSha1 *knownSha1 = up.sha1 && up.sha1->covers(numbers, sizes) ? up.sha1.get() : nullptr;
        const ServerResponse stored = storeFile(
            ctx, tree, destSegs.join(QLatin1Char('/')), &assembled, headers, wholeFileOf(parts, assembled.size()), knownSha1);
        // A failed upload keeps its chunks, so the client can repeat the MOVE without sending them
        // again. The reference to the entry must not be used after the removal.
        if (stored.status >= 200 && stored.status < 300)
            _uploads.remove(key);
        return maybeAsync(ctx, stored);
    }
    return davError(405, QStringLiteral("%1 is not allowed on uploads").arg(QString::fromUtf8(m)));
}

ServerResponse TestServer::handleBulk(Context &ctx, DavTree *tree)
{
    if (!capabilityAtLeast(QStringLiteral("dav"), QStringLiteral("bulkupload")))
        return davError(404, QStringLiteral("Bulk upload is not enabled"));
    if (ctx.method != "POST")
        return davError(405, QStringLiteral("Only POST is allowed here"));
    const QByteArray contentType = ctx.request.header("Content-Type");
    // The boundary may be given with or without quotes, and parameters after a semicolon do not
    // belong to it.
    static const QRegularExpression boundaryRe(QStringLiteral("boundary=\"?([^\";]+)\"?"));
    const QRegularExpressionMatch bm = boundaryRe.match(QString::fromUtf8(contentType));
    if (!contentType.startsWith("multipart/related") || !bm.hasMatch())
        return davError(400, QStringLiteral("Content-Type must be multipart/related with a boundary"));
    const QByteArray delimiter = "--" + bm.captured(1).toUtf8();
    const QByteArray data = ctx.request.body ? ctx.request.body->readAll() : QByteArray();

    struct Part
    {
        HeaderList headers;
        QByteArray body;
    };
    QList<Part> parts;
    int pos = data.indexOf(delimiter);
    while (pos >= 0) {
        pos += delimiter.size();
        // The closing delimiter is the only one followed by "--"; it ends the loop, and what comes
        // after it is ignored.
        if (data.mid(pos, 2) == "--")
            break;
        if (data.mid(pos, 2) != "\r\n")
            return davError(400, QStringLiteral("Malformed multipart body"));
        pos += 2;
        const int headEnd = data.indexOf("\r\n\r\n", pos);
        if (headEnd < 0)
            return davError(400, QStringLiteral("Malformed multipart body"));
        Part part;
        // Lines are split at the newline alone; trimming takes away the carriage return together
        // with the spaces around name and value.
        for (const QByteArray &line : data.mid(pos, headEnd - pos).split('\n')) {
            const int colon = line.indexOf(':');
            if (colon > 0)
                part.headers.append(qMakePair(line.left(colon).trimmed(), line.mid(colon + 1).trimmed()));
        }
        const int bodyStart = headEnd + 4;
        const int next = data.indexOf("\r\n" + delimiter, bodyStart);
        if (next < 0)
            return davError(400, QStringLiteral("Malformed multipart body"));
        const QByteArray length = headerValue(part.headers, "Content-Length");
        // The part's length wins where given, so a body that happens to
        // contain the delimiter is still read right.
        bool lengthOk = true;
        const qint64 partLength = length.isEmpty() ? next - bodyStart : length.trimmed().toLongLong(&lengthOk);
        // Guards against a length that cannot be read, is negative or reaches past the data,
        // before it is used as a position.
        if (!lengthOk || partLength < 0 || bodyStart + partLength > data.size())
            return davError(400, QStringLiteral("Malformed multipart body"));
        const int end = int(bodyStart + partLength);
        if (data.indexOf(delimiter, end) < 0)
            return davError(400, QStringLiteral("Malformed multipart body"));
        part.body = data.mid(bodyStart, end - bodyStart);
        parts.append(part);
        // The search for the next part begins behind this part's body, so a delimiter inside the
        // body is not taken for a border.
        pos = data.indexOf(delimiter, end);
    }

    QJsonObject answer;
    // Each file stands by itself: one that fails gets an error entry and the rest are still
    // stored. The request as a whole is answered with 200, so clients must look at each entry.
    for (const Part &part : qAsConst(parts)) {
        const QByteArray rawPath = headerValue(part.headers, "X-File-Path");
        QJsonObject entry;
        auto fail = [&](const QString &message) {
            entry.insert(QStringLiteral("error"), true);
            entry.insert(QStringLiteral("message"), message);
        };
        QStringList segs;
        const QString path = QString::fromUtf8(rawPath);
        const FaultRule *injected = nullptr;
        // Rules with the method name "BULKFILE" are meant for single files in a bulk upload. They
        // are matched against the path of the file and not that of the request, which lets a test
        // fail one file among many.
        for (const FaultRule &f : qAsConst(_faults)) {
            if (f.method == "BULKFILE" && f.times != 0 && f.path.match(path).hasMatch()) {
                injected = &f;
                break;
            }
        }
        const QByteArray md5 = headerValue(part.headers, "X-File-MD5").trimmed().toLower();
        if (rawPath.isEmpty()) {
            fail(QStringLiteral("X-File-Path is missing"));
        } else if (injected) {
            fail(injected->body.isEmpty() ? QStringLiteral("Injected failure") : QString::fromUtf8(injected->body));
        } else if (!cleanSegments(path, &segs) || segs.isEmpty()) {
            fail(QStringLiteral("Path '%1' is not valid").arg(path));
        } else if (!md5.isEmpty() && QCryptographicHash::hash(part.body, QCryptographicHash::Md5).toHex() != md5) {
            fail(QStringLiteral("Computed md5 hash is incorrect."));
        } else {
            HeaderList headers = part.headers;
            // The part's header for the time has another name, so it is passed on under the one
            // storeFileContent() reads.
            headers.append(qMakePair(QByteArrayLiteral("X-VY-Mtime"), headerValue(part.headers, "X-File-Mtime")));
            if (!md5.isEmpty())
                headers.append(qMakePair(QByteArrayLiteral("VY-Checksum"), "MD5:" + md5));
            QBuffer buffer;
            buffer.setData(part.body);
            buffer.open(QIODevice::ReadOnly);
            const QString rel = segs.join(QLatin1Char('/'));
            const ServerResponse stored = storeFile(ctx, tree, rel, &buffer, headers);
            if (stored.status >= 200 && stored.status < 300) {
                const DavNode *node = tree->find(rel);
                entry.insert(QStringLiteral("error"), false);
                entry.insert(QStringLiteral("message"), QString());
                entry.insert(QStringLiteral("etag"), QString::fromUtf8(stored.header("ETag")));
                entry.insert(QStringLiteral("VY-ETag"), QString::fromUtf8(stored.header("ETag")));
                entry.insert(QStringLiteral("fileid"), QString::fromUtf8(stored.header("VY-FileId")));
                entry.insert(QStringLiteral("permissions"), node ? node->effectivePermissions() : QString());
                if (!stored.header("X-VY-MTime").isEmpty())
                    entry.insert(QStringLiteral("X-VY-MTime"), QStringLiteral("accepted"));
            } else {
                QString message;
                // A failure comes as the XML document a single PUT would get; its message is taken
                // out for the JSON entry.
                QXmlStreamReader r(stored.body);
                while (!r.atEnd()) {
                    if (r.readNextStartElement() && r.name() == QLatin1String("message"))
                        message = r.readElementText();
                }
                fail(message);
            }
        }
        answer.insert(path, entry);
    }
    ServerResponse r;
    r.body = QJsonDocument(answer).toJson(QJsonDocument::Compact);
    r.setHeader("Content-Type", "application/json; charset=utf-8");
    return r;
}

ServerResponse TestServer::davPatch(Context &ctx, DavTree *tree, DavNode *node)
{
    // Checksum recalculation: the server hashes what it holds and keeps it.
    if (_version.section(QLatin1Char('.'), 0, 0).toInt() < 24)
        return davError(501, QStringLiteral("PATCH is not supported"));
    // Put in upper case, since the type becomes part of the stored checksum and is compared with
    // the names below.
    const QByteArray type = ctx.request.header("X-Recalculate-Hash").trimmed().toUpper();
    if (type.isEmpty() || node->isDir)
        return davError(400, QStringLiteral("Only checksum recalculation of files is supported"));
    auto dev = tree->openContent(node);
    if (!dev)
        return davError(500, QStringLiteral("Cannot read the file's content"));
    // The content is hashed in one piece, so the whole file is in memory for that moment.
    const QByteArray content = dev->readAll();
    QByteArray hex;
    if (type == "SHA1")
        hex = QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
    else if (type == "MD5")
        hex = QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex();
    else if (type == "SHA256")
        hex = QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
    else if (type == "SHA3-256")
        hex = QCryptographicHash::hash(content, QCryptographicHash::Sha3_256).toHex();
    else if (type == "ADLER32")
        hex = QByteArray::number(qulonglong(adler32(adler32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(content.constData()), uInt(content.size()))), 16)
                  .rightJustified(8, '0');
    else
        return davError(400, QStringLiteral("Unsupported hash type %1").arg(QString::fromUtf8(type)));
    // Written in the same "TYPE:hex" form in which uploads bring their checksums, and saved only
    // after the type was recognised.
    node->checksums = type + ':' + hex;
    tree->persist(node);
    ServerResponse r;
    r.setHeader("VY-Checksum", node->checksums);
    return r;
}

ServerResponse TestServer::davLock(Context &ctx, DavTree *tree, DavNode *node, bool lock)
{
    // Only the server's own user locks ("X-User-Lock: 1"); class 2 WebDAV
    // locks are not offered.
    if (ctx.request.header("X-User-Lock").trimmed() != "1")
        return davError(501, QStringLiteral("Only user locks are supported"));
    if (!capabilityAtLeast(QStringLiteral("files"), QStringLiteral("locking")))
        return davError(405, QStringLiteral("File locking is not enabled"));
    if (node->isDir)
        return davError(405, QStringLiteral("Folders cannot be locked"));
    // A lock that has run out is removed first, so another user's old lock neither blocks a new
    // one nor counts as something to unlock.
    expireLock(node);
    DavLock &l = node->lock;
    // Only a lock the user has set directly counts as one's own; other kinds cannot be renewed or
    // removed by a request.
    const bool mine = l.locked && l.ownerType == 0 && l.owner == ctx.user;
    int status = 200;
    if (l.locked && !mine) {
        // The lock is left as it is, and the body below then tells the client who holds it.
        status = 423;
    } else if (lock) {
        // Locking again what is already one's own renews the time and so prolongs the lock.
        l.locked = true;
        l.ownerType = 0;
        l.owner = ctx.user;
        l.ownerDisplayName = _users.value(ctx.user).displayName;
        l.editor.clear();
        l.time = QDateTime::currentSecsSinceEpoch();
        l.timeout = _lockTimeout;
        tree->changed(node);
    } else if (!l.locked) {
        status = 412; // nothing to unlock
    } else {
        l = DavLock();
        tree->changed(node);
    }
    QByteArray body = "<?xml version=\"1.0\"?>\n<d:prop xmlns:d=\"DAV:\" xmlns:zv=\"";
    body += XmlNamespaces::zv;
    body += "\"><zv:lock>" + QByteArray(l.locked ? "1" : "0") + "</zv:lock>";
    // Describes the state after the request: after unlocking there is only the 0, after locking or
    // a refusal the details of the lock that stands.
    if (l.locked) {
        body += "<zv:lock-owner-type>" + QByteArray::number(l.ownerType) + "</zv:lock-owner-type><zv:lock-owner>" + xmlEscape(l.owner)
            + "</zv:lock-owner><zv:lock-owner-displayname>" + xmlEscape(l.ownerDisplayName)
            + "</zv:lock-owner-displayname><zv:lock-owner-editor>" + xmlEscape(l.editor) + "</zv:lock-owner-editor><zv:lock-time>"
            + QByteArray::number(l.time) + "</zv:lock-time><zv:lock-timeout>" + QByteArray::number(l.timeout) + "</zv:lock-timeout>";
    }
    body += "</d:prop>\n";
    ServerResponse r;
    r.status = status;
    r.body = body;
    r.setHeader("Content-Type", "application/xml; charset=utf-8");
    return r;
}

ServerResponse TestServer::davMkcol(Context &ctx, DavTree *tree, const QString &rel)
{
    // An extended MKCOL would send properties in a body; these are not taken, so any body is
    // refused.
    if (ctx.request.body && ctx.request.body->size() > 0)
        return davError(415, QStringLiteral("The request body for the MKCOL request must be empty"));
    if (rel.isEmpty())
        return davError(405, QStringLiteral("The resource you tried to create already exists"));
    DavNode *parent = tree->find(rel.section(QLatin1Char('/'), 0, -2));
    if (!parent || !parent->isDir)
        return davError(409, QStringLiteral("Parent node does not exist"));
    const QString name = rel.section(QLatin1Char('/'), -1);
    // A file of the same name is in the way just as a folder is, and both give 405. Clients
    // commonly read this as "already there".
    if (parent->child(name))
        return davError(405, QStringLiteral("The resource you tried to create already exists"));
    // Creating folders has a letter of its own, K, so a folder may allow new files and still
    // refuse new folders.
    if (!hasPermission(parent, QLatin1Char('K')))
        return davError(403, QStringLiteral("You do not have permission to create folders here"));
    QString error;
    DavNode *node = tree->createDirectory(parent, name, &error);
    if (!node)
        return davError(500, error);
    ServerResponse r;
    r.status = 201;
    r.setHeader("VY-FileId", tree->fileIdOf(node).toUtf8());
    return r;
}

ServerResponse TestServer::davDelete(Context &ctx, DavTree *tree, DavNode *node)
{
    if (!node->parent)
        return davError(403, QStringLiteral("The root folder cannot be deleted"));
    // Takes in the whole subtree, so one file locked by somebody else protects each folder above
    // it.
    if (lockedForOthers(node, ctx.user))
        return davError(423, defaultMessageFor(423));
    if (!hasPermission(node, QLatin1Char('D')))
        return davError(403, QStringLiteral("You do not have permission to delete this item"));
    QString error;
    if (!tree->remove(node, &error))
        return davError(500, error);
    ServerResponse r;
    r.status = 204;
    return r;
}

ServerResponse TestServer::davMoveCopy(Context &ctx, DavTree *tree, DavNode *node, const QString &base, bool isMove)
{
    const QByteArray destination = ctx.request.header("Destination").trimmed();
    if (destination.isEmpty())
        return davError(400, QStringLiteral("The destination header was not supplied"));
    const QUrl destUrl = QUrl::fromEncoded(destination);
    if (!destUrl.isValid())
        return davError(400, QStringLiteral("The destination header is not a valid URL"));
    if (!destUrl.host().isEmpty() && !ctx.request.host.isEmpty()
        && destUrl.authority(QUrl::FullyEncoded) != QString::fromUtf8(ctx.request.host).toLower()
        && destUrl.host() != QString::fromUtf8(ctx.request.host).section(QLatin1Char(':'), 0, 0))
        return davError(502, QStringLiteral("The destination is on another server"));
    const QString destPath = destUrl.path(QUrl::FullyDecoded);
    // The base arrives percent-encoded and the destination's path decoded. Both must have the same
    // form, or a user name with a space would not match.
    const QString decodedBase = QUrl::fromPercentEncoding(base.toUtf8());
    // The second comparison lets the root through without its final slash. It yields no segments
    // and is then refused as the root, with 403 instead of 502.
    if (!destPath.startsWith(decodedBase) && destPath != decodedBase.chopped(1))
        return davError(502, QStringLiteral("The destination is outside this user's files"));
    QStringList segs;
    if (!cleanSegments(destPath.mid(decodedBase.size()), &segs))
        return davError(400, QStringLiteral("The destination path is not valid"), QByteArrayLiteral("Sabre\\DAV\\Exception\\InvalidPath"));
    if (segs.isEmpty() || !node->parent)
        return davError(403, QStringLiteral("The root folder cannot be moved, copied or replaced"));
    // Taking the name off leaves the path of the folder the item goes into, which must exist
    // already.
    const QString name = segs.takeLast();
    DavNode *destParent = tree->find(segs.join(QLatin1Char('/')));
    if (!destParent || !destParent->isDir)
        return davError(409, QStringLiteral("The destination node is not found"));
    DavNode *target = destParent->child(name);
    if (target == node)
        return davError(403, QStringLiteral("Source and destination uri are identical."));
    // Moving "/a" to "/a/b" would cut the branch off from the tree, and copying it there would
    // have no end.
    if (isInside(destParent, node))
        return davError(409, QStringLiteral("A collection cannot be moved or copied into itself"));
    // Replacing is the default of the protocol; only an explicit "F" forbids it.
    const bool overwrite = ctx.request.header("Overwrite").trimmed().toUpper() != "F";
    if (target && !overwrite)
        return davError(412, QStringLiteral("The destination node already exists, and the overwrite header is set to false"));

    // A locked source stops a move but not a copy, which leaves it unchanged. A target that would
    // be replaced must be free of foreign locks in both cases.
    if ((isMove && lockedForOthers(node, ctx.user)) || (target && lockedForOthers(target, ctx.user)))
        return davError(423, defaultMessageFor(423));
    const QChar createLetter = node->isDir ? QLatin1Char('K') : QLatin1Char('C');
    bool allowed = true;
    // Within the same folder this is a rename and needs N on the item. A move elsewhere needs V on
    // the item and the right to create in the new folder, while a copy needs the latter only.
    if (isMove && destParent == node->parent)
        allowed = hasPermission(node, QLatin1Char('N'));
    else if (isMove)
        allowed = hasPermission(node, QLatin1Char('V')) && hasPermission(destParent, createLetter);
    else
        allowed = hasPermission(destParent, createLetter);
    // Replacing deletes what was there, so the right to delete it is needed as well.
    if (target)
        allowed = allowed && hasPermission(target, QLatin1Char('D'));
    if (!allowed)
        return davError(403, QStringLiteral("You do not have permission for this operation"));

    QString error;
    if (target && !tree->remove(target, &error))
        return davError(500, error);
    DavNode *result = nullptr;
    if (isMove) {
        result = tree->move(node, destParent, name, &error);
    } else {
        // With Depth 0 a folder is copied without its content. The header has no effect on a move.
        const bool recursive = ctx.request.header("Depth").trimmed() != "0";
        result = tree->copy(node, destParent, name, recursive, &error);
    }
    if (!result)
        return davError(500, error);
    ServerResponse r;
    // Only tested for null here: the node it pointed to has been removed, so it must not be read
    // any more.
    r.status = target ? 204 : 201;
    const QByteArray quotedEtag = '"' + result->etag + '"';
    r.setHeader("ETag", quotedEtag);
    r.setHeader("VY-ETag", quotedEtag);
    r.setHeader("VY-FileId", tree->fileIdOf(result).toUtf8());
    return r;
}

} // namespace VYC
