#include <QtTest>

#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QMutex>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <atomic>
#include <functional>

#include "accountmanager.h"
#include "accountstatetesting.h"
#include "configfile.h"
#include "davtree.h"
#include "editlocallyjob.h"
#include "editlocallymanager.h"
#include "folder.h"
#include "folderman.h"
#include "httpfrontend.h"
#include "messagecapture.h"
#include "quickitemtesting.h"
#include "progressdispatcher.h"
#include "syncedfoldertesting.h"
#include "syncenginefixture.h"
#include "syncjournalfilerecord.h"
#include "systray.h"
#include "testserver.h"

using namespace VYC;
using namespace VYC::Test;

// Edit-locally links against the test server over HTTP on 127.0.0.1: a
// real account that connects, a folder synced once, and the manager as the
// program uses it. What the desktop is asked to open is recorded through
// the "file" URL handler.
namespace {

class OpenRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened() const
    {
        QMutexLocker locker(&_mutex);
        return _urls;
    }
    void clear()
    {
        QMutexLocker locker(&_mutex);
        _urls.clear();
        _logAtOpen = -1;
        _runsAtOpen = 0;
        _atOpen = nullptr;
    }
    // The number of requests in the server's log and of the folder's runs
    // started, kept up to date on the test's thread.
    void setLogSize(int size) { _logSize = size; }
    void setRunsStarted(int runs) { _runsStarted = runs; }
    // The number of requests the server's log held when the first file
    // opened, -1 before.
    int logAtOpen() const
    {
        QMutexLocker locker(&_mutex);
        return _logAtOpen;
    }
    // The number of the folder's runs started when the first file opened.
    int runsAtOpen() const
    {
        QMutexLocker locker(&_mutex);
        return _runsAtOpen;
    }
    // Runs on the opening thread as the first file opens: a look at what
    // the user finds at that moment.
    void setAtOpen(std::function<void()> atOpen)
    {
        QMutexLocker locker(&_mutex);
        _atOpen = std::move(atOpen);
    }

public slots:
    // Called on the worker thread that opens the file.
    void openUrl(const QUrl &url)
    {
        QMutexLocker locker(&_mutex);
        if (_urls.isEmpty()) {
            _logAtOpen = _logSize;
            _runsAtOpen = _runsStarted;
            if (_atOpen)
                _atOpen();
        }
        _urls << url;
    }

private:
    mutable QMutex _mutex;
    QList<QUrl> _urls;
    std::atomic<int> _logSize{ 0 };
    std::atomic<int> _runsStarted{ 0 };
    int _logAtOpen = -1;
    int _runsAtOpen = 0;
    std::function<void()> _atOpen;
};

const QString davFiles = QStringLiteral("/remote.php/dav/files/");

const QString validToken = QString(QStringLiteral("aB3")).repeated(42) + QStringLiteral("xy");

QString fresh(int n)
{
    return QString(QStringLiteral("T%1k").arg(n, 6, 10, QLatin1Char('0'))).repeated(16);
}

struct BoxText
{
    QString text;
    QString informative;
};

QList<BoxText> errorBoxes()
{
    QList<BoxText> boxes;
    const auto widgets = QApplication::topLevelWidgets();
    for (auto *widget : widgets) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        if (box && box->isVisible() && box->objectName() == QLatin1String("editLocallyErrorBox"))
            boxes << BoxText{ box->text(), box->informativeText() };
    }
    return boxes;
}

void closeErrorBoxes()
{
    const auto widgets = QApplication::topLevelWidgets();
    for (auto *widget : widgets) {
        if (auto *box = qobject_cast<QMessageBox *>(widget))
            box->close();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

class TestEditLocally : public QObject
{
    Q_OBJECT

    QTemporaryDir confDir;
    std::unique_ptr<QTemporaryDir> work;
    std::unique_ptr<TestServer> server;
    std::unique_ptr<HttpFrontEnd> front;
    std::unique_ptr<FolderMan> folderMan;
    AccountState *state = nullptr;
    Folder *folder = nullptr;
    OpenRecorder recorder;
    int runsStarted = 0;
    QVector<int> logAtRunEnd;
    std::unique_ptr<QQmlApplicationEngine> engine;

    // The tray's busy dialog while it is open.
    QQuickWindow *busyDialog() const
    {
        return qobject_cast<QQuickWindow *>(Systray::instance()->editFileLocallyLoadingDialog());
    }

    DavTree *tree() const { return server->files(QStringLiteral("alice")); }
    QString userId() const { return state->account()->userIdAtHostWithPort(); }
    QString local(const QString &rel) const { return folder->path() + rel; }

    QUrl link(const QString &relPath, const QString &token) const
    {
        QUrl url;
        url.setScheme(QStringLiteral("zv"));
        url.setHost(QStringLiteral("open"));
        url.setPath(QLatin1Char('/') + userId() + QLatin1Char('/') + relPath, QUrl::DecodedMode);
        if (!token.isNull())
            url.setQuery(QStringLiteral("token=") + token);
        return url;
    }

    // Hands the link to the manager as the program does and waits until its
    // job has ended.
    void follow(const QUrl &url)
    {
        auto *manager = EditLocallyManager::instance();
        const int before = manager->jobCount();
        manager->editLocally(url);
        QTRY_COMPARE_WITH_TIMEOUT(manager->jobCount(), before, 30000);
        QCoreApplication::processEvents();
    }

    static QVector<LoggedRequest> matching(const QVector<LoggedRequest> &log, const QByteArray &method, const QString &pathPart)
    {
        QVector<LoggedRequest> found;
        for (const auto &r : log) {
            if (r.method == method && (pathPart.isEmpty() || r.path.contains(pathPart)))
                found << r;
        }
        return found;
    }

    QVector<LoggedRequest> requests(const QByteArray &method, const QString &pathPart = QString()) const
    {
        return matching(server->requestLog(), method, pathPart);
    }

    // The link's own steps are done: the file opened, and the run going on
    // then (the one that brings in the lock) has ended.
    bool linkStepsEnded() const
    {
        return recorder.logAtOpen() >= 0 && logAtRunEnd.size() >= recorder.runsAtOpen();
    }

    // The requests of the link's own steps: those made until the file
    // opened, and those of the run going on then, to its end. The folder's
    // ordinary runs (its watcher saw the file come down, the lock changed
    // the file's ETag) start after that one and are left out, whenever
    // they come. Empty until linkStepsEnded().
    QVector<LoggedRequest> linkLog() const
    {
        if (!linkStepsEnded())
            return {};
        int end = recorder.logAtOpen();
        if (recorder.runsAtOpen() > 0)
            end = qMax(end, logAtRunEnd.at(recorder.runsAtOpen() - 1));
        return server->requestLog().mid(0, end);
    }
    QVector<LoggedRequest> linkRequests(const QByteArray &method, const QString &pathPart = QString()) const
    {
        return matching(linkLog(), method, pathPart);
    }

    void clearRequestLog()
    {
        server->clearRequestLog();
        recorder.setLogSize(0);
        runsStarted = 0;
        recorder.setRunsStarted(0);
        logAtRunEnd.clear();
    }

    // Counts the folder's runs from the last clearRequestLog() on, each
    // with the size of the server's log at its end.
    void countRuns(Folder *f)
    {
        connect(f, &Folder::syncStarted, this, [this] { recorder.setRunsStarted(++runsStarted); });
        connect(f, &Folder::syncFinished, this, [this] { logAtRunEnd << server->requestLog().size(); });
    }

    bool syncOnce(Folder *f)
    {
        QSignalSpy finished(f, &Folder::syncFinished);
        f->prepareToSync();
        f->startSync();
        return finished.wait(30000);
    }

    // The scheduler has nothing left to do.
    void settle()
    {
        QTRY_VERIFY_WITH_TIMEOUT(!folderMan->isAnySyncRunning() && folderMan->scheduleQueue().isEmpty(), 30000);
        QTest::qWait(300);
        QTRY_VERIFY_WITH_TIMEOUT(!folderMan->isAnySyncRunning() && folderMan->scheduleQueue().isEmpty(), 30000);
    }

    QByteArray readLocal(const QString &rel) const
    {
        QFile file(local(rel));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }

    QString openedFile() const
    {
        const auto urls = recorder.opened();
        return urls.size() == 1 ? urls.first().toLocalFile() : QString();
    }

private slots:
    void initTestCase()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        QVERIFY(ConfigFile::setConfDir(confDir.path()));
        FolderMan::Timing timing;
        timing.startDelay = [](std::chrono::milliseconds) { return std::chrono::milliseconds(1); };
        timing.timeSchedulerInterval = std::chrono::hours(1);
        FolderMan::setTiming(timing);
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "openUrl");
        // The tray's engine, for its busy dialog.
        engine = makeTrayEngine();
    }

    void cleanupTestCase()
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        FolderMan::setTiming({});
        Systray::instance()->setTrayEngine(nullptr);
    }

    void init()
    {
        EditLocallyJob::setWaitLimit(std::chrono::milliseconds(300000));
        recorder.clear();
        work = std::make_unique<QTemporaryDir>();
        server = std::make_unique<TestServer>();
        QVERIFY(server->addUser(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A.")));
        tree()->putFile(QStringLiteral("Docs/Plan.odt"), "plan v1");
        tree()->putFile(QStringLiteral("Docs/notes.txt"), "notes");
        tree()->putFile(QStringLiteral("Other/x.txt"), "x v1");
        tree()->putFile(QStringLiteral("top.txt"), "top");
        withoutPushChannel(*server);
        connect(server.get(), &TestServer::requestHandled, this, [this] { recorder.setLogSize(server->requestLog().size()); });
        front = std::make_unique<HttpFrontEnd>(server.get());
        QString error;
        QVERIFY2(front->listen(0, &error), qPrintable(error));

        folderMan = std::make_unique<FolderMan>();
        folderMan->setSyncEnabled(false);
        folderMan->setEtagPollInterval(std::chrono::hours(1));

        auto account = Account::create();
        account->setUrl(front->url());
        account->setDavUser(QStringLiteral("alice"));
        account->setCredentials(new HttpTestCredentials(QStringLiteral("alice"), QStringLiteral("secret")));
        state = AccountManager::instance()->addAccount(account);
        QTRY_VERIFY_WITH_TIMEOUT(state->isConnected(), 20000);

        folder = addRootFolder(*folderMan, state, work->filePath(QStringLiteral("Alice")));
        QVERIFY(folder);
        QVERIFY(syncOnce(folder));
        QVERIFY(QFile::exists(local(QStringLiteral("Docs/Plan.odt"))));
        folderMan->setSyncEnabled(true);
        settle();
        clearRequestLog();
        countRuns(folder);
    }

    void cleanup()
    {
        // A test's look at the moment of opening ends with the test.
        recorder.clear();
        closeErrorBoxes();
        settle();
        folderMan->unloadAndDeleteAllFolders();
        folderMan.reset();
        folder = nullptr;
        if (state)
            AccountManager::instance()->deleteAccount(state);
        state = nullptr;
        front.reset();
        server.reset();
        work.reset();
    }

    // Links: user id, path relative to the user's root, token; empty parts
    // of the path are dropped.
    void parsesLinks_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("userId");
        QTest::addColumn<QString>("relPath");
        QTest::addColumn<QString>("token");
        QTest::newRow("plain") << QStringLiteral("zv://open/alice@cloud.example/Docs/Plan.odt?token=abc")
                               << QStringLiteral("alice@cloud.example") << QStringLiteral("Docs/Plan.odt") << QStringLiteral("abc");
        QTest::newRow("doubled slashes") << QStringLiteral("zv://open//alice@cloud.example:8080//Docs///Plan.odt?token=abc")
                                         << QStringLiteral("alice@cloud.example:8080") << QStringLiteral("Docs/Plan.odt")
                                         << QStringLiteral("abc");
        QTest::newRow("encoded name") << QStringLiteral("zv://open/alice@c.example/My%20Docs/a%2Bb%25.txt?token=t")
                                      << QStringLiteral("alice@c.example") << QStringLiteral("My Docs/a+b%.txt") << QStringLiteral("t");
        QTest::newRow("no token") << QStringLiteral("zv://open/alice@c.example/a.txt") << QStringLiteral("alice@c.example")
                                  << QStringLiteral("a.txt") << QString();
        QTest::newRow("user id only") << QStringLiteral("zv://open/alice@c.example?token=t") << QString() << QString() << QString();
        QTest::newRow("nothing") << QStringLiteral("zv://open") << QString() << QString() << QString();
    }
    void parsesLinks()
    {
        QFETCH(QString, url);
        const auto data = EditLocallyManager::parseEditLocallyUrl(QUrl(url));
        QTEST(data.userId, "userId");
        QTEST(data.relPath, "relPath");
        QTEST(data.token, "token");
    }

    // Log texts that quote a link keep its token's length only.
    void textsLoseTheToken_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("link") << QStringLiteral("zv://open/a@h/x.txt?token=SECRET1") << QStringLiteral("zv://open/a@h/x.txt?token=[7 characters]");
        QTest::newRow("later item") << QStringLiteral("zv://open/a@h/x?b=1&token=SECRET1&c=2")
                                    << QStringLiteral("zv://open/a@h/x?b=1&token=[7 characters]&c=2");
        QTest::newRow("quoted in a message") << QStringLiteral("url '%1' is invalid!").arg(QStringLiteral("zv://open/a?token=SECRET1"))
                                             << QStringLiteral("url 'zv://open/a?token=[7 characters]' is invalid!");
        QTest::newRow("forwarded options") << QStringLiteral("brennova|zv://open/a/b?token=SECRET1|--logwindow")
                                           << QStringLiteral("brennova|zv://open/a/b?token=[7 characters]|--logwindow");
        QTest::newRow("no token") << QStringLiteral("--logdir /tmp/x") << QStringLiteral("--logdir /tmp/x");
    }
    void textsLoseTheToken()
    {
        QFETCH(QString, text);
        QTEST(EditLocallyManager::withoutToken(text), "expected");
    }

    void minutesUntilLockExpires_data()
    {
        QTest::addColumn<qint64>("sinceLock");
        QTest::addColumn<qint64>("timeout");
        QTest::addColumn<int>("minutes");
        QTest::newRow("30 seconds left") << qint64(1770) << qint64(1800) << 0;
        QTest::newRow("half an hour ahead") << qint64(-30) << qint64(1800) << 30;
        QTest::newRow("expired") << qint64(4000) << qint64(1800) << 0;
        QTest::newRow("ends now") << qint64(1800) << qint64(1800) << 0;
    }
    void minutesUntilLockExpires()
    {
        QFETCH(qint64, sinceLock);
        QFETCH(qint64, timeout);
        const qint64 lockTime = QDateTime::currentSecsSinceEpoch() - sinceLock;
        QTEST(EditLocallyJob::minutesUntilLockExpires(lockTime, timeout), "minutes");
    }

    // The file's folder is checked with the server once, its parent listed
    // once, the file locked for the user and opened.
    void opensASyncedFile()
    {
        const QString token = server->editLocallyApi().issueToken(QStringLiteral("alice"), QStringLiteral("Docs/Plan.odt"));
        follow(link(QStringLiteral("Docs/Plan.odt"), token));
        QCOMPARE(errorBoxes().size(), 0);
        QCOMPARE(openedFile(), local(QStringLiteral("Docs/Plan.odt")));
        QVERIFY(!busyDialog());

        const auto checks = requests("POST", QStringLiteral("openlocaleditor"));
        QCOMPARE(checks.size(), 1);
        QCOMPARE(checks.first().status, 200);
        // Qt sends the query of a POST without a body as its form body.
        QCOMPARE(checks.first().body + checks.first().query, QByteArray("path=/Docs%2FPlan.odt"));
        QCOMPARE(server->editLocallyApi().openTokenCount(), 0);

        QTRY_VERIFY_WITH_TIMEOUT(linkStepsEnded(), 30000);
        const auto listings = linkRequests("PROPFIND", QStringLiteral("/Docs"));
        QVERIFY(!listings.isEmpty());
        QCOMPARE(listings.first().header("Depth"), QByteArray("1"));
        QVERIFY(listings.first().path.endsWith(QLatin1String("/alice/Docs")));
        // The parent did not change: nothing came down before the lock (the
        // run after it may fetch the file whose ETag the lock changed).
        const auto log = server->requestLog();
        for (const auto &r : log) {
            if (r.method == "LOCK")
                break;
            QVERIFY2(r.method != "GET" || !r.path.contains(davFiles), qPrintable(r.path));
        }

        const auto locks = requests("LOCK");
        QCOMPARE(locks.size(), 1);
        QVERIFY(locks.first().path.endsWith(QLatin1String("/alice/Docs/Plan.odt")));
        QCOMPARE(locks.first().header("X-User-Lock"), QByteArray("1"));
        QVERIFY(tree()->find(QStringLiteral("Docs/Plan.odt"))->lock.locked);
        SyncJournalFileRecord record;
        QVERIFY(folder->journalDb()->getFileRecord(QStringLiteral("Docs/Plan.odt"), &record));
        QVERIFY(record._lockstate._locked);
    }

    // A parent that changed on the server: one run limited to the file
    // brings the new content before it opens; the rest of the folder waits.
    void changedParentSyncsOnlyThatFile()
    {
        tree()->putFile(QStringLiteral("Docs/Plan.odt"), "plan v2 from the server", QDateTime::currentSecsSinceEpoch() + 100);
        tree()->putFile(QStringLiteral("Other/x.txt"), "x v2");
        tree()->putFile(QStringLiteral("Docs/new.txt"), "new");
        // The folder as it is when the file opens: the folder's next
        // ordinary run may bring the rest at any moment after that.
        QByteArray planAtOpen;
        QStringList inDocsAtOpen;
        QByteArray otherAtOpen;
        recorder.setAtOpen([&] {
            planAtOpen = readLocal(QStringLiteral("Docs/Plan.odt"));
            inDocsAtOpen = QDir(local(QStringLiteral("Docs"))).entryList(QDir::Files);
            otherAtOpen = readLocal(QStringLiteral("Other/x.txt"));
        });
        const QString token = server->editLocallyApi().issueToken(QStringLiteral("alice"), QStringLiteral("Docs/Plan.odt"));
        follow(link(QStringLiteral("Docs/Plan.odt"), token));
        QCOMPARE(errorBoxes().size(), 0);
        QCOMPARE(openedFile(), local(QStringLiteral("Docs/Plan.odt")));
        QCOMPARE(planAtOpen, QByteArray("plan v2 from the server"));

        // Only the file came down (again after the lock changed its ETag),
        // as an update: no conflict copy beside it, nothing else of the
        // folder listed or fetched.
        QTRY_VERIFY_WITH_TIMEOUT(linkStepsEnded(), 30000);
        const auto gets = linkRequests("GET", davFiles);
        QVERIFY(!gets.isEmpty());
        for (const auto &get : gets)
            QVERIFY2(get.path.endsWith(QLatin1String("/Docs/Plan.odt")), qPrintable(get.path));
        std::sort(inDocsAtOpen.begin(), inDocsAtOpen.end());
        QCOMPARE(inDocsAtOpen, QStringList({ QStringLiteral("Plan.odt"), QStringLiteral("notes.txt") }));
        QCOMPARE(linkRequests("PROPFIND", QStringLiteral("/Other")).size(), 0);
        QCOMPARE(otherAtOpen, QByteArray("x v1"));
    }

    // The lock's answer comes while an ordinary run of the folder goes on
    // (here one held in a download): that run is interrupted, as one going
    // when the link comes is, and the run limited to the file, which brings
    // the lock into the journal, starts after its end and goes through
    // nothing but the file's folder. The interrupted run comes back after
    // the file opened.
    void lockAnsweredDuringARunStartsAfterItsEnd()
    {
        tree()->putFile(QStringLiteral("Other/x.txt"), "x v2");
        const QRegularExpression lockPath(QStringLiteral("/Docs/Plan\\.odt$"));
        const QRegularExpression otherPath(QStringLiteral("/Other/x\\.txt$"));
        server->addFault(rule(QStringLiteral("LOCK Plan\\.odt$ hold times=1")));
        server->addFault(rule(QStringLiteral("GET Other/x\\.txt$ hold times=1")));
        auto *manager = EditLocallyManager::instance();
        const int before = manager->jobCount();
        const QString token = server->editLocallyApi().issueToken(QStringLiteral("alice"), QStringLiteral("Docs/Plan.odt"));
        manager->editLocally(link(QStringLiteral("Docs/Plan.odt"), token));
        QTRY_COMPARE_WITH_TIMEOUT(server->heldCount(lockPath), 1, 30000);
        folderMan->scheduleFolder(folder);
        QTRY_COMPARE_WITH_TIMEOUT(server->heldCount(otherPath), 1, 30000);
        QVERIFY(folder->isBusy());

        // What the running run listed is its own; what follows the lock is
        // the job's.
        const int logBeforeLock = server->requestLog().size();
        QSignalSpy locked(state->account().data(), &Account::lockFileSuccess);
        server->releaseHeld(lockPath);
        QTRY_COMPARE_WITH_TIMEOUT(locked.count(), 1, 30000);
        server->releaseHeld(otherPath);
        QTRY_COMPARE_WITH_TIMEOUT(manager->jobCount(), before, 30000);
        QCOMPARE(errorBoxes().size(), 0);
        QCOMPARE(openedFile(), local(QStringLiteral("Docs/Plan.odt")));

        QTRY_VERIFY_WITH_TIMEOUT(linkStepsEnded(), 30000);
        const auto log = linkLog();
        QVERIFY(log.size() > logBeforeLock);
        bool fileListed = false;
        for (int i = logBeforeLock; i < log.size(); ++i) {
            const auto &r = log.at(i);
            if (r.method != "PROPFIND")
                continue;
            QVERIFY2(!r.path.contains(QLatin1String("/Other")), qPrintable(r.path));
            QVERIFY2(r.header("Depth") != "1" || !r.path.endsWith(QLatin1String("/alice/")), qPrintable(r.path));
            fileListed = fileListed || r.path.endsWith(QLatin1String("/alice/Docs"));
        }
        QVERIFY(fileListed);
        QTRY_COMPARE_WITH_TIMEOUT(readLocal(QStringLiteral("Other/x.txt")), QByteArray("x v2"), 30000);
        SyncJournalFileRecord record;
        QVERIFY(folder->journalDb()->getFileRecord(QStringLiteral("Docs/Plan.odt"), &record));
        QVERIFY(record._lockstate._locked);
    }

    // A file at the top of the user's space needs no listing of a parent.
    void opensATopLevelFile()
    {
        const QString token = server->editLocallyApi().issueToken(QStringLiteral("alice"), QStringLiteral("top.txt"));
        follow(link(QStringLiteral("top.txt"), token));
        QCOMPARE(errorBoxes().size(), 0);
        QCOMPARE(openedFile(), local(QStringLiteral("top.txt")));
        QTRY_VERIFY_WITH_TIMEOUT(linkStepsEnded(), 30000);
        QVERIFY(!linkRequests("PROPFIND").isEmpty());
        for (const auto &r : linkRequests("PROPFIND"))
            QVERIFY2(r.header("Depth") != "1" || r.path.endsWith(QLatin1String("/alice")) || r.path.endsWith(QLatin1String("/alice/")),
                qPrintable(r.path));
    }

    // Without locking on the server the file opens unlocked; a file the
    // journal knows as locked is not locked again; a refused lock still
    // opens the file.
    void lockingVariants_data()
    {
        QTest::addColumn<QString>("variant");
        QTest::addColumn<int>("lockRequests");
        QTest::addColumn<QString>("trayTitle");
        QTest::addColumn<QString>("trayText");
        QTest::newRow("server without locking") << QStringLiteral("nolocking") << 0 << QString() << QString();
        QTest::newRow("already locked") << QStringLiteral("locked") << 0 << QStringLiteral("File Plan.odt already locked.")
                                        << QStringLiteral("\"Lock will last for 30 minutes.");
        QTest::newRow("lock refused") << QStringLiteral("refused") << 1 << QStringLiteral("File Plan.odt could not be locked.")
                                      << QStringLiteral("Lock operation on Docs/Plan.odt failed");
        QTest::newRow("lock taken") << QStringLiteral("taken") << 1 << QStringLiteral("File Plan.odt now locked.")
                                    << QStringLiteral("\"Lock will last for 29 minutes.|\"Lock will last for 30 minutes.");
    }
    void lockingVariants()
    {
        QFETCH(QString, variant);
        QFETCH(int, lockRequests);
        QFETCH(QString, trayTitle);
        QFETCH(QString, trayText);
        if (variant == QLatin1String("nolocking")) {
            QVariantMap caps = capabilitiesOf(*server);
            QVariantMap files = caps.value(QStringLiteral("files")).toMap();
            files.remove(QStringLiteral("locking"));
            caps.insert(QStringLiteral("files"), files);
            state->account()->setCapabilities(caps);
            QVERIFY(!state->account()->capabilities().filesLockAvailable());
        } else if (variant == QLatin1String("locked")) {
            // The journal knows the lock from an earlier run.
            SyncJournalFileRecord record;
            QVERIFY(folder->journalDb()->getFileRecord(QStringLiteral("Docs/Plan.odt"), &record) && record.isValid());
            record._lockstate._locked = true;
            record._lockstate._lockOwnerType = 0;
            record._lockstate._lockOwnerId = QStringLiteral("alice");
            record._lockstate._lockOwnerDisplayName = QStringLiteral("Alice A.");
            record._lockstate._lockTime = QDateTime::currentSecsSinceEpoch() + 30;
            record._lockstate._lockTimeout = 1800;
            QVERIFY(folder->journalDb()->setFileRecord(record));
        } else if (variant == QLatin1String("refused")) {
            server->addFault(rule(QStringLiteral("LOCK Plan\\.odt$ status=500")));
        }
        MessageCapture capture;
        const QString token = server->editLocallyApi().issueToken(QStringLiteral("alice"), QStringLiteral("Docs/Plan.odt"));
        follow(link(QStringLiteral("Docs/Plan.odt"), token));
        QCOMPARE(openedFile(), local(QStringLiteral("Docs/Plan.odt")));
        QCOMPARE(errorBoxes().size(), 0);
        QCOMPARE(requests("LOCK").size(), lockRequests);
        if (trayTitle.isEmpty()) {
            QVERIFY(!capture.contains(QStringLiteral("Tray message:")));
        } else {
            QVERIFY(capture.contains(QStringLiteral("Tray message: \"%1\"").arg(trayTitle)));
            const QStringList texts = trayText.split(QLatin1Char('|'));
            QVERIFY2(std::any_of(texts.cbegin(), texts.cend(), [&capture](const QString &t) { return capture.contains(t); }),
                qPrintable(capture.lines().join(QLatin1Char('\n'))));
        }
    }

    // A running folder is interrupted with its errors silenced, the file
    // opens, and the folder runs again afterwards.
    void busyFolderIsInterruptedAndResumed()
    {
        tree()->putFile(QStringLiteral("Other/slow.bin"), QByteArray(64 * 1024, 's'));
        server->addFault(rule(QStringLiteral("GET slow\\.bin$ delay=3000 times=1")));
        folderMan->scheduleFolder(folder);
        QTRY_VERIFY_WITH_TIMEOUT(folder->isBusy(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!requests("GET", QStringLiteral("slow.bin")).isEmpty() || folder->isBusy(), 10000);

        const QString token = server->editLocallyApi().issueToken(QStringLiteral("alice"), QStringLiteral("Docs/Plan.odt"));
        follow(link(QStringLiteral("Docs/Plan.odt"), token));
        QCOMPARE(errorBoxes().size(), 0);
        QCOMPARE(openedFile(), local(QStringLiteral("Docs/Plan.odt")));
        // The interrupted run comes back and finishes the download.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(local(QStringLiteral("Other/slow.bin"))), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(folder->syncResult().status(), SyncResult::Success, 30000);
    }

    // Every failure shows its message box, adds an error row to the account
    // folder at the server root, and opens nothing.
    void failuresShowTheirMessage_data()
    {
        QTest::addColumn<QString>("relPath");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("informative");
        QTest::addColumn<int>("checks");

        const QString tryAgain = QStringLiteral("Please try again.");
        QTest::newRow("token too short") << QStringLiteral("Docs/Plan.odt") << validToken.left(127) << QString()
                                         << QStringLiteral("Invalid token received.") << tryAgain << 0;
        QTest::newRow("token too long") << QStringLiteral("Docs/Plan.odt") << validToken + QLatin1Char('a') << QString()
                                        << QStringLiteral("Invalid token received.") << tryAgain << 0;
        QTest::newRow("token with a hyphen") << QStringLiteral("Docs/Plan.odt") << QLatin1Char('-') + validToken.mid(1)
                                             << QString() << QStringLiteral("Invalid token received.") << tryAgain << 0;
        QTest::newRow("dot-dot segment") << QStringLiteral("Docs/../top.txt") << validToken << QString()
                                         << QStringLiteral("Invalid file path was provided.") << tryAgain << 0;
        QTest::newRow("climbs above the root") << QStringLiteral("../../../etc/passwd") << validToken << QString()
                                               << QStringLiteral("Invalid file path was provided.") << tryAgain << 0;
        QTest::newRow("climbs out of a folder") << QStringLiteral("Docs/../../etc/passwd") << validToken << QString()
                                                << QStringLiteral("Invalid file path was provided.") << tryAgain << 0;
        QTest::newRow("dot segment") << QStringLiteral("Docs/./Plan.odt") << validToken << QString()
                                     << QStringLiteral("Invalid file path was provided.") << tryAgain << 0;
        QTest::newRow("backslash") << QStringLiteral("Docs\\Plan.odt") << validToken << QString()
                                   << QStringLiteral("Invalid file path was provided.") << tryAgain << 0;
        QTest::newRow("unknown account") << QStringLiteral("Docs/Plan.odt") << validToken << QStringLiteral("otheruser")
                                         << QStringLiteral("Could not find an account for local editing.") << tryAgain << 0;
        const QString refused = QStringLiteral("Could not validate the request to open a file from server.");
        QTest::newRow("token not issued") << QStringLiteral("Docs/Plan.odt") << validToken << QString() << refused << tryAgain << 1;
        QTest::newRow("token of another file") << QStringLiteral("Docs/Plan.odt") << validToken << QStringLiteral("issue:Docs/notes.txt")
                                               << refused << tryAgain << 1;
        QTest::newRow("answer 201") << QStringLiteral("Docs/Plan.odt") << validToken << QStringLiteral("answer:201") << refused << tryAgain << 1;
        QTest::newRow("answer 403") << QStringLiteral("Docs/Plan.odt") << validToken << QStringLiteral("answer:403") << refused << tryAgain << 1;
        QTest::newRow("answer 500") << QStringLiteral("Docs/Plan.odt") << validToken << QStringLiteral("answer:500") << refused << tryAgain << 1;
        QTest::newRow("excluded by selective sync")
            << QStringLiteral("Docs/Plan.odt") << validToken << QStringLiteral("issue+blocklist")
            << QStringLiteral("Could not find a file for local editing. Make sure it is not excluded via selective sync.")
            << QStringLiteral("Docs/Plan.odt") << 1;
        QTest::newRow("listing not XML")
            << QStringLiteral("Docs/Plan.odt") << validToken << QStringLiteral("issue+html")
            << QStringLiteral("Could not find a remote file info for local editing. Make sure its path is valid.")
            << QStringLiteral("Docs/Plan.odt") << 1;
        QTest::newRow("parent missing on the server")
            << QStringLiteral("Gone/file.txt") << validToken << QStringLiteral("issue")
            << QStringLiteral("Could not find a remote file info for local editing. Make sure its path is valid.")
            << QStringLiteral("Gone/file.txt") << 1;
        QTest::newRow("markup stays text")
            << QStringLiteral("<b>bold</b>/x.txt") << validToken << QStringLiteral("issue+blocklist")
            << QStringLiteral("Could not find a file for local editing. Make sure it is not excluded via selective sync.")
            << QStringLiteral("<b>bold</b>/x.txt") << 1;
    }
    void failuresShowTheirMessage()
    {
        QFETCH(QString, relPath);
        QFETCH(QString, token);
        QFETCH(QString, setup);
        QFETCH(QString, message);
        QFETCH(QString, informative);
        QFETCH(int, checks);

        QUrl url = link(relPath, token);
        if (setup == QLatin1String("otheruser")) {
            url.setPath(QStringLiteral("/bob@127.0.0.1:%1/%2").arg(front->url().port()).arg(relPath), QUrl::DecodedMode);
        } else if (setup.startsWith(QLatin1String("issue"))) {
            const QString issuedFor = setup.startsWith(QLatin1String("issue:")) ? setup.mid(6) : relPath;
            server->editLocallyApi().issueToken(QStringLiteral("alice"), issuedFor, token);
        } else if (setup.startsWith(QLatin1String("answer:"))) {
            server->editLocallyApi().issueToken(QStringLiteral("alice"), relPath, token);
            server->addFault(rule(QStringLiteral("POST openlocaleditor status=%1").arg(setup.mid(7))));
        }
        if (setup.endsWith(QLatin1String("+blocklist")))
            folder->journalDb()->setSelectiveSyncList(SyncJournalDb::BlackList, { QStringLiteral("Docs/"), QStringLiteral("<b>bold</b>/") });
        if (setup.endsWith(QLatin1String("+html")))
            server->addFault(rule(QStringLiteral("PROPFIND /Docs/?$ status=207 body=notxml header=Content-Type:text/html")));

        QSignalSpy activity(ProgressDispatcher::instance(), &ProgressDispatcher::addErrorToGui);
        follow(url);
        QTRY_COMPARE(errorBoxes().size(), 1);
        QCOMPARE(errorBoxes().first().text, message);
        QCOMPARE(errorBoxes().first().informative, informative);
        QVERIFY(recorder.opened().isEmpty());
        QVERIFY(!busyDialog());
        QCOMPARE(requests("POST", QStringLiteral("openlocaleditor")).size(), checks);
        QCOMPARE(requests("LOCK").size(), 0);
        if (setup == QLatin1String("otheruser")) {
            // No account of the link's user: no folder to show it in.
            QCOMPARE(activity.size(), 0);
        } else {
            QCOMPARE(activity.size(), 1);
            QCOMPARE(activity.first().at(0).toString(), folder->alias());
            QCOMPARE(activity.first().at(2).toString(), message);
            QCOMPARE(activity.first().at(3).toString(), informative);
        }
        const auto widgets = QApplication::topLevelWidgets();
        for (auto *widget : widgets) {
            if (auto *label = widget->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
                QCOMPARE(label->textFormat(), Qt::PlainText);
        }
    }

    // A link without a token or a path stops at the first check: a warning,
    // nothing shown, no request. Such a job keeps its (empty) token, so every
    // later link without one is ignored.
    void incompleteLinksStopSilently()
    {
        MessageCapture capture;
        auto *manager = EditLocallyManager::instance();
        const int before = manager->jobCount();
        manager->editLocally(link(QStringLiteral("Docs/Plan.odt"), QString()));
        QVERIFY(capture.contains(QStringLiteral("Invalid URL for file local editing: missing token")));
        QVERIFY(capture.contains(QStringLiteral("Could not start setup.")));
        QCOMPARE(manager->jobCount(), before + 1);
        capture.clear();
        manager->editLocally(link(QStringLiteral("Docs/notes.txt"), QString()));
        manager->editLocally(link(QString(), fresh(1)));
        QVERIFY(!capture.contains(QStringLiteral("Could not start setup.")));
        QCOMPARE(manager->jobCount(), before + 1);
        QTest::qWait(200);
        QCOMPARE(errorBoxes().size(), 0);
        QCOMPARE(requests("POST").size(), 0);
        QVERIFY(recorder.opened().isEmpty());
    }

    // The folder of "/Docs" does not hold "/DocsOld/x.txt", whatever comes
    // first in alias order.
    void folderMatchTakesWholeSegments()
    {
        tree()->putFile(QStringLiteral("DocsOld/x.txt"), "old x");
        tree()->putFile(QStringLiteral("Docs/x.txt"), "new x");
        folderMan->unloadAndDeleteAllFolders();
        const auto addFolder = [this](const QString &alias, const QString &remote) {
            const QString path = work->filePath(alias);
            QDir().mkpath(path);
            FolderDefinition def;
            def.alias = alias;
            def.localPath = FolderDefinition::prepareLocalPath(path);
            def.targetPath = FolderDefinition::prepareTargetPath(remote);
            return folderMan->addFolder(state, def);
        };
        folderMan->setSyncEnabled(false);
        Folder *docs = addFolder(QStringLiteral("a-docs"), QStringLiteral("/Docs"));
        Folder *old = addFolder(QStringLiteral("b-old"), QStringLiteral("/DocsOld"));
        QVERIFY(docs && old);
        QVERIFY(syncOnce(docs));
        QVERIFY(syncOnce(old));
        folderMan->setSyncEnabled(true);
        settle();
        folder = old;
        clearRequestLog();

        const QString token = server->editLocallyApi().issueToken(QStringLiteral("alice"), QStringLiteral("DocsOld/x.txt"));
        follow(link(QStringLiteral("DocsOld/x.txt"), token));
        QCOMPARE(errorBoxes().size(), 0);
        QCOMPARE(openedFile(), old->path() + QStringLiteral("x.txt"));

        recorder.clear();
        const QString second = server->editLocallyApi().issueToken(QStringLiteral("alice"), QStringLiteral("Docs/x.txt"));
        follow(link(QStringLiteral("Docs/x.txt"), second));
        QCOMPARE(openedFile(), docs->path() + QStringLiteral("x.txt"));
    }

    // A local file that is a link leading out of the folder is not opened.
    void pathLeadingOutOfTheFolderIsNotOpened()
    {
        QTemporaryDir outside;
        const QString target = outside.filePath(QStringLiteral("secret.txt"));
        QFile secret(target);
        QVERIFY(secret.open(QIODevice::WriteOnly));
        secret.write("secret");
        secret.close();
        QVERIFY(QFile::remove(local(QStringLiteral("Docs/Plan.odt"))));
        QVERIFY(QFile::link(target, local(QStringLiteral("Docs/Plan.odt"))));
        // Opening runs before any sync when the parent is unchanged.
        server->addFault(rule(QStringLiteral("LOCK Plan\\.odt$ status=500")));

        const QString token = server->editLocallyApi().issueToken(QStringLiteral("alice"), QStringLiteral("Docs/Plan.odt"));
        follow(link(QStringLiteral("Docs/Plan.odt"), token));
        QVERIFY(recorder.opened().isEmpty());
        QTRY_COMPARE(errorBoxes().size(), 1);
        QCOMPARE(errorBoxes().first().informative, QStringLiteral("Invalid local file path."));
    }

    // A lock answer that never comes ends the job with an error instead of
    // a busy dialog for ever.
    void aStalledStepGivesUp()
    {
        EditLocallyJob::setWaitLimit(std::chrono::milliseconds(3000));
        server->addFault(rule(QStringLiteral("LOCK Plan\\.odt$ stall")));
        const QString token = server->editLocallyApi().issueToken(QStringLiteral("alice"), QStringLiteral("Docs/Plan.odt"));
        // While the lock answer is awaited, the busy dialog names the file.
        auto *manager = EditLocallyManager::instance();
        const int before = manager->jobCount();
        manager->editLocally(link(QStringLiteral("Docs/Plan.odt"), token));
        QTRY_VERIFY(!requests("POST", QStringLiteral("openlocaleditor")).isEmpty());
        QTRY_VERIFY(busyDialog() && busyDialog()->isVisible());
        QTRY_COMPARE(busyDialog() ? busyDialog()->property("fileName").toString() : QString(), QStringLiteral("Plan.odt"));
        QCOMPARE(manager->jobCount(), before + 1);
        QTRY_COMPARE_WITH_TIMEOUT(manager->jobCount(), before, 10000);
        QVERIFY(!busyDialog());
        QTRY_COMPARE(errorBoxes().size(), 1);
        QCOMPARE(errorBoxes().first().text, QStringLiteral("Could not start editing locally."));
        QCOMPARE(errorBoxes().first().informative, QStringLiteral("The file could not be made ready in time."));
        QVERIFY(recorder.opened().isEmpty());
    }

    // A link that comes while its account is not connected (at start-up its
    // credentials are still being read from the keychain) waits: nothing is
    // sent for it until the account is connected, and then the file opens;
    // an account that stays away ends the job with a message after the
    // jobs' time limit.
    void aLinkWaitsForItsAccount_data()
    {
        QTest::addColumn<bool>("connects");
        QTest::newRow("account connects") << true;
        QTest::newRow("account stays away") << false;
    }
    void aLinkWaitsForItsAccount()
    {
        QFETCH(bool, connects);
        if (!connects)
            EditLocallyJob::setWaitLimit(std::chrono::milliseconds(3000));
        // Held off by the server until the test lets it connect.
        server->addFault(rule(QStringLiteral("GET ^/status.php$ status=500")));
        state->signOut();
        state->signIn();
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::NetworkError, 20000);
        const int logBefore = server->requestLog().size();

        const QString token = server->editLocallyApi().issueToken(QStringLiteral("alice"), QStringLiteral("Docs/Plan.odt"));
        auto *manager = EditLocallyManager::instance();
        const int before = manager->jobCount();
        manager->editLocally(link(QStringLiteral("Docs/Plan.odt"), token));
        QCOMPARE(manager->jobCount(), before + 1);
        QTest::qWait(1000);
        QCOMPARE(requests("POST", QStringLiteral("openlocaleditor")).size(), 0);

        if (connects) {
            server->clearFaults();
            state->checkConnectivity();
            QTRY_COMPARE_WITH_TIMEOUT(manager->jobCount(), before, 30000);
            QCOMPARE(errorBoxes().size(), 0);
            QCOMPARE(openedFile(), local(QStringLiteral("Docs/Plan.odt")));
            const auto checks = requests("POST", QStringLiteral("openlocaleditor"));
            QCOMPARE(checks.size(), 1);
            QCOMPARE(checks.first().status, 200);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(manager->jobCount(), before, 10000);
            QTRY_COMPARE(errorBoxes().size(), 1);
            QCOMPARE(errorBoxes().first().text, QStringLiteral("Could not start editing locally."));
            QCOMPARE(errorBoxes().first().informative,
                QStringLiteral("The account %1 did not connect to its server in time. Please try again once it is connected.")
                    .arg(state->account()->prettyName()));
            QVERIFY(recorder.opened().isEmpty());
            QCOMPARE(requests("POST", QStringLiteral("openlocaleditor")).size(), 0);
            QVERIFY(!busyDialog());
            server->clearFaults();
        }
        const auto log = server->requestLog();
        for (int i = logBefore; i < log.size(); ++i)
            QVERIFY2(log.at(i).status != 401, qPrintable(QString::fromLatin1(log.at(i).method) + QLatin1Char(' ') + log.at(i).path));
    }

    // Neither the log nor the HTTP log ever holds the token.
    void theTokenIsNeverLogged()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("sync.httplogger.info=true\n*.debug=true"));
        MessageCapture capture;
        const QString token = server->editLocallyApi().issueToken(QStringLiteral("alice"), QStringLiteral("Docs/Plan.odt"));
        follow(link(QStringLiteral("Docs/Plan.odt"), token));
        QCOMPARE(openedFile(), local(QStringLiteral("Docs/Plan.odt")));
        follow(link(QStringLiteral("Docs/Plan.odt"), token.left(100)));
        follow(link(QStringLiteral("Docs/../x"), fresh(2)));
        QLoggingCategory::setFilterRules(QString());
        QVERIFY(capture.contains(QStringLiteral("openlocaleditor/[redacted]")));
        for (const QString &line : capture.lines()) {
            QVERIFY2(!line.contains(token.left(100)), qPrintable(line));
            QVERIFY2(!line.contains(fresh(2)), qPrintable(line));
        }
    }
};

QTEST_MAIN(TestEditLocally)
#include "testeditlocally.moc"
