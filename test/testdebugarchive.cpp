#include <QtTest>

#include <QApplication>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include "accountstatetesting.h"
#include "configfile.h"
#include "debugarchive.h"
#include "folder.h"
#include "folderman.h"
#include "logger.h"
#include "settingswriter.h"
#include "settingswriterhold.h"
#include "syncjournaldb.h"

using namespace VYC;

// The debug archive of a configuration in a temporary folder: its entries as
// unzip lists them, the journals as sqlite3 reads them after unpacking, and
// the problems reported for targets and files that fail.
namespace {

// Runs a tool and gives its standard output; a tool that fails is a failed
// test.
QByteArray run(const QString &program, const QStringList &arguments, const QString &workDir = QString())
{
    QProcess p;
    if (!workDir.isEmpty())
        p.setWorkingDirectory(workDir);
    p.start(program, arguments);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning() << program << arguments << p.readAllStandardError();
        return QByteArrayLiteral("<failed>");
    }
    return p.readAllStandardOutput();
}

// The entry names of an archive, in stored order.
QStringList archiveNames(const QString &zipPath)
{
    return QString::fromUtf8(run(QStringLiteral("zipinfo"), { QStringLiteral("-1"), zipPath }))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QByteArray archiveEntry(const QString &zipPath, const QString &name)
{
    return run(QStringLiteral("unzip"), { QStringLiteral("-p"), zipPath, name });
}

void writeWithoutProblems(const QString &zipPath)
{
    const QStringList problems = writeDebugArchive(zipPath);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
}

void makeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(data), qint64(data.size()));
}

} // namespace

class TestDebugArchive : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> work;
    AccountPtr account;
    QExplicitlySharedDataPointer<IdleAccountState> state;
    std::unique_ptr<FolderMan> folderMan;

    Folder *addFolder(const QString &alias)
    {
        const QString localPath = work->filePath(QStringLiteral("sync/") + alias);
        QDir().mkpath(localPath);
        FolderDefinition def;
        def.alias = alias;
        def.localPath = FolderDefinition::prepareLocalPath(localPath);
        def.targetPath = FolderDefinition::prepareTargetPath(QLatin1Char('/') + alias);
        return folderMan->addFolder(state.data(), def);
    }

    QString configPath() const { return ConfigFile().configFile(); }

private slots:
    void init()
    {
        work = std::make_unique<QTemporaryDir>();
        QVERIFY(ConfigFile::setConfDir(work->filePath(QStringLiteral("config"))));
        {
            QSettings settings(configPath(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("monoIcons"), true);
        }
        QVERIFY(QFileInfo::exists(configPath()));
        account = Account::create();
        account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:1")));
        account->setDavUser(QStringLiteral("alice"));
        account->setCredentials(new TestCredentials(QStringLiteral("alice"), QStringLiteral("secret")));
        state = QExplicitlySharedDataPointer<IdleAccountState>(new IdleAccountState(account));
        folderMan = std::make_unique<FolderMan>();
        folderMan->setSyncEnabled(false);
    }

    void cleanup()
    {
        Logger::instance()->setLogFile(QString());
        Logger::instance()->setLogDir(QString());
        folderMan.reset();
        state.reset();
        account.clear();
        work.reset();
    }

    // What the archive holds, and in which order.

    void entriesFollowTheLogging_data()
    {
        QTest::addColumn<QString>("logging");
        QTest::addColumn<QStringList>("logEntries");
        QTest::newRow("log folder") << QStringLiteral("dir")
                                    << QStringList { QStringLiteral("logs/a_skarvelin.log.0.gz"), QStringLiteral("logs/a_skarvelin.log.1") };
        QTest::newRow("single log file") << QStringLiteral("file") << QStringList { QStringLiteral("single.log") };
        QTest::newRow("no logging") << QString() << QStringList();
    }
    void entriesFollowTheLogging()
    {
        QFETCH(QString, logging);
        QFETCH(QStringList, logEntries);

        const QString logDir = work->filePath(QStringLiteral("logs"));
        makeFile(logDir + QStringLiteral("/a_skarvelin.log.0.gz"), "old");
        makeFile(logDir + QStringLiteral("/a_skarvelin.log.1"), "new");
        makeFile(logDir + QStringLiteral("/.hidden"), "not taken");
        makeFile(logDir + QStringLiteral("/sub/inner.log"), "not taken");
        if (logging == QLatin1String("dir"))
            Logger::instance()->setLogDir(logDir);
        else if (logging == QLatin1String("file"))
            Logger::instance()->setLogFile(work->filePath(QStringLiteral("single.log")));

        // Aliases in an order the folder map sorts.
        Folder *second = addFolder(QStringLiteral("zeta"));
        Folder *first = addFolder(QStringLiteral("alpha"));
        QVERIFY(first && second);
        const QString firstJournal = QFileInfo(first->journalDb()->databaseFilePath()).fileName();
        const QString secondJournal = QFileInfo(second->journalDb()->databaseFilePath()).fileName();
        QVERIFY(QRegularExpression(QStringLiteral("^\\.sync_[0-9a-f]{12}\\.db$")).match(firstJournal).hasMatch());
        first->journalDb()->setSelectiveSyncList(SyncJournalDb::BlackList, { QStringLiteral("x/") });
        second->journalDb()->setSelectiveSyncList(SyncJournalDb::BlackList, { QStringLiteral("y/") });

        const QString zipPath = work->filePath(QStringLiteral("out/debug.zip"));
        QDir().mkpath(QFileInfo(zipPath).absolutePath());
        writeWithoutProblems(zipPath);
        if (QTest::currentTestFailed())
            return;

        QStringList names = archiveNames(zipPath);
        QVERIFY2(names.size() == 5 + logEntries.size(), qPrintable(names.join(QLatin1Char(' '))));
        QCOMPARE(names.takeFirst(), QStringLiteral("brennova.cfg"));
        // Log files come in directory order: compare them as a set.
        QStringList logs = names.mid(0, logEntries.size());
        logs.sort();
        QCOMPARE(logs, logEntries);
        names = names.mid(logEntries.size());
        QCOMPARE(names,
            QStringList({ firstJournal, secondJournal, QStringLiteral("__skarvelin_client_parameters.txt"),
                QStringLiteral("__skarvelin_client_buildinfo.txt") }));

        QCOMPARE(archiveEntry(zipPath, QStringLiteral("brennova.cfg")), run(QStringLiteral("cat"), { configPath() }));
        if (logging == QLatin1String("dir"))
            QCOMPARE(archiveEntry(zipPath, QStringLiteral("logs/a_skarvelin.log.0.gz")), QByteArray("old"));
        const QByteArray buildInfo = archiveEntry(zipPath, QStringLiteral("__skarvelin_client_buildinfo.txt"));
        QCOMPARE(buildInfo, (Theme::instance()->about() + QStringLiteral("\n\n") + Theme::instance()->aboutDetails()).toUtf8());
        const QByteArray parameters = archiveEntry(zipPath, QStringLiteral("__skarvelin_client_parameters.txt"));
        QVERIFY(parameters.startsWith(QCoreApplication::arguments().first().toUtf8()));
        QVERIFY(!parameters.endsWith('\n'));

        // The two written entries are regular files readable by everyone.
        const QString listing = QString::fromUtf8(run(QStringLiteral("zipinfo"), { zipPath, QStringLiteral("__*") }));
        QCOMPARE(listing.count(QStringLiteral("-rw-r--r--")), 2);
    }

    void noFolderGivesSettingsAndTexts()
    {
        const QString zipPath = work->filePath(QStringLiteral("debug.zip"));
        writeWithoutProblems(zipPath);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(archiveNames(zipPath),
            QStringList({ QStringLiteral("brennova.cfg"), QStringLiteral("__skarvelin_client_parameters.txt"),
                QStringLiteral("__skarvelin_client_buildinfo.txt") }));
    }

    // A settings change the writer has not come to yet is in the archive:
    // the archive waits for it instead of taking the file as it was.
    void settingsChangeStillQueuedIsArchived()
    {
        Folder *folder = addFolder(QStringLiteral("t"));
        QVERIFY(folder);
        SettingsWriter::instance()->waitForDone();
        holdSettingsWriterUntilWaitedFor();
        auto done = qScopeGuard([] { SettingsWriter::instance()->waitForDone(); });
        folder->setSyncPaused(true);

        const QString zipPath = work->filePath(QStringLiteral("debug.zip"));
        writeWithoutProblems(zipPath);
        if (QTest::currentTestFailed())
            return;
        const QString unpacked = work->filePath(QStringLiteral("settings.cfg"));
        makeFile(unpacked, archiveEntry(zipPath, QStringLiteral("brennova.cfg")));
        const QSettings archived(unpacked, QSettings::IniFormat);
        const QString group = QStringLiteral("Accounts/%1/Folders/t/").arg(account->id());
        QCOMPARE(archived.value(group + QStringLiteral("localPath")).toString(), folder->path());
        QCOMPARE(archived.value(group + QStringLiteral("paused")).toBool(), true);
    }

    // Each archived journal is a database that holds every row committed
    // before the archive was made, also those still in the write-ahead log.
    void journalsHoldTheirCommittedRows()
    {
        Folder *f = addFolder(QStringLiteral("f"));
        QVERIFY(f);
        const QString dbPath = f->journalDb()->databaseFilePath();
        QStringList paths;
        for (int i = 0; i < 50; ++i)
            paths << QStringLiteral("dir%1/").arg(i, 2, 10, QLatin1Char('0'));
        f->journalDb()->setSelectiveSyncList(SyncJournalDb::BlackList, paths);
        QVERIFY(QFileInfo(dbPath + QStringLiteral("-wal")).size() > 0);

        const QString zipPath = work->filePath(QStringLiteral("debug.zip"));
        writeWithoutProblems(zipPath);
        if (QTest::currentTestFailed())
            return;

        const QString unpacked = work->filePath(QStringLiteral("unpacked"));
        QDir().mkpath(unpacked);
        const QString name = QFileInfo(dbPath).fileName();
        run(QStringLiteral("unzip"), { QStringLiteral("-q"), zipPath, name, QStringLiteral("-d"), unpacked });
        const QString copy = unpacked + QLatin1Char('/') + name;
        QVERIFY(QFileInfo::exists(copy));
        QVERIFY(!QFileInfo::exists(copy + QStringLiteral("-wal")));
        const QByteArray rows = run(QStringLiteral("sqlite3"),
            { copy, QStringLiteral("SELECT count(*) FROM selectivesync WHERE type=1 AND path LIKE 'dir%';") });
        QCOMPARE(rows.trimmed(), QByteArray("50"));
        // The folder goes on using its journal.
        QCOMPARE(f->journalDb()->getSelectiveSyncList(SyncJournalDb::BlackList, nullptr).size(), 50);
    }

    void existingTargetIsReplaced()
    {
        const QString zipPath = work->filePath(QStringLiteral("debug.zip"));
        makeFile(zipPath, "previous content, not a ZIP file");
        writeWithoutProblems(zipPath);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(archiveNames(zipPath).first(), QStringLiteral("brennova.cfg"));
    }

    // Failures reach the caller as sentences for the user.

    void targetThatCannotBeWrittenIsReported_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("missing folder") << QStringLiteral("no/such/folder/debug.zip");
        QTest::newRow("target is a folder") << QStringLiteral("adir");
        QTest::newRow("read-only file system") << QStringLiteral("/proc/debug.zip");
    }
    void targetThatCannotBeWrittenIsReported()
    {
        QFETCH(QString, target);
        QDir().mkpath(work->filePath(QStringLiteral("adir")));
        const QString zipPath = QDir::isAbsolutePath(target) ? target : work->filePath(target);
        const QStringList problems = writeDebugArchive(zipPath);
        QCOMPARE(problems.size(), 1);
        QVERIFY2(problems.first().contains(zipPath), qPrintable(problems.first()));
        QVERIFY(!QFileInfo(zipPath).isFile());
    }

    void fileThatCannotBeReadIsReported_data()
    {
        QTest::addColumn<bool>("replaceByFolder");
        QTest::newRow("settings file missing") << false;
        QTest::newRow("settings file is a folder") << true;
    }
    void fileThatCannotBeReadIsReported()
    {
        QFETCH(bool, replaceByFolder);
        const QString logDir = work->filePath(QStringLiteral("logs"));
        makeFile(logDir + QStringLiteral("/a_skarvelin.log.0"), "log");
        Logger::instance()->setLogDir(logDir);
        QVERIFY(QFile::remove(configPath()));
        if (replaceByFolder)
            QVERIFY(QDir().mkpath(configPath()));

        const QString zipPath = work->filePath(QStringLiteral("debug.zip"));
        const QStringList problems = writeDebugArchive(zipPath);
        QCOMPARE(problems.size(), 1);
        QVERIFY2(problems.first().contains(QStringLiteral("brennova.cfg")), qPrintable(problems.first()));
        // The rest is still there for support.
        QCOMPARE(archiveNames(zipPath),
            QStringList({ QStringLiteral("logs/a_skarvelin.log.0"), QStringLiteral("__skarvelin_client_parameters.txt"),
                QStringLiteral("__skarvelin_client_buildinfo.txt") }));
    }

    // The command line keeps no secret.

    void parametersHideSecrets_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("shown");
        QTest::newRow("program only") << QStringList { QStringLiteral("/usr/bin/brennova") } << QStringLiteral("/usr/bin/brennova");
        QTest::newRow("plain options") << QStringList { QStringLiteral("brennova"), QStringLiteral("--logdebug"), QStringLiteral("--confdir"), QStringLiteral("/tmp/a b") }
                                       << QStringLiteral("brennova --logdebug --confdir /tmp/a b");
        QTest::newRow("app password")
            << QStringList { QStringLiteral("brennova"), QStringLiteral("--userid"), QStringLiteral("alice"), QStringLiteral("--apppassword"),
                   QStringLiteral("s3cr3t"), QStringLiteral("--serverurl"), QStringLiteral("https://cloud.example") }
            << QStringLiteral("brennova --userid alice --apppassword *** --serverurl https://cloud.example");
        QTest::newRow("app password with equals sign")
            << QStringList { QStringLiteral("brennova"), QStringLiteral("--apppassword=s3cr3t") }
            << QStringLiteral("brennova --apppassword=***");
        QTest::newRow("app password last") << QStringList { QStringLiteral("brennova"), QStringLiteral("--apppassword") }
                                           << QStringLiteral("brennova --apppassword");
        QTest::newRow("password in a URL")
            << QStringList { QStringLiteral("brennova"), QStringLiteral("--overrideserverurl"), QStringLiteral("https://alice:s3cr3t@cloud.example/path") }
            << QStringLiteral("brennova --overrideserverurl https://alice:***@cloud.example/path");
        QTest::newRow("user without password in a URL")
            << QStringList { QStringLiteral("brennova"), QStringLiteral("https://alice@cloud.example") }
            << QStringLiteral("brennova https://alice@cloud.example");
    }
    void parametersHideSecrets()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, shown);
        const QString text = debugArchiveParameters(arguments);
        QCOMPARE(text, shown);
        QVERIFY(!text.contains(QLatin1String("s3cr3t")));
    }
};

QTEST_MAIN(TestDebugArchive)
#include "testdebugarchive.moc"
