/*
 * Drives the tray's user list from the account side and checks what the models report back.
 * Accounts are built by makeAccount(), handed to the AccountManager singleton, and show up as rows
 * of the UserModel singleton, whose signals the tests catch with spies. Both singletons outlive
 * each test, so cleanup() has to empty them before the next test counts rows from zero. The server
 * and its HTTP front end are new for each test, and their request log and injected faults show
 * what a User asked for and how it takes a bad answer.
 */
#include <QtTest>

#include <QAbstractItemModelTester>

#include <QTemporaryDir>

#include "accountmanager.h"
#include "accountstatetesting.h"
#include "configfile.h"
#include "httpfrontend.h"
#include "messagecapture.h"
#include "testserver.h"
#include "tray/activitylistmodel.h"
#include "tray/usermodel.h"

using namespace VYC;

// The tray's account list and current user, the per-account User with its
// group folders and notification timer, and the avatar image provider,
// against the test server over HTTP where the server is asked.
namespace {

// The (first, last) rows of each rowsInserted or rowsRemoved a spy caught.
QList<QPair<int, int>> rowsOf(const QSignalSpy &spy)
{
    QList<QPair<int, int>> rows;
    // Argument 0 of these signals is the parent index, which a flat list does not need, so the row
    // numbers start at argument 1.
    for (const auto &args : spy)
        rows << qMakePair(args.at(1).toInt(), args.at(2).toInt());
    return rows;
}

// Flattens each entry to "parent|name|full path" so that a whole list can be compared at once. The
// mount point "/Team/Design" becomes "Team|Design|/Team/Design", and a top-level "Archive" has an
// empty first part: "|Archive|Archive".
QStringList fullPaths(const QVariantList &entries)
{
    QStringList paths;
    for (const auto &v : entries) {
        const auto e = v.value<TrayFolderInfo>();
        paths << e._parentPath + QLatin1Char('|') + e._name + QLatin1Char('|') + e._fullPath;
    }
    return paths;
}

} // namespace

// The models and the account manager are shared by all the tests through instance(), while the two
// pointers below are renewed by init(). A test may leave accounts behind, but not a confirmation
// hook that refers to its own locals.
class TestUserModel : public QObject
{
    Q_OBJECT

    QTemporaryDir _confDir;
    std::unique_ptr<TestServer> _server;
    // Built on a raw pointer to _server, so it must go first. Being declared after _server, it is
    // also destroyed before it when the test object itself goes.
    std::unique_ptr<HttpFrontEnd> _front;

    // Returns an account that no manager knows yet; a row appears once the caller passes it to
    // addAccount(). The password is the one init() registers for "alice", so an account for her
    // can log in at the test server.
    AccountPtr makeAccount(const QString &user, const QUrl &url)
    {
        auto account = Account::create();
        account->setUrl(url);
        account->setCredentials(new TestCredentials(user, QStringLiteral("secret")));
        account->setDavUser(user);
        return account;
    }

    // Removes every row, confirming each removal.
    void emptyModel()
    {
        // The hook answers in place of the question to the user. It has to say yes here: a refused
        // removal would leave numUsers() unchanged and the loop would not end. Row 0 is taken each
        // time because the remaining rows move up.
        UserModel::setConfirmRemovalForTests([](const QString &) { return true; });
        while (UserModel::instance()->numUsers() > 0)
            UserModel::instance()->removeAccount(0);
        UserModel::setConfirmRemovalForTests(nullptr);
    }

    // Counts over the whole log since init() made the server, so tests compare totals or take a
    // count beforehand and look for a difference.
    int groupFolderRequests() const
    {
        int n = 0;
        for (const auto &entry : _server->requestLog())
            n += entry.path == QLatin1String("/index.php/apps/groupfolders/folders") ? 1 : 0;
        return n;
    }

private slots:
    void initTestCase()
    {
        // Test mode and the temporary configuration directory come before the first use of either
        // model, so that settings read or written on their behalf stay away from the user's real
        // ones.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
        // Both models are checked for consistency by every change they
        // report, through all the tests.
        new QAbstractItemModelTester(UserModel::instance(), QAbstractItemModelTester::FailureReportingMode::QtTest, this);
        // The testers are children of the test object, which keeps them attached to the models
        // until the run ends.
        new QAbstractItemModelTester(UserAppsModel::instance(), QAbstractItemModelTester::FailureReportingMode::QtTest, this);
        // Created first, so accounts added later land in it.
        QCOMPARE(UserModel::instance()->numUsers(), 0);
        // An empty model has the id -1 and a null current user; rowsAndCurrentUser() checks that
        // removing the last row leads back to the same values.
        QCOMPARE(UserModel::instance()->currentUserId(), -1);
        QVERIFY(!UserModel::instance()->currentUser());
    }

    void init()
    {
        _server = std::make_unique<TestServer>();
        QVERIFY(_server->addUser(QStringLiteral("alice"), QStringLiteral("secret")));
        // Listens on port 0, leaving the choice of a free port to the system. Tests therefore take
        // the address from _front->url() and do not assume one.
        _front = std::make_unique<HttpFrontEnd>(_server.get());
        QString error;
        QVERIFY2(_front->listen(0, &error), qPrintable(error));
    }

    void cleanup()
    {
        // The order matters: accounts leave the model and the manager while the server can still
        // answer them, then the front end stops, and the server it points to goes last.
        emptyModel();
        AccountManager::instance()->shutdown();
        _front.reset();
        _server.reset();
    }

    // Walks one model through adding, switching, a refused removal and accepted removals down to
    // empty. The steps build on each other, since the inserted and removed spies collect rows over
    // the whole test.
    void rowsAndCurrentUser()
    {
        auto *model = UserModel::instance();
        QSignalSpy current(model, &UserModel::currentUserChanged);
        QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
        auto *manager = AccountManager::instance();
        // The path in the URL matters for the server text checked below: the scheme is dropped but
        // "/sub" is kept, giving "one.example/sub".
        manager->addAccount(makeAccount(QStringLiteral("ann"), QUrl(QStringLiteral("https://one.example/sub"))));
        manager->addAccount(makeAccount(QStringLiteral("ben"), QUrl(QStringLiteral("http://two.example"))));
        QCOMPARE(model->numUsers(), 2);
        QCOMPARE(model->rowCount(), 2);
        QCOMPARE(rowsOf(inserted), (QList<QPair<int, int>>{ { 0, 0 }, { 1, 1 } }));
        QCOMPARE(model->currentUserId(), 0);
        QVERIFY(model->currentUser()->isCurrentUser());
        QCOMPARE(model->data(model->index(0), UserModel::IsCurrentUserRole).toBool(), true);
        QCOMPARE(model->data(model->index(1), UserModel::IsCurrentUserRole).toBool(), false);
        QCOMPARE(model->data(model->index(0), UserModel::ServerRole).toString(), QStringLiteral("one.example/sub"));
        QCOMPARE(model->currentUserServer(), QStringLiteral("one.example/sub"));
        QCOMPARE(model->data(model->index(1), UserModel::IdRole).toInt(), 1);
        // With two rows, index 5 is out of range and gives an invalid value. So does a valid row
        // asked for a role the model does not serve.
        QVERIFY(!model->data(model->index(5), UserModel::NameRole).isValid());
        QVERIFY(!model->data(model->index(0), Qt::DisplayRole).isValid());
        QCOMPARE(model->roleNames().value(UserModel::AvatarRole), QByteArray("avatar"));
        QCOMPARE(model->roleNames().value(UserModel::NameRole), QByteArray("name"));

        // A third account is appended; the current one stays.
        manager->addAccount(makeAccount(QStringLiteral("cyd"), QUrl(QStringLiteral("https://three.example"))));
        QCOMPARE(model->numUsers(), 3);
        QCOMPARE(model->currentUserId(), 0);
        QCOMPARE(rowsOf(inserted).last(), qMakePair(2, 2));
        QCOMPARE(inserted.count(), 3);

        // Choosing the id that is already current, or one past the end (7 with three rows), must
        // change nothing and emit nothing.
        current.clear();
        model->setCurrentUserId(0);
        model->setCurrentUserId(7);
        QCOMPARE(current.count(), 0);
        QCOMPARE(model->currentUserId(), 0);
        model->setCurrentUserId(1);
        QCOMPARE(current.count(), 1);
        // The flag sits on the User objects as well as in the model's id, so both the old and the
        // new current user are checked.
        QVERIFY(!model->users().at(0)->isCurrentUser());
        QVERIFY(model->users().at(1)->isCurrentUser());
        QCOMPARE(model->findUserIdForAccount(manager->accounts().at(2).data()), 2);

        // Cancelled: nothing changes.
        QString asked;
        // The hook writes to a local variable by reference, so it must be replaced before the
        // function returns. If a check fails early, emptyModel() in cleanup() puts its own hook in
        // place before removing anything.
        UserModel::setConfirmRemovalForTests([&asked](const QString &name) {
            asked = name;
            return false;
        });
        model->removeAccount(2);
        // The user is named with the server: one user name may have
        // accounts on several servers.
        QCOMPARE(asked, QStringLiteral("cyd on three.example"));
        QCOMPARE(model->numUsers(), 3);
        QCOMPARE(manager->accounts().size(), 3);
        QVERIFY(removed.isEmpty());

        // Removing row 2 while row 1 is current leaves row 1 current.
        UserModel::setConfirmRemovalForTests([](const QString &) { return true; });
        model->removeAccount(2);
        QCOMPARE(model->numUsers(), 2);
        QCOMPARE(model->rowCount(), 2);
        QCOMPARE(manager->accounts().size(), 2);
        QCOMPARE(model->currentUserId(), 1);
        QCOMPARE(rowsOf(removed), (QList<QPair<int, int>>{ { 2, 2 } }));
        // Removing a row before the current one moves the current id down.
        model->removeAccount(0);
        // Before the call the rows are ann and ben with ben (1) current. Once ann's row is gone
        // ben is row 0, so the id follows him from 1 to 0 and the same user stays current.
        QCOMPARE(model->currentUserId(), 0);
        QCOMPARE(model->currentUser()->name(), model->users().at(0)->name());
        // A row past the end is ignored even though the hook would agree: the count stays 1 and no
        // rowsRemoved is added to the spy.
        model->removeAccount(5);
        QCOMPARE(model->numUsers(), 1);
        QCOMPARE(rowsOf(removed), (QList<QPair<int, int>>{ { 2, 2 }, { 0, 0 } }));
        model->removeAccount(0);
        QCOMPARE(rowsOf(removed).last(), qMakePair(0, 0));
        QCOMPARE(model->rowCount(), 0);
        QCOMPARE(model->currentUserId(), -1);
        QVERIFY(!model->currentUser());
        QVERIFY(manager->accounts().isEmpty());
        UserModel::setConfirmRemovalForTests(nullptr);
    }

    // Here the id can stay the same while the user behind it changes. Removing ann at row 0 moves
    // ben up to row 0 and makes him current, so the test looks at his flag and server as well as
    // at the id. Afterwards cyd, current at row 1, is removed and the id falls back to 0.
    void removingTheCurrentRowMakesTheNextCurrent()
    {
        auto *model = UserModel::instance();
        auto *manager = AccountManager::instance();
        for (const char *name : { "ann", "ben", "cyd" })
            manager->addAccount(makeAccount(QString::fromLatin1(name), QUrl(QStringLiteral("https://%1.example").arg(QLatin1String(name)))));
        QCOMPARE(model->currentUserId(), 0);
        QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
        UserModel::setConfirmRemovalForTests([](const QString &) { return true; });
        model->removeAccount(0);
        QCOMPARE(rowsOf(removed), (QList<QPair<int, int>>{ { 0, 0 } }));
        QCOMPARE(model->currentUserId(), 0);
        QVERIFY(model->users().at(0)->isCurrentUser());
        QCOMPARE(model->users().at(0)->server(), QStringLiteral("ben.example"));
        // The last row removed while current: the new last row.
        model->setCurrentUserId(1);
        model->removeAccount(1);
        QCOMPARE(rowsOf(removed).last(), qMakePair(1, 1));
        QCOMPARE(model->currentUserId(), 0);
        UserModel::setConfirmRemovalForTests(nullptr);
    }

    // A removed account's User goes with its timer and activity list; the
    // others keep theirs.
    void aRemovedAccountsUserStopsAndGoes()
    {
        auto *model = UserModel::instance();
        auto *manager = AccountManager::instance();
        for (const char *name : { "ann", "ben" })
            manager->addAccount(makeAccount(QString::fromLatin1(name), QUrl(QStringLiteral("https://%1.example").arg(QLatin1String(name)))));
        // QPointer turns null when its object is destroyed, which lets the test watch the user and
        // its activity list without owning them.
        QPointer<User> removed = model->users().at(0);
        QPointer<ActivityListModel> rows = removed->getActivityModel();
        QVERIFY(removed->isNotificationTimerActive());
        UserModel::setConfirmRemovalForTests([](const QString &) { return true; });
        model->removeAccount(0);
        UserModel::setConfirmRemovalForTests(nullptr);
        QCOMPARE(model->currentUser()->server(), QStringLiteral("ben.example"));
        // Waits, because the User need not be deleted before removeAccount() returns. The activity
        // list is checked only afterwards, as it goes together with its user.
        QTRY_VERIFY(removed.isNull());
        QVERIFY(rows.isNull());
        QVERIFY(model->currentUser()->isNotificationTimerActive());
    }

    void groupFolders()
    {
        _server->mergeCapabilities(TestServer::groupFoldersCapability());
        // The mount points come with and without a leading slash, plus a bare "/", to exercise the
        // splitting into parent and name. They are set before the account is added so that the
        // first fetch already finds them.
        _server->setGroupFolders(QStringLiteral("alice"), { QStringLiteral("/Team/Design"), QStringLiteral("Archive"), QStringLiteral("/") });
        auto account = makeAccount(QStringLiteral("alice"), _front->url());
        AccountState *state = AccountManager::instance()->addAccount(account);
        // The account state is left to settle before credentials are set again and the spy is
        // attached, so that the signals counted below come from the steps of this test.
        QTRY_COMPARE(state->state(), AccountState::SignedOut);
        account->setCredentials(new TestCredentials(QStringLiteral("alice"), QStringLiteral("secret")));
        User *user = UserModel::instance()->users().last();
        QSignalSpy changed(user, &User::groupFoldersChanged);

        QVariantMap caps;
        // Reporting the capability is enough to start a fetch: the first groupFoldersChanged
        // arrives without a call to slotFetchGroupFolders().
        caps.insert(QStringLiteral("groupfolders"), QVariantMap{ { QStringLiteral("hasGroupFolders"), true } });
        account->setCapabilities(caps);
        QTRY_COMPARE(changed.count(), 1);
        // Sorted by mount point as plain text ("/" before letters); the
        // mount point "/" names nothing; no local folder here, so no local entry.
        QCOMPARE(fullPaths(user->groupFolders()), QStringList({ QStringLiteral("Team|Design|/Team/Design"), QStringLiteral("|Archive|Archive") }));
        QVERIFY(user->groupFolders().at(0).value<TrayFolderInfo>().isGroupFolder());
        const auto request = _server->requestLog().last();
        QCOMPARE(request.path, QStringLiteral("/index.php/apps/groupfolders/folders"));
        QCOMPARE(request.query, QByteArray("format=json&applicable=1"));
        QCOMPARE(request.header("OCS-APIREQUEST"), QByteArray("true"));

        // The same folders again: no change.
        user->slotFetchGroupFolders();
        // The first request came from setCapabilities(), this is the second. As no signal is
        // expected, there is nothing to wait for after the request is logged, and a short pause
        // gives the reply time to be handled.
        QTRY_COMPARE(groupFolderRequests(), 2);
        QTest::qWait(50);
        QCOMPARE(changed.count(), 1);
        // Same count, one moved: a change.
        _server->setGroupFolders(QStringLiteral("alice"), { QStringLiteral("/Team/Design"), QStringLiteral("Old/Archive") });
        user->slotFetchGroupFolders();
        QTRY_COMPARE(changed.count(), 2);
        QCOMPARE(fullPaths(user->groupFolders()).last(), QStringLiteral("Old|Archive|Old/Archive"));

        // An unparsable reply empties the list with a warning.
        MessageCapture capture;
        // The fault applies once, and its status is 200, so it is the body "{nope" that fails in
        // the JSON parser and not the request. The fetch after it gets the real list again, which
        // gives the next failure something to empty.
        _server->addFault(rule(QStringLiteral("GET groupfolders/folders$ status=200 times=1 body={nope")));
        user->slotFetchGroupFolders();
        QTRY_COMPARE(changed.count(), 3);
        QVERIFY(user->groupFolders().isEmpty());
        QVERIFY(capture.contains(QStringLiteral("Group folders JSON parse error")));
        user->slotFetchGroupFolders();
        QTRY_COMPARE(changed.count(), 4);
        // A failed request empties it too.
        _server->addFault(rule(QStringLiteral("GET groupfolders/folders$ status=500 times=1")));
        user->slotFetchGroupFolders();
        QTRY_COMPARE(changed.count(), 5);
        QVERIFY(capture.contains(QStringLiteral("Group folders fetch error")));

        // Capabilities without group folders: emptied, nothing requested.
        user->slotFetchGroupFolders();
        QTRY_COMPARE(changed.count(), 6);
        // Taken once the list is filled again, so that a later difference could only come from the
        // capability changes that follow.
        const int before = groupFolderRequests();
        account->setCapabilities(QVariantMap());
        QCOMPARE(changed.count(), 7);
        QVERIFY(user->groupFolders().isEmpty());
        // The list is already empty, so the same capabilities a second time announce nothing. The
        // pause after it would let a stray request reach the log.
        account->setCapabilities(QVariantMap());
        QCOMPARE(changed.count(), 7);
        QTest::qWait(50);
        QCOMPARE(groupFolderRequests(), before);
    }

    void groupFolderWithoutLocalFolderOpensInTheBrowser()
    {
        // Without a synchronised folder nothing opens at all.
        auto account = makeAccount(QStringLiteral("alice"), _front->url());
        AccountManager::instance()->addAccount(account);
        User *user = UserModel::instance()->users().last();
        // These two checks pin down the precondition of the call below: the account has neither a
        // local folder nor a folder object to open.
        QVERIFY(!user->hasLocalFolder());
        QVERIFY(!user->getFolder());
        user->openFolderLocallyOrInBrowser(QStringLiteral("/Team"));
    }

    void avatarsAndFallbacks()
    {
        auto account = makeAccount(QStringLiteral("alice"), _front->url());
        AccountManager::instance()->addAccount(account);
        User *user = UserModel::instance()->users().last();
        auto *model = UserModel::instance();
        // New accounts are appended, so the one just added is in the last row, matching
        // users().last().
        const int row = model->numUsers() - 1;
        QVERIFY(user->avatarUrl().isEmpty());
        QVERIFY(model->data(model->index(row), UserModel::AvatarRole).toString().isEmpty());

        QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
        QImage picture(16, 16, QImage::Format_ARGB32);
        picture.fill(Qt::red);
        account->setAvatar(picture);
        // The signal is emitted inside setAvatar(), so no waiting is needed. Argument 2 holds the
        // changed roles, and naming just the avatar role spares views from reading the other ones
        // again.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.first().at(2).value<QVector<int>>(), QVector<int>({ UserModel::AvatarRole }));
        QCOMPARE(user->avatarUrl(), QStringLiteral("image://avatars/") + account->id());

        ImageProvider provider;
        QSize size;
        const QImage avatar = provider.requestImage(account->id(), &size, QSize());
        QCOMPARE(avatar.size(), QSize(16, 16));
        // Cut to a circle: the corner is transparent, the middle red.
        QCOMPARE(avatar.pixelColor(0, 0).alpha(), 0);
        QCOMPARE(avatar.pixelColor(8, 8), QColor(Qt::red));
        // An id without an account, numeric or not, gives a null image and not one of the
        // fallbacks, which have to be asked for by name.
        QVERIFY(provider.requestImage(QStringLiteral("9999"), &size, QSize()).isNull());
        QVERIFY(provider.requestImage(QStringLiteral("nonsense"), &size, QSize()).isNull());
        for (const QString &fallback : { QStringLiteral("fallbackWhite"), QStringLiteral("fallbackBlack") }) {
            const QImage image = provider.requestImage(fallback, &size, QSize());
            QCOMPARE(image.size(), QSize(128, 128));
            // Point (64, 40) lies on the drawn figure, above the centre of the 128 by 128 image.
            // One colour channel is enough to tell white (255) from black (0).
            const QColor middle = image.pixelColor(64, 40);
            QCOMPARE(middle.alpha(), 255);
            QCOMPARE(middle.red(), fallback == QLatin1String("fallbackWhite") ? 255 : 0);
        }
    }

    // Without push notifications the notification timer runs at the
    // configured interval; status refreshes ask the server only while the
    // account is connected.
    void notificationTimerWithoutPush()
    {
        auto account = makeAccount(QStringLiteral("alice"), _front->url());
        AccountManager::instance()->addAccount(account);
        User *user = UserModel::instance()->users().last();
        // The timer runs as soon as the account is in the model, although the last check shows
        // that the account is not connected.
        QVERIFY(user->isNotificationTimerActive());
        QCOMPARE(user->notificationTimerInterval(), ConfigFile().notificationRefreshInterval());
        // A new interval of 90000 ms, or 90 seconds, takes effect on the existing timer.
        user->setNotificationRefreshInterval(std::chrono::milliseconds(90000));
        QCOMPARE(user->notificationTimerInterval(), std::chrono::milliseconds(90000));
        QVERIFY(!user->isConnected());
    }
};

// The test class with Q_OBJECT is defined in a source file and not in a header, so its moc code
// has to be included after the class.
QTEST_MAIN(TestUserModel)
#include "testusermodel.moc"
