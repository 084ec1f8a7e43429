// The suffix virtual-file plug-in, loaded through the plug-in loader as the
// programs load it, in whole runs against the test server (answered
// in-process and over HTTP) and on its own for the placeholder rules.

#include <QCryptographicHash>
#include <QJsonObject>
#include <QPluginLoader>
#include <QtTest>

#include "fernwoldpropagator.h"
#include "httpfrontend.h"
#include "localtree.h"
#include "messagecapture.h"
#include "plugin.h"
#include "version.h"
#include "syncenginefixture.h"
#include "syncfileitem.h"
#include "syncjournalfilerecord.h"
#include "testfiles.h"

using namespace VYC;
using namespace VYC::Test;

namespace {

// Must equal what the plug-in reports through fileSuffix(), which pluginLoadsByMode checks. The
// other tests build on-disk names and journal paths by appending it to the server's name, and its
// letter case matters.
const QString suffix = QStringLiteral(".Brennova_virtual");
// Whole seconds since the epoch. Tests add or take off small offsets, such as 10 or 100, so that
// files and edits can be told apart by time.
const qint64 serverTime = 1600000000;

// Gives lower-case hex, the same form fileDigest() returns, so the two can be compared directly.
QByteArray digestOf(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// A file that cannot be opened gives a marker no hex digest can equal, so a comparison with
// digestOf() fails with a readable value. The content is fed to the hash from the device, not
// loaded whole first.
QByteArray fileDigest(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&f);
    return hash.result().toHex();
}

// Whole seconds, so fractions kept by the file system do not disturb a comparison with the times
// used on the server.
qint64 mtimeOf(const QString &path)
{
    return QFileInfo(path).lastModified().toSecsSinceEpoch();
}

// The suffix plug-in started for the fixture's folder, and an engine that
// uses it; over HTTP when a front end is given.
class SuffixFixture : public SyncFixture
{
public:
    // The order matters: the account gets its final address first, then the plug-in starts with
    // that account and the journal, and the engine comes last because its options carry the
    // started plug-in.
    explicit SuffixFixture(bool overHttp)
    {
        if (overHttp) {
            // The front end serves the same server object, so remote() and the request log are
            // read the same way with and without HTTP.
            front = std::make_unique<HttpFrontEnd>(server.get());
            QString error;
            // Set-up errors abort with qFatal, here and at the plug-in load. A QVERIFY in a
            // constructor would merely return and leave the test running on a half-built fixture.
            if (!front->listen(0, &error))
                qFatal("HTTP front end: %s", qPrintable(error));
            account->setUrl(front->url());
            account->setCredentials(new HttpTestCredentials(QStringLiteral("alice"), QStringLiteral("secret")));
        }
        // The loader hands over a unique owner; release() turns it into a shared one, because both
        // the fixture and the engine's options hold the plug-in.
        vfs = QSharedPointer<Vfs>(createVfsFromPlugin(Vfs::WithSuffix).release());
        if (!vfs)
            qFatal("suffix plug-in did not load");
        VfsSetupParams params;
        params.filesystemPath = localPath;
        params.remotePath = QStringLiteral("/");
        params.account = account;
        // A plain pointer: the journal stays owned by the fixture and has to outlive the plug-in,
        // which is why the destructor drops the plug-in itself.
        params.journal = journal.get();
        vfs->start(params);
        // As the folder does when it turns virtual files on: new files
        // arrive as placeholders unless pinned.
        vfs->setPinState(QString(), PinState::Unspecified);

        // reset(new ...) builds the new object before it deletes the old one, so the old engine is
        // dropped first. Otherwise two engines would for a moment stand on the same journal.
        engine.reset();
        SyncOptions options;
        options._vfs = vfs;
        engine.reset(new SyncEngine(account, localPath, options, QStringLiteral("/"), journal.get()));
        // The engine is a new object, so the system exclude list is added and loaded for it here,
        // before a run can start.
        engine->excludedFiles().addExcludeFilePath(ConfigFile::excludeFileFromSystem());
        engine->excludedFiles().reloadExcludeFiles();
    }

    // This body runs before the base class's members go. The engine uses the plug-in, the plug-in
    // has a plain pointer to the journal, and the front end has one to the server, so users are
    // dropped before what they use.
    ~SuffixFixture()
    {
        engine.reset();
        vfs.reset();
        front.reset();
    }

    // A dehydrated placeholder with the server file's time, and a journal
    // record saying so.
    void verifyPlaceholder(const QString &path)
    {
        // Takes the real name and adds the suffix itself. A failed check returns from this helper
        // alone, so a test that must stop then asks QTest::currentTestFailed() after the call.
        const QString fn = local(path + suffix);
        QVERIFY2(QFileInfo::exists(fn), qPrintable(fn));
        QCOMPARE(readFile(fn), QByteArray(" "));
        // The file must still exist on the server, as its entry supplies the expected time.
        QCOMPARE(mtimeOf(fn), remote().find(path)->mtime);
        QVERIFY2(!QFileInfo::exists(local(path)), qPrintable(path));
        SyncJournalFileRecord rec;
        QVERIFY(journal->getFileRecord(path + suffix, &rec));
        QVERIFY2(rec.isValid() && rec.isVirtualFile(), qPrintable(path));
    }

    // The server's content, no placeholder left, a record of a real file.
    void verifyHydrated(const QString &path)
    {
        // Comparing digests keeps a failure message to 64 characters a side, even for the 300 KB
        // file.
        QCOMPARE(fileDigest(local(path)), digestOf(remote().readFile(path)));
        QVERIFY2(!QFileInfo::exists(local(path + suffix)), qPrintable(path));
        SyncJournalFileRecord rec;
        QVERIFY(journal->getFileRecord(path, &rec));
        QVERIFY2(rec.isValid() && rec._type == ItemTypeFile, qPrintable(path));
        SyncJournalFileRecord stale;
        // The lookup succeeds even when there is no record; isValid() tells whether one was found.
        // Both have to be checked, or a journal error would pass for a missing record.
        QVERIFY(journal->getFileRecord(path + suffix, &stale));
        QVERIFY(!stale.isValid());
    }

    // The state stored for exactly this path, if there is one. vfs->pinState() gives the effective
    // state instead, with what the parent folders say taken into account.
    Optional<PinState> rawPin(const QString &path) { return journal->internalPinStates().rawForPath(path.toUtf8()); }

    // Counts since the log was last cleared. Zero means no file content was fetched, while listing
    // requests may well have been sent.
    int getCount() const
    {
        int n = 0;
        for (const auto &r : server->requestLog())
            n += r.method == "GET" ? 1 : 0;
        return n;
    }

    // Requests that sent content under a placeholder's name.
    QStringList placeholderUploads() const
    {
        // The body is searched as well as the path, since a request can name its file inside its
        // body. Method and path are returned, so a comparison with an empty list shows the
        // offending requests when it fails.
        QStringList found;
        for (const auto &r : server->requestLog()) {
            if ((r.method == "PUT" || r.method == "POST") && (r.path.contains(suffix) || r.body.contains(suffix.toUtf8())))
                found << QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path;
        }
        return found;
    }

    // The engine of a folder whose mode is Off now, over the same tree and
    // journal.
    void restartWithoutVirtualFiles()
    {
        // Just the engine is replaced. The suffix plug-in in vfs stays alive, but the new engine's
        // options hold VfsOff, so runs from here on do not go through it.
        engine.reset();
        SyncOptions options;
        options._vfs = QSharedPointer<Vfs>(new VfsOff);
        engine.reset(new SyncEngine(account, localPath, options, QStringLiteral("/"), journal.get()));
        engine->excludedFiles().addExcludeFilePath(ConfigFile::excludeFileFromSystem());
        engine->excludedFiles().reloadExcludeFiles();
    }

    // Null for in-process runs.
    std::unique_ptr<HttpFrontEnd> front;
    QSharedPointer<Vfs> vfs;
};

QStringList conflictCopiesIn(const QString &dir)
{
    // Looks in the one folder without going deeper, and includes hidden files so that a copy with
    // a leading dot is not missed.
    return QDir(dir).entryList({ QStringLiteral("*conflicted copy*") }, QDir::Files | QDir::Hidden);
}

// A bare item for calling the plug-in directly, without a sync run. Callers that dehydrate set
// _renameTarget themselves.
SyncFileItem itemFor(const QString &file, qint64 mtime, qint64 size)
{
    SyncFileItem item;
    item._file = file;
    item._modtime = mtime;
    item._size = size;
    item._type = ItemTypeVirtualFile;
    return item;
}

}

// Qt Test runs the private slots as tests and takes the rows from the slot of the same name with
// _data. fillServer() sits in the plain private part, so it is not run as one. Tests build their
// own SuffixFixture, so no tree, journal or request log is carried from one row to the next.
class TestVfsSuffix : public QObject
{
    Q_OBJECT

private:
    // One file at the root, one in a folder and one a level deeper, so that pinning dir can be
    // checked both for what it covers and for what it leaves alone.
    void fillServer(SuffixFixture &f)
    {
        f.remote().putFile(QStringLiteral("a.txt"), "alpha", serverTime);
        QByteArray big(300 * 1024, '\0');
        // i * 7 repeats every 256 bytes, so without the second term all 4096-byte blocks would be
        // the same. Adding i / 4096 shifts each block by one: byte 0 is 0, while byte 4096 is
        // (28672 + 1) & 0xff = 1. The 75 blocks all differ, so a swapped or repeated block changes
        // the digest.
        for (int i = 0; i < big.size(); ++i)
            big[i] = char((i * 7 + i / 4096) & 0xff);
        f.remote().putFile(QStringLiteral("dir/b.bin"), big, serverTime + 10);
        f.remote().putFile(QStringLiteral("dir/sub/c.txt"), "gamma", serverTime + 20);
    }

private slots:
    void pluginLoadsByMode()
    {
        auto vfs = createVfsFromPlugin(Vfs::WithSuffix);
        QVERIFY(vfs);
        QCOMPARE(vfs->mode(), Vfs::WithSuffix);
        QCOMPARE(vfs->fileSuffix(), suffix);
        QVERIFY(vfs->socketApiPinStateActionsShown());
        QVERIFY(!vfs->isHydrating());
        QVERIFY(isVfsPluginAvailable(Vfs::WithSuffix));

        // The factory answers to its class, its base and the interface id.
        QPluginLoader loader(pluginBaseName(QStringLiteral("vfs"), QStringLiteral("suffix")));
        // Loads the library and creates its root object. A null result means the load failed, and
        // errorString() says why.
        QObject *factory = loader.instance();
        QVERIFY2(factory, qPrintable(loader.errorString()));
        QCOMPARE(loader.metaData().value(QStringLiteral("IID")).toString(), QStringLiteral("org.fernwold.PluginFactory"));
        // Qt's metadata holds the class name without its namespace, unlike the qualified name
        // asked for below.
        QCOMPARE(loader.metaData().value(QStringLiteral("className")).toString(), QStringLiteral("SuffixVfsPluginFactory"));
        const QJsonObject meta = loader.metaData().value(QStringLiteral("MetaData")).toObject();
        QCOMPARE(meta.value(QStringLiteral("type")).toString(), QStringLiteral("vfs"));
        QCOMPARE(meta.value(QStringLiteral("version")).toString(), QStringLiteral(BRENNOVA_VERSION_FULL));
        // qt_metacast() compares text as it was written in the declarations, going from the class
        // to its base and interface. That is why one name has the namespace and the next does not.
        // An unknown spelling gives null.
        for (const char *name : { "VYC::SuffixVfsPluginFactory", "DefaultPluginFactory<VfsSuffix>", "org.fernwold.PluginFactory" })
            QVERIFY2(factory->qt_metacast(name), name);
    }

    void wholeRuns_data()
    {
        QTest::addColumn<bool>("overHttp");
        QTest::newRow("in-process") << false;
        QTest::newRow("http") << true;
    }

    // New server files arrive as placeholders; pinning a folder always-local
    // hydrates it, online-only dehydrates it again, and the pin states and
    // availability follow.
    void wholeRuns()
    {
        QFETCH(bool, overHttp);
        SuffixFixture f(overHttp);
        fillServer(f);

        QVERIFY(f.syncUntilStable());
        for (const QString &p : { QStringLiteral("a.txt"), QStringLiteral("dir/b.bin"), QStringLiteral("dir/sub/c.txt") }) {
            f.verifyPlaceholder(p);
            // The helper's checks return just from the helper. Without this the loop would go on
            // and bury the first failure under later ones.
            if (QTest::currentTestFailed())
                return;
        }
        // Three placeholders were made without one GET: their names, times and sizes came from the
        // listing.
        QCOMPARE(f.getCount(), 0);
        QCOMPARE(*f.vfs->availability(QString()), VfsItemAvailability::AllDehydrated);

        // A run without changes moves nothing.
        f.server->clearRequestLog();
        QVERIFY(f.syncUntilStable());
        QCOMPARE(f.getCount(), 0);

        // Always local: the folder's files come down, the rest stays.
        QVERIFY(f.vfs->setPinState(QStringLiteral("dir"), PinState::AlwaysLocal));
        // Pinning by itself records a wish; the downloads happen in the run that follows.
        QVERIFY(f.syncUntilStable());
        f.verifyHydrated(QStringLiteral("dir/b.bin"));
        f.verifyHydrated(QStringLiteral("dir/sub/c.txt"));
        if (QTest::currentTestFailed())
            return;
        f.verifyPlaceholder(QStringLiteral("a.txt"));
        QCOMPARE(*f.vfs->availability(QStringLiteral("dir")), VfsItemAvailability::AlwaysLocal);
        // a.txt is still a placeholder while dir is whole, so the root is neither fully hydrated
        // nor fully dehydrated.
        QCOMPARE(*f.vfs->availability(QString()), VfsItemAvailability::Mixed);

        // A new server file in an always-local folder comes down whole.
        f.remote().putFile(QStringLiteral("dir/new.txt"), "fresh", serverTime + 30);
        QVERIFY(f.syncUntilStable());
        // The file has no pin of its own and takes always-local from dir. Under the root's
        // unspecified state it would have arrived as a placeholder.
        f.verifyHydrated(QStringLiteral("dir/new.txt"));

        // Online only: back to placeholders, content gone from the disk.
        QVERIFY(f.vfs->setPinState(QStringLiteral("dir"), PinState::OnlineOnly));
        QVERIFY(f.syncUntilStable());
        for (const QString &p : { QStringLiteral("dir/b.bin"), QStringLiteral("dir/sub/c.txt"), QStringLiteral("dir/new.txt") }) {
            f.verifyPlaceholder(p);
            if (QTest::currentTestFailed())
                return;
        }
        // The explicit pin shows here: the root, equally dehydrated after the first run but
        // unspecified, reported AllDehydrated.
        QCOMPARE(*f.vfs->availability(QStringLiteral("dir")), VfsItemAvailability::OnlineOnly);
        // The server kept everything.
        QCOMPARE(f.remote().readFile(QStringLiteral("dir/sub/c.txt")), QByteArray("gamma"));
    }

    void hydrationRequests_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("file pinned always-local") << QStringLiteral("pin");
        QTest::newRow("record marked for download") << QStringLiteral("mark");
        QTest::newRow("suffix removed by the user") << QStringLiteral("rename");
        // Its one byte touched or cut before: still no content of its own.
        QTest::newRow("suffix removed from a rewritten placeholder") << QStringLiteral("rewrite, rename");
        QTest::newRow("suffix removed from an emptied placeholder") << QStringLiteral("empty, rename");
    }

    // Each way of asking for one file's content brings exactly that file,
    // and leaves its pin state on the real name.
    void hydrationRequests()
    {
        QFETCH(QString, how);
        SuffixFixture f(false);
        fillServer(f);
        QVERIFY(f.syncUntilStable());

        const QString path = QStringLiteral("dir/sub/c.txt");
        const QString placeholder = path + suffix;
        if (how == QLatin1String("pin")) {
            // The pin goes on the suffixed name, the one on disk at this point. After the download
            // it is expected on the real name, checked further down.
            QVERIFY(f.vfs->setPinState(placeholder, PinState::AlwaysLocal));
        } else if (how == QLatin1String("mark")) {
            SyncJournalFileRecord rec;
            QVERIFY(f.journal->getFileRecord(placeholder, &rec));
            rec._type = ItemTypeVirtualFileDownload;
            QVERIFY(f.journal->setFileRecord(rec));
            // Nothing changed on the server, so the path is scheduled for a fresh look there. The
            // record is kept under the suffixed name, while this call takes the server's name.
            f.journal->schedulePathForRemoteDiscovery(path);
        } else {
            // A plain "rename" matches neither prefix and goes straight to the rename. The
            // rewritten case changes both the byte and the time; the emptied one leaves zero
            // bytes. In either case what is on disk must not be taken for the file's content.
            if (how.startsWith(QLatin1String("rewrite")))
                writeFile(f.local(placeholder), "x", serverTime + 500);
            else if (how.startsWith(QLatin1String("empty")))
                writeFile(f.local(placeholder), QByteArray());
            // The journal still knows just the suffixed name, so the run meets a vanished
            // placeholder and an unknown short file. Taking that file for an edit would end in an
            // upload or a conflict copy, which the checks below rule out.
            QVERIFY(QFile::rename(f.local(placeholder), f.local(path)));
        }
        QVERIFY(f.syncUntilStable());
        f.verifyHydrated(path);
        QCOMPARE(conflictCopiesIn(f.local(QStringLiteral("dir/sub"))), QStringList());
        QCOMPARE(f.remote().readFile(path), QByteArray("gamma"));
        f.verifyPlaceholder(QStringLiteral("dir/b.bin"));
        f.verifyPlaceholder(QStringLiteral("a.txt"));
        if (how == QLatin1String("pin")) {
            QCOMPARE(*f.rawPin(path), PinState::AlwaysLocal);
            // No entry and Inherited mean the same here. A pin left on the old name would apply
            // again once the file became a placeholder.
            QVERIFY(!f.rawPin(placeholder) || *f.rawPin(placeholder) == PinState::Inherited);
        }
        // A hydrated file is never online-only.
        QVERIFY(*f.vfs->pinState(path) != PinState::OnlineOnly);
    }

    // A placeholder whose server file was removed goes here too, with
    // nothing sent and nothing to tell: it holds nothing to keep. Compared
    // afresh (the folder was lost and found again), a whole file the server
    // no longer has is kept and goes up again, since the server's removal
    // may be one this program sent meanwhile; otherwise it goes as well.
    void serverRemovalOfAPlaceholder_data()
    {
        QTest::addColumn<bool>("fresh");
        QTest::newRow("compared afresh") << true;
        QTest::newRow("as usual") << false;
    }

    void serverRemovalOfAPlaceholder()
    {
        QFETCH(bool, fresh);
        SuffixFixture f(false);
        f.remote().putFile(QStringLiteral("p.txt"), "only on the server", serverTime);
        f.remote().putFile(QStringLiteral("stays.txt"), "stays", serverTime);
        // Created locally and uploaded by the first run, so it is a whole file here although the
        // root is not pinned. p.txt and stays.txt come from the server and turn into placeholders.
        writeFile(f.local(QStringLiteral("h.txt")), "here whole", serverTime);
        QVERIFY(f.syncUntilStable());
        f.verifyPlaceholder(QStringLiteral("p.txt"));
        QCOMPARE(f.remote().readFile(QStringLiteral("h.txt")), QByteArray("here whole"));
        for (const QString &name : { QStringLiteral("p.txt"), QStringLiteral("h.txt") }) {
            QString error;
            // Removed straight in the server's tree, so the client learns of it by comparing, not
            // from a request of its own.
            QVERIFY2(f.remote().remove(f.remote().find(name), &error), qPrintable(error));
        }
        f.server->clearRequestLog();

        QSignalSpy notices(f.engine.get(), &SyncEngine::addErrorToGui);
        // Changes one flag on a copy of the current options; building new ones would lose the
        // plug-in they carry.
        SyncOptions options = f.engine->syncOptions();
        options._freshComparison = fresh;
        f.engine->setSyncOptions(options);
        QVERIFY(f.syncUntilStable());

        QVERIFY(!QFileInfo::exists(f.local(QStringLiteral("p.txt") + suffix)));
        QVERIFY(!QFileInfo::exists(f.local(QStringLiteral("p.txt"))));
        QVERIFY(!f.remote().find(QStringLiteral("p.txt")));
        QCOMPARE(f.placeholderUploads(), QStringList());
        f.verifyPlaceholder(QStringLiteral("stays.txt"));
        if (!fresh) {
            QVERIFY(!QFileInfo::exists(f.local(QStringLiteral("h.txt"))));
            QVERIFY(!f.remote().find(QStringLiteral("h.txt")));
            // In a usual run both files go without a notice, as the journal shows the server had
            // them before.
            QCOMPARE(notices.count(), 0);
            return;
        }
        QCOMPARE(readFile(f.local(QStringLiteral("h.txt"))), QByteArray("here whole"));
        QCOMPARE(f.remote().readFile(QStringLiteral("h.txt")), QByteArray("here whole"));
        // One notice, for the whole file that was kept. Its text is the signal's second argument,
        // and the placeholder must not be mentioned in it.
        QCOMPARE(notices.count(), 1);
        const QString message = notices.first().at(1).toString();
        QVERIFY2(message.contains(QLatin1String("\"h.txt\"")), qPrintable(message));
        QVERIFY2(!message.contains(QLatin1String("p.txt")), qPrintable(message));
    }

    // A file renamed to its suffixed name by the user gives back its space;
    // a changed file of that name is left alone.
    void dehydrationByRename()
    {
        SuffixFixture f(false);
        fillServer(f);
        // Pinning the root before the first run is a short way to get whole files on disk.
        QVERIFY(f.vfs->setPinState(QString(), PinState::AlwaysLocal));
        QVERIFY(f.syncUntilStable());
        f.verifyHydrated(QStringLiteral("a.txt"));
        // The pin has to go before the rename. With always-local still on the root, the run would
        // want the content here and the file could not stay a placeholder.
        QVERIFY(f.vfs->setPinState(QString(), PinState::Unspecified));

        // The file still holds the 5 bytes of "alpha" under the suffixed name. The run has to cut
        // it down to the one-byte placeholder and leave a.txt on the server as it is.
        QVERIFY(QFile::rename(f.local(QStringLiteral("a.txt")), f.local(QStringLiteral("a.txt") + suffix)));
        QVERIFY(f.syncUntilStable());
        f.verifyPlaceholder(QStringLiteral("a.txt"));
        QCOMPARE(f.remote().readFile(QStringLiteral("a.txt")), QByteArray("alpha"));
    }

    void typedIntoAPlaceholder_data()
    {
        QTest::addColumn<QString>("server"); // what happens to the file there meanwhile
        QTest::newRow("server unchanged") << QStringLiteral("unchanged");
        QTest::newRow("server changed") << QStringLiteral("changed");
        QTest::newRow("server removed") << QStringLiteral("removed");
    }

    // Text written into a placeholder is no file of the server's nor one of
    // its own: it is reported on the item, kept on disk and sent nowhere.
    void typedIntoAPlaceholder()
    {
        QFETCH(QString, server);
        SuffixFixture f(false);
        fillServer(f);
        QVERIFY(f.syncUntilStable());

        const QString placeholder = QStringLiteral("dir/sub/c.txt") + suffix;
        const QByteArray typed("notes of my own");
        // 15 bytes, so this no longer counts as a dehydrated placeholder, which is exactly one
        // byte long.
        writeFile(f.local(placeholder), typed, serverTime + 100);
        if (server == QLatin1String("changed"))
            f.remote().putFile(QStringLiteral("dir/sub/c.txt"), "gamma, edited", serverTime + 200);
        else if (server == QLatin1String("removed"))
            QVERIFY(f.remote().remove(f.remote().find(QStringLiteral("dir/sub/c.txt")), nullptr));
        f.server->clearRequestLog();

        // Two runs, because the first could leave something in the journal that makes the second
        // treat the text as settled, and so drop the report or overwrite the file.
        for (int run = 0; run < 2; ++run) {
            // Created anew in each round, so a report from the first run cannot satisfy the
            // second.
            QSignalSpy completed(f.engine.get(), &SyncEngine::itemCompleted);
            f.sync();
            SyncFileItemPtr reported;
            for (const auto &args : completed) {
                const auto item = args.first().value<SyncFileItemPtr>();
                if (item->_file == placeholder)
                    reported = item;
            }
            QVERIFY2(reported, qPrintable(QStringLiteral("run %1").arg(run)));
            // NoStatus is ruled out too: an item that passed through without a verdict would tell
            // the user nothing.
            QVERIFY2(reported->_status != SyncFileItem::Success && reported->_status != SyncFileItem::NoStatus,
                qPrintable(QStringLiteral("run %1").arg(run)));
            QVERIFY(reported->_errorString.contains(QStringLiteral("virtual file")));
            QCOMPARE(readFile(f.local(placeholder)), typed);
        }
        QCOMPARE(f.placeholderUploads(), QStringList());
        // The typed text must not bring the removed file back on the server. In the other two
        // cases the server keeps its own version.
        if (server == QLatin1String("removed"))
            QVERIFY(!f.remote().find(QStringLiteral("dir/sub/c.txt")));
        else
            QCOMPARE(f.remote().readFile(QStringLiteral("dir/sub/c.txt")),
                server == QLatin1String("changed") ? QByteArray("gamma, edited") : QByteArray("gamma"));
    }

    void placeholdersNeverGoUpWithoutTheMode_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("placeholders as they were left") << QString();
        QTest::newRow("text typed into a placeholder") << QStringLiteral("typed");
        QTest::newRow("a placeholder made by hand") << QStringLiteral("new");
    }

    // A folder whose mode became Off while its tree and journal still hold
    // placeholders: nothing under a suffixed name, nor what the journal
    // knows as virtual, goes to the server, and nothing typed is lost.
    void placeholdersNeverGoUpWithoutTheMode()
    {
        QFETCH(QString, change);
        SuffixFixture f(false);
        fillServer(f);
        QVERIFY(f.syncUntilStable());

        const QString typed = f.local(QStringLiteral("dir/sub/c.txt") + suffix);
        if (change == QLatin1String("typed"))
            writeFile(typed, "notes of my own", serverTime + 100);
        else if (change == QLatin1String("new"))
            writeFile(f.local(QStringLiteral("mine.txt") + suffix), " ", serverTime);

        f.restartWithoutVirtualFiles();
        f.server->clearRequestLog();
        // The second run acts on whatever the first wrote to the journal, so an upload that is
        // merely put off would show here.
        f.sync();
        f.sync();
        QCOMPARE(f.placeholderUploads(), QStringList());
        // The log check covers PUT and POST. Looking at the resulting tree also catches a suffixed
        // name that got there some other way, such as by a move.
        for (const QString &name : serverTree(f.remote()).keys())
            QVERIFY2(!name.endsWith(suffix), qPrintable(name));
        if (change == QLatin1String("typed"))
            QCOMPARE(readFile(typed), QByteArray("notes of my own"));
    }

    // A renamed placeholder is moved on the server and keeps the server's
    // size in the journal; its own byte is no size to compare.
    void placeholderRenameKeepsTheServerSize()
    {
        SuffixFixture f(false);
        fillServer(f);
        QVERIFY(f.syncUntilStable());
        // Starts after the first run, so that just the messages of the rename run are looked at.
        MessageCapture log;

        QVERIFY(QFile::rename(f.local(QStringLiteral("a.txt") + suffix), f.local(QStringLiteral("z.txt") + suffix)));
        QVERIFY(f.syncUntilStable());
        QVERIFY(!f.remote().find(QStringLiteral("a.txt")));
        QCOMPARE(f.remote().readFile(QStringLiteral("z.txt")), QByteArray("alpha"));
        f.verifyPlaceholder(QStringLiteral("z.txt"));
        SyncJournalFileRecord rec;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("z.txt") + suffix, &rec));
        // The 5 bytes of "alpha" on the server, not the 1 byte on disk. Comparing 1 with 5 is what
        // would log the message checked for next.
        QCOMPARE(rec._fileSize, qint64(5));
        QVERIFY(!log.contains(QStringLiteral("File sizes differ")));
    }

    // Another program moves folder d away and links it back where it was,
    // to outside the sync folder, just before the run's changes: the
    // placeholder of a new server file, and the rename that puts back the
    // suffix the user took off a moved placeholder after discovery, fail
    // saying why, and nothing reaches the folder the link leads to.
    void placeholderWorkMeetsAFolderSwappedForALink_data()
    {
        QTest::addColumn<QString>("change"); // "new" or "suffix taken off"
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("at"); // swapped as the run touches this; empty: before propagation
        QTest::newRow("placeholder of a new server file") << QStringLiteral("new") << QStringLiteral("d/new.txt") + suffix << QString();
        // The item is looked up by the name it had before the move, so a.txt is given here
        // although the file is b.txt by then.
        QTest::newRow("suffix put back after a move") << QStringLiteral("suffix taken off") << QStringLiteral("d/a.txt") + suffix << QString();
        // The move's own checks pass; the rename of the file without the
        // suffix back onto the moved placeholder's name meets the link.
        QTest::newRow("suffix put back, swapped at the rename")
            << QStringLiteral("suffix taken off") << QStringLiteral("d/a.txt") + suffix << QStringLiteral("d/b.txt");
    }

    void placeholderWorkMeetsAFolderSwappedForALink()
    {
        QFETCH(QString, change);
        QFETCH(QString, item);
        QFETCH(QString, at);
        SuffixFixture f(false);
        f.remote().putFile(QStringLiteral("d/a.txt"), "alpha", serverTime);
        QVERIFY(f.syncUntilStable());
        f.verifyPlaceholder(QStringLiteral("d/a.txt"));
        if (QTest::currentTestFailed())
            return;
        const QString d = f.local(QStringLiteral("d"));
        if (change == QLatin1String("new"))
            f.remote().putFile(QStringLiteral("d/new.txt"), "from the server", serverTime + 10);
        else
            QVERIFY(QFile::rename(d + QStringLiteral("/a.txt") + suffix, d + QStringLiteral("/b.txt") + suffix));
        // Taken after the change above, so d/new.txt is part of the expected state and the final
        // comparison covers what the run itself does.
        const TreeContents serverBefore = serverTree(f.remote());

        QTemporaryDir outside;
        const QString movedTo = outside.path() + QStringLiteral("/d");
        QMap<QString, QString> atSwap;
        bool swapped = false;
        // A failed QVERIFY in here leaves just the lambda, with swapped still false, which is
        // checked after the run. The folder's entries are noted at once, before the run goes on,
        // so later additions below the link target show up.
        const auto swap = [&]() {
            QVERIFY(QDir().rename(d, movedTo));
            QVERIFY(QFile::link(movedTo, d));
            atSwap = TestFiles::entriesBelow(movedTo);
            swapped = true;
        };
        // Sender and context are the same object, so this runs inside the signal's emission. The
        // changes are on disk after discovery has finished and before propagation begins.
        auto atPropagation = connect(f.engine.get(), &SyncEngine::aboutToPropagate, f.engine.get(), [&](SyncFileItemVector &) {
            // The user takes the suffix off the moved placeholder once
            // discovery saw it.
            if (change != QLatin1String("new"))
                QVERIFY(QFile::rename(d + QStringLiteral("/b.txt") + suffix, d + QStringLiteral("/b.txt")));
            if (at.isEmpty())
                swap();
        });
        QMetaObject::Connection atTouch;
        // touchedFile belongs to the run's propagator, so it can be connected to once the run has
        // started. Rows with an empty at have swapped by other means and need no hook.
        auto atStart = connect(f.engine.get(), &SyncEngine::started, f.engine.get(), [&]() {
            if (at.isEmpty())
                return;
            atTouch = connect(f.engine->getPropagator().data(), &FernwoldPropagator::touchedFile, f.engine.get(), [&](const QString &path) {
                // A path may be touched more than once; the flag keeps the swap to the first time.
                // The signal gives the full local path, hence local(at).
                if (!swapped && path == f.local(at))
                    swap();
            });
        });
        QSignalSpy completed(f.engine.get(), &SyncEngine::itemCompleted);
        f.sync();
        // The handlers hold references to locals that are destroyed before the fixture and its
        // engine, so they are taken off as soon as the run is over.
        disconnect(atPropagation);
        disconnect(atStart);
        disconnect(atTouch);
        // Without the swap the rest would prove nothing, and neither would comparing two empty
        // lists, which the next check rules out.
        QVERIFY(swapped);
        QVERIFY(!atSwap.isEmpty());
        QCOMPARE(TestFiles::entriesBelow(movedTo), atSwap);

        const auto done = std::find_if(completed.cbegin(), completed.cend(),
            [&item](const QList<QVariant> &args) { return args.first().value<SyncFileItemPtr>()->_file == item; });
        QVERIFY2(done != completed.cend(), qPrintable(item));
        const auto completedItem = done->first().value<SyncFileItemPtr>();
        QVERIFY2(completedItem->_status != SyncFileItem::Success, qPrintable(completedItem->_errorString));
        // The item has to fail for this reason and name folder d; another error would not show
        // that the link was noticed.
        QVERIFY2(completedItem->_errorString.contains(LocalTree::folderChangedError(d)), qPrintable(completedItem->_errorString));

        // Nothing on the server went or moved.
        QCOMPARE(serverTree(f.remote()), serverBefore);
    }

    // Placeholder creation over whatever lies at the placeholder's name.
    void createPlaceholderOverExistingFile_data()
    {
        QTest::addColumn<QByteArray>("existing"); // "<none>" for no file
        QTest::addColumn<qint64>("existingTime");
        QTest::addColumn<qint64>("itemTime");
        QTest::addColumn<qint64>("itemSize");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("error"); // empty: success

        // Compared word for word with the plug-in's message, so the wording has to stay the same
        // in both places.
        const QString blocked = QStringLiteral("Cannot create a placeholder because a file with the placeholder name already exist");
        QTest::newRow("nothing there") << QByteArray("<none>") << qint64(0) << serverTime << qint64(10) << QString(QStringLiteral("f.txt") + suffix) << QString();
        QTest::newRow("old placeholder is rewritten") << QByteArray(" ") << serverTime - 100 << serverTime << qint64(10) << QString(QStringLiteral("f.txt") + suffix)
                                                      << QString();
        QTest::newRow("empty file is rewritten") << QByteArray() << serverTime - 100 << serverTime << qint64(10) << QString(QStringLiteral("f.txt") + suffix) << QString();
        // 9 bytes against the item's 10 with equal times, so the size alone marks it as foreign.
        // The next row is the reverse: 10 bytes, but 5 seconds off.
        QTest::newRow("foreign file, other size") << QByteArray("user data") << serverTime << serverTime << qint64(10) << QString(QStringLiteral("f.txt") + suffix)
                                                  << blocked;
        QTest::newRow("foreign file, other time") << QByteArray("0123456789") << serverTime - 5 << serverTime << qint64(10)
                                                  << QString(QStringLiteral("f.txt") + suffix) << blocked;
        // Size 10 and time both match the item, so the file counts as the item's own content,
        // which the server has, and may be replaced. If either differs, the file is kept.
        QTest::newRow("the item's own file") << QByteArray("0123456789") << serverTime << serverTime << qint64(10) << QString(QStringLiteral("f.txt") + suffix)
                                             << QString();
        QTest::newRow("time zero") << QByteArray("<none>") << qint64(0) << qint64(0) << qint64(10) << QString(QStringLiteral("f.txt") + suffix)
                                   << QStringLiteral("Error updating metadata due to invalid modification time");
        QTest::newRow("negative time") << QByteArray("<none>") << qint64(0) << qint64(-3) << qint64(10) << QString(QStringLiteral("f.txt") + suffix)
                                       << QStringLiteral("Error updating metadata due to invalid modification time");
        QTest::newRow("name without suffix") << QByteArray("<none>") << qint64(0) << serverTime << qint64(10) << QStringLiteral("f.txt")
                                             << QStringLiteral("vfs file isn't ending with suffix");
    }

    void createPlaceholderOverExistingFile()
    {
        QFETCH(QByteArray, existing);
        QFETCH(qint64, existingTime);
        QFETCH(qint64, itemTime);
        QFETCH(qint64, itemSize);
        QFETCH(QString, name);
        QFETCH(QString, error);

        SuffixFixture f(false);
        const QString fn = f.local(name);
        if (existing != "<none>")
            writeFile(fn, existing, existingTime);

        // Has to be set before the call. It also makes the test fail if the critical message does
        // not come.
        if (name == QLatin1String("f.txt"))
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("vfs file isn't ending with suffix")));
        const auto r = f.vfs->createPlaceholder(itemFor(name, itemTime, itemSize));
        if (error.isEmpty()) {
            QVERIFY2(r, qPrintable(r.error()));
            QCOMPARE(readFile(fn), QByteArray(" "));
            QCOMPARE(mtimeOf(fn), itemTime);
            QVERIFY(f.vfs->isDehydratedPlaceholder(fn));
        } else {
            QVERIFY(!r);
            QCOMPARE(r.error(), error);
            // Nothing was lost or made.
            QCOMPARE(readFile(fn), existing == "<none>" ? QByteArray("<missing>") : existing);
        }
    }

    void dehydratedPlaceholderTest_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content"); // "<none>": no file
        QTest::addColumn<bool>("isPlaceholder");
        QTest::newRow("one byte with suffix") << QString(QStringLiteral("a") + suffix) << QByteArray(" ") << true;
        // Size and name decide, not the byte itself, so a placeholder whose byte was overwritten
        // still counts.
        QTest::newRow("any one byte with suffix") << QString(QStringLiteral("a") + suffix) << QByteArray("x") << true;
        QTest::newRow("empty with suffix") << QString(QStringLiteral("a") + suffix) << QByteArray() << false;
        QTest::newRow("two bytes with suffix") << QString(QStringLiteral("a") + suffix) << QByteArray("  ") << false;
        QTest::newRow("one byte without suffix") << QStringLiteral("a.txt") << QByteArray(" ") << false;
        // The suffix is compared with its letter case, whatever the file system does.
        QTest::newRow("suffix in other case") << QStringLiteral("a.brennova_virtual") << QByteArray(" ") << false;
        QTest::newRow("missing") << QString(QStringLiteral("a") + suffix) << QByteArray("<none>") << false;
    }

    void dehydratedPlaceholderTest()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(bool, isPlaceholder);
        SuffixFixture f(false);
        if (content != "<none>")
            writeFile(f.local(name), content);
        // Takes a full local path, unlike the pin and journal calls, which work with paths
        // relative to the sync folder.
        QCOMPARE(f.vfs->isDehydratedPlaceholder(f.local(name)), isPlaceholder);
    }

    void dehydrationMovesThePinState_data()
    {
        QTest::addColumn<int>("filePin"); // -1: none
        QTest::addColumn<int>("parentPin"); // -1: none
        QTest::addColumn<int>("placeholderRaw"); // -1: none
        QTest::addColumn<int>("effective");
        QTest::newRow("online-only moves to the placeholder")
            << int(PinState::OnlineOnly) << -1 << int(PinState::OnlineOnly) << int(PinState::OnlineOnly);
        // An always-local pin moved along would ask for the content again in the next run and undo
        // the dehydration.
        QTest::newRow("always-local file becomes unspecified")
            << int(PinState::AlwaysLocal) << -1 << int(PinState::Unspecified) << int(PinState::Unspecified);
        // The file has no pin of its own here, yet the placeholder gets an explicit Unspecified,
        // because it would otherwise inherit always-local from folder d.
        QTest::newRow("inherited always-local becomes unspecified")
            << -1 << int(PinState::AlwaysLocal) << int(PinState::Unspecified) << int(PinState::Unspecified);
        QTest::newRow("nothing to move") << -1 << int(PinState::Unspecified) << -1 << int(PinState::Unspecified);
    }

    void dehydrationMovesThePinState()
    {
        QFETCH(int, filePin);
        QFETCH(int, parentPin);
        QFETCH(int, placeholderRaw);
        QFETCH(int, effective);

        SuffixFixture f(false);
        writeFile(f.local(QStringLiteral("d/f.txt")), "content", serverTime);
        if (parentPin >= 0)
            QVERIFY(f.vfs->setPinState(QStringLiteral("d"), PinState(parentPin)));
        if (filePin >= 0)
            QVERIFY(f.vfs->setPinState(QStringLiteral("d/f.txt"), PinState(filePin)));

        // _file is the whole file and _renameTarget the placeholder to make. The size of 7 is the
        // length of "content", and the time matches the file too.
        SyncFileItem item = itemFor(QStringLiteral("d/f.txt"), serverTime, 7);
        item._renameTarget = QStringLiteral("d/f.txt") + suffix;
        QVERIFY(f.vfs->dehydratePlaceholder(item));

        QVERIFY(!QFileInfo::exists(f.local(QStringLiteral("d/f.txt"))));
        QVERIFY(f.vfs->isDehydratedPlaceholder(f.local(item._renameTarget)));
        const auto raw = f.rawPin(item._renameTarget);
        if (placeholderRaw < 0)
            QVERIFY(!raw || *raw == PinState::Inherited);
        else
            QCOMPARE(int(*raw), placeholderRaw);
        // The effective state is checked beside the stored one: in the last row nothing is stored,
        // yet the placeholder is Unspecified through its parent.
        QCOMPARE(int(*f.vfs->pinState(item._renameTarget)), effective);
        const auto fileRaw = f.rawPin(QStringLiteral("d/f.txt"));
        // A pin left on the real name would take hold again once a file of that name came back.
        QVERIFY(!fileRaw || *fileRaw == PinState::Inherited);
    }

    // A placeholder that cannot be made keeps the hydrated file.
    void failedDehydrationKeepsTheFile()
    {
        SuffixFixture f(false);
        writeFile(f.local(QStringLiteral("f.txt")), "content", serverTime);
        // 15 bytes against the item's 7, so it counts as foreign despite the matching time.
        // Dehydrating must find this out before the whole file is removed, or its content would be
        // gone with no placeholder in its place.
        writeFile(f.local(QStringLiteral("f.txt") + suffix), "somebody else's", serverTime);
        SyncFileItem item = itemFor(QStringLiteral("f.txt"), serverTime, 7);
        item._renameTarget = QStringLiteral("f.txt") + suffix;
        QVERIFY(!f.vfs->dehydratePlaceholder(item));
        QCOMPARE(readFile(f.local(QStringLiteral("f.txt"))), QByteArray("content"));
        QCOMPARE(readFile(f.local(item._renameTarget)), QByteArray("somebody else's"));
    }

    // Start-up drops records of normal files that merely carry the suffix.
    void startForgetsNormalFilesWithTheSuffix()
    {
        SuffixFixture f(false);
        // The id and inode are derived from the path, which keeps the records apart in the
        // journal.
        auto add = [&](const QByteArray &path, ItemType type) {
            SyncJournalFileRecord rec;
            rec._path = path;
            rec._type = type;
            rec._etag = "e";
            rec._fileId = "id" + path;
            rec._modtime = serverTime;
            rec._inode = qHash(path);
            QVERIFY(f.journal->setFileRecord(rec));
        };
        add("normal" + suffix.toUtf8(), ItemTypeFile);
        add("virtual" + suffix.toUtf8(), ItemTypeVirtualFile);
        add("plain.txt", ItemTypeFile);
        writeFile(f.local(QStringLiteral("normal") + suffix), "kept on disk");

        // The fixture's plug-in started before these records existed, so a second one is started
        // on the same journal. It is a local declared after the fixture and so goes before the
        // journal does.
        auto vfs = createVfsFromPlugin(Vfs::WithSuffix);
        VfsSetupParams params;
        params.filesystemPath = f.localPath;
        params.journal = f.journal.get();
        vfs->start(params);

        SyncJournalFileRecord rec;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("normal") + suffix, &rec));
        QVERIFY(!rec.isValid());
        QVERIFY(f.journal->getFileRecord(QStringLiteral("virtual") + suffix, &rec));
        QVERIFY(rec.isValid());
        QVERIFY(f.journal->getFileRecord(QStringLiteral("plain.txt"), &rec));
        QVERIFY(rec.isValid());
        // Start-up drops the journal record and leaves the file itself alone.
        QCOMPARE(readFile(f.local(QStringLiteral("normal") + suffix)), QByteArray("kept on disk"));
    }

    void metadataAndConversion()
    {
        SuffixFixture f(false);
        const QString fn = f.local(QStringLiteral("f.txt"));
        writeFile(fn, "content", serverTime);
        SyncFileItem item = itemFor(QStringLiteral("f.txt"), serverTime, 7);
        const auto converted = f.vfs->convertToPlaceholder(fn, item, QString());
        QVERIFY(converted);
        // Two layers: the first check tells success from error, this one looks at the result
        // carried inside.
        QCOMPARE(*converted, Vfs::ConvertToPlaceholderResult::Ok);
        QCOMPARE(readFile(fn), QByteArray("content"));
        QCOMPARE(mtimeOf(fn), serverTime);

        // The size of 999 does not match the 7 bytes on disk. The call sets the time and leaves
        // the content as it is.
        QVERIFY(f.vfs->updateMetadata(fn, serverTime + 60, 999, "id"));
        QCOMPARE(mtimeOf(fn), serverTime + 60);
        QCOMPARE(readFile(fn), QByteArray("content"));
        const auto bad = f.vfs->updateMetadata(fn, 0, 7, "id");
        QVERIFY(!bad);
        QCOMPARE(bad.error(), QStringLiteral("Error updating metadata due to invalid modification time"));
        // The refused call must not touch the file, so the time from the update before it still
        // stands.
        QCOMPARE(mtimeOf(fn), serverTime + 60);
    }
};

// Runs with an event loop but without a GUI, so no display is needed. The moc include below it
// supplies the meta-object code for the test class declared in this source file.
QTEST_GUILESS_MAIN(TestVfsSuffix)
#include "testvfssuffix.moc"
