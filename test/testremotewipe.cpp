/*
 * Plays the client's reaction to refused credentials from end to end. Each test puts a server
 * behind an HTTP front end, connects an account that signs in with an app password, sets the
 * server's answer to the wipe check, and then calls handleInvalidCredentials() by hand. Results
 * are read back from the server's log, the account manager, the configuration or the disk. The
 * first test stands in for the folder manager by calling notifyServerSuccessJob(); the second lets
 * a real FolderMan wipe. Both rely on the configuration directory and keychain that initTestCase()
 * prepares.
 */
#include <QtTest>

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkCookie>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QTemporaryDir>

#include <qt5keychain/keychain.h>

#include <sys/file.h>

#include "accountmanager.h"
#include "accountstatetesting.h"
#include "configfile.h"
#include "creds/webflowcredentials.h"
#include "folder.h"
#include "folderman.h"
#include "httpfrontend.h"
#include "remotewipe.h"
#include "settingswriter.h"
#include "testserver.h"
#include "theme.h"

using namespace VYC;

// Remote wipe against the test server over loopback HTTP, with a keyring of
// the test's own: a credential failure of an account with an app password
// posts the check with that token and nothing else; a wipe order removes the
// account and reports success once the folders are wiped; every other answer
// leaves the user asked for credentials.
namespace {

const QString userName = QStringLiteral("alice");
// Also the text searched for in the saved configuration, so it must be one that would not turn up
// there by chance.
const QString appPassword = QStringLiteral("app-token-7");
const QString checkPath = QStringLiteral("/index.php/core/wipe/check");
const QString successPath = QStringLiteral("/index.php/core/wipe/success");

// Matches the whole path and keeps the log's order, so first() is the oldest request. The list is
// empty when nothing matched; callers make sure a request has arrived before they take first().
QList<LoggedRequest> requestsTo(const TestServer &server, const QString &path)
{
    QList<LoggedRequest> found;
    for (const auto &entry : server.requestLog()) {
        if (entry.path == path)
            found << entry;
    }
    return found;
}

} // namespace

// The directory is a member so that it outlives every test and data row; it is deleted with the
// object.
class TestRemoteWipe : public QObject
{
    Q_OBJECT

    QTemporaryDir confDir;

private slots:
    void initTestCase()
    {
        // Set before an account is saved, so that the tests write here and not into the user's own
        // settings.
        QVERIFY(ConfigFile::setConfDir(confDir.path()));
        const QString key = QStringLiteral("warm-up");
        // The comma expression writes and then reads the entry on each poll, so a write that came
        // too early for the keyring is repeated. The inner parentheses keep the macro from taking
        // the comma as an argument separator.
        QTRY_VERIFY_WITH_TIMEOUT((writeKeychain(key, key), readKeychain(key) == key), 20000);
    }

    // The rows with a fault still set order to true: an order does stand on the server, and the
    // form of the answer alone must keep the account.
    void credentialFailureChecksForWipe_data()
    {
        QTest::addColumn<QString>("fault"); // on the check request; empty: none
        QTest::addColumn<bool>("order");
        QTest::addColumn<bool>("wiped");
        QTest::newRow("wipe ordered") << QString() << true << true;
        QTest::newRow("no wipe") << QString() << false << false;
        QTest::newRow("server error with text")
            << QStringLiteral("POST ^/index.php/core/wipe/check$ status=500 body={\"error\":\"<b>gone</b>\"}") << true
            << false;
        // Status 200 with JSON cut off in the middle of "true": success at the HTTP level is not
        // enough for a wipe.
        QTest::newRow("malformed answer")
            << QStringLiteral("POST ^/index.php/core/wipe/check$ status=200 body={\"wipe\":tru") << true << false;
        // Valid JSON, but a string where a boolean belongs; it must not count as true.
        QTest::newRow("wipe is a string")
            << QStringLiteral("POST ^/index.php/core/wipe/check$ status=200 body={\"wipe\":\"true\"}") << true << false;
    }

    void credentialFailureChecksForWipe()
    {
        QFETCH(QString, fault);
        QFETCH(bool, order);
        QFETCH(bool, wiped);

        TestServer server;
        QVERIFY(server.addUser(userName, QStringLiteral("secret"), QStringLiteral("Alice A.")));
        server.addAppPassword(userName, appPassword);
        // Declared after the server it points to, and so destroyed before it.
        HttpFrontEnd front(&server);
        QString error;
        QVERIFY2(front.listen(0, &error), qPrintable(error));

        // The manager is shared by all rows, so each row has to end with its account removed, by
        // the wipe or by deleteAccount().
        auto *manager = AccountManager::instance();
        auto acc = AccountManager::createAccount();
        acc->setUrl(front.url());
        acc->setCredentials(new WebFlowCredentials(userName, appPassword));
        AccountStatePtr state(manager->addAccount(acc));
        manager->save();
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 20000);
        // A successful reply left the app password in the keychain.
        const QString appPasswordKey =
            AbstractCredentials::keychainKey(acc->url().toString(), userName + QStringLiteral("_app-password"), acc->id());
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(appPasswordKey), appPassword, 10000);

        // Planted so that the check for a missing Cookie header proves something: with an empty
        // jar it would pass anyway. Host and path fit the check's URL.
        QNetworkCookie cookie("session", "private");
        cookie.setDomain(front.url().host());
        cookie.setPath(QStringLiteral("/"));
        acc->networkAccessManager()->cookieJar()->setCookiesFromUrl({ cookie }, front.url());

        // Order and fault are set after the sign-in, which therefore runs against a normal server.
        server.setWipeOrder(appPassword, order);
        if (!fault.isEmpty())
            server.addFault(rule(fault));

        auto *remoteWipe = state->remoteWipe();
        QVERIFY(remoteWipe);
        bool asked = false;
        // The flag latches: once AskingCredentials was seen, a later state does not clear it. It
        // and the spy are connected before the failure, so that a change made during the call is
        // caught too.
        connect(state.data(), &AccountState::stateChanged, this,
            [&asked](AccountState::State s) { asked = asked || s == AccountState::AskingCredentials; });
        QSignalSpy removed(manager, &AccountManager::accountRemoved);

        // What a job does when the server refuses the credentials.
        acc->handleInvalidCredentials();

        QTRY_COMPARE_WITH_TIMEOUT(requestsTo(server, checkPath).size(), 1, 10000);
        const auto check = requestsTo(server, checkPath).first();
        QCOMPARE(check.method, QByteArray("POST"));
        // The whole body is "token=app-token-7"; letters, digits and hyphens need no
        // percent-encoding, so plain concatenation gives the form-encoded text.
        QCOMPARE(check.body, QByteArray("token=") + appPassword.toUtf8());
        QCOMPARE(check.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        QVERIFY(!check.hasHeader("Authorization"));
        QVERIFY(!check.hasHeader("Cookie"));

        if (wiped) {
            QTRY_COMPARE_WITH_TIMEOUT(removed.count(), 1, 10000);
            QVERIFY(!manager->accounts().contains(state));
            QVERIFY(acc->isRemoteWipeRequested_HACK());
            {
                // A fresh QSettings on the file shows what was stored, not what the manager holds
                // in memory.
                QSettings stored(ConfigFile().configFile(), QSettings::IniFormat);
                stored.beginGroup(QStringLiteral("Accounts"));
                QVERIFY(!stored.childGroups().contains(acc->id()));
            }
            // Removing the account must not count as success by itself; the report waits for the
            // folders.
            QVERIFY(requestsTo(server, successPath).isEmpty());
            // The folder manager's report of its wipe.
            remoteWipe->notifyServerSuccessJob(state.data(), true);
            QTRY_COMPARE_WITH_TIMEOUT(server.wipedTokens(), QStringList{ appPassword }, 10000);
            const auto success = requestsTo(server, successPath).first();
            // The account has left the manager by now, yet the report must still carry its token.
            QCOMPARE(success.body, QByteArray("token=") + appPassword.toUtf8());
            QVERIFY(!success.hasHeader("Authorization"));
            QVERIFY(!success.hasHeader("Cookie"));
        } else {
            // Asked for credentials, not left signed out silently.
            QTRY_VERIFY_WITH_TIMEOUT(asked, 10000);
            // Having been asked shows that the answer was dealt with, so the checks for things
            // that did not happen come after that wait.
            QCOMPARE(removed.count(), 0);
            QVERIFY(manager->accounts().contains(state));
            QVERIFY(!acc->isRemoteWipeRequested_HACK());
            QVERIFY(requestsTo(server, successPath).isEmpty());
            manager->deleteAccount(state.data());
        }

        // Pending writes must reach the file first, or the search below could miss a token still
        // on its way. It covers both outcomes, wiped and kept.
        SettingsWriter::instance()->waitForDone();
        QFile config(ConfigFile().configFile());
        QVERIFY(config.open(QIODevice::ReadOnly));
        QVERIFY(!config.readAll().contains(appPassword.toUtf8()));
    }

    // The folder manager wipes the folders itself; a file another program
    // holds cannot go. The device is not clean then: the server is not
    // told it is, and its order stands for the next start.
    void wipeThatLeavesAFileIsNotReported()
    {
        TestServer server;
        QVERIFY(server.addUser(userName, QStringLiteral("secret"), QStringLiteral("Alice A.")));
        server.addAppPassword(userName, appPassword);
        withoutPushChannel(server);
        HttpFrontEnd front(&server);
        QString error;
        QVERIFY2(front.listen(0, &error), qPrintable(error));
        QTemporaryDir dir;

        FolderMan folderMan;
        folderMan.setSyncEnabled(false);
        auto *manager = AccountManager::instance();
        auto acc = AccountManager::createAccount();
        acc->setUrl(front.url());
        acc->setCredentials(new WebFlowCredentials(userName, appPassword));
        AccountStatePtr state(manager->addAccount(acc));
        manager->save();
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 20000);
        const QString appPasswordKey =
            AbstractCredentials::keychainKey(acc->url().toString(), userName + QStringLiteral("_app-password"), acc->id());
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(appPasswordKey), appPassword, 10000);

        const QString root = dir.filePath(QStringLiteral("Alice"));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/sub")));
        FolderDefinition def;
        def.alias = QStringLiteral("alice");
        def.localPath = FolderDefinition::prepareLocalPath(root);
        def.targetPath = FolderDefinition::prepareTargetPath(QStringLiteral("/"));
        QVERIFY(folderMan.addFolder(state.data(), def));
        // The file is closed, and so flushed, when the lambda returns.
        const auto write = [](const QString &path, const QByteArray &content) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        };
        write(root + QStringLiteral("/a.txt"), "a");
        write(root + QStringLiteral("/sub/held.txt"), "held");
        // Another program holds the file with a lock of its own.
        QFile held(root + QStringLiteral("/sub/held.txt"));
        QVERIFY(held.open(QIODevice::ReadOnly));
        // flock() locks belong to the open file, not to the process, so this one conflicts with
        // any other open of the file, even within this test. It is advisory and does not itself
        // prevent deletion: the client has to look for it.
        QCOMPARE(::flock(held.handle(), LOCK_EX), 0);

        server.setWipeOrder(appPassword, true);
        // Created before the failure is triggered, so that the signal cannot be missed.
        QSignalSpy wipeDone(&folderMan, &FolderMan::wipeDone);
        acc->handleInvalidCredentials();
        QTRY_COMPARE_WITH_TIMEOUT(wipeDone.count(), 1, 20000);
        // Account and folder entry go even when the wipe is incomplete, and the file that is not
        // held is still deleted.
        QVERIFY(!manager->accounts().contains(state));
        QVERIFY(folderMan.map().isEmpty());
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/a.txt")));
        QVERIFY(QFileInfo::exists(held.fileName()));

        // A report would have left before this check of the order: the
        // order still stands and no success reached the server.
        QNetworkAccessManager nam;
        QNetworkRequest request(QUrl(front.url().toString() + checkPath));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
        auto *reply = nam.post(request, QByteArray("token=") + appPassword.toUtf8());
        // The reply finishes through the event loop, which has not run since post(), so the spy is
        // in time.
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
        // Comparing with QJsonValue(true) also fails for a missing key or a string.
        QCOMPARE(QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("wipe")), QJsonValue(true));
        reply->deleteLater();
        QVERIFY(requestsTo(server, successPath).isEmpty());
        QVERIFY(server.wipedTokens().isEmpty());
        ::flock(held.handle(), LOCK_UN);
    }

};

// The Q_OBJECT class is defined in this source file, so its moc output has to be included below
// for the test to link.
QTEST_MAIN(TestRemoteWipe)
#include "testremotewipe.moc"
