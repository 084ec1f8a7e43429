#include <QtTest>

#include "davtree.h"
#include "discovery.h"
#include "filereadwatch.h"
#include "progressdispatcher.h"
#include "syncedfoldertesting.h"
#include "testfiles.h"

#include <cstdio>
#include <sys/stat.h>

using namespace VYC;
using namespace VYC::Test;

// What comes back into a synced folder from a backup or a copy (older
// files that kept their times, or files written anew with the same or
// other bytes) is kept beside the server's version, never put over it,
// and a file removed on the server since does not come back. First the
// engine alone, with real files and the in-process test server; then a
// folder of the program that is lost and found again, over HTTP.
namespace {

const QString userName = QStringLiteral("alice");
const QString password = QStringLiteral("secret");

// The requests that sent content to the server (single uploads, chunks and
// bulk uploads) with this content in their body.
int uploadsOf(const TestServer &server, const QByteArray &content)
{
    int n = 0;
    for (const auto &entry : server.requestLog()) {
        if ((entry.method == "PUT" || entry.method == "POST") && entry.body.contains(content))
            ++n;
    }
    return n;
}

// The conflict copies of name in the folder at root, by content.
QList<QByteArray> conflictCopiesOf(const QString &root, const QString &name)
{
    const QFileInfo info(name);
    const QString dir = root + (info.path() == QLatin1String(".") ? QString() : info.path());
    QList<QByteArray> copies;
    const auto entries = QDir(dir).entryList({ info.completeBaseName() + QStringLiteral(" (conflicted copy *") }, QDir::Files);
    for (const auto &entry : entries)
        copies.append(readFile(dir + QLatin1Char('/') + entry));
    return copies;
}

// What "cp -a", "rsync -a" or "tar x" make of one file: the content, and
// the time set afterwards. inPlace writes over the file that stands there
// (as cp does), else a new file takes its place (as rsync does).
void putBack(const QString &path, const QByteArray &content, qint64 mtime, bool inPlace)
{
    const QString target = inPlace ? path : path + QStringLiteral(".put-back");
    {
        QFile file(target);
        QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(target));
        file.write(content);
    }
    setMtime(target, mtime);
    if (!inPlace)
        QCOMPARE(std::rename(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()), 0);
}

// The checksum header of content, as the server lists it.
QByteArray checksumHeaderOf(const QByteArray &type, const QByteArray &content)
{
    if (type == "Adler32") {
        quint32 a = 1;
        quint32 b = 0;
        for (const char c : content) {
            a = (a + quint8(c)) % 65521;
            b = (b + a) % 65521;
        }
        return type + ':' + QByteArray::number((b << 16) | a, 16);
    }
    const auto algorithm = type == "MD5" ? QCryptographicHash::Md5 : QCryptographicHash::Sha1;
    return type + ':' + QCryptographicHash::hash(content, algorithm).toHex();
}

} // namespace

// The folder-level tests: the program's folder of an account of the test
// server over HTTP.
class TestRestoredCopies : public QObject, public ManagedFolderFixture
{
    Q_OBJECT

    DavTree &files() const { return *server->files(userName); }

    // Synced files of that content, each written with its own time in the
    // past, a minute apart.
    void seedFolder(const QMap<QString, QByteArray> &contents)
    {
        makeWatchedFolder(root);
        if (QTest::currentTestFailed())
            return;
        qint64 mtime = QDateTime::currentSecsSinceEpoch() - 86400;
        for (auto it = contents.cbegin(); it != contents.cend(); ++it) {
            writeFile(root + it.key(), it.value(), mtime);
            mtime += 60;
        }
        runOnce();
        QVERIFY(lastRunSucceeded());
        for (auto it = contents.cbegin(); it != contents.cend(); ++it)
            QCOMPARE(files().readFile(it.key()), it.value());
    }

    // The folder moved away while the program runs; it is lost.
    void takeFolderAway()
    {
        QVERIFY(QDir().rename(cleanRoot(), base + QStringLiteral("/away")));
        QTRY_VERIFY(folder->isLocalRootLost());
    }

private slots:
    void initTestCase() { setUpWatching(std::chrono::milliseconds(0), std::chrono::milliseconds(300)); }

    void cleanup() { stopFolder(); }

    // ---- the engine: a copy put back with its old time ----------------

    // A newer version reached both sides (changed on the server and
    // downloaded, or edited here and uploaded); then the backup's older
    // version is put over the live folder with its old time (rsync -a
    // --exclude='.sync_*' backup/ folder/). The older file is kept beside
    // the server's version as a conflict copy; nothing goes up over it.
    void copyPutBackWithItsOldTimeKeepsTheServersVersion_data()
    {
        QTest::addColumn<bool>("newerFromServer");
        QTest::addColumn<bool>("inPlace");
        QTest::addColumn<bool>("sameSize");
        // A folder whose ETag did not change since is not listed on the
        // server: the server's version is known from the record only.
        QTest::addColumn<QString>("dir");
        QTest::newRow("server's newer version, a new file in its place") << true << false << false << QString();
        QTest::newRow("server's newer version, written in place, same size") << true << true << true << QString();
        QTest::newRow("edit here uploaded, a new file in its place, same size") << false << false << true << QString();
        QTest::newRow("edit here uploaded, written in place") << false << true << false << QString();
        QTest::newRow("server's newer version, a new file in its place, in a folder not listed")
            << true << false << false << QStringLiteral("sub/");
        QTest::newRow("server's newer version, written in place, same size, in a folder not listed")
            << true << true << true << QStringLiteral("sub/");
    }

    void copyPutBackWithItsOldTimeKeepsTheServersVersion()
    {
        QFETCH(bool, newerFromServer);
        QFETCH(bool, inPlace);
        QFETCH(bool, sameSize);
        QFETCH(QString, dir);
        const QString doc = dir + QStringLiteral("doc.txt");
        const QString other = dir + QStringLiteral("other.txt");
        SyncFixture fx;
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QByteArray backedUp = "version one";
        const QByteArray newer = sameSize ? "version two" : "version two, longer";
        writeFile(fx.local(doc), backedUp, now - 7200);
        writeFile(fx.local(other), "other", now - 7200);
        QVERIFY(fx.syncUntilStable());

        if (newerFromServer)
            fx.remote().putFile(doc, newer, now - 3600);
        else
            writeFile(fx.local(doc), newer);
        QVERIFY(fx.syncUntilStable());
        QCOMPARE(fx.remote().readFile(doc), newer);
        QCOMPARE(readFile(fx.local(doc)), newer);

        fx.server->clearRequestLog();
        putBack(fx.local(doc), backedUp, now - 7200, inPlace);
        putBack(fx.local(other), "other", now - 7200, inPlace);
        QSignalSpy completed(fx.engine.get(), &SyncEngine::itemCompleted);
        QVERIFY(fx.syncUntilStable());

        for (const auto &args : completed) {
            const auto item = args.first().value<SyncFileItemPtr>();
            QVERIFY2(item->_status != SyncFileItem::NormalError && item->_status != SyncFileItem::SoftError,
                qPrintable(item->_file + QStringLiteral(": ") + item->_errorString));
        }
        QCOMPARE(uploadsOf(*fx.server, backedUp), 0);
        QCOMPARE(fx.remote().readFile(doc), newer);
        QCOMPARE(readFile(fx.local(doc)), newer);
        QCOMPARE(conflictCopiesOf(fx.localPath, doc), QList<QByteArray>{ backedUp });
        // A file put back as it was recorded is no conflict.
        QCOMPARE(readFile(fx.local(other)), QByteArray("other"));
        QCOMPARE(conflictCopiesOf(fx.localPath, other), QList<QByteArray>());
        QCOMPARE(uploadsOf(*fx.server, "other"), 0);
    }

    // The server's time came from a clock ahead of this machine's: an edit
    // made here after the download has an older time than its record, and
    // is an edit all the same.
    void editOlderThanItsRecordByAClockAheadGoesUp_data()
    {
        QTest::addColumn<QByteArray>("edit");
        QTest::newRow("other size") << QByteArray("edited here, after the download");
        QTest::newRow("same size") << QByteArray("from the server, ahead");
    }

    void editOlderThanItsRecordByAClockAheadGoesUp()
    {
        QFETCH(QByteArray, edit);
        SyncFixture fx;
        const QByteArray fromServer = "from the server, ahead";
        fx.remote().putFile(QStringLiteral("doc.txt"), fromServer, QDateTime::currentSecsSinceEpoch() + 3600);
        QVERIFY(fx.syncUntilStable());
        QCOMPARE(readFile(fx.local(QStringLiteral("doc.txt"))), fromServer);
        if (edit == fromServer)
            edit = QByteArray("FROM THE SERVER, AHEAD");

        writeFile(fx.local(QStringLiteral("doc.txt")), edit);
        QVERIFY(mtimeOf(fx.local(QStringLiteral("doc.txt"))) < QDateTime::currentSecsSinceEpoch() + 3600);
        QVERIFY(fx.syncUntilStable());

        QCOMPARE(fx.remote().readFile(QStringLiteral("doc.txt")), edit);
        QCOMPARE(readFile(fx.local(QStringLiteral("doc.txt"))), edit);
        QCOMPARE(conflictCopiesOf(fx.localPath, QStringLiteral("doc.txt")), QList<QByteArray>());
    }

    // The same backup put back twice (or a copy that a run could not keep
    // put back again): its copy already stands beside the file, named after
    // the same time; no second copy of the same bytes is made a second
    // later. Other bytes still get a copy of their own.
    void sameCopyPutBackAgainIsKeptOnce_data()
    {
        QTest::addColumn<QByteArray>("secondPutBack");
        // Saved again while the server's version comes down, after the
        // compare: that content is no copy's, and is kept.
        QTest::addColumn<bool>("savedDuringDownload");
        QTest::newRow("the same bytes") << QByteArray("version one") << false;
        QTest::newRow("other bytes of the same size") << QByteArray("VERSION ONE") << false;
        QTest::newRow("the same bytes, saved again during the download") << QByteArray("version one") << true;
    }

    void sameCopyPutBackAgainIsKeptOnce()
    {
        QFETCH(QByteArray, secondPutBack);
        QFETCH(bool, savedDuringDownload);
        SyncFixture fx;
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QByteArray backedUp = "version one";
        const QByteArray newer = "version two";
        writeFile(fx.local(QStringLiteral("doc.txt")), backedUp, now - 7200);
        QVERIFY(fx.syncUntilStable());
        writeFile(fx.local(QStringLiteral("doc.txt")), newer);
        QVERIFY(fx.syncUntilStable());

        putBack(fx.local(QStringLiteral("doc.txt")), backedUp, now - 7200, false);
        QVERIFY(fx.syncUntilStable());
        QCOMPARE(conflictCopiesOf(fx.localPath, QStringLiteral("doc.txt")), QList<QByteArray>{ backedUp });

        putBack(fx.local(QStringLiteral("doc.txt")), secondPutBack, now - 7200, false);
        fx.server->clearRequestLog();
        const QByteArray savedMeanwhile = "saved while the download ran";
        if (savedDuringDownload) {
            FaultRule hold;
            hold.method = "GET";
            hold.path = QRegularExpression(QStringLiteral("/doc\\.txt$"));
            hold.transport.hold = true;
            hold.times = 1;
            fx.server->addFault(hold);
            QSignalSpy finished(fx.engine.get(), &SyncEngine::finished);
            fx.engine->startSync();
            QTRY_COMPARE_WITH_TIMEOUT(fx.server->heldCount(), 1, 30000);
            writeFile(fx.local(QStringLiteral("doc.txt")), savedMeanwhile);
            fx.server->releaseHeld();
            QVERIFY(finished.wait(30000));
            QVERIFY(fx.syncUntilStable());
            QList<QByteArray> everything = conflictCopiesOf(fx.localPath, QStringLiteral("doc.txt"));
            everything.append(readFile(fx.local(QStringLiteral("doc.txt"))));
            QVERIFY(everything.contains(savedMeanwhile));
            QCOMPARE(everything.count(backedUp), 1);
            QCOMPARE(fx.remote().readFile(QStringLiteral("doc.txt")), everything.last());
            return;
        }
        QVERIFY(fx.syncUntilStable());
        QCOMPARE(readFile(fx.local(QStringLiteral("doc.txt"))), newer);
        QCOMPARE(fx.remote().readFile(QStringLiteral("doc.txt")), newer);
        QCOMPARE(uploadsOf(*fx.server, secondPutBack), 0);
        auto copies = conflictCopiesOf(fx.localPath, QStringLiteral("doc.txt"));
        std::sort(copies.begin(), copies.end());
        auto expected = QList<QByteArray>{ backedUp };
        if (secondPutBack != backedUp)
            expected.append(secondPutBack);
        std::sort(expected.begin(), expected.end());
        QCOMPARE(copies, expected);
    }

    // Another device uploads a version with its time kept, older than the
    // backup here; the backup is then put back with its time (rsync -a).
    // The time differs from the record, but newer: only a program set it,
    // long after the write. The content decides as for an older time: the
    // same bytes take the times only, other bytes are kept beside the
    // server's version. A save here (its change and modification time
    // together) still goes up.
    void copyPutBackNewerThanTheServersVersion_data()
    {
        QTest::addColumn<QByteArray>("putBack");
        QTest::addColumn<bool>("saved"); // written now, not given a time
        QTest::addColumn<QString>("dir");
        const QByteArray fromServer = "kept its time elsewhere";
        QTest::newRow("other bytes") << QByteArray("the backup's version") << false << QString();
        QTest::newRow("other bytes, same size") << QByteArray("KEPT ITS TIME ELSEWHERE") << false << QString();
        QTest::newRow("same bytes") << fromServer << false << QString();
        QTest::newRow("other bytes, in a folder not listed") << QByteArray("the backup's version") << false << QStringLiteral("sub/");
        QTest::newRow("same bytes, in a folder not listed") << fromServer << false << QStringLiteral("sub/");
        QTest::newRow("saved here") << QByteArray("saved here after the download") << true << QString();
    }

    void copyPutBackNewerThanTheServersVersion()
    {
        QFETCH(QByteArray, putBack);
        QFETCH(bool, saved);
        QFETCH(QString, dir);
        SyncFixture fx;
        const QString doc = dir + QStringLiteral("doc.txt");
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QByteArray fromServer = "kept its time elsewhere";
        writeFile(fx.local(doc), "version one", now - 86400);
        QVERIFY(fx.syncUntilStable());
        fx.remote().putFile(doc, fromServer, now - 7200);
        QVERIFY(fx.syncUntilStable());
        QCOMPARE(readFile(fx.local(doc)), fromServer);
        // Once more: the folder's record takes the server's ETag, so that a
        // folder not changed since is not listed.
        QVERIFY(fx.syncUntilStable());

        fx.server->clearRequestLog();
        if (saved)
            writeFile(fx.local(doc), putBack);
        else
            ::putBack(fx.local(doc), putBack, now - 3600, false);
        QSignalSpy completed(fx.engine.get(), &SyncEngine::itemCompleted);
        QVERIFY(fx.syncUntilStable());

        for (const auto &args : completed) {
            const auto item = args.first().value<SyncFileItemPtr>();
            QVERIFY2(item->_status != SyncFileItem::NormalError && item->_status != SyncFileItem::SoftError,
                qPrintable(item->_file + QStringLiteral(": ") + item->_errorString));
        }
        if (saved) {
            QCOMPARE(fx.remote().readFile(doc), putBack);
            QCOMPARE(readFile(fx.local(doc)), putBack);
            QCOMPARE(conflictCopiesOf(fx.localPath, doc), QList<QByteArray>());
            return;
        }
        QCOMPARE(uploadsOf(*fx.server, putBack), 0);
        QCOMPARE(fx.remote().readFile(doc), fromServer);
        QCOMPARE(readFile(fx.local(doc)), fromServer);
        QCOMPARE(conflictCopiesOf(fx.localPath, doc), putBack == fromServer ? QList<QByteArray>() : QList<QByteArray>{ putBack });
        // Nothing waits: another run finds the file as recorded.
        fx.server->clearRequestLog();
        QVERIFY(fx.syncUntilStable());
        QCOMPARE(uploadsOf(*fx.server, putBack), 0);
        QCOMPARE(uploadsOf(*fx.server, fromServer), 0);
    }

    // An older version written over the file in place, its size and time
    // then set to those of the record (touch -r): size, time and inode
    // look as recorded, only the change time tells. When the server's
    // version changes next, the file is compared with its record before
    // the download replaces it: the older bytes are kept as a conflict
    // copy, the server's version takes the name. A file only this program
    // wrote or touched since (its own download, the time it set when the
    // server's changed) is not read before the server's version replaces
    // it.
    void olderVersionForgedInPlaceIsKeptBeforeADownload_data()
    {
        QTest::addColumn<bool>("cameDown"); // the recorded version came from the server, else went up from here
        QTest::addColumn<bool>("serverTimeChanged"); // then the server changed its time only, set here by the program
        QTest::addColumn<bool>("forged"); // the older version written in place with the record's size and time
        QTest::newRow("came down, older version forged in place") << true << false << true;
        QTest::newRow("went up, older version forged in place") << false << false << true;
        QTest::newRow("came down, its time set here since, older version forged in place") << true << true << true;
        QTest::newRow("came down, untouched") << true << false << false;
        QTest::newRow("went up, untouched") << false << false << false;
        QTest::newRow("came down, its time set here since, untouched") << true << true << false;
    }

    void olderVersionForgedInPlaceIsKeptBeforeADownload()
    {
        QFETCH(bool, cameDown);
        QFETCH(bool, serverTimeChanged);
        QFETCH(bool, forged);
        SyncFixture fx;
        const QString doc = QStringLiteral("doc.txt");
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QByteArray older = "version one";
        const QByteArray recorded = "version two";
        const QByteArray fromServer = "version three, from the server";
        writeFile(fx.local(doc), older, now - 7200);
        writeFile(fx.local(QStringLiteral("other.txt")), "other", now - 7200);
        QVERIFY(fx.syncUntilStable());
        if (cameDown)
            fx.remote().putFile(doc, recorded, now - 3600);
        else
            writeFile(fx.local(doc), recorded);
        QVERIFY(fx.syncUntilStable());
        QCOMPARE(readFile(fx.local(doc)), recorded);
        QCOMPARE(fx.remote().readFile(doc), recorded);
        if (serverTimeChanged) {
            QVERIFY(fx.remote().setMtime(fx.remote().find(doc), now - 1800));
            fx.remote().persist(fx.remote().find(doc));
            QVERIFY(fx.syncUntilStable());
            QCOMPARE(mtimeOf(fx.local(doc)), now - 1800);
        }
        QCOMPARE(fx.remote().readFile(doc), recorded);

        struct stat before {};
        QCOMPARE(::stat(QFile::encodeName(fx.local(doc)).constData(), &before), 0);
        if (forged) {
            // cp -p older doc.txt: written over in place, then its times set.
            writeFile(fx.local(doc), older);
            setMtime(fx.local(doc), before.st_mtim.tv_sec);
            struct stat after {};
            QCOMPARE(::stat(QFile::encodeName(fx.local(doc)).constData(), &after), 0);
            QCOMPARE(after.st_ino, before.st_ino);
            QCOMPARE(after.st_size, before.st_size);
            QCOMPARE(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        }
        FileReadWatch reads(fx.local(doc), IN_ACCESS);
        QVERIFY(reads.isValid());
        fx.remote().putFile(doc, fromServer, now - 600);
        fx.server->clearRequestLog();
        fx.sync(); // a conflict copy kept is a problem, not a failure
        QVERIFY(!fx.hungRun);
        // A record of an upload in the second of its run is unsure, and
        // compared for that (see the engine's tests).
        if (!forged && cameDown)
            QVERIFY2(!reads.touched(), "the file's content was read before the server's version replaced it");
        QVERIFY(fx.syncUntilStable());

        QCOMPARE(readFile(fx.local(doc)), fromServer);
        QCOMPARE(fx.remote().readFile(doc), fromServer);
        QCOMPARE(conflictCopiesOf(fx.localPath, doc), forged ? QList<QByteArray>{ older } : QList<QByteArray>());
        QCOMPARE(uploadsOf(*fx.server, older), 0);
        QCOMPARE(readFile(fx.local(QStringLiteral("other.txt"))), QByteArray("other"));
    }

    // ---- the engine: a run that compares afresh -----------------------

    // The folder's records may describe another state of it (it was lost
    // and found again, restored, or another folder took its journal): a
    // file whose size or time differs from its record is compared by
    // content, and what is missing here comes down again.
    void freshComparisonLetsTheContentDecide_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QByteArray>("expectHere"); // "<missing>" when gone
        QTest::addColumn<QByteArray>("expectOnServer"); // "<missing>" when gone
        QTest::addColumn<QByteArray>("expectCopy"); // the conflict copy, if any
        QTest::addColumn<int>("expectUploads"); // of the synced bytes

        QTest::newRow("same bytes, written anew (cp -r)") << QStringLiteral("same") << QByteArray("as synced")
                                                          << QByteArray("as synced") << QByteArray() << 0;
        // The server's removal may be one this program sent while the
        // folder went: what is here goes up again.
        QTest::newRow("same bytes, removed on the server since") << QStringLiteral("same, removed there")
                                                                 << QByteArray("as synced") << QByteArray("as synced")
                                                                 << QByteArray() << 1;
        QTest::newRow("other bytes, newer") << QStringLiteral("other") << QByteArray("as synced") << QByteArray("as synced")
                                            << QByteArray("other bytes") << 0;
        QTest::newRow("other bytes of the same size, older") << QStringLiteral("other, same size, older")
                                                             << QByteArray("as synced") << QByteArray("as synced")
                                                             << QByteArray("AS SYNCED") << 0;
        QTest::newRow("other bytes, changed on the server too") << QStringLiteral("other, changed there")
                                                                << QByteArray("server's") << QByteArray("server's")
                                                                << QByteArray("other bytes") << 0;
        QTest::newRow("missing here") << QStringLiteral("missing") << QByteArray("as synced") << QByteArray("as synced")
                                      << QByteArray() << 0;
        QTest::newRow("its folder missing here") << QStringLiteral("folder missing") << QByteArray("as synced")
                                                 << QByteArray("as synced") << QByteArray() << 0;
    }

    void freshComparisonLetsTheContentDecide()
    {
        QFETCH(QString, change);
        QFETCH(QByteArray, expectHere);
        QFETCH(QByteArray, expectOnServer);
        QFETCH(QByteArray, expectCopy);
        QFETCH(int, expectUploads);
        SyncFixture fx;
        const QString name = QStringLiteral("d/doc.txt");
        const qint64 synced = QDateTime::currentSecsSinceEpoch() - 3600;
        writeFile(fx.local(name), "as synced", synced);
        writeFile(fx.local(QStringLiteral("d/kept.txt")), "kept", synced);
        QVERIFY(fx.syncUntilStable());
        fx.server->clearRequestLog();

        if (change == QLatin1String("same")) {
            writeFile(fx.local(name), "as synced");
        } else if (change == QLatin1String("same, removed there")) {
            QString error;
            QVERIFY2(fx.remote().remove(fx.remote().find(name), &error), qPrintable(error));
            writeFile(fx.local(name), "as synced");
        } else if (change == QLatin1String("other")) {
            writeFile(fx.local(name), "other bytes");
        } else if (change == QLatin1String("other, same size, older")) {
            writeFile(fx.local(name), "AS SYNCED", synced - 60);
        } else if (change == QLatin1String("other, changed there")) {
            fx.remote().putFile(name, "server's");
            writeFile(fx.local(name), "other bytes");
        } else if (change == QLatin1String("missing")) {
            QVERIFY(QFile::remove(fx.local(name)));
        } else {
            QVERIFY(QDir(fx.local(QStringLiteral("d"))).removeRecursively());
        }

        SyncOptions options = fx.engine->syncOptions();
        options._freshComparison = true;
        fx.engine->setSyncOptions(options);
        QVERIFY(fx.syncUntilStable());
        // The runs after it trust the journal again.
        options._freshComparison = false;
        fx.engine->setSyncOptions(options);
        QVERIFY(fx.syncUntilStable());

        QCOMPARE(requestsWith(*fx.server, "DELETE"), QStringList());
        QCOMPARE(uploadsOf(*fx.server, "as synced"), expectUploads);
        QCOMPARE(uploadsOf(*fx.server, "kept"), 0);
        QCOMPARE(readFile(fx.local(name)), expectHere);
        QCOMPARE(fx.remote().find(name) ? fx.remote().readFile(name) : QByteArray("<missing>"), expectOnServer);
        QCOMPARE(conflictCopiesOf(fx.localPath, name),
            expectCopy.isEmpty() ? QList<QByteArray>() : QList<QByteArray>{ expectCopy });
        if (!expectCopy.isEmpty()) {
            // Kept beside, never sent over the server's file.
            for (const auto &entry : fx.server->requestLog())
                QVERIFY2(!((entry.method == "PUT" || entry.method == "POST") && entry.path.endsWith(name)), qPrintable(entry.path));
        }
        QCOMPARE(readFile(fx.local(QStringLiteral("d/kept.txt"))), QByteArray("kept"));
    }

    // A folder set up over files already on disk, where the server's had
    // no checksum: its records have none. The server has the checksums by
    // now; the folder is lost and found again as "cp -r" made it (new
    // inodes and times). Each file is compared with the server's checksum
    // before anything comes down: the same bytes take the record and
    // nothing travels; other bytes are kept beside the server's version.
    void recordsWithoutChecksumsFoundAgainAfterACopy_data()
    {
        QTest::addColumn<QByteArray>("serverType"); // of the checksums the server lists by now
        QTest::addColumn<QByteArray>("changed"); // other bytes of the same size in b.txt; empty: none
        QTest::newRow("SHA1, the same bytes") << QByteArray("SHA1") << QByteArray();
        QTest::newRow("Adler32, the same bytes") << QByteArray("Adler32") << QByteArray();
        QTest::newRow("MD5, the same bytes") << QByteArray("MD5") << QByteArray();
        QTest::newRow("SHA1, other bytes in one file") << QByteArray("SHA1") << QByteArray("B, BACKED UP");
        QTest::newRow("Adler32, other bytes in one file") << QByteArray("Adler32") << QByteArray("B, BACKED UP");
    }

    void recordsWithoutChecksumsFoundAgainAfterACopy()
    {
        QFETCH(QByteArray, serverType);
        QFETCH(QByteArray, changed);
        SyncFixture fx;
        const qint64 synced = QDateTime::currentSecsSinceEpoch() - 3600;
        const QMap<QString, QByteArray> contents { { QStringLiteral("a.txt"), "a, backed up" },
            { QStringLiteral("b.txt"), "b, backed up" }, { QStringLiteral("d/c.txt"), "c, backed up" } };
        for (auto it = contents.cbegin(); it != contents.cend(); ++it) {
            QVERIFY(fx.remote().putFile(it.key(), it.value(), synced));
            writeFile(fx.local(it.key()), it.value(), synced);
        }
        QVERIFY(fx.syncUntilStable());
        for (auto it = contents.cbegin(); it != contents.cend(); ++it) {
            SyncJournalFileRecord record;
            QVERIFY(fx.journal->getFileRecord(it.key(), &record));
            QVERIFY(record.isValid());
            QCOMPARE(record._checksumHeader, QByteArray());
            fx.remote().find(it.key())->checksums = checksumHeaderOf(serverType, it.value());
        }

        QTemporaryDir backup;
        QVERIFY(backup.isValid());
        copyTree(fx.localPath, backup.path(), true);
        for (auto it = contents.cbegin(); it != contents.cend(); ++it)
            QVERIFY(QFile::remove(fx.local(it.key())));
        copyTree(backup.path(), fx.localPath, false);
        if (!changed.isEmpty())
            writeFile(fx.local(QStringLiteral("b.txt")), changed);
        fx.server->clearRequestLog();

        SyncOptions options = fx.engine->syncOptions();
        options._freshComparison = true;
        fx.engine->setSyncOptions(options);
        fx.sync(); // a conflict copy kept is a problem, not a failure
        QVERIFY(!fx.hungRun);
        options._freshComparison = false;
        fx.engine->setSyncOptions(options);
        QVERIFY(fx.syncUntilStable());

        QCOMPARE(requestsWith(*fx.server, "DELETE"), QStringList());
        QCOMPARE(requestsWith(*fx.server, "PUT") + requestsWith(*fx.server, "POST"), QStringList());
        const QStringList gets = requestsWith(*fx.server, "GET");
        QCOMPARE(gets.size(), changed.isEmpty() ? 0 : 1);
        for (auto it = contents.cbegin(); it != contents.cend(); ++it) {
            QCOMPARE(readFile(fx.local(it.key())), it.value());
            QCOMPARE(fx.remote().readFile(it.key()), it.value());
            const bool changedHere = !changed.isEmpty() && it.key() == QLatin1String("b.txt");
            QCOMPARE(conflictCopiesOf(fx.localPath, it.key()), changedHere ? QList<QByteArray>{ changed } : QList<QByteArray>());
            if (changedHere)
                QVERIFY2(gets.first().endsWith(QLatin1String("/b.txt")), qPrintable(gets.first()));
            // The record names the file here now, with the server's checksum
            // (a file that came down, with that of its download).
            SyncJournalFileRecord record;
            QVERIFY(fx.journal->getFileRecord(it.key(), &record));
            if (changedHere)
                QVERIFY(!record._checksumHeader.isEmpty());
            else
                QCOMPARE(record._checksumHeader, fx.remote().find(it.key())->checksums);
            struct stat st {};
            QCOMPARE(::stat(QFile::encodeName(fx.local(it.key())).constData(), &st), 0);
            QCOMPARE(record._inode, quint64(st.st_ino));
            QCOMPARE(record._modtime, qint64(st.st_mtim.tv_sec));
        }
        // Settled: the next run reads nothing again and moves nothing.
        fx.server->clearRequestLog();
        QVERIFY(fx.syncUntilStable());
        QCOMPARE(requestsWith(*fx.server, "GET"), QStringList());
        QCOMPARE(requestsWith(*fx.server, "PUT") + requestsWith(*fx.server, "POST"), QStringList());
    }

    // A folder moved to another disk goes piece by piece (mv copies, then
    // removes the source), and this program sends the server a removal of
    // every piece already gone. Found again, the folder is compared
    // afresh: an item it holds with a record, which the server no longer
    // has, cannot be told from such a removal. It is kept and goes up
    // again, a folder with all it holds, and the user is told once for the
    // run. Outside a fresh comparison the server's removal is followed.
    void freshComparisonKeepsWhatTheServerLacks_data()
    {
        QTest::addColumn<QStringList>("removedOnServer");
        QTest::addColumn<QStringList>("files"); // the files that go with them
        QTest::addColumn<QStringList>("folders"); // and the folders
        QTest::addColumn<bool>("fresh");
        for (const bool fresh : { true, false }) {
            const char *how = fresh ? "afresh" : "as usual";
            QTest::addRow("a file, %s", how) << QStringList { QStringLiteral("a.txt") } << QStringList { QStringLiteral("a.txt") }
                                             << QStringList() << fresh;
            QTest::addRow("a folder with files, %s", how)
                << QStringList { QStringLiteral("d") } << QStringList { QStringLiteral("d/x.txt"), QStringLiteral("d/e/y.txt") }
                << QStringList { QStringLiteral("d"), QStringLiteral("d/e") } << fresh;
            QTest::addRow("a file in a subfolder, %s", how) << QStringList { QStringLiteral("s/f.txt") }
                                                            << QStringList { QStringLiteral("s/f.txt") } << QStringList() << fresh;
            QTest::addRow("a file and a file in a subfolder, %s", how)
                << QStringList { QStringLiteral("a.txt"), QStringLiteral("s/f.txt") }
                << QStringList { QStringLiteral("a.txt"), QStringLiteral("s/f.txt") } << QStringList() << fresh;
        }
    }

    void freshComparisonKeepsWhatTheServerLacks()
    {
        QFETCH(QStringList, removedOnServer);
        QFETCH(QStringList, files);
        QFETCH(QStringList, folders);
        QFETCH(bool, fresh);
        SyncFixture fx;
        const QStringList all { QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("d/x.txt"),
            QStringLiteral("d/e/y.txt"), QStringLiteral("s/f.txt"), QStringLiteral("s/g.txt") };
        const auto contentOf = [](const QString &name) -> QByteArray { return "content of " + name.toUtf8(); };
        const qint64 synced = QDateTime::currentSecsSinceEpoch() - 3600;
        for (const QString &name : all)
            writeFile(fx.local(name), contentOf(name), synced);
        QVERIFY(fx.syncUntilStable());
        for (const QString &name : removedOnServer) {
            QString error;
            QVERIFY2(fx.remote().remove(fx.remote().find(name), &error), qPrintable(error));
        }
        fx.server->clearRequestLog();

        QSignalSpy notices(fx.engine.get(), &SyncEngine::addErrorToGui);
        SyncOptions options = fx.engine->syncOptions();
        options._freshComparison = fresh;
        fx.engine->setSyncOptions(options);
        QVERIFY(fx.syncUntilStable());
        // The runs after it trust the journal again, which names what went
        // up as synced.
        options._freshComparison = false;
        fx.engine->setSyncOptions(options);
        QVERIFY(fx.syncUntilStable());

        QCOMPARE(requestsWith(*fx.server, "DELETE"), QStringList());
        for (const QString &name : all) {
            const bool gone = !fresh && files.contains(name);
            QCOMPARE(QFileInfo::exists(fx.local(name)), !gone);
            QCOMPARE(fx.remote().find(name) != nullptr, !gone);
            if (gone)
                continue;
            QCOMPARE(readFile(fx.local(name)), contentOf(name));
            QCOMPARE(fx.remote().readFile(name), contentOf(name));
            QCOMPARE(uploadsOf(*fx.server, contentOf(name)), files.contains(name) ? 1 : 0);
        }
        QStringList made;
        for (const QString &path : requestsWith(*fx.server, "MKCOL")) {
            for (const QString &folder : folders) {
                if (path.endsWith(QLatin1Char('/') + folder) || path.endsWith(QLatin1Char('/') + folder + QLatin1Char('/')))
                    made.append(folder);
            }
        }
        QVERIFY2(made == (fresh ? folders : QStringList()), qPrintable(requestsWith(*fx.server, "MKCOL").join(QLatin1Char(' '))));

        if (!fresh) {
            QCOMPARE(notices.count(), 0);
            return;
        }
        // One notice for the run, naming what the server lacked; it is no
        // failure of the run.
        QCOMPARE(notices.count(), 1);
        QCOMPARE(notices.first().at(0).value<SyncFileItem::Status>(), SyncFileItem::SoftError);
        const QString message = notices.first().at(1).toString();
        for (const QString &name : removedOnServer)
            QVERIFY2(message.contains(QLatin1Char('"') + name + QLatin1Char('"')), qPrintable(message));
        QVERIFY2(message.contains(QLatin1String("uploaded again")), qPrintable(message));
        for (const QString &name : files) {
            if (!removedOnServer.contains(name))
                QVERIFY2(!message.contains(name), qPrintable(message));
        }
    }

    // The server renamed a file within its folder while this one was away:
    // compared afresh, the old name's absence there is the rename, not a
    // removal to undo. The file here follows it and nothing goes up.
    void freshComparisonFollowsARenameOnTheServer()
    {
        SyncFixture fx;
        const qint64 synced = QDateTime::currentSecsSinceEpoch() - 3600;
        writeFile(fx.local(QStringLiteral("s/a.txt")), "renamed there", synced);
        writeFile(fx.local(QStringLiteral("s/k.txt")), "kept", synced);
        QVERIFY(fx.syncUntilStable());
        QString error;
        QVERIFY2(fx.remote().move(fx.remote().find(QStringLiteral("s/a.txt")), fx.remote().find(QStringLiteral("s")),
                     QStringLiteral("z.txt"), &error),
            qPrintable(error));
        fx.server->clearRequestLog();

        QSignalSpy notices(fx.engine.get(), &SyncEngine::addErrorToGui);
        SyncOptions options = fx.engine->syncOptions();
        options._freshComparison = true;
        fx.engine->setSyncOptions(options);
        QVERIFY(fx.syncUntilStable());

        QCOMPARE(uploadsOf(*fx.server, "renamed there"), 0);
        QCOMPARE(requestsWith(*fx.server, "GET"), QStringList());
        QVERIFY(!QFileInfo::exists(fx.local(QStringLiteral("s/a.txt"))));
        QCOMPARE(readFile(fx.local(QStringLiteral("s/z.txt"))), QByteArray("renamed there"));
        QVERIFY(!fx.remote().find(QStringLiteral("s/a.txt")));
        QCOMPARE(notices.count(), 0);
    }

    // A folder of many files, each compared by content after a copy gave
    // them new times, is gone through a slice at a time: the engine's
    // thread, the GUI thread in the program, takes its other events in
    // between, and the result is the same as in one pass.
    void freshComparisonTakesOtherEventsBetweenNames()
    {
        SyncFixture fx;
        const int files = 30;
        const qint64 synced = QDateTime::currentSecsSinceEpoch() - 3600;
        const auto name = [](int i) { return QStringLiteral("d/file%1.txt").arg(i, 2, 10, QLatin1Char('0')); };
        for (int i = 0; i < files; ++i)
            writeFile(fx.local(name(i)), "content " + QByteArray::number(i), synced);
        QVERIFY(fx.syncUntilStable());
        fx.server->clearRequestLog();
        for (int i = 0; i < files - 1; ++i)
            writeFile(fx.local(name(i)), "content " + QByteArray::number(i));
        writeFile(fx.local(name(files - 1)), "edited here");
        fx.remote().putFile(name(files - 1), "the server's");

        const auto sliceTime = ProcessDirectoryJob::entrySliceTime;
        ProcessDirectoryJob::entrySliceTime = std::chrono::milliseconds(0);
        const auto restore = qScopeGuard([sliceTime] { ProcessDirectoryJob::entrySliceTime = sliceTime; });
        // An event posted when the folder's first name was gone through runs
        // before its last one is.
        int seen = 0;
        int seenWhenTheEventRan = -1;
        auto connection = connect(fx.engine.get(), &SyncEngine::itemDiscovered, this, [&](const SyncFileItemPtr &item) {
            if (!item->_file.startsWith(QLatin1String("d/file")) || ++seen != 1)
                return;
            QTimer::singleShot(0, this, [&] { seenWhenTheEventRan = seen; });
        });
        SyncOptions options = fx.engine->syncOptions();
        options._freshComparison = true;
        fx.engine->setSyncOptions(options);
        fx.sync(); // a conflict copy kept is a problem, not a failure
        QVERIFY(!fx.hungRun);
        disconnect(connection);
        QCOMPARE(seen, files);
        QVERIFY2(seenWhenTheEventRan > 0 && seenWhenTheEventRan < files, qPrintable(QString::number(seenWhenTheEventRan)));

        options._freshComparison = false;
        fx.engine->setSyncOptions(options);
        QVERIFY(fx.syncUntilStable());
        for (int i = 0; i < files - 1; ++i)
            QCOMPARE(uploadsOf(*fx.server, "content " + QByteArray::number(i)), 0);
        QCOMPARE(fx.remote().readFile(name(files - 1)), QByteArray("the server's"));
        QCOMPARE(readFile(fx.local(name(files - 1))), QByteArray("the server's"));
        QCOMPARE(conflictCopiesOf(fx.localPath, name(files - 1)), QList<QByteArray>{ "edited here" });
        QCOMPARE(requestsWith(*fx.server, "DELETE"), QStringList());
    }

    // Folders listed together take turns in the same slices: an event
    // posted while one name is gone through runs before the next name of
    // any folder is, whichever folder's listing came in meanwhile.
    void foldersListedTogetherShareTheSlices()
    {
        SyncFixture fx;
        const QStringList folders { QStringLiteral("d1"), QStringLiteral("d2"), QStringLiteral("d3") };
        for (const QString &folder : folders) {
            for (int i = 0; i < 10; ++i)
                writeFile(fx.local(QStringLiteral("%1/file%2.txt").arg(folder).arg(i)), "content");
        }
        const auto sliceTime = ProcessDirectoryJob::entrySliceTime;
        ProcessDirectoryJob::entrySliceTime = std::chrono::milliseconds(0);
        const auto restore = qScopeGuard([sliceTime] { ProcessDirectoryJob::entrySliceTime = sliceTime; });
        int names = 0;
        QStringList namesWithoutAnEventBefore;
        bool eventRan = true;
        auto connection = connect(fx.engine.get(), &SyncEngine::itemDiscovered, this, [&](const SyncFileItemPtr &item) {
            if (item->isDirectory())
                return;
            ++names;
            if (!eventRan)
                namesWithoutAnEventBefore.append(item->_file);
            eventRan = false;
            QMetaObject::invokeMethod(this, [&] { eventRan = true; }, Qt::QueuedConnection);
        });
        QVERIFY(fx.sync());
        disconnect(connection);
        QCOMPARE(names, 30);
        QCOMPARE(namesWithoutAnEventBefore, QStringList());
        for (const QString &folder : folders)
            QCOMPARE(fx.remote().readFile(folder + QStringLiteral("/file9.txt")), QByteArray("content"));
    }

    // A timer of the thread, such as the GUI's, that comes due while a
    // slice of names is gone through fires before the next slice: the
    // slices give way to timers as well as to posted events.
    void slicesGiveWayToTimers()
    {
        SyncFixture fx;
        for (int i = 0; i < 20; ++i)
            writeFile(fx.local(QStringLiteral("d/file%1.txt").arg(i)), "content");
        const auto sliceTime = ProcessDirectoryJob::entrySliceTime;
        ProcessDirectoryJob::entrySliceTime = std::chrono::milliseconds(0);
        const auto restore = qScopeGuard([sliceTime] { ProcessDirectoryJob::entrySliceTime = sliceTime; });
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(1);
        int ticks = 0;
        connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
        int ticksAtLastName = -1;
        QStringList namesWithoutATickBefore;
        auto connection = connect(fx.engine.get(), &SyncEngine::itemDiscovered, this, [&](const SyncFileItemPtr &item) {
            if (item->isDirectory())
                return;
            if (ticks == ticksAtLastName)
                namesWithoutATickBefore.append(item->_file);
            ticksAtLastName = ticks;
            // Each name's slice lasts until the timer is due.
            while (ticker.remainingTime() > 0)
                QThread::usleep(100);
        });
        ticker.start();
        QVERIFY(fx.sync());
        ticker.stop();
        disconnect(connection);
        QCOMPARE(namesWithoutATickBefore, QStringList());
        QCOMPARE(fx.remote().readFile(QStringLiteral("d/file19.txt")), QByteArray("content"));
    }

    // ---- the program's folder, lost and found again -------------------

    void init() { startAccount(userName, password); }

    // A backup (cp -a) of the folder; then a file changes on the server
    // and another here, both synced. The folder goes, and the backup comes
    // back in two steps: the journal's files, and once the folder syncs
    // again, the other files with their old times. The server keeps its
    // newer versions; the older ones are conflict copies.
    void restoreInTwoStepsKeepsTheServersNewerVersions()
    {
        seedFolder({ { QStringLiteral("a.txt"), "a, backed up" }, { QStringLiteral("b.txt"), "b, backed up" },
            { QStringLiteral("d/c.txt"), "c" } });
        if (QTest::currentTestFailed())
            return;
        const QString backup = base + QStringLiteral("/backup");
        copyTree(cleanRoot(), backup, true);

        const qint64 now = QDateTime::currentSecsSinceEpoch();
        files().putFile(QStringLiteral("a.txt"), "a, newer on the server", now - 600);
        writeFile(root + QStringLiteral("b.txt"), "b, newer here");
        runOnce();
        QVERIFY(lastRunSucceeded());
        QCOMPARE(readFile(root + QStringLiteral("a.txt")), QByteArray("a, newer on the server"));
        QCOMPARE(files().readFile(QStringLiteral("b.txt")), QByteArray("b, newer here"));
        server->clearRequestLog();

        takeFolderAway();
        const int runs = finished->count();
        copyTree(backup, cleanRoot(), true, journalFilesIn(backup));
        waitUntilSyncingAt(root, runs);
        copyTree(backup, cleanRoot(), true, entriesBelow(backup).filter(QRegularExpression(QStringLiteral("\\.txt$"))));
        // A run may meet a file between its copy and its old time (taken
        // for an edit then, whose upload finds it changed and stops): runs
        // go on, as the watcher and the follow-ups start them, until both
        // copies are kept beside.
        QTRY_VERIFY_WITH_TIMEOUT((folderMan->scheduleFolder(folder),
                                     conflictCopiesOf(root, QStringLiteral("a.txt")).size() == 1
                                         && conflictCopiesOf(root, QStringLiteral("b.txt")).size() == 1),
            30000);
        QTRY_VERIFY_WITH_TIMEOUT(!folder->isBusy() && folderMan->scheduleQueue().isEmpty(), 30000);

        QCOMPARE(requestsWith(*server, "DELETE"), QStringList());
        QCOMPARE(uploadsOf(*server, "a, backed up"), 0);
        QCOMPARE(uploadsOf(*server, "b, backed up"), 0);
        QCOMPARE(files().readFile(QStringLiteral("a.txt")), QByteArray("a, newer on the server"));
        QCOMPARE(files().readFile(QStringLiteral("b.txt")), QByteArray("b, newer here"));
        QCOMPARE(readFile(root + QStringLiteral("a.txt")), QByteArray("a, newer on the server"));
        QCOMPARE(readFile(root + QStringLiteral("b.txt")), QByteArray("b, newer here"));
        QCOMPARE(conflictCopiesOf(root, QStringLiteral("a.txt")), QList<QByteArray>{ "a, backed up" });
        QCOMPARE(conflictCopiesOf(root, QStringLiteral("b.txt")), QList<QByteArray>{ "b, backed up" });
        QCOMPARE(readFile(root + QStringLiteral("d/c.txt")), QByteArray("c"));
        QCOMPARE(conflictCopiesOf(root, QStringLiteral("d/c.txt")), QList<QByteArray>());
    }

    // The backup comes back whole, journal and all, by a copy that gives
    // every file the time of the copy (cp -r). Nothing goes up that the
    // server has (each file holds what its record says). A file removed on
    // the server since the backup cannot be told from one this program
    // removed there while the folder was gone: it goes up again, as it
    // does when the journal comes back before the files.
    void restoreWithNewTimesUploadsOnlyWhatTheServerLacks()
    {
        seedFolder({ { QStringLiteral("a.txt"), "a" }, { QStringLiteral("gone.txt"), "removed on the server later" },
            { QStringLiteral("d/c.txt"), "c" } });
        if (QTest::currentTestFailed())
            return;
        const QString backup = base + QStringLiteral("/backup");
        copyTree(cleanRoot(), backup, true);
        QString error;
        QVERIFY2(files().remove(files().find(QStringLiteral("gone.txt")), &error), qPrintable(error));
        runOnce();
        QVERIFY(lastRunSucceeded());
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("gone.txt")));
        server->clearRequestLog();

        takeFolderAway();
        const int runs = finished->count();
        copyTree(backup, cleanRoot(), false);
        waitUntilSyncingAt(root, runs);
        runOnce();
        QVERIFY(lastRunSucceeded());

        QCOMPARE(requestsWith(*server, "DELETE"), QStringList());
        QCOMPARE(uploadsOf(*server, "removed on the server later"), 1);
        QCOMPARE(requestsWith(*server, "PUT").size() + requestsWith(*server, "POST").size(), 1);
        QCOMPARE(files().readFile(QStringLiteral("gone.txt")), QByteArray("removed on the server later"));
        QCOMPARE(readFile(root + QStringLiteral("gone.txt")), QByteArray("removed on the server later"));
        QCOMPARE(readFile(root + QStringLiteral("a.txt")), QByteArray("a"));
        QCOMPARE(readFile(root + QStringLiteral("d/c.txt")), QByteArray("c"));
    }

    // Files written anew with the bytes they had and new times (touch, cp
    // -r of the folder's own copy over it, a checkout away and back, tar x)
    // send nothing: the records take the new times and inodes. An edit of
    // the same size among them still goes up.
    void sameBytesWithNewTimesSendNothing_data()
    {
        QTest::addColumn<bool>("copiedOver"); // else touched
        QTest::newRow("500 files touched") << false;
        QTest::newRow("the folder's copy put over it with cp -r") << true;
    }

    void sameBytesWithNewTimesSendNothing()
    {
        QFETCH(bool, copiedOver);
        const VYC::TestFiles::SameSizeEdit tree = VYC::TestFiles::sameSizeEditAmongManyFiles();
        const QMap<QString, QByteArray> &contents = tree.contents;
        const QString &edited = tree.edited;
        const QByteArray &edit = tree.edit;
        seedFolder(contents);
        if (QTest::currentTestFailed())
            return;
        const QString backup = base + QStringLiteral("/backup");
        if (copiedOver)
            copyTree(cleanRoot(), backup, true, contents.keys());
        server->clearRequestLog();

        // What the activity and the progress of the folder's runs tell.
        QStringList uploadsTold;
        qint64 mostFilesToSync = 0;
        QObject listener;
        connect(ProgressDispatcher::instance(), &ProgressDispatcher::itemCompleted, &listener,
            [&](const QString &, const SyncFileItemPtr &item, ErrorCategory) {
                if (item->_direction == SyncFileItem::Up
                    && (item->_instruction == QUARN_INSTRUCTION_SYNC || item->_instruction == QUARN_INSTRUCTION_NEW))
                    uploadsTold.append(item->_file);
            });
        connect(ProgressDispatcher::instance(), &ProgressDispatcher::progressInfo, &listener,
            [&](const QString &, const ProgressInfo &progress) { mostFilesToSync = qMax(mostFilesToSync, progress.totalFiles()); });
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        if (copiedOver) {
            copyTree(backup, cleanRoot(), false, contents.keys());
        } else {
            for (auto it = contents.cbegin(); it != contents.cend(); ++it)
                setMtime(root + it.key(), now);
        }
        // A save, with the times of its write.
        writeFile(root + edited, edit);
        if (QTest::currentTestFailed())
            return;

        const auto recordsNameTheFilesHere = [&] {
            for (auto it = contents.cbegin(); it != contents.cend(); ++it) {
                SyncJournalFileRecord record;
                struct stat st {};
                if (!folder->journalDb()->getFileRecord(it.key(), &record) || !record.isValid()
                    || ::stat(QFile::encodeName(root + it.key()).constData(), &st) != 0 || record._modtime != qint64(st.st_mtime)
                    || record._inode != quint64(st.st_ino))
                    return false;
            }
            return true;
        };
        QTRY_VERIFY_WITH_TIMEOUT(recordsNameTheFilesHere(), 60000);
        runOnce();
        QVERIFY(lastRunSucceeded());

        QCOMPARE(uploadsOf(*server, edit), 1);
        QCOMPARE(requestsWith(*server, "PUT").size() + requestsWith(*server, "POST").size(), 1);
        QCOMPARE(uploadsTold, QStringList { edited });
        QCOMPARE(mostFilesToSync, qint64(1));
        QCOMPARE(requestsWith(*server, "GET"), QStringList());
        QCOMPARE(files().readFile(edited), edit);
        for (auto it = contents.cbegin(); it != contents.cend(); ++it) {
            if (it.key() == edited)
                continue;
            QCOMPARE(files().readFile(it.key()), it.value());
            QCOMPARE(readFile(root + it.key()), it.value());
        }
        QVERIFY(conflictCopiesOf(root + QStringLiteral("d0/"), QStringLiteral("f000.txt")).isEmpty());
    }

    // The folder moved away; a new folder made at its path takes the
    // journal's files and a b.txt of other bytes. That b.txt is kept as a
    // conflict copy and does not go up over the server's.
    void newFolderWithTheMovedJournalKeepsItsOwnFileBeside()
    {
        seedFolder({ { QStringLiteral("a.txt"), "a" }, { QStringLiteral("b.txt"), "b, the synced one" } });
        if (QTest::currentTestFailed())
            return;
        server->clearRequestLog();

        takeFolderAway();
        const QString away = base + QStringLiteral("/away");
        const int runs = finished->count();
        const QString made = base + QStringLiteral("/made");
        QVERIFY(QDir().mkpath(made));
        writeFile(made + QStringLiteral("/b.txt"), "b, another folder's");
        QString error;
        moveJournalFiles(away, made, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(QDir().rename(made, cleanRoot()));
        waitUntilSyncingAt(root, runs);

        QCOMPARE(requestsWith(*server, "DELETE"), QStringList());
        QCOMPARE(uploadsOf(*server, "b, another folder's"), 0);
        QCOMPARE(files().readFile(QStringLiteral("b.txt")), QByteArray("b, the synced one"));
        QCOMPARE(readFile(root + QStringLiteral("b.txt")), QByteArray("b, the synced one"));
        QCOMPARE(conflictCopiesOf(root, QStringLiteral("b.txt")), QList<QByteArray>{ "b, another folder's" });
        QCOMPARE(readFile(root + QStringLiteral("a.txt")), QByteArray("a"));
        // The folder moved away kept its own files.
        QCOMPARE(readFile(away + QStringLiteral("/b.txt")), QByteArray("b, the synced one"));
    }
};

QTEST_GUILESS_MAIN(TestRestoredCopies)
#include "testrestoredcopies.moc"
