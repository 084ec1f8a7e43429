/*
 * Encrypts and decrypts short texts, private keys and whole files with OpenSSL. Short texts go
 * through encryptGcm and decryptGcm, which wrap AES-GCM output in Base64 parts; small secrets can
 * instead go through RSA-OAEP. Files are streamed by SlicePipeline, with a reader and a writer
 * thread around the cipher on the calling thread, and end with the GCM tag. StreamingDecryptor
 * reads that same layout from chunks in memory. Failures are logged with OpenSSL's drained error
 * queue and reported as an empty array or false, and decrypted data counts as genuine only once
 * the tag has matched.
 */
#include "encryptionhelper.h"
#include "opensslowned.h"
#include "checksumcalculator.h"

#include <QBuffer>
#include <QFile>
#include <QList>
#include <QLoggingCategory>
#include <QUuid>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

Q_LOGGING_CATEGORY(lcCseHelper, "skarvelin.sync.clientsideencryption", QtInfoMsg)
Q_LOGGING_CATEGORY(lcE2e, "skarvelin.e2e", QtInfoMsg)

namespace VYC {

namespace {

    // Bytes of the GCM tag. It follows the ciphertext directly, both in the short texts and in
    // files, so an encrypted file is 16 bytes longer than its plaintext.
    constexpr int tagLength = 16;
    // GCM assumes a 12-byte IV unless told otherwise, so the IV length is set explicitly before
    // the IV itself is handed over.
    constexpr int symmetricIvLength = 16;
    constexpr int privateKeyIvLength = 12;
    constexpr int aes128KeyLength = 16;
    constexpr int aes256KeyLength = 32;
    // Iterations and key length decide the derived key: with either one changed, the same words
    // and salt give another key, and private keys encrypted before can no longer be opened.
    constexpr int pbkdf2Iterations = 1024;
    constexpr int pbkdf2KeyLength = 32;
    // The cipher runs over larger slices than the 1024 bytes other clients
    // use, in place; GCM is a stream mode, so the output is byte-identical,
    // and fewer calls and copies keep a big file close to the speed of a
    // plain copy.
    constexpr qint64 fileSliceSize = 256 * 1024;
    // A whole file goes through the cipher in slices of that size, a few in
    // flight at once (see SlicePipeline). Larger slices fall out of the
    // processors' caches between the three threads and are slower.
    constexpr int pipelineSlices = 6;

    // "|" is not in the Base64 alphabet, so it cannot occur inside a part and splitting at it is
    // unambiguous.
    const QByteArray separator = QByteArrayLiteral("|");
    const QByteArray oldSeparator = QByteArrayLiteral("fA==");

    using CipherCtx = OpenSsl::Owned<EVP_CIPHER_CTX>;
    using PKeyCtx = OpenSsl::Owned<EVP_PKEY_CTX>;
    using PKey = OpenSsl::Owned<EVP_PKEY>;

    // OpenSSL's error queue as one line, emptying the queue.
    QByteArray drainErrors()
    {
        // The queue belongs to the current thread and hands out its oldest entry first. Emptying
        // it keeps the errors of this failure from showing up in the message of a later one. The
        // result is empty when OpenSSL recorded nothing.
        QByteArray text;
        unsigned long code = 0;
        while ((code = ERR_get_error()) != 0) {
            char buffer[256];
            ERR_error_string_n(code, buffer, sizeof(buffer));
            if (!text.isEmpty())
                text += "; ";
            text += buffer;
        }
        return text;
    }

    // data() detaches a shared array first, so writing through this pointer leaves other copies
    // unchanged. The pointer holds only until the array is resized or reassigned.
    unsigned char *uchar(QByteArray &bytes) { return reinterpret_cast<unsigned char *>(bytes.data()); }
    const unsigned char *uchar(const QByteArray &bytes) { return reinterpret_cast<const unsigned char *>(bytes.constData()); }

    // Splits at "|" when the text contains one, otherwise at the old separator. In the old format
    // "AAfA==BBfA==CC" is cut at 2 and 8, with the search resuming at 6 and 12, which gives "AA",
    // "BB" and "CC". Text without a separator, even empty text, comes back as a single part, so
    // callers check the number of parts before they index.
    QList<QByteArray> splitCipherParts(const QByteArray &data)
    {
        const bool oldFormat = !data.contains('|');
        QList<QByteArray> parts;
        if (!oldFormat) {
            parts = data.split('|');
        } else {
            int from = 0;
            int at = 0;
            while ((at = data.indexOf(oldSeparator, from)) >= 0) {
                parts.append(data.mid(from, at - from));
                from = at + oldSeparator.size();
            }
            parts.append(data.mid(from));
        }
        qCInfo(lcCseHelper) << "found parts:" << parts.size() << "old format?" << oldFormat;
        return parts;
    }

    // Any length other than 32 selects AES-128, so callers have to check the key's real size
    // themselves.
    const EVP_CIPHER *gcmForKey(int keyLength)
    {
        return keyLength == aes256KeyLength ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
    }

    // AES-GCM over a short text: Base64(ciphertext|tag) "|" Base64(IV).
    QByteArray encryptGcm(const QByteArray &key, int keyLength, const QByteArray &plain, int ivLength)
    {
        const char *const aesName = keyLength == aes256KeyLength ? "aes_256" : "aes_128";
        // OpenSSL gets a bare pointer and reads as many bytes as the cipher needs, so a shorter
        // key would be read past its end.
        if (key.size() != keyLength) {
            qCInfo(lcCseHelper) << "Error initialising key and iv: the key has" << key.size() << "bytes, not"
                                << keyLength;
            return {};
        }
        // A new IV for every call: with GCM, using one IV twice under the same key exposes
        // relations between the texts and lets tags be forged.
        const QByteArray iv = EncryptionHelper::generateRandom(ivLength);
        if (iv.size() != ivLength)
            return {};

        CipherCtx ctx(EVP_CIPHER_CTX_new());
        auto fail = [](const char *message) {
            qCInfo(lcCseHelper) << message << drainErrors();
            return QByteArray();
        };
        if (!ctx)
            return fail("Error creating cipher");
        // The setup takes three steps in a fixed order: choose the cipher, set the IV length, then
        // pass key and IV. Passed any earlier, the IV would be read with the default length of 12.
        if (!EVP_EncryptInit_ex(ctx.get(), gcmForKey(keyLength), nullptr, nullptr, nullptr)) {
            qCInfo(lcCseHelper) << "Error initializing context with" << aesName << drainErrors();
            return {};
        }
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        if (!EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, iv.size(), nullptr))
            return fail("Error setting iv length");
        if (!EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, uchar(key), uchar(iv)))
            return fail("Error initialising key and iv");

        // GCM output is as long as its input; the extra 16 bytes are headroom for the final call,
        // and the resize below cuts them off again.
        QByteArray out(plain.size() + tagLength, Qt::Uninitialized);
        int len = 0;
        if (!EVP_EncryptUpdate(ctx.get(), uchar(out), &len, uchar(plain), plain.size()))
            return fail("Error encrypting");
        int written = len;
        if (!EVP_EncryptFinal_ex(ctx.get(), uchar(out) + written, &len))
            return fail("Error finalizing encryption");
        written += len;
        out.resize(written);

        // The tag covers the whole text, so it can be fetched only after the final call.
        QByteArray tag(tagLength, '\0');
        if (!EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagLength, uchar(tag)))
            return fail("Error getting the e2EeTag");
        out += tag;
        // For example, 15 bytes of data reach this function as 20 Base64 characters; with the tag
        // that makes 36 bytes, or 48 characters. A 12-byte IV adds 16 characters, so the result is
        // 48 + 1 + 16 = 65 characters long.
        return out.toBase64() + separator + iv.toBase64();
    }

    // Reverse of encryptGcm; parts after the second are ignored.
    QByteArray decryptGcm(const QByteArray &key, int keyLength, const QByteArray &text)
    {
        const char *const aesName = keyLength == aes256KeyLength ? "aes 256" : "aes 128";
        const auto parts = splitCipherParts(text);
        // Ciphertext and IV are both required. The salt that encryptPrivateKey adds as a third
        // part is left to extractPrivateKeySalt.
        if (parts.size() < 2) {
            qCInfo(lcCseHelper) << "Not enough parts found";
            return {};
        }
        if (key.size() != keyLength) {
            qCInfo(lcCseHelper) << "Error initialising key and iv: the key has" << key.size() << "bytes, not"
                                << keyLength;
            return {};
        }
        QByteArray cipher = QByteArray::fromBase64(parts.at(0));
        const QByteArray iv = QByteArray::fromBase64(parts.at(1));
        // Exactly 16 bytes is allowed: that is the tag of an empty text. Such a text decrypts to
        // an empty array, which a caller cannot tell from a failure.
        if (cipher.size() < tagLength || iv.isEmpty()) {
            qCInfo(lcCseHelper) << "Could not decrypt: cipher text or IV too short";
            return {};
        }
        QByteArray tag = cipher.right(tagLength);
        cipher.chop(tagLength);

        auto fail = [](const char *message) {
            qCInfo(lcCseHelper) << message << drainErrors();
            return QByteArray();
        };
        CipherCtx ctx(EVP_CIPHER_CTX_new());
        if (!ctx)
            return fail("Error creating cipher");
        if (!EVP_DecryptInit_ex(ctx.get(), gcmForKey(keyLength), nullptr, nullptr, nullptr)) {
            qCInfo(lcCseHelper) << "Error initialising context with" << aesName << drainErrors();
            return {};
        }
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        // The IV length comes from the text itself, so 12-byte and 16-byte IVs are both read here
        // without the caller naming one.
        if (!EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, iv.size(), nullptr))
            return fail("Error setting IV size");
        if (!EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, uchar(key), uchar(iv)))
            return fail("Error initialising key and iv");

        QByteArray out(cipher.size() + tagLength, Qt::Uninitialized);
        int len = 0;
        if (!EVP_DecryptUpdate(ctx.get(), uchar(out), &len, uchar(cipher), cipher.size()))
            return fail("Could not decrypt");
        int written = len;
        // The expected tag has to be in place before the final call, which is where it is
        // compared.
        if (!EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tagLength, uchar(tag)))
            return fail("Could not set e2EeTag");
        // This is the authenticity check. A wrong key, a wrong IV or a changed byte ends here, and
        // the text decrypted so far is dropped with `out`.
        if (EVP_DecryptFinal_ex(ctx.get(), uchar(out) + written, &len) <= 0)
            return fail("Tag did not match!");
        written += len;
        out.resize(written);
        // Undoes the Base64 step that encryptPrivateKey and encryptStringSymmetric apply to their
        // data before encryptGcm.
        return QByteArray::fromBase64(out);
    }

    // Returns an empty handle when the PEM cannot be parsed and leaves OpenSSL's errors queued, so
    // that the caller's log line can drain them.
    PKey readPublicKeyPem(const QByteArray &pem)
    {
        auto bio = OpenSsl::memBio(pem);
        if (!bio)
            return {};
        return PKey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    }

    PKey readPrivateKeyPem(const QByteArray &pem)
    {
        auto bio = OpenSsl::memBio(pem);
        if (!bio)
            return {};
        // An empty passphrase: a key that asks for one is refused rather than
        // prompting on the terminal.
        return PKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char *>("")));
    }

    // Sets up an RSA context for OAEP with SHA-256 and MGF1 SHA-256.
    bool setOaep(EVP_PKEY_CTX *ctx, const QLoggingCategory &(*category)())
    {
        // The padding mode comes first because OpenSSL accepts the two digest settings only on a
        // context already set to OAEP, and the context must have been initialised for encryption
        // or decryption before that. Both directions use this function, since they must agree on
        // all three settings. Failures can be 0 or negative, hence the comparison with <= 0.
        if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) <= 0) {
            qCInfo(category) << "Error setting the encryption padding." << drainErrors();
            return false;
        }
        if (EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) <= 0) {
            qCInfo(category) << "Error setting OAEP SHA 256" << drainErrors();
            return false;
        }
        if (EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) <= 0) {
            qCInfo(category) << "Error setting MGF1 padding" << drainErrors();
            return false;
        }
        return true;
    }

    // Empties a file whose content cannot be trusted.
    void discardOutput(QFile *output)
    {
        // Tolerates a null or closed file, on which it does nothing, so it has to run before the
        // output is closed.
        if (output && output->isOpen())
            output->resize(0);
    }

    // Sets up AES-128-GCM for a file encryption (encrypt 1) or decryption
    // (encrypt 0). Returns what failed, or nullptr.
    const char *initFileCipher(EVP_CIPHER_CTX *ctx, const QByteArray &key, const QByteArray &iv, int encrypt)
    {
        // The same order as for short texts: cipher, IV length, then key and IV. The caller has
        // already checked that the key has 16 bytes. The messages are string literals, so the
        // returned pointer stays valid.
        if (!EVP_CipherInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr, encrypt))
            return "Could not init cipher";
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        if (!EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, iv.size(), nullptr))
            return "Could not set iv length";
        if (!EVP_CipherInit_ex(ctx, nullptr, nullptr, uchar(key), uchar(iv), encrypt))
            return "Could not set key and iv";
        return nullptr;
    }

    // Opens both files of a file encryption or decryption; on failure
    // neither is left open.
    bool openFilePair(QFile *input, QFile *output)
    {
        // Unbuffered, because the slices are already large and QFile's own buffer would only add a
        // copy.
        if (!input->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            qCDebug(lcCseHelper) << "Could not open input file for reading" << input->errorString();
            return false;
        }
        // An output the caller opened already (inside the sync folder, not
        // through a link) is written as it is.
        if (!output->isOpen() && !output->open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
            qCDebug(lcCseHelper) << "Could not oppen output file for writing" << output->errorString();
            input->close();
            return false;
        }
        return true;
    }

    // Carries a file through the cipher while the next slice is read and the
    // previous one written: reading, the cipher and writing each take about
    // as long, so one after the other would triple a plain copy's time. A
    // reader thread fills slices from `input`, the calling thread runs the
    // cipher over each in place, and a writer thread writes them to `output`
    // in order. A fixed set of slices goes round, so memory stays the same
    // whatever the file's size. While it runs, the two files belong to its
    // threads; they are the caller's again after finish() or stop().
    class SlicePipeline
    {
    public:
        // One buffer that travels from _free through the reader to _read, through the cipher to
        // _toWrite, and through the writer back to _free. Whoever took the pointer out of a queue
        // is the only one to touch the buffer, so its bytes need no lock.
        struct Slice
        {
            QByteArray buffer;
            // Valid bytes in the buffer: first what the reader got, then what write() says the
            // cipher produced.
            qint64 size = 0;
        };

        // Reads `input` from its position to its end, or `length` bytes of
        // it when that is not negative (fewer is a read failure).
        SlicePipeline(QFile *input, qint64 length, QFile *output)
            : _input(input)
            , _output(output)
            , _length(length)
            , _slices(pipelineSlices)
        {
            // By reference, since the queues keep the addresses of these elements. Six slices of
            // 262144 + 16 bytes make about 1.5 MiB for a run, whatever the file's size.
            for (Slice &slice : _slices) {
                // Room for what a block cipher may hold back and add.
                slice.buffer = QByteArray(int(fileSliceSize + tagLength), Qt::Uninitialized);
                _free.push_back(&slice);
            }
        }
        // Covers the callers' early returns: destroying a std::thread that is still joinable would
        // terminate the program.
        ~SlicePipeline() { stop(); }
        // Not copyable, because the threads hold `this` and the queues point into _slices.
        SlicePipeline(const SlicePipeline &) = delete;
        SlicePipeline &operator=(const SlicePipeline &) = delete;

        // False when the threads cannot be started.
        bool start()
        {
            try {
                _reader = std::thread([this] { readLoop(); });
                _writer = std::thread([this] { writeLoop(); });
            } catch (const std::system_error &) {
                // If the reader started and the writer did not, the reader is already using the
                // input; stop() ends and joins it before the caller gets the files back.
                stop();
                return false;
            }
            return true;
        }

        // The next slice read, in order; nullptr at the end of the input and
        // as soon as a read or a write failed.
        Slice *next()
        {
            std::unique_lock<std::mutex> lock(_mutex);
            // Waits for a slice, the end of the input or a write failure. Slices still queued when
            // reading ends are handed out first, because _readDone counts only once _read is
            // empty; a write failure ends the run even with slices waiting.
            _changed.wait(lock, [this] { return !_read.empty() || _readDone || _writeFailed; });
            if (_writeFailed || _read.empty())
                return nullptr;
            Slice *slice = _read.front();
            _read.pop_front();
            return slice;
        }

        // Hands over `slice`, whose first `size` bytes are to be written.
        void write(Slice *slice, qint64 size)
        {
            // From here the slice belongs to the writer thread and the caller must not touch it
            // again. One thread takes slices from next() and queues them here, so the file's order
            // is kept.
            std::lock_guard<std::mutex> lock(_mutex);
            slice->size = size;
            _toWrite.push_back(slice);
            _changed.notify_all();
        }

        // Waits until every slice handed over is written and ends the
        // threads. False when a read or a write failed.
        bool finish()
        {
            {
                // To be called after the last write(): the writer takes _allHandedOver together
                // with an empty queue as its signal to leave.
                std::lock_guard<std::mutex> lock(_mutex);
                _allHandedOver = true;
                _changed.notify_all();
            }
            // The writer is joined before stop() is called, because _stopping would make it leave
            // with slices still queued.
            if (_writer.joinable())
                _writer.join();
            // Needed for the reader too: after a write failure it may be waiting for a free slice
            // that will not come.
            stop();
            return !_readFailed && !_writeFailed;
        }

        // Ends the threads at once; what was not written yet is dropped.
        void stop()
        {
            {
                // Can be called repeatedly, as finish(), the error paths and the destructor do: a
                // joined thread is no longer joinable and is skipped. A read or write already
                // under way is completed before its thread ends.
                std::lock_guard<std::mutex> lock(_mutex);
                _stopping = true;
                _changed.notify_all();
            }
            if (_reader.joinable())
                _reader.join();
            if (_writer.joinable())
                _writer.join();
        }

        // Read without the mutex, so it is meant for use after finish() or stop(), when the
        // threads have been joined.
        bool readFailed() const { return _readFailed; }

    private:
        void readLoop()
        {
            qint64 done = 0;
            for (;;) {
                Slice *slice = nullptr;
                {
                    std::unique_lock<std::mutex> lock(_mutex);
                    // Waiting for a free slice is what holds the reader back when the cipher or
                    // the disk is slower, and so what bounds the memory used.
                    _changed.wait(lock, [this] { return !_free.empty() || _stopping; });
                    if (_stopping)
                        return;
                    slice = _free.front();
                    _free.pop_front();
                }
                // With _length 600000 the requests are 262144, 262144 and 75712 bytes, then 0. A
                // request of 0 skips the read and counts as the end, so the file position stays
                // exactly at _length.
                const qint64 want = _length < 0 ? fileSliceSize : qMin(fileSliceSize, _length - done);
                // Done without the lock, so that the cipher and the writer can go on during a slow
                // read.
                const qint64 n = want > 0 ? _input->read(slice->buffer.data(), want) : 0;
                std::lock_guard<std::mutex> lock(_mutex);
                if (n > 0) {
                    done += n;
                    slice->size = n;
                    _read.push_back(slice);
                } else {
                    _free.push_back(slice);
                    // Without a given length, 0 bytes is the normal end and only a negative result
                    // is a failure. With one, stopping before _length bytes is a failure too.
                    _readFailed = n < 0 || (_length >= 0 && done < _length);
                    _readDone = true;
                }
                _changed.notify_all();
                if (_readDone)
                    return;
            }
        }

        void writeLoop()
        {
            for (;;) {
                Slice *slice = nullptr;
                {
                    std::unique_lock<std::mutex> lock(_mutex);
                    _changed.wait(lock, [this] { return !_toWrite.empty() || _allHandedOver || _stopping; });
                    // Once everything is handed over the writer still empties its queue before it
                    // leaves; _stopping makes it leave at once.
                    if (_stopping || _toWrite.empty())
                        return;
                    slice = _toWrite.front();
                    _toWrite.pop_front();
                }
                // Written outside the lock, like the read. A partial write counts as a failure.
                const bool written = _output->write(slice->buffer.constData(), slice->size) == slice->size;
                std::lock_guard<std::mutex> lock(_mutex);
                // Returning the slice is what lets a waiting reader continue.
                _free.push_back(slice);
                // Cannot clear an earlier failure, because the loop ends with the first one.
                _writeFailed = !written;
                _changed.notify_all();
                if (!written)
                    return;
            }
        }

        QFile *const _input;
        QFile *const _output;
        const qint64 _length;
        // Sized once in the constructor and not resized afterwards: growth would move the elements
        // and invalidate the pointers in the queues.
        std::vector<Slice> _slices;
        // Guards the three queues, the flags and the hand-over of slices between the threads.
        std::mutex _mutex;
        // Shared by waits for different conditions, hence notify_all: waking a single thread could
        // pick one whose condition still does not hold.
        std::condition_variable _changed;
        std::deque<Slice *> _free;
        std::deque<Slice *> _read;
        std::deque<Slice *> _toWrite;
        bool _readDone = false;
        bool _readFailed = false;
        bool _writeFailed = false;
        bool _allHandedOver = false;
        bool _stopping = false;
        std::thread _reader;
        std::thread _writer;
    };

    // Gives up a file encryption or decryption: closes both files and leaves
    // the output empty.
    bool failFilePair(QFile *input, QFile *output, const char *message)
    {
        // A running pipeline must be stopped before this is called, as its threads use both files.
        // The output is emptied while still open, since discardOutput skips a closed file. The
        // constant false lets callers return the result directly.
        qCInfo(lcCseHelper) << message << drainErrors();
        input->close();
        discardOutput(output);
        output->close();
        return false;
    }

    // Closes both files of a finished run. A write that only fails when the
    // output is flushed on close still empties it.
    bool closeFilePair(QFile *input, QFile *output, const char *writeError)
    {
        input->close();
        output->close();
        if (output->error() != QFileDevice::NoError) {
            qCInfo(lcCseHelper) << writeError << output->errorString();
            output->resize(0);
            return false;
        }
        return true;
    }

}

namespace EncryptionHelper {

    QByteArray generateRandom(int size)
    {
        // A size of zero or less gives an empty array, the same as a failure, so callers compare
        // the size they got with the one they asked for.
        if (size <= 0)
            return {};
        QByteArray result(size, '\0');
        if (RAND_bytes(uchar(result), size) != 1) {
            // Zero bytes in place of random ones would make keys and IVs
            // that anybody can guess.
            qCWarning(lcCseHelper) << "Random byte generation failed!" << drainErrors();
            return {};
        }
        return result;
    }

    QByteArray generateRandomFilename()
    {
        // The 16 bytes of a random UUID as 32 hex digits, without braces or dashes.
        return QUuid::createUuid().toRfc4122().toHex();
    }

    // Derives a 32-byte key, the size encryptPrivateKey and decryptPrivateKey require, with PBKDF2
    // over HMAC-SHA1. The same words and salt give the same key, so the salt has to be kept;
    // encryptPrivateKey stores it beside the ciphertext. An empty result means failure, and the
    // AES functions then refuse it by its size.
    QByteArray generatePassword(const QString &wordlist, const QByteArray &salt)
    {
        qCInfo(lcCseHelper) << "Start encryption key generation!";
        const QByteArray secret = wordlist.toLocal8Bit();
        QByteArray key(pbkdf2KeyLength, '\0');
        if (PKCS5_PBKDF2_HMAC_SHA1(secret.constData(), secret.size(), uchar(salt), salt.size(), pbkdf2Iterations,
                pbkdf2KeyLength, uchar(key))
            != 1) {
            qCWarning(lcCseHelper) << "Failed to generate encryption key" << drainErrors();
            return {};
        }
        qCInfo(lcCseHelper) << "Encryption key generated!";
        return key;
    }

    QByteArray encryptPrivateKey(const QByteArray &key, const QByteArray &privateKey, const QByteArray &salt)
    {
        // The result has three parts: ciphertext with tag, IV and salt. The salt is stored
        // readable because it is needed to derive the key before anything can be decrypted.
        const QByteArray text = encryptGcm(key, aes256KeyLength, privateKey.toBase64(), privateKeyIvLength);
        if (text.isEmpty())
            return {};
        return text + separator + salt.toBase64();
    }

    QByteArray decryptPrivateKey(const QByteArray &key, const QByteArray &data)
    {
        return decryptGcm(key, aes256KeyLength, data);
    }

    QByteArray extractPrivateKeySalt(const QByteArray &data)
    {
        // Needs no key: the salt is the third part, index 2, so a text made by
        // encryptStringSymmetric, which has two parts, yields an empty result.
        const auto parts = splitCipherParts(data);
        if (parts.size() < 3) {
            qCInfo(lcCseHelper) << "Not enough parts found";
            return {};
        }
        return QByteArray::fromBase64(parts.at(2));
    }

    QByteArray encryptStringSymmetric(const QByteArray &key, const QByteArray &data)
    {
        // The 16-byte key is checked in encryptGcm. The result has two parts, ciphertext with tag
        // and a 16-byte IV.
        return encryptGcm(key, aes128KeyLength, data.toBase64(), symmetricIvLength);
    }

    QByteArray decryptStringSymmetric(const QByteArray &key, const QByteArray &data)
    {
        return decryptGcm(key, aes128KeyLength, data);
    }

    QByteArray encryptStringAsymmetric(const QSslKey &publicKey, const QByteArray &data)
    {
        if (publicKey.isNull()) {
            qCDebug(lcCseHelper) << "Public key is null. Could not encrypt.";
            return {};
        }
        const PKey key = readPublicKeyPem(publicKey.toPem());
        if (!key) {
            qCInfo(lcCseHelper) << "Could not read the public key." << drainErrors();
            return {};
        }
        // The data is Base64-encoded before encryption, which uses up RSA capacity. OAEP with
        // SHA-256 leaves 256 - 66 = 190 bytes under a 2048-bit key, so at most 141 bytes of data
        // fit: they become 188 characters, while 142 become 192.
        return encryptStringAsymmetric(key.get(), data.toBase64());
    }

    // Encrypts `data` as it is and returns Base64. The overload taking a QSslKey adds the inner
    // Base64 layer, so the two results decrypt to different bytes.
    QByteArray encryptStringAsymmetric(EVP_PKEY *publicKey, const QByteArray &data)
    {
        if (!publicKey)
            return {};
        PKeyCtx ctx(EVP_PKEY_CTX_new(publicKey, nullptr));
        if (!ctx) {
            qCInfo(lcCseHelper) << "Could not initialize the pkey context." << drainErrors();
            return {};
        }
        if (EVP_PKEY_encrypt_init(ctx.get()) != 1) {
            qCInfo(lcCseHelper) << "Error initilaizing the encryption." << drainErrors();
            return {};
        }
        if (!setOaep(ctx.get(), lcCseHelper))
            return {};
        // OpenSSL is called twice: with a null output it only reports how much room is needed,
        // then it encrypts and sets outLength to the bytes really written.
        size_t outLength = 0;
        if (EVP_PKEY_encrypt(ctx.get(), nullptr, &outLength, uchar(data), data.size()) != 1) {
            qCInfo(lcCseHelper) << "Error retrieving the size of the encrypted data" << drainErrors();
            return {};
        }
        qCDebug(lcCseHelper) << "Encryption Length:" << outLength;
        QByteArray out(static_cast<int>(outLength), '\0');
        if (EVP_PKEY_encrypt(ctx.get(), uchar(out), &outLength, uchar(data), data.size()) != 1) {
            qCInfo(lcCseHelper) << "Could not encrypt key." << drainErrors();
            return {};
        }
        out.resize(static_cast<int>(outLength));
        return out.toBase64();
    }

    QByteArray decryptStringAsymmetric(const QByteArray &privateKeyPem, const QByteArray &data)
    {
        if (privateKeyPem.isEmpty()) {
            qCDebug(lcCseHelper) << "Private key is empty. Could not encrypt.";
            return {};
        }
        const PKey key = readPrivateKeyPem(privateKeyPem);
        if (!key) {
            qCInfo(lcCseHelper) << "Could not read the private key." << drainErrors();
            return {};
        }
        // Removes the layers in reverse: outer Base64, RSA, then the inner Base64 that the QSslKey
        // overload of encryptStringAsymmetric added. An empty plaintext is reported as a failure.
        const QByteArray decrypted = decryptStringAsymmetric(key.get(), QByteArray::fromBase64(data));
        if (decrypted.isEmpty()) {
            qCInfo(lcCseHelper) << "ERROR. Could not decrypt data";
            return {};
        }
        return QByteArray::fromBase64(decrypted);
    }

    // Takes raw ciphertext, not Base64, and returns the decrypted bytes unchanged. The caller
    // decodes first, since the encrypting counterpart returns Base64.
    QByteArray decryptStringAsymmetric(EVP_PKEY *privateKey, const QByteArray &data)
    {
        qCInfo(lcE2e) << "Start to work the decryption.";
        if (!privateKey)
            return {};
        PKeyCtx ctx(EVP_PKEY_CTX_new(privateKey, nullptr));
        if (!ctx) {
            qCInfo(lcE2e) << "Could not create the PKEY context." << drainErrors();
            return {};
        }
        if (EVP_PKEY_decrypt_init(ctx.get()) != 1) {
            qCInfo(lcE2e) << "Could not init the decryption of the metadata" << drainErrors();
            return {};
        }
        if (!setOaep(ctx.get(), lcE2e))
            return {};
        // The first call gives an upper bound, 256 bytes for a 2048-bit key. The second sets the
        // true length, say 24, and the resize below cuts off the unused rest.
        size_t outLength = 0;
        if (EVP_PKEY_decrypt(ctx.get(), nullptr, &outLength, uchar(data), data.size()) != 1) {
            qCInfo(lcE2e) << "Could not determine the buffer length" << drainErrors();
            return {};
        }
        qCDebug(lcE2e) << "Size of output is: " << outLength << "Size of data is: " << data.size();
        QByteArray out(static_cast<int>(outLength), '\0');
        if (EVP_PKEY_decrypt(ctx.get(), uchar(out), &outLength, uchar(data), data.size()) != 1) {
            qCCritical(lcE2e) << "Could not decrypt the data." << drainErrors();
            return {};
        }
        qCInfo(lcE2e) << "data decrypted successfully";
        out.resize(static_cast<int>(outLength));
        return out;
    }

    // Writes the ciphertext followed by the tag, so 600000 bytes of input give 600016 of output,
    // and also returns the tag in returnTag. The key must have 16 bytes and the IV must not be
    // empty. When a step after the opening fails, both files are closed and the output is left
    // empty; returnTag and the digest count only when the result is true.
    bool fileEncryption(const QByteArray &key, const QByteArray &iv, QFile *input, QFile *output,
        QByteArray &returnTag, ChecksumCalculator *plainDigest)
    {
        if (!openFilePair(input, output))
            return false;
        auto fail = [&](const char *message) { return failFilePair(input, output, message); };
        if (key.size() != aes128KeyLength || iv.isEmpty())
            return fail("Could not set key and iv");

        CipherCtx ctx(EVP_CIPHER_CTX_new());
        if (!ctx)
            return fail("Could not create context");
        if (const char *failure = initFileCipher(ctx.get(), key, iv, 1))
            return fail(failure);

        qCDebug(lcCseHelper) << "Starting to encrypt the file" << input->fileName() << input->atEnd();
        SlicePipeline pipeline(input, -1, output);
        // Ends the threads before the files are closed and emptied, because until then the threads
        // may still be using them.
        auto failRun = [&](const char *message) {
            pipeline.stop();
            return fail(message);
        };
        // Plain fail is enough here, as start() has already joined whatever it had started.
        if (!pipeline.start())
            return fail("Could not start the encryption threads");
        int len = 0;
        // GCM encrypts in place: each slice is read into and written from.
        while (SlicePipeline::Slice *slice = pipeline.next()) {
            // The digest is taken before the cipher runs, because encrypting in place overwrites
            // the plaintext.
            if (plainDigest && !plainDigest->addData(slice->buffer.constData(), slice->size))
                return failRun("Could not digest the plaintext");
            if (!EVP_EncryptUpdate(ctx.get(), uchar(slice->buffer), &len, uchar(slice->buffer), int(slice->size)))
                return failRun("Could not encrypt");
            pipeline.write(slice, len);
        }
        // Waits until the ciphertext is on its way to the file in full; the writes below come from
        // this thread and must land after it.
        if (!pipeline.finish())
            return fail(pipeline.readFailed() ? "Could not read data from file" : "Could not write encrypted data");
        // GCM holds nothing back, so the final call normally yields 0 bytes; the buffer and the
        // write below cover a cipher that does.
        unsigned char rest[2 * tagLength];
        if (!EVP_EncryptFinal_ex(ctx.get(), rest, &len))
            return fail("Could finalize encryption");
        if (len > 0 && output->write(reinterpret_cast<const char *>(rest), len) != len)
            return fail("Could not write encrypted data");

        QByteArray tag(tagLength, '\0');
        if (!EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagLength, uchar(tag)))
            return fail("Could not get e2EeTag");
        if (output->write(tag) != tagLength)
            return fail("Could not write encrypted data");
        returnTag = tag;

        if (!closeFilePair(input, output, "Could not write encrypted data"))
            return false;
        qCInfo(lcCseHelper) << "File Encrypted Successfully";
        return true;
    }

    // Reads the layout fileEncryption writes, taking the expected tag from the last 16 bytes of
    // the input. Plaintext reaches the output and the digest before the tag is checked, so neither
    // may be used unless the result is true.
    bool fileDecryption(const QByteArray &key, const QByteArray &iv, QFile *input, QFile *output,
        ChecksumCalculator *plainDigest)
    {
        if (!openFilePair(input, output))
            return false;
        auto fail = [&](const char *message) { return failFilePair(input, output, message); };
        if (key.size() != aes128KeyLength || iv.isEmpty())
            return fail("Could not set key and iv");
        // An input of 1000 bytes has 984 bytes of ciphertext. Exactly 16 bytes is valid and
        // decrypts to an empty file; anything shorter cannot hold a tag.
        const qint64 cipherEnd = input->size() - tagLength;
        if (cipherEnd < 0)
            return fail("Could not read data from file");

        CipherCtx ctx(EVP_CIPHER_CTX_new());
        if (!ctx)
            return fail("Could not create context");
        if (const char *failure = initFileCipher(ctx.get(), key, iv, 0))
            return fail(failure);

        // The limit keeps the tag away from the cipher and leaves the input positioned at
        // cipherEnd, from where the tag is read after the run.
        SlicePipeline pipeline(input, cipherEnd, output);
        auto failRun = [&](const char *message) {
            pipeline.stop();
            return fail(message);
        };
        if (!pipeline.start())
            return fail("Could not start the decryption threads");
        int len = 0;
        while (SlicePipeline::Slice *slice = pipeline.next()) {
            if (!EVP_DecryptUpdate(ctx.get(), uchar(slice->buffer), &len, uchar(slice->buffer), int(slice->size)))
                return failRun("Could not decrypt");
            // Digested after the cipher here, the reverse of fileEncryption, because the digest is
            // over the plaintext in both.
            if (plainDigest && !plainDigest->addData(slice->buffer.constData(), len))
                return failRun("Could not digest the plaintext");
            pipeline.write(slice, len);
        }
        if (!pipeline.finish())
            return fail(pipeline.readFailed() ? "Could not read data from file" : "Could not write decrypted data");
        // What was written so far is unverified until the tag matches; any
        // failure from here on empties the output again.
        QByteArray tag = input->read(tagLength);
        if (tag.size() != tagLength)
            return fail("Could not read data from file");
        if (!EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tagLength, uchar(tag)))
            return fail("Could not set expected e2EeTag");
        unsigned char rest[2 * tagLength];
        // Compares the tag over the whole file. On a mismatch fail() empties the output that the
        // pipeline has already written.
        if (EVP_DecryptFinal_ex(ctx.get(), rest, &len) <= 0)
            return fail("Could finalize decryption");
        if (len > 0 && plainDigest && !plainDigest->addData(reinterpret_cast<const char *>(rest), len))
            return fail("Could not digest the plaintext");
        if (len > 0 && output->write(reinterpret_cast<const char *>(rest), len) != len)
            return fail("Could not write decrypted data");

        if (!closeFilePair(input, output, "Could not write decrypted data"))
            return false;
        return true;
    }

    void StreamingDecryptor::CipherCtxFree::operator()(EVP_CIPHER_CTX *ctx) const
    {
        EVP_CIPHER_CTX_free(ctx);
    }

    // totalSize counts the ciphertext and its tag. A constructor cannot return an error, so any
    // failure leaves _isInitialized false and chunkDecryption then refuses to work. The size check
    // also keeps the later _totalSize - tagLength from wrapping around.
    StreamingDecryptor::StreamingDecryptor(const QByteArray &key, const QByteArray &iv, quint64 totalSize)
        : _ctx(EVP_CIPHER_CTX_new())
        , _totalSize(totalSize)
    {
        // A stream shorter than its tag, or a key of the wrong length (which
        // the cipher would read past its end), can never decrypt.
        if (!_ctx || key.size() != aes128KeyLength || iv.isEmpty() || totalSize < quint64(tagLength))
            return;
        // Set first and cleared by whichever step fails; the IV length and key steps run only
        // while it is still true.
        _isInitialized = true;
        if (!EVP_DecryptInit_ex(_ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr)) {
            qCCritical(lcCseHelper) << "Could not init cipher" << drainErrors();
            _isInitialized = false;
        }
        EVP_CIPHER_CTX_set_padding(_ctx.get(), 0);
        if (_isInitialized && !EVP_CIPHER_CTX_ctrl(_ctx.get(), EVP_CTRL_GCM_SET_IVLEN, iv.size(), nullptr)) {
            qCCritical(lcCseHelper) << "Could not set iv length" << drainErrors();
            _isInitialized = false;
        }
        if (_isInitialized && !EVP_DecryptInit_ex(_ctx.get(), nullptr, nullptr, uchar(key), uchar(iv))) {
            qCCritical(lcCseHelper) << "Could not set key and iv" << drainErrors();
            _isInitialized = false;
        }
    }

    StreamingDecryptor::~StreamingDecryptor() = default;

    // Chunks must arrive in stream order and add up to totalSize; each call returns the plaintext
    // of its own chunk. The result may be empty without an error, when the chunk holds nothing but
    // tag bytes, so _isFinished is what marks success. Plaintext returned before the last chunk
    // has not been verified yet.
    QByteArray StreamingDecryptor::chunkDecryption(const char *input, quint64 chunkSize)
    {
        QByteArray result;
        QBuffer outputBuffer(&result);
        outputBuffer.open(QIODevice::WriteOnly);

        if (!_isInitialized) {
            qCCritical(lcCseHelper) << "Decryption failed. Decryptor is not initialized!";
            return {};
        }
        if (!outputBuffer.isOpen() || !outputBuffer.isWritable()) {
            qCCritical(lcCseHelper) << "Decryption failed. Incorrect output device!";
            return {};
        }
        if (!input) {
            qCCritical(lcCseHelper) << "Decryption failed. Incorrect input!";
            return {};
        }
        if (chunkSize == 0) {
            qCCritical(lcCseHelper) << "Decryption failed. Incorrect chunkSize!";
            return {};
        }
        if (_decryptedSoFar == 0)
            qCDebug(lcCseHelper) << "Decryption started";

        // Compared with the remaining size rather than by adding, which could overflow. After the
        // last byte the remainder is 0, so further chunks are refused.
        if (chunkSize > _totalSize - _decryptedSoFar) {
            qCCritical(lcCseHelper) << "Decryption failed. Chunk is out of range!";
            return {};
        }

        // Bytes before cipherEnd are ciphertext, the rest is the tag. A chunk
        // may end inside the tag; those bytes wait for the rest of it.
        const quint64 cipherEnd = _totalSize - tagLength;
        // With a total of 100 the ciphertext ends at 84. Chunks of 50, 40 and 10 bytes split into
        // 50 + 0, 34 + 6 and 0 + 10 bytes of ciphertext and tag.
        const quint64 cipherInChunk = _decryptedSoFar < cipherEnd ? qMin(chunkSize, cipherEnd - _decryptedSoFar) : 0;

        // Reused for all slices of the chunk. Even for a chunk without ciphertext it has 16 bytes,
        // which the final call below can write to.
        QByteArray out(static_cast<int>(qMin<quint64>(cipherInChunk, fileSliceSize)) + tagLength, Qt::Uninitialized);
        quint64 done = 0;
        while (done < cipherInChunk) {
            // OpenSSL takes lengths as int while chunkSize has 64 bits, so a large chunk is passed
            // on in pieces.
            const int slice = static_cast<int>(qMin<quint64>(fileSliceSize, cipherInChunk - done));
            int len = 0;
            if (!EVP_DecryptUpdate(_ctx.get(), uchar(out), &len,
                    reinterpret_cast<const unsigned char *>(input + done), slice)) {
                qCCritical(lcCseHelper) << "Could not decrypt" << drainErrors();
                return {};
            }
            if (outputBuffer.write(out.constData(), len) != len) {
                qCCritical(lcCseHelper) << "Failed to write decrypted data to device.";
                return {};
            }
            done += slice;
            _decryptedSoFar += slice;
        }

        const quint64 tagInChunk = chunkSize - cipherInChunk;
        if (tagInChunk > 0) {
            _tag.append(input + cipherInChunk, static_cast<int>(tagInChunk));
            _decryptedSoFar += tagInChunk;
        }

        // At this point _tag holds exactly 16 bytes, however the chunks were cut, because
        // everything past cipherEnd was appended to it.
        if (_decryptedSoFar == _totalSize) {
            if (!EVP_CIPHER_CTX_ctrl(_ctx.get(), EVP_CTRL_GCM_SET_TAG, tagLength, uchar(_tag))) {
                qCCritical(lcCseHelper) << "Could not set expected e2EeTag" << drainErrors();
                return {};
            }
            int len = 0;
            // On a mismatch the plaintext of this call is withheld and _isFinished stays false;
            // what earlier calls returned must then be discarded by the caller.
            if (EVP_DecryptFinal_ex(_ctx.get(), uchar(out), &len) <= 0) {
                qCCritical(lcCseHelper) << "Could finalize decryption" << drainErrors();
                return {};
            }
            if (len > 0 && outputBuffer.write(out.constData(), len) != len) {
                qCCritical(lcCseHelper) << "Failed to write decrypted data to device.";
                return {};
            }
            _isFinished = true;
            qCDebug(lcCseHelper) << "Decryption complete";
        }
        outputBuffer.close();
        return result;
    }

}

}
