#include <QtTest>

#include "davtree.h"
#include "messagecapture.h"
#include "quarn_exclude.h"
#include "syncedfoldertesting.h"

#include <sys/stat.h>
#include <utime.h>

using namespace VYC;

// Virtual files in a synchronised folder with the real suffix plug-in: a
// folder on a real directory, synced against the test server over HTTP,
// switched on and off the way the settings window does it.
namespace {

const QString userName = QStringLiteral("alice");
const QString password = QStringLiteral("secret");

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeOldFile(const QString &path, const QByteArray &data)
{
    {
        QFile file(path);
        QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
        file.write(data);
    }
    // Older than the minimum age for an upload.
    const qint64 mtime = QDateTime::currentSecsSinceEpoch() - 4 * 3600;
    struct utimbuf times { mtime, mtime };
    QCOMPARE(::utime(QFile::encodeName(path).constData(), &times), 0);
}

} // namespace

// The folder is made outside the manager's map (root is its path()).
class TestFolderVfs : public QObject, public Test::LiveAccountFixture
{
    Q_OBJECT

    QTemporaryDir confDir;
    QStringList libraryPaths;
    std::unique_ptr<Folder> folder;
    std::unique_ptr<MessageCapture> log;

    void makeFolder()
    {
        FolderDefinition definition;
        definition.alias = QStringLiteral("f");
        definition.localPath = root;
        definition.journalPath = QStringLiteral(".sync_journal.db");
        definition.targetPath = QStringLiteral("/");
        folder = std::make_unique<Folder>(definition, state.data(), createVfsFromPlugin(Vfs::Off));
        Test::reportToManager(folder.get(), folderMan.get());
        QCOMPARE(folder->path(), root);
    }

    void runOnce()
    {
        QVERIFY(!folder->isBusy());
        QSignalSpy finished(folder.get(), &Folder::syncFinished);
        folder->startSync();
        QVERIFY(finished.wait(20000));
        QCOMPARE(finished.first().at(0).value<SyncResult>().status(), SyncResult::Success);
    }

    // As the settings window switches: marked pending around the call.
    void switchVirtualFiles(bool enabled)
    {
        folder->setVfsOnOffSwitchPending(true);
        folder->setVirtualFilesEnabled(enabled);
        folder->setVfsOnOffSwitchPending(false);
    }

    // The folder's entries in the settings, by group.
    QMap<QString, QString> storedModes()
    {
        QMap<QString, QString> modes;
        auto settings = state->settings();
        settings->sync();
        for (const QString &group : { QStringLiteral("Folders"), QStringLiteral("Multifolders"),
                 QStringLiteral("FoldersWithPlaceholders") }) {
            const QString key = group + QLatin1Char('/') + FolderMan::escapeAlias(QStringLiteral("f"));
            if (settings->contains(key + QStringLiteral("/localPath")))
                modes.insert(group, settings->value(key + QStringLiteral("/virtualFilesMode")).toString());
        }
        return modes;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(ConfigFile::setConfDir(confDir.path()));
        libraryPaths = QCoreApplication::libraryPaths();
        FolderMan::Timing timing = FolderMan::timing();
        timing.timeSchedulerInterval = std::chrono::hours(1);
        FolderMan::setTiming(timing);
        Logger::instance();
        // The folder schedules itself this long after a change; the tests
        // run it themselves, so that never happens while they look.
        SyncEngine::minimumFileAgeForUpload = std::chrono::hours(1);
        QVERIFY2(isVfsPluginAvailable(Vfs::WithSuffix), "the suffix plug-in is built beside the tests");
    }

    void init()
    {
        log = std::make_unique<MessageCapture>();
        startAccount(userName, password);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(QDir().mkpath(root));

        server->files(userName)->putFile(QStringLiteral("a.txt"), "alpha");
        server->files(userName)->putFile(QStringLiteral("d/b.txt"), "bravo");
        makeFolder();
        runOnce();
        QCOMPARE(readAll(root + QStringLiteral("a.txt")), QByteArray("alpha"));
        QCOMPARE(readAll(root + QStringLiteral("d/b.txt")), QByteArray("bravo"));
    }

    void cleanup()
    {
        if (folder)
            folder->removeFromSettings();
        folder.reset();
        stopAccount();
        log.reset();
        QCoreApplication::setLibraryPaths(libraryPaths);
    }

    void switchingOnMakesPlaceholdersAndOffBringsTheFilesBack()
    {
        switchVirtualFiles(true);
        QCOMPARE(folder->vfs().mode(), Vfs::WithSuffix);
        QVERIFY(folder->virtualFilesEnabled());
        QVERIFY(!folder->supportsSelectiveSync());
        const QString sfx = folder->vfs().fileSuffix();
        QVERIFY(!sfx.isEmpty());
        QCOMPARE(storedModes(), (QMap<QString, QString>{ { QStringLiteral("FoldersWithPlaceholders"), QStringLiteral("suffix") } }));
        // Files already there stay what they are until asked to go online.
        QCOMPARE(readAll(root + QStringLiteral("a.txt")), QByteArray("alpha"));

        // Online only: the next run turns the synced files into placeholders,
        // and what is new on the server arrives as one.
        server->files(userName)->putFile(QStringLiteral("new.txt"), "november");
        folder->setRootPinState(PinState::OnlineOnly);
        runOnce();
        for (const QString &name : { QStringLiteral("a.txt"), QStringLiteral("d/b.txt"), QStringLiteral("new.txt") }) {
            QVERIFY2(!QFileInfo::exists(root + name), qPrintable(name));
            QVERIFY2(folder->vfs().isDehydratedPlaceholder(root + name + sfx), qPrintable(name));
            SyncJournalFileRecord record;
            QVERIFY(folder->journalDb()->getFileRecord((name + sfx).toUtf8(), &record));
            QVERIFY2(record.isValid() && record.isVirtualFile(), qPrintable(name));
        }
        // Nothing went to the server or was lost there.
        QCOMPARE(server->files(userName)->find(QStringLiteral("a.txt"))->content, QByteArray("alpha"));
        QVERIFY(!server->files(userName)->find(QStringLiteral("a.txt") + sfx));

        // Off: the placeholders go, and the next run brings the files back.
        switchVirtualFiles(false);
        QCOMPARE(folder->vfs().mode(), Vfs::Off);
        QVERIFY(!folder->virtualFilesEnabled());
        QVERIFY(folder->supportsSelectiveSync());
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("a.txt") + sfx));
        runOnce();
        QCOMPARE(readAll(root + QStringLiteral("a.txt")), QByteArray("alpha"));
        QCOMPARE(readAll(root + QStringLiteral("d/b.txt")), QByteArray("bravo"));
        QCOMPARE(readAll(root + QStringLiteral("new.txt")), QByteArray("november"));
        for (const QString &name : { QStringLiteral("a.txt"), QStringLiteral("d/b.txt"), QStringLiteral("new.txt") })
            QVERIFY2(!QFileInfo::exists(root + name + sfx), qPrintable(name));
        QVERIFY(!server->files(userName)->find(QStringLiteral("a.txt") + sfx));

        // Stored "off", and still in the group of folders that had
        // placeholders.
        QCOMPARE(storedModes(), (QMap<QString, QString>{ { QStringLiteral("FoldersWithPlaceholders"), QStringLiteral("off") } }));
        auto settings = state->settings();
        QCOMPARE(settings->value(QStringLiteral("FoldersWithPlaceholders/f/version")).toInt(), 2);
        folder->saveToSettings();
        QCOMPARE(storedModes(), (QMap<QString, QString>{ { QStringLiteral("FoldersWithPlaceholders"), QStringLiteral("off") } }));
    }

    void excludedNamesGetTheExcludedPinState()
    {
        switchVirtualFiles(true);
        folder->syncEngine().excludedFiles().addManualExclude(QStringLiteral("*.tmp"));
        folder->registerFolderWatcher();
        QVERIFY(folder->folderWatcher());
        QTRY_VERIFY(folder->folderWatcher()->isReady());

        const auto rawPin = [&] {
            return folder->journalDb()->internalPinStates().rawForPath(QByteArray("scratch.tmp"));
        };
        writeOldFile(root + QStringLiteral("scratch.tmp"), "scratch");
        QTRY_VERIFY(rawPin() && *rawPin() == PinState::Excluded);
        QCOMPARE(*folder->vfs().pinState(QStringLiteral("scratch.tmp")), PinState::Excluded);

        // No longer excluded: the next change of the file resets it. (Another
        // file first, or the watcher would drop the same path again as a
        // repeated save.)
        folder->syncEngine().excludedFiles().clearManualExcludes();
        QSignalSpy heard(folder.get(), &Folder::watchedFileChangedExternally);
        writeOldFile(root + QStringLiteral("marker"), "marker");
        QTRY_COMPARE(heard.count(), 1);
        writeOldFile(root + QStringLiteral("scratch.tmp"), "scratch, again");
        QTRY_VERIFY(heard.last().at(0).toString() == root + QStringLiteral("scratch.tmp"));
        QVERIFY(!rawPin() || *rawPin() == PinState::Inherited);
        QVERIFY(*folder->vfs().pinState(QStringLiteral("scratch.tmp")) != PinState::Excluded);
    }

    void loadedWithoutVirtualFilesOverPlaceholders_data()
    {
        QTest::addColumn<QString>("storedMode");
        QTest::newRow("setting edited to off") << QStringLiteral("off");
        QTest::newRow("mode unknown to this client") << QStringLiteral("cloudy");
    }

    // A folder whose stored mode loads as Off over a tree that still holds
    // placeholders: before its first run they go, as when virtual files are
    // switched off, and the files come down whole. Nothing under a suffixed
    // name reaches the server; what the user typed into one stays.
    void loadedWithoutVirtualFilesOverPlaceholders()
    {
        QFETCH(QString, storedMode);
        switchVirtualFiles(true);
        folder->setRootPinState(PinState::OnlineOnly);
        runOnce();
        const QString sfx = folder->vfs().fileSuffix();
        QVERIFY(folder->vfs().isDehydratedPlaceholder(root + QStringLiteral("a.txt") + sfx));
        QVERIFY(folder->vfs().isDehydratedPlaceholder(root + QStringLiteral("d/b.txt") + sfx));
        writeOldFile(root + QStringLiteral("d/b.txt") + sfx, "typed notes");

        {
            auto settings = state->settings();
            settings->setValue(QStringLiteral("FoldersWithPlaceholders/f/virtualFilesMode"), storedMode);
        }
        folder.reset();
        FolderDefinition definition;
        {
            auto settings = state->settings();
            settings->beginGroup(QStringLiteral("FoldersWithPlaceholders/f"));
            QVERIFY(FolderDefinition::load(*settings, QStringLiteral("f"), &definition));
        }
        QCOMPARE(definition.virtualFilesMode, Vfs::Off);
        folder = std::make_unique<Folder>(definition, state.data(), createVfsFromPlugin(definition.virtualFilesMode));
        Test::reportToManager(folder.get(), folderMan.get());

        server->clearRequestLog();
        QSignalSpy finished(folder.get(), &Folder::syncFinished);
        folder->startSync();
        QVERIFY(finished.wait(20000));

        for (const auto &r : server->requestLog()) {
            if (r.method == "PUT" || r.method == "POST")
                QVERIFY2(!r.path.contains(sfx) && !r.body.contains(sfx.toUtf8()), qPrintable(QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path));
        }
        QVERIFY(!server->files(userName)->find(QStringLiteral("a.txt") + sfx));
        QVERIFY(!server->files(userName)->find(QStringLiteral("d/b.txt") + sfx));
        QCOMPARE(readAll(root + QStringLiteral("a.txt")), QByteArray("alpha"));
        QCOMPARE(readAll(root + QStringLiteral("d/b.txt")), QByteArray("bravo"));
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("a.txt") + sfx));
        QCOMPARE(readAll(root + QStringLiteral("d/b.txt") + sfx), QByteArray("typed notes"));
        bool virtualLeft = false;
        folder->journalDb()->getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &rec) {
            virtualLeft = virtualLeft || rec.isVirtualFile();
        });
        QVERIFY(!virtualLeft);
    }

    // Plug-ins that are found but give no instance, and no plug-in at all.
    void switchWithAPluginThatFailsKeepsTheFolderUsable_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::newRow("creates no vfs") << QStringLiteral("novfs");
        QTest::newRow("no factory") << QStringLiteral("nofactory");
        QTest::newRow("not a library") << QStringLiteral("notalibrary");
        QTest::newRow("no plug-in") << QStringLiteral("none");
    }

    void switchWithAPluginThatFailsKeepsTheFolderUsable()
    {
        QFETCH(QString, scenario);
        folder->saveToSettings();
        const auto modesBefore = storedModes();
        Vfs *before = &folder->vfs();

        QCoreApplication::setLibraryPaths({ QStringLiteral(TEST_VFS_PLUGIN_DIR "/") + scenario });
        switchVirtualFiles(true);
        QCOMPARE(&folder->vfs(), before);
        QCOMPARE(folder->vfs().mode(), Vfs::Off);
        QVERIFY(!folder->virtualFilesEnabled());
        QCOMPARE(storedModes(), modesBefore);
        QCoreApplication::setLibraryPaths(libraryPaths);

        // Still synchronising, with whole files.
        server->files(userName)->putFile(QStringLiteral("new.txt"), "november");
        writeOldFile(root + QStringLiteral("up.txt"), "uniform");
        runOnce();
        QCOMPARE(readAll(root + QStringLiteral("new.txt")), QByteArray("november"));
        QCOMPARE(server->files(userName)->find(QStringLiteral("up.txt"))->content, QByteArray("uniform"));
        QCOMPARE(readAll(root + QStringLiteral("a.txt")), QByteArray("alpha"));

        // And the real plug-in still switches it on afterwards.
        switchVirtualFiles(true);
        QCOMPARE(folder->vfs().mode(), Vfs::WithSuffix);
    }
};

QTEST_GUILESS_MAIN(TestFolderVfs)
#include "testfoldervfs.moc"
