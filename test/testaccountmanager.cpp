/*
 * Drives an AccountManager against a settings file in a temporary folder and compares what it
 * loads, writes and removes. Tests either write INI text and call restore, or add accounts, save
 * them and read the file back through a separate QSettings. The ones that need a server run a
 * TestServer behind an HttpFrontEnd in the same process. Keychain jobs, requests and the
 * SettingsWriter finish later than the call that starts them, so their effects are polled, or the
 * writer is drained with waitForDone, before a check. A program restart is played by shutting the
 * manager down and building a new one on the same folder.
 */
#include <QtTest>

#include <QAbstractButton>
#include <QMessageBox>
#include <QNetworkCookie>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>

#include <qt5keychain/keychain.h>

#include "accountmanager.h"
#include "accountstatetesting.h"
#include "configfile.h"
#include "cookiejar.h"
#include "creds/abstractcredentials.h"
#include "creds/webflowcredentials.h"
#include "dialogwatcher.h"
#include "httpfrontend.h"
#include "settingswriter.h"
#include "settingswriterhold.h"
#include "testserver.h"
#include "theme.h"

#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

using namespace VYC;

// The account manager: stored "brennova.cfg" files and the accounts they
// restore to, what save writes back, identifiers, and deleting an account
// with everything it owns against the test server and a keyring of the
// test's own.
namespace {

QByteArray testCertificatePem()
{
    // A self-signed certificate made for these tests only.
    static const QByteArray pem =
        "-----BEGIN CERTIFICATE-----\n"
        "MIIBfjCCASOgAwIBAgIUdGEmHPTdsrLBlvP8BslJEVqO5ZEwCgYIKoZIzj0EAwIw\n"
        "FDESMBAGA1UEAwwJdGVzdC5jZXJ0MB4XDTI2MTIxMjEzNDEyN1oXDTM2MTIwOTEz\n"
        "NDEyN1owFDESMBAGA1UEAwwJdGVzdC5jZXJ0MFkwEwYHKoZIzj0CAQYIKoZIzj0D\n"
        "AQcDQgAE/PgNlG6C0b/+UASXSYJQ6cKqpb4VABL8EgCq6oWQYYa92PM8RxX5JZFt\n"
        "SaK/NsuGCg/25zoE+o3yaw+3O/BA+6NTMFEwHQYDVR0OBBYEFMfaY8L/tr0k+DeP\n"
        "NpOFrk9Ze+1GMB8GA1UdIwQYMBaAFMfaY8L/tr0k+DePNpOFrk9Ze+1GMA8GA1Ud\n"
        "EwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSQAwRgIhAMjE4UYOigfCPUisgZha23bZ\n"
        "+N9MUhFS7BBmxoptKMwBAiEAtg38/pULv3LieoyETOzeK3Hd94TZyU7SLCV7AeN6\n"
        "WjY=\n"
        "-----END CERTIFICATE-----\n";
    return pem;
}

// The PEM text as an INI value: line feeds escaped.
QString iniCertificates()
{
    // QSettings reads @ByteArray(...) back as a QByteArray. A raw line feed would end the INI
    // entry after the first PEM line, so each one becomes the two characters backslash and n,
    // which QSettings turns back into a line feed.
    QString text = QString::fromLatin1(testCertificatePem() + '\n');
    return QStringLiteral("@ByteArray(") + text.replace(QLatin1Char('\n'), QStringLiteral("\\n")) + QLatin1Char(')');
}

// Nothing listens here: connection checks of restored accounts end at once.
const QString deadUrl = QStringLiteral("http://127.0.0.1:9");

} // namespace

namespace VYC {

class TestAccountManager : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> confDir;
    // Null between tests: cleanup drops the manager while the folder of confDir still exists, and
    // init replaces the folder before it builds the next manager.
    std::unique_ptr<AccountManager> manager;

    QString configPath() const { return confDir->filePath(QStringLiteral("brennova.cfg")); }

    // Has to run before restore, which reads the file. The QFile closes on return, so the text is
    // on disk by then. QVERIFY leaves just this helper: a failed open marks the test as failed,
    // but the caller goes on.
    void writeConfig(const QString &text)
    {
        QFile file(configPath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.toUtf8());
    }

    // A new object per call, so a test reads the state at that moment. QSettings objects of one
    // process on the same file share their values, which means this can show a value that has not
    // reached the disk yet. A check on the bytes of the file has to open it directly, as
    // deleteAccountLeavesNoTrace does.
    std::unique_ptr<QSettings> storedSettings() const
    {
        return std::make_unique<QSettings>(configPath(), QSettings::IniFormat);
    }

    // The times the settings file was written while `what` ran: each save
    // writes a new file (under another name, or none) and gives it the
    // settings file's name.
    template <typename What>
    int settingsFileWrites(What what) const
    {
        // Non-blocking, so the read loop below ends when the queue is empty instead of waiting for
        // another event. For the same reason only writes that happened before what() returned are
        // counted. A result of -1 means the watch could not be set up, and it fails a comparison
        // with any real count.
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // The folder is watched, not the file: a save puts a new file in place of the old one, and
        // a watch on the file would stay with the old one. A rename to the settings name arrives
        // as IN_MOVED_TO, a nameless file linked in as IN_CREATE.
        if (fd < 0 || ::inotify_add_watch(fd, QFile::encodeName(confDir->path()).constData(), IN_MOVED_TO | IN_CREATE) < 0)
            return -1;
        what();
        int writes = 0;
        // The bytes are read as inotify_event structures, so the buffer needs their alignment.
        alignas(inotify_event) char buffer[65536];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
            // One read can return several events of different length. Each is a 16-byte header
            // followed by len bytes of name, padded with zeros. For "brennova.cfg" the 12
            // characters and the ending zero are padded to 16, so the next event starts 32 bytes
            // further on.
            for (char *at = buffer; at < buffer + got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(at);
                // An event without a name has len 0 and no name bytes to look at. Temporary files
                // that appear in the folder under other names are not counted.
                if (event->len > 0 && QFileInfo(configPath()).fileName() == QFile::decodeName(event->name))
                    ++writes;
                at += sizeof(inotify_event) + event->len;
            }
        }
        ::close(fd);
        return writes;
    }

private slots:
    void initTestCase()
    {
        // The program names itself before it touches a per-user folder; the
        // folders (cookies among them) follow that name.
        ConfigFile();
        QCOMPARE(QCoreApplication::applicationName(), Theme::instance()->appName());
    }

    void init()
    {
        // The new folder is made first, then the assignment deletes the one of the preceding test
        // with all its files. The configuration folder is switched before the manager is built, so
        // the manager starts out with this test's folder.
        confDir = std::make_unique<QTemporaryDir>();
        QVERIFY(confDir->isValid());
        QVERIFY(ConfigFile::setConfDir(confDir->path()));
        // No fixed server, whatever the brand builds in, unless a test sets one.
        Theme::instance()->setOverrideServerUrl(QString());
        // A manager of its own per test: the blocked identifiers only grow.
        manager.reset(new AccountManager);
    }

    // Shutdown comes before destruction, the same order the tests use when they play a restart.
    void cleanup()
    {
        manager->shutdown();
        manager.reset();
    }

    // Each row is one settings file and what restore must make of it. An empty storedAfter or
    // absentAfter list means that nothing in the file is checked for that row. The test does not
    // call save, so each change expected in the file is one that restore itself has written.
    void restoreStoredSettings_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<int>("result");
        QTest::addColumn<QStringList>("accounts"); // id:authType:user per account
        QTest::addColumn<QString>("freeId");
        QTest::addColumn<QStringList>("storedAfter"); // key=value in the file after restore
        QTest::addColumn<QStringList>("absentAfter"); // keys the file no longer holds

        const QString url = QStringLiteral("url=") + deadUrl;
        // The free identifier is the lowest unused number, not one past the highest: with 0 and 2
        // taken it is 1.
        QTest::newRow("identifiers 0 and 2 leave 1 free")
            << QStringLiteral("[Accounts]\nversion=2\n0\\%1\n0\\authType=webflow\n0\\webflow_user=alice\n"
                              "2\\%1\n2\\authType=webflow\n2\\webflow_user=bob\n").arg(url)
            << int(AccountManager::AccountsRestoreSuccess)
            << QStringList{ QStringLiteral("0:webflow:alice"), QStringLiteral("2:webflow:bob") } << QStringLiteral("1") << QStringList() << QStringList();
        // Save writes version 1 into an account group, so version 2 is too new to read. The group
        // stays in the file untouched, and 0 must not be handed out, or a new account would
        // overwrite it. Hence the free identifier is 1 although no account was loaded.
        QTest::newRow("too new account group is skipped and its id blocked")
            << QStringLiteral("[Accounts]\nversion=2\n0\\version=2\n0\\%1\n0\\authType=webflow\n").arg(url)
            << int(AccountManager::AccountsRestoreSuccessWithSkipped) << QStringList() << QStringLiteral("1")
            << QStringList{ QStringLiteral("Accounts/0/version=2"), QStringLiteral("Accounts/0/authType=webflow") } << QStringList();
        // Here the version of the whole [Accounts] group is too new: 3, where save writes 2. The
        // groups inside are not looked at one by one, so identifier 0 is not blocked and still
        // counts as free.
        QTest::newRow("too new accounts structure loads nothing")
            << QStringLiteral("[Accounts]\nversion=3\n0\\%1\n0\\authType=webflow\n").arg(url)
            << int(AccountManager::AccountsRestoreSuccessWithSkipped) << QStringList() << QStringLiteral("0")
            << QStringList{ QStringLiteral("Accounts/version=3") } << QStringList();
        // The prefix of the keys changes along with the type: http_user becomes webflow_user and
        // http_oauth becomes webflow_oauth, and the old keys go away. A key with another prefix,
        // like shibboleth_shib_user, stays as it is.
        QTest::newRow("http moves to webflow with all its keys")
            << QStringLiteral("[Accounts]\nversion=2\n0\\%1\n0\\authType=http\n0\\http_user=alice\n"
                              "0\\http_oauth=false\n0\\shibboleth_shib_user=kept\n").arg(url)
            << int(AccountManager::AccountsRestoreSuccess) << QStringList{ QStringLiteral("0:webflow:alice") } << QStringLiteral("1")
            << QStringList{ QStringLiteral("Accounts/0/authType=webflow"), QStringLiteral("Accounts/0/webflow_user=alice"),
                   QStringLiteral("Accounts/0/webflow_oauth=false"), QStringLiteral("Accounts/0/shibboleth_shib_user=kept") }
            << QStringList{ QStringLiteral("Accounts/0/http_user"), QStringLiteral("Accounts/0/http_oauth") };
        // Its refresh token connects it again; as a web-flow account it
        // would have to log in anew.
        QTest::newRow("http account that logged in with OAuth2 stays http")
            << QStringLiteral("[Accounts]\nversion=2\n0\\%1\n0\\authType=http\n0\\http_user=alice\n0\\http_oauth=true\n").arg(url)
            << int(AccountManager::AccountsRestoreSuccess) << QStringList{ QStringLiteral("0:http:alice") } << QStringLiteral("1")
            << QStringList{ QStringLiteral("Accounts/0/authType=http"), QStringLiteral("Accounts/0/http_user=alice"),
                   QStringLiteral("Accounts/0/http_oauth=true") }
            << QStringList{ QStringLiteral("Accounts/0/webflow_user"), QStringLiteral("Accounts/0/webflow_oauth") };
        // The webflow_user key tells the real type, and the account in memory gets it. The file
        // still says dummy after restore, because no key had to move.
        QTest::newRow("dummy with webflow keys is repaired in memory")
            << QStringLiteral("[Accounts]\nversion=2\n0\\%1\n0\\authType=dummy\n0\\webflow_user=alice\n").arg(url)
            << int(AccountManager::AccountsRestoreSuccess) << QStringList{ QStringLiteral("0:webflow:alice") } << QStringLiteral("1")
            << QStringList{ QStringLiteral("Accounts/0/authType=dummy") } << QStringList();
        // Two steps in one restore: http_user shows that the account is of type http, and the http
        // account then moves to webflow like the row above. Unlike the webflow repair, this one is
        // written to the file at once.
        QTest::newRow("dummy with http keys is repaired and moved")
            << QStringLiteral("[Accounts]\nversion=2\n0\\%1\n0\\authType=dummy\n0\\http_user=alice\n").arg(url)
            << int(AccountManager::AccountsRestoreSuccess) << QStringList{ QStringLiteral("0:webflow:alice") } << QStringLiteral("1")
            << QStringList{ QStringLiteral("Accounts/0/authType=webflow"), QStringLiteral("Accounts/0/webflow_user=alice") }
            << QStringList{ QStringLiteral("Accounts/0/http_user") };
        // A missing url is not the same as a newer version: the result is plain success, without
        // "skipped", and identifier 0 is not blocked, so it is the next free one. The keys of the
        // group remain in the file after restore.
        QTest::newRow("group without url is skipped, the others load")
            << QStringLiteral("[Accounts]\nversion=2\n0\\authType=webflow\n0\\webflow_user=alice\n"
                              "1\\%1\n1\\authType=webflow\n1\\webflow_user=bob\n").arg(url)
            << int(AccountManager::AccountsRestoreSuccess) << QStringList{ QStringLiteral("1:webflow:bob") } << QStringLiteral("0")
            << QStringList{ QStringLiteral("Accounts/0/webflow_user=alice") } << QStringList();
        // The account loads with an empty user, hence "5:dummy:" with nothing after the second
        // colon. The type in the file stays as written, so it is not lost by a mere start of the
        // program.
        QTest::newRow("unknown type loads with dummy credentials")
            << QStringLiteral("[Accounts]\nversion=2\n5\\%1\n5\\authType=shibboleth\n5\\shibboleth_shib_user=al\n").arg(url)
            << int(AccountManager::AccountsRestoreSuccess) << QStringList{ QStringLiteral("5:dummy:") } << QStringLiteral("0")
            << QStringList{ QStringLiteral("Accounts/5/authType=shibboleth") } << QStringList();
        // An identifier that is no number does not take part in the numbering, so the first free
        // one is 0.
        QTest::newRow("identifier of any form is kept")
            << QStringLiteral("[Accounts]\nversion=2\nwork\\%1\nwork\\authType=webflow\nwork\\webflow_user=al\n").arg(url)
            << int(AccountManager::AccountsRestoreSuccess) << QStringList{ QStringLiteral("work:webflow:al") } << QStringLiteral("0")
            << QStringList() << QStringList();
        // The version key alone marks the settings as set up: the result is plain success and not
        // the one for a legacy import.
        QTest::newRow("empty group with version: no import, no account")
            << QStringLiteral("[Accounts]\nversion=2\n") << int(AccountManager::AccountsRestoreSuccess)
            << QStringList() << QStringLiteral("0") << QStringList() << QStringList();
    }

    void restoreStoredSettings()
    {
        QFETCH(QString, config);
        QFETCH(int, result);
        QFETCH(QStringList, accounts);
        QFETCH(QString, freeId);
        QFETCH(QStringList, storedAfter);
        QFETCH(QStringList, absentAfter);

        writeConfig(config);
        // Connected before restore, as the signals come during that call. The count has to match
        // the accounts loaded, so a skipped group must not announce itself.
        QSignalSpy added(manager.get(), &AccountManager::accountAdded);
        QCOMPARE(int(manager->restore(true)), result);
        QCOMPARE(added.count(), accounts.count());

        QStringList got;
        // The list is compared as a whole, so the order of the accounts counts as well. Every
        // account needs a credentials object, also one of an unknown type, because it is used
        // right here without a null check.
        for (const auto &state : manager->accounts()) {
            const auto acc = state->account();
            QVERIFY(acc->credentials());
            got << QStringLiteral("%1:%2:%3").arg(acc->id(), acc->credentials()->authType(), acc->credentials()->user());
        }
        QCOMPARE(got, accounts);
        QCOMPARE(manager->generateFreeAccountId(), freeId);

        const auto stored = storedSettings();
        // An entry is split at its first equals sign: "Accounts/0/webflow_user=alice" gives the
        // key "Accounts/0/webflow_user" and the value "alice". The second section runs to the end
        // of the text, so a value could contain an equals sign itself.
        for (const auto &entry : storedAfter) {
            const auto key = entry.section(QLatin1Char('='), 0, 0);
            QCOMPARE(stored->value(key).toString(), entry.section(QLatin1Char('='), 1));
        }
        for (const auto &key : absentAfter)
            QVERIFY2(!stored->contains(key), qPrintable(key));
    }

    // The column "yes" matters only when the question is shown; the forced row and the row without
    // a file carry a value that is not used. "boxes" holds the beginnings of the texts, since a
    // box may say more after them.
    void legacyImport_data()
    {
        QTest::addColumn<QString>("legacyFile"); // empty: none
        QTest::addColumn<bool>("force");
        QTest::addColumn<QString>("overrideUrl");
        QTest::addColumn<bool>("yes");
        QTest::addColumn<QStringList>("boxes"); // the texts shown, in order
        QTest::addColumn<QString>("imported"); // user of the imported account; empty: none
        QTest::addColumn<int>("result");
        const int fromLegacy = AccountManager::AccountsRestoreSuccessFromLegacyVersion;

        const QString question = QStringLiteral("An existing configuration from a legacy desktop client was detected.\n"
                                                "Should an account import be attempted?");
        const QString success = QStringLiteral("Successfully imported account from legacy client: ");
        const QString failure = QStringLiteral("Could not import accounts from legacy client configuration.");
        // The first group has no url and yields no account.
        const QString secondLoads = QStringLiteral("[Accounts]\n0\\authType=webflow\n0\\webflow_user=alice\n"
                                                   "1\\url=http://127.0.0.1:9/second\n1\\authType=webflow\n1\\webflow_user=bob\n");
        // Both groups have a url, so the two rows that use it can tell whether the override url
        // chooses the account or just decides if the file is considered.
        const QString bothLoad = QStringLiteral("[Accounts]\n0\\url=http://127.0.0.1:9/first/\n0\\authType=webflow\n0\\webflow_user=alice\n"
                                                "1\\url=http://127.0.0.1:9/second/\n1\\authType=webflow\n1\\webflow_user=bob\n");

        // Group 0 has no url, so the import goes on to group 1 and takes bob. It stops at one
        // account.
        QTest::newRow("yes: the first account that loads")
            << secondLoads << false << QString() << true << QStringList{ question, success } << QStringLiteral("bob") << fromLegacy;
        // Declining still counts as the legacy case in the result, although no account was made.
        QTest::newRow("no: nothing, silently") << secondLoads << false << QString() << false << QStringList{ question } << QString() << fromLegacy;
        QTest::newRow("forced: no question") << secondLoads << true << QString() << true << QStringList{ success } << QStringLiteral("bob") << fromLegacy;
        // A fresh configuration: nothing to import, nothing to report.
        QTest::newRow("no legacy file") << QString() << false << QString() << true << QStringList() << QString()
                                        << int(AccountManager::AccountsRestoreSuccess);
        // The question depends on the file being there, not on what it holds. That nothing can be
        // imported shows up after the Yes, so the failure box follows the question.
        QTest::newRow("legacy file without accounts")
            << QStringLiteral("[General]\nx=1\n") << false << QString() << true << QStringList{ question, failure } << QString() << fromLegacy;
        // The override url matches group 1, which is enough for the file to be used. The import
        // then takes the first account that loads, and that is alice from group 0.
        QTest::newRow("override url picks the file, not the account")
            << bothLoad << false << QStringLiteral("http://127.0.0.1:9/second/") << true << QStringList{ question, success }
            << QStringLiteral("alice") << fromLegacy;
        QTest::newRow("override url matching no account skips the file")
            << bothLoad << false << QStringLiteral("http://127.0.0.1:9/third") << true << QStringList{ question, failure } << QString() << fromLegacy;
    }

    // No settings file is written here: with no accounts stored, restore turns to the legacy file.
    // The force flag and the override url must be set before restore, which makes its decisions
    // from them.
    void legacyImport()
    {
        QFETCH(QString, legacyFile);
        QFETCH(bool, force);
        QFETCH(QString, overrideUrl);
        QFETCH(bool, yes);
        QFETCH(QStringList, boxes);
        QFETCH(QString, imported);
        QFETCH(int, result);

        // Beside the settings file, where a legacy client of the same
        // machine keeps its own.
        const QString legacyPath = confDir->filePath(QStringLiteral("fernwold.cfg"));
        // The row without a legacy file must leave the path empty, as an existing file alone would
        // bring up the question. Leaving the block closes the file, so restore finds its full
        // content.
        if (!legacyFile.isEmpty()) {
            QFile file(legacyPath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(legacyFile.toUtf8());
        }
        Theme::instance()->setOverrideServerUrl(overrideUrl);
        manager->setForceLegacyImport(force);

        QStringList shown;
        // The checks after restore read "shown" at once, so each box has to be shown and answered
        // inside that call. The watcher is therefore in place before it.
        DialogWatcher<QMessageBox> watcher([&](QMessageBox *box) {
            QCOMPARE(box->windowTitle(), QStringLiteral("Legacy import"));
            shown << box->text();
            // The question is the box with a Yes button; the success and failure boxes are closed
            // with OK. The question must come without a default button set, so that no answer is
            // suggested.
            if (box->button(QMessageBox::Yes)) {
                QVERIFY(!box->defaultButton());
                QTest::mouseClick(box->button(yes ? QMessageBox::Yes : QMessageBox::No), Qt::LeftButton);
            } else {
                QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
            }
        });

        QCOMPARE(int(manager->restore(true)), result);
        // The theme is one object for the whole program and outlives the test. If a check above
        // fails, this line is not reached, and init of the next test resets the url.
        Theme::instance()->setOverrideServerUrl(QString());

        // The sizes are compared first, so that the loop can index both lists without running past
        // the shorter one.
        QCOMPARE(shown.size(), boxes.size());
        for (int i = 0; i < boxes.size(); ++i)
            QVERIFY2(shown.at(i).startsWith(boxes.at(i)), qPrintable(shown.at(i)));
        if (imported.isEmpty()) {
            QVERIFY(manager->accounts().isEmpty());
            return;
        }
        QCOMPARE(manager->accounts().size(), 1);
        const auto acc = manager->accounts().first()->account();
        QCOMPARE(acc->credentials()->user(), imported);
        // The import gives the account an identifier of the new configuration: bob was group 1 in
        // the legacy file and is 0 here.
        QCOMPARE(acc->id(), QStringLiteral("0"));
        // The success text must end with the name of the account and nothing else, which
        // startsWith above cannot tell.
        QCOMPARE(shown.last(), boxes.last() + acc->prettyName());
        // canonicalPath() leaves out the file name and resolves symbolic links, so the remembered
        // path is the folder of the legacy file, also where the temporary folder is reached
        // through a link.
        QCOMPARE(ConfigFile::discoveredLegacyConfigPath(), QFileInfo(legacyPath).canonicalPath());
    }

    // A run without a person (the account set-up from the command line)
    // never shows a box: the question it cannot ask is left for the caller
    // to report, and a forced import reports only to the log.
    void unattendedLegacyImportShowsNothing_data()
    {
        QTest::addColumn<bool>("force");
        QTest::newRow("question left unasked") << false;
        QTest::newRow("forced import") << true;
    }
    // Both rows give the same result code, so a caller cannot tell them apart by it. What differs
    // is the number of accounts and unaskedLegacyImport(), which names the file when the question
    // was left out and is empty when the import was forced.
    void unattendedLegacyImportShowsNothing()
    {
        QFETCH(bool, force);
        const QString legacyPath = confDir->filePath(QStringLiteral("fernwold.cfg"));
        {
            QFile file(legacyPath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("[Accounts]\n0\\url=http://127.0.0.1:9/\n0\\authType=webflow\n0\\webflow_user=alice\n");
        }
        manager->setForceLegacyImport(force);
        manager->setUnattended(true);
        QStringList shown;
        // No box is expected. Should one come up, it is recorded and closed, so the test ends with
        // a failed comparison instead of waiting for a click.
        DialogWatcher<QMessageBox> watcher([&](QMessageBox *box) {
            shown << box->text();
            box->done(QMessageBox::No);
        });

        QCOMPARE(manager->restore(true), AccountManager::AccountsRestoreSuccessFromLegacyVersion);
        QCOMPARE(shown, QStringList());
        QCOMPARE(manager->accounts().size(), force ? 1 : 0);
        QCOMPARE(manager->unaskedLegacyImport(), force ? QString() : legacyPath);
    }

    void restoreKeepsCertificatesAndCookies()
    {
        // Both accounts have the same url, so a certificate or cookie that reached the wrong
        // account would show. The value of account 1 is no certificate at all: it must give an
        // empty list and not keep the account from loading.
        writeConfig(QStringLiteral("[Accounts]\nversion=2\n0\\url=%1\n0\\authType=webflow\n0\\webflow_user=alice\n"
                                   "0\\General\\CaCertificates=%2\n"
                                   "1\\url=%1\n1\\authType=webflow\n1\\webflow_user=bob\n"
                                   "1\\General\\CaCertificates=@ByteArray(not a certificate)\n")
                        .arg(deadUrl, iniCertificates()));
        // The cookies of account 0 lie in its own file.
        const auto probe = Account::create();
        // The probe is not added to the manager. It gets identifier 0 just to learn the path of
        // that account's cookie file, which has to exist before restore runs.
        probe->setProperty("id", QStringLiteral("0"));
        QDir().mkpath(QFileInfo(probe->cookieJarPath()).path());
        {
            CookieJar jar;
            QNetworkCookie cookie("session", "abc");
            cookie.setDomain(QStringLiteral("127.0.0.1"));
            cookie.setPath(QStringLiteral("/"));
            // Without an expiry date a QNetworkCookie is a session cookie. A date one day ahead
            // makes it one that is meant to last beyond the session.
            cookie.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(1));
            jar.setAllCookies({ cookie });
            QVERIFY(jar.save(probe->cookieJarPath()));
        }

        QCOMPARE(manager->restore(true), AccountManager::AccountsRestoreSuccess);
        const auto accounts = manager->accounts();
        QCOMPARE(accounts.size(), 2);
        const auto alice = accounts.at(0)->account();
        QCOMPARE(alice->approvedCerts().size(), 1);
        // Both sides are trimmed because the line feeds at the end of the PEM text may differ; the
        // certificate itself must match in full.
        QCOMPARE(alice->approvedCerts().first().toPem().trimmed(), testCertificatePem().trimmed());
        QCOMPARE(accounts.at(1)->account()->approvedCerts().size(), 0);

        const auto cookies = alice->networkAccessManager()->cookieJar()->cookiesForUrl(QUrl(deadUrl));
        QCOMPARE(cookies.size(), 1);
        QCOMPARE(cookies.first().value(), QByteArray("abc"));
        // The same address is asked in bob's jar: cookies belong to the account and not to the
        // server.
        QVERIFY(accounts.at(1)->account()->networkAccessManager()->cookieJar()->cookiesForUrl(QUrl(deadUrl)).isEmpty());
    }

    void saveWritesTheKeyTable()
    {
        // Account 0 carries every key that is checked after the save, except for the version,
        // which save has to add. Group 4 claims version 9, so restore skips it, and "future"
        // stands for a key this program does not know.
        writeConfig(QStringLiteral("[Accounts]\nversion=2\n"
                                   "0\\url=%1\n0\\authType=webflow\n0\\webflow_user=alice\n0\\dav_user=alice-dav\n"
                                   "0\\displayName=Alice A.\n0\\serverVersion=27.0.1\n"
                                   "0\\skipE2eeMetadataChecksumValidation=false\n0\\General\\CaCertificates=%2\n"
                                   "4\\version=9\n4\\url=%1\n4\\future=kept\n")
                        .arg(deadUrl, iniCertificates()));
        QCOMPARE(manager->restore(true), AccountManager::AccountsRestoreSuccessWithSkipped);
        QCOMPARE(manager->accounts().size(), 1);

        manager->save(false);
        const auto stored = storedSettings();
        stored->beginGroup(QStringLiteral("Accounts"));
        QCOMPARE(stored->value(QStringLiteral("version")).toInt(), 2);
        // Two versions are kept apart: 2 for the layout of the whole group, 1 for a single
        // account.
        QCOMPARE(stored->value(QStringLiteral("0/version")).toInt(), 1);
        QCOMPARE(stored->value(QStringLiteral("0/url")).toString(), deadUrl);
        QCOMPARE(stored->value(QStringLiteral("0/dav_user")).toString(), QStringLiteral("alice-dav"));
        QCOMPARE(stored->value(QStringLiteral("0/displayName")).toString(), QStringLiteral("Alice A."));
        QCOMPARE(stored->value(QStringLiteral("0/serverVersion")).toString(), QStringLiteral("27.0.1"));
        QCOMPARE(stored->value(QStringLiteral("0/authType")).toString(), QStringLiteral("webflow"));
        QCOMPARE(stored->value(QStringLiteral("0/webflow_user")).toString(), QStringLiteral("alice"));
        // The file had this key with the value false. Save takes it out instead of writing the
        // false back.
        QVERIFY(!stored->contains(QStringLiteral("0/skipE2eeMetadataChecksumValidation")));
        // Nothing was read under the old key for the user: nothing is written there.
        QVERIFY2(!stored->contains(QStringLiteral("0/user")), qPrintable(stored->value(QStringLiteral("0/user")).toString()));
        // The certificate must survive the way through the INI escapes in both directions: what
        // was saved has to parse as exactly one certificate again.
        QCOMPARE(QSslCertificate::fromData(stored->value(QStringLiteral("0/General/CaCertificates")).toByteArray()).size(), 1);
        // The group a newer client wrote stays as it was.
        QCOMPARE(stored->value(QStringLiteral("4/version")).toInt(), 9);
        QCOMPARE(stored->value(QStringLiteral("4/future")).toString(), QStringLiteral("kept"));
    }

    // A save of every account, as on quit, with credentials that ask for
    // their account to be saved while they are saved: the settings file is
    // written once, with everything of each account in it.
    void saveWritesTheSettingsFileOnce()
    {
        // A foreign group in the file. As each save replaces the whole file, the group has to be
        // carried over, which the last check looks at.
        writeConfig(QStringLiteral("[Other]\nkept=yes\n"));
        for (const QString &user : { QStringLiteral("alice"), QStringLiteral("bob") }) {
            auto account = AccountManager::createAccount();
            account->setUrl(QUrl(deadUrl));
            account->setDavUser(user + QStringLiteral("-dav"));
            account->setCredentials(new WebFlowCredentials(user, QStringLiteral("secret-") + user));
            manager->addAccount(account);
        }
        QCOMPARE(manager->accounts().size(), 2);

        // Two accounts and one write: saving account by account would give at least 2, and a watch
        // that failed gives -1.
        QCOMPARE(settingsFileWrites([this] { manager->save(true); }), 1);
        const auto stored = storedSettings();
        stored->beginGroup(QStringLiteral("Accounts"));
        QStringList users;
        // The identifiers were given out by addAccount, so they are taken from the accounts and
        // not assumed. The dav user is compared with the web-flow user of the same group,
        // "alice-dav" with "alice", so keys mixed between the two accounts would be noticed.
        for (const auto &state : manager->accounts()) {
            const QString id = state->account()->id();
            QCOMPARE(stored->value(id + QStringLiteral("/url")).toString(), deadUrl);
            QCOMPARE(stored->value(id + QStringLiteral("/authType")).toString(), QStringLiteral("webflow"));
            QCOMPARE(stored->value(id + QStringLiteral("/dav_user")).toString(), stored->value(id + QStringLiteral("/webflow_user")).toString() + QStringLiteral("-dav"));
            users << stored->value(id + QStringLiteral("/webflow_user")).toString();
        }
        // Sorted, so the test does not depend on the order of the accounts. The extra parentheses
        // below keep the commas of the braces from splitting the macro's arguments.
        users.sort();
        QCOMPARE(users, (QStringList { QStringLiteral("alice"), QStringLiteral("bob") }));
        QCOMPARE(storedSettings()->value(QStringLiteral("Other/kept")).toString(), QStringLiteral("yes"));
    }

    // Accounts a newer client wrote were skipped; saving on quit leaves
    // their group as that client wrote it.
    void saveLeavesANewerAccountsGroupAsItIs()
    {
        writeConfig(QStringLiteral("[Accounts]\nversion=3\n0\\url=%1\n0\\future=kept\n").arg(deadUrl));
        QCOMPARE(manager->restore(true), AccountManager::AccountsRestoreSuccessWithSkipped);
        // The manager holds no accounts now. A save that wrote its usual head would put version 2
        // here, and the newer client would then read its own data as an older layout.
        manager->save(true);
        const auto stored = storedSettings();
        QCOMPARE(stored->value(QStringLiteral("Accounts/version")).toInt(), 3);
        QCOMPARE(stored->value(QStringLiteral("Accounts/0/future")).toString(), QStringLiteral("kept"));
    }

    void identifiers()
    {
        auto first = Account::create();
        first->setUrl(QUrl(QStringLiteral("https://cloud.example:8443/")));
        first->setDavUser(QStringLiteral("alice"));
        // The identifier is free, so addAccount keeps it. Compare the second account, which asks
        // for the same one.
        first->setProperty("id", QStringLiteral("3"));
        auto *firstState = manager->addAccount(first);
        QCOMPARE(first->id(), QStringLiteral("3"));

        auto clash = Account::create();
        clash->setUrl(QUrl(QStringLiteral("https://other.example/")));
        clash->setDavUser(QStringLiteral("bob"));
        clash->setProperty("id", QStringLiteral("3"));
        manager->addAccount(clash);
        // 3 is taken, so the second account gets the lowest free number instead, 0. With 0 and 3
        // in use the next one is 1.
        QCOMPARE(clash->id(), QStringLiteral("0"));
        QVERIFY(!manager->isAccountIdAvailable(QStringLiteral("3")));
        QCOMPARE(manager->generateFreeAccountId(), QStringLiteral("1"));

        // The port counts only when the asked identifier has one.
        QCOMPARE(manager->accountFromUserId(QStringLiteral("alice@cloud.example:8443")).data(), firstState);
        QCOMPARE(manager->accountFromUserId(QStringLiteral("alice@cloud.example")).data(), firstState);
        QVERIFY(!manager->accountFromUserId(QStringLiteral("alice@cloud.example:443")));
        QVERIFY(manager->accountFromUserId(QStringLiteral("bob@other.example")));
        // The default port is not filled in: the url of this account names no port, so asking for
        // 443 finds nothing, although https would use just that port.
        QVERIFY(!manager->accountFromUserId(QStringLiteral("bob@other.example:443")));

        QSignalSpy removed(manager.get(), &AccountManager::accountRemoved);
        // A state the manager does not know, living on the stack. deleteAccount must leave it
        // alone: no signal, no change to the list, and no deletion of an object it does not own.
        AccountState stranger(Account::create());
        manager->deleteAccount(&stranger);
        QCOMPARE(removed.count(), 0);
        QCOMPARE(manager->accounts().size(), 2);
    }

    // A second account set up after a restart: saving writes only the
    // secrets it holds, so the first account's app password, never read
    // back in this run, stays in the keychain and both accounts connect.
    void secondSetUpKeepsTheFirstPassword()
    {
        const QString warmUp = QStringLiteral("warm-up");
        // The comma expression writes and then reads on every poll, so an attempt that came too
        // early for the keyring is repeated in full. The real entries are written after this, when
        // the keyring is known to answer.
        QTRY_VERIFY_WITH_TIMEOUT((writeKeychain(warmUp, warmUp), readKeychain(warmUp) == warmUp), 20000);

        TestServer server;
        const QString alicePassword = QStringLiteral("app-password-alice");
        const QString bobPassword = QStringLiteral("app-password-bob");
        QVERIFY(server.addUser(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A.")));
        QVERIFY(server.addUser(QStringLiteral("bob"), QStringLiteral("secret"), QStringLiteral("Bob B.")));
        server.addAppPassword(QStringLiteral("alice"), alicePassword);
        server.addAppPassword(QStringLiteral("bob"), bobPassword);
        HttpFrontEnd front(&server);
        QString error;
        // Port 0 lets the system pick a free port, so the url is known only after listen has
        // succeeded.
        QVERIFY2(front.listen(0, &error), qPrintable(error));

        // The key is worked out after addAccount, since the identifier is a part of it and may be
        // assigned there. This also holds for the second call, made on the manager that stands for
        // the restarted program.
        const auto setUp = [&](const QString &user, const QString &appPassword) {
            auto acc = AccountManager::createAccount();
            acc->setUrl(front.url());
            acc->setCredentials(new WebFlowCredentials(user, appPassword));
            manager->addAccount(acc);
            manager->save(true);
            return AbstractCredentials::keychainKey(acc->url().toString(), user, acc->id());
        };
        const QString aliceKey = setUp(QStringLiteral("alice"), alicePassword);
        // The entry must be in the keychain before the restart. After it, the password can come
        // from nowhere else.
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(aliceKey), alicePassword, 10000);

        // The program starts again: alice comes back from the settings, her
        // password still in the keychain only.
        manager->shutdown();
        // The new manager is built before reset() destroys the old one, so for a moment both
        // exist. The old one has been shut down by then.
        manager.reset(new AccountManager);
        QCOMPARE(int(manager->restore(true)), int(AccountManager::AccountsRestoreSuccess));
        QCOMPARE(manager->accounts().size(), 1);
        // This saves all accounts, alice included, at a moment when her credentials have been
        // restored without their password. Writing an empty password for her would destroy the
        // entry.
        const QString bobKey = setUp(QStringLiteral("bob"), bobPassword);
        // Keychain jobs run one after the other: alice's entry was written,
        // if at all, before bob's.
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(bobKey), bobPassword, 10000);
        QCOMPARE(readKeychain(aliceKey), alicePassword);

        for (const auto &state : manager->accounts())
            QTRY_VERIFY2_WITH_TIMEOUT(state->isConnected(), qPrintable(state->account()->displayName()), 20000);
        // Read again after both accounts have connected, because connecting works with the stored
        // passwords and must not alter them.
        QCOMPARE(readKeychain(aliceKey), alicePassword);
        QCOMPARE(readKeychain(bobKey), bobPassword);
    }

    // The same user on the same server twice, each account with an app
    // password of its own: removing one revokes only its own password and
    // deletes only its own keychain entry; the other goes on connecting,
    // also after a restart.
    void removingOneOfTwoAccountsOfTheSameUserKeepsTheOther()
    {
        const QString warmUp = QStringLiteral("warm-up");
        QTRY_VERIFY_WITH_TIMEOUT((writeKeychain(warmUp, warmUp), readKeychain(warmUp) == warmUp), 20000);

        TestServer server;
        const QString firstPassword = QStringLiteral("app-password-first");
        const QString secondPassword = QStringLiteral("app-password-second");
        QVERIFY(server.addUser(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A.")));
        server.addAppPassword(QStringLiteral("alice"), firstPassword);
        server.addAppPassword(QStringLiteral("alice"), secondPassword);
        HttpFrontEnd front(&server);
        QString error;
        QVERIFY2(front.listen(0, &error), qPrintable(error));

        // Returns the state along with the key, as the test needs both: the state to delete the
        // account, the key to look into the keychain after the account is gone.
        const auto setUp = [&](const QString &appPassword) {
            auto acc = AccountManager::createAccount();
            acc->setUrl(front.url());
            acc->setCredentials(new WebFlowCredentials(QStringLiteral("alice"), appPassword));
            auto *state = manager->addAccount(acc);
            manager->save(true);
            return std::make_pair(state, AbstractCredentials::keychainKey(acc->url().toString(), QStringLiteral("alice"), acc->id()));
        };
        const auto [first, firstKey] = setUp(firstPassword);
        const auto [second, secondKey] = setUp(secondPassword);
        // Url and user are equal, so the identifier is all that can keep the two entries apart.
        // With equal keys the second save would overwrite the first password.
        QVERIFY(firstKey != secondKey);
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(firstKey), firstPassword, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(secondKey), secondPassword, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(first->isConnected() && second->isConnected(), 20000);
        // Copied now, because the restart further down destroys the manager this state comes from.
        const QString secondId = second->account()->id();

        // Asks the server's log for a successful revocation. It does not tell whose password was
        // revoked; the two PROPFIND requests below do that.
        const auto revoked = [&server] {
            for (const auto &entry : server.requestLog()) {
                if (entry.method == "DELETE" && entry.path == QStringLiteral("/ocs/v2.php/core/apppassword") && entry.status == 200)
                    return true;
            }
            return false;
        };
        // The state is not touched again after this call; from here on the test uses just the key
        // and the password of the first account.
        manager->deleteAccount(first);
        QTRY_VERIFY_WITH_TIMEOUT(revoked(), 10000);
        QKeychain::Error keychainError = QKeychain::NoError;
        // An empty answer could also come from a keychain that failed to respond. The error code
        // EntryNotFound is what shows that the entry is gone.
        QTRY_VERIFY_WITH_TIMEOUT((readKeychain(firstKey, &keychainError), keychainError == QKeychain::EntryNotFound), 10000);
        QCOMPARE(readKeychain(secondKey), secondPassword);
        QCOMPARE(manager->accounts().size(), 1);
        QCOMPARE(manager->accounts().first().data(), second);

        // The server takes the second password still, the first no more.
        const auto statusWith = [&front](const QString &appPassword) {
            // A network manager per request, so that neither cookies nor remembered credentials
            // from one password can help the other. If no answer comes within the 10 seconds, the
            // attribute is missing and the status is 0, which matches neither expected value.
            QNetworkAccessManager nam;
            QNetworkRequest req(QUrl(front.url().toString() + QStringLiteral("/remote.php/dav/files/alice/")));
            req.setRawHeader("Authorization", "Basic " + QByteArray("alice:" + appPassword.toUtf8()).toBase64());
            // Asks for the folder itself without its content.
            req.setRawHeader("Depth", "0");
            auto *reply = nam.sendCustomRequest(req, "PROPFIND");
            QSignalSpy finished(reply, &QNetworkReply::finished);
            finished.wait(10000);
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            reply->deleteLater();
            return status;
        };
        // 207 is the Multi-Status answer of a successful PROPFIND, 401 a refused login.
        QCOMPARE(statusWith(secondPassword), 207);
        QCOMPARE(statusWith(firstPassword), 401);

        // After a restart the second account comes back and connects with
        // the password from the keychain.
        manager->shutdown();
        manager.reset(new AccountManager);
        QCOMPARE(int(manager->restore(true)), int(AccountManager::AccountsRestoreSuccess));
        QCOMPARE(manager->accounts().size(), 1);
        QCOMPARE(manager->accounts().first()->account()->id(), secondId);
        QTRY_VERIFY_WITH_TIMEOUT(manager->accounts().first()->isConnected(), 20000);
        QCOMPARE(readKeychain(secondKey), secondPassword);
    }

    // An account saved in normal use is written by the settings writer; a
    // deletion of the account is the last word, also when that save still
    // waits for the writer: its cookie jar and its group stay gone.
    void deletedAccountStaysDeletedBehindItsLastSave()
    {
        auto acc = AccountManager::createAccount();
        acc->setUrl(QUrl(deadUrl));
        acc->setCredentials(new WebFlowCredentials(QStringLiteral("alice"), QStringLiteral("secret")));
        auto *state = manager->addAccount(acc);
        QNetworkCookie cookie("session", "abc");
        cookie.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(1));
        // The cookie has no domain or path of its own; setCookiesFromUrl takes them from the url.
        // The file must not exist yet, or its absence at the end would say nothing about the
        // deletion.
        acc->networkAccessManager()->cookieJar()->setCookiesFromUrl({ cookie }, QUrl(deadUrl));
        const QString cookieJarPath = acc->cookieJarPath();
        QVERIFY(!QFileInfo::exists(cookieJarPath));

        const auto go = std::make_shared<QSemaphore>();
        // This job occupies the writer until the semaphore is released, so whatever is queued next
        // waits behind it. The semaphore is shared by pointer, because the job may still hold it
        // when this function has already returned.
        SettingsWriter::instance()->run([go] { go->acquire(); });
        // A failed check returns from the test early. Without this guard the writer would stay
        // blocked, and later tests that wait for it would hang.
        auto letGo = qScopeGuard([go] {
            go->release();
            SettingsWriter::instance()->waitForDone();
        });
        manager->saveAccount(acc.data());
        // Read back at once, the settings hold the account.
        QCOMPARE(storedSettings()->value(QStringLiteral("Accounts/%1/url").arg(acc->id())).toString(), deadUrl);
        // Still no cookie file: the save is waiting behind the held job, which is the situation
        // the deletion has to cope with.
        QVERIFY(!QFileInfo::exists(cookieJarPath));
        manager->deleteAccount(state);

        // From here the release is done by hand, and the guard would release a second time. After
        // waitForDone both the old save and the removal have run, so the checks see the final
        // state.
        letGo.dismiss();
        go->release();
        SettingsWriter::instance()->waitForDone();
        QVERIFY(!QFileInfo::exists(cookieJarPath));
        auto stored = storedSettings();
        stored->beginGroup(QStringLiteral("Accounts"));
        QVERIFY(!stored->childGroups().contains(acc->id()));
    }

    // A save of every account writes each cookie jar after the jars the
    // writer still has, which are older: the file holds the jar as it was
    // at the save.
    void saveWritesTheCookieJarAfterTheOlderOnes()
    {
        auto acc = AccountManager::createAccount();
        acc->setUrl(QUrl(deadUrl));
        acc->setCredentials(new WebFlowCredentials(QStringLiteral("alice"), QStringLiteral("secret")));
        manager->addAccount(acc);
        auto *jar = acc->networkAccessManager()->cookieJar();
        // Name, domain and path are the same on each call, so the new value replaces the old one
        // and the jar keeps a single cookie.
        const auto setSession = [jar](const QByteArray &value) {
            QNetworkCookie cookie("session", value);
            cookie.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(1));
            jar->setCookiesFromUrl({ cookie }, QUrl(deadUrl));
        };

        holdSettingsWriterUntilWaitedFor();
        // The next account of a test gets the same identifier, and file.
        auto done = qScopeGuard([acc] {
            SettingsWriter::instance()->waitForDone();
            QFile::remove(acc->cookieJarPath());
        });
        // Two saves of the same jar with different values. Were the older one written last, the
        // file would end up with "old".
        setSession("old");
        manager->saveAccount(acc.data());
        setSession("new");
        manager->save(false);
        SettingsWriter::instance()->waitForDone();

        // A separate jar that reads the file, since the one in memory holds "new" in any case.
        CookieJar stored;
        QVERIFY(stored.restore(acc->cookieJarPath()));
        const auto cookies = stored.cookiesForUrl(QUrl(deadUrl));
        QCOMPARE(cookies.size(), 1);
        QCOMPARE(cookies.first().value(), QByteArray("new"));
    }

    void deleteAccountLeavesNoTrace()
    {
        // A fresh keyring takes a moment before its first entries read back.
        const QString warmUp = QStringLiteral("warm-up");
        QTRY_VERIFY_WITH_TIMEOUT((writeKeychain(warmUp, warmUp), readKeychain(warmUp) == warmUp), 20000);

        TestServer server;
        const QString appPassword = QStringLiteral("app-password-1");
        QVERIFY(server.addUser(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A.")));
        server.addAppPassword(QStringLiteral("alice"), appPassword);
        HttpFrontEnd front(&server);
        QString error;
        QVERIFY2(front.listen(0, &error), qPrintable(error));

        auto acc = AccountManager::createAccount();
        acc->setUrl(front.url());
        acc->setCredentials(new WebFlowCredentials(QStringLiteral("alice"), appPassword));
        auto *state = manager->addAccount(acc);
        manager->save(true);

        const QString passwordKey = AbstractCredentials::keychainKey(acc->url().toString(), QStringLiteral("alice"), acc->id());
        // All that the account owns must exist before it is deleted: the password entry, the
        // cookie file and the folder settings. Otherwise the checks that they are gone would pass
        // without proof.
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(passwordKey), appPassword, 10000);
        QFile cookieFile(acc->cookieJarPath());
        // Polled, because the file is written by the thread of the settings writer and may come
        // after save has returned.
        QTRY_VERIFY(QFileInfo::exists(acc->cookieJarPath()));
        {
            // These settings are placed in the group of the account: Folders/1/localPath ends up
            // as Accounts/0/Folders/1/localPath. The block destroys the object before the account
            // is deleted, so it cannot write its value back later.
            auto folders = state->settings();
            folders->setValue(QStringLiteral("Folders/1/localPath"), QStringLiteral("/tmp/x"));
        }
        QVERIFY(storedSettings()->contains(QStringLiteral("Accounts/0/Folders/1/localPath")));
        {
            // The secret lives in the keychain only.
            SettingsWriter::instance()->waitForDone();
            // The bytes of the file are searched, whatever the key, so the password would be found
            // under any name as long as it is stored as plain text.
            QFile config(configPath());
            QVERIFY(config.open(QIODevice::ReadOnly));
            QVERIFY(!config.readAll().contains(appPassword.toUtf8()));
        }

        // Requests made while connecting are left out; the search for the revocation starts at
        // this position.
        const auto logBefore = server.requestLog().size();
        QSignalSpy syncRemoved(manager.get(), &AccountManager::accountSyncConnectionRemoved);
        QSignalSpy removed(manager.get(), &AccountManager::accountRemoved);
        manager->deleteAccount(state);
        // The signals and the empty list are checked without waiting: they belong to the call
        // itself. Server, keychain and cookie file follow later and are polled or waited for.
        QCOMPARE(syncRemoved.count(), 1);
        QCOMPARE(removed.count(), 1);
        QVERIFY(manager->accounts().isEmpty());

        // Revoked on the server with the password itself.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                // The lambda is called anew on each poll, with a fresh copy of the log. It looks
                // at the first DELETE since the deletion, and that one must have been answered
                // with 200.
                const auto log = server.requestLog();
                for (int i = logBefore; i < log.size(); ++i) {
                    if (log.at(i).method == "DELETE" && log.at(i).path == QStringLiteral("/ocs/v2.php/core/apppassword"))
                        return log.at(i).status == 200;
                }
                return false;
            }(),
            10000);

        {
            auto stored = storedSettings();
            stored->beginGroup(QStringLiteral("Accounts"));
            // The group must be gone as a whole, so a leftover folder entry under it would be
            // noticed too.
            QVERIFY(!stored->childGroups().contains(QStringLiteral("0")));
        }
        // The writer's thread removes the cookie file.
        SettingsWriter::instance()->waitForDone();
        // The local pointer keeps the account object alive after the manager has dropped it, so
        // its path can still be asked for.
        QVERIFY(!QFileInfo::exists(acc->cookieJarPath()));
        QKeychain::Error keychainError = QKeychain::NoError;
        QTRY_VERIFY_WITH_TIMEOUT((readKeychain(passwordKey, &keychainError), keychainError == QKeychain::EntryNotFound), 10000);

        // The old app password is refused now.
        QNetworkAccessManager nam;
        // Sent with a network manager of its own, which has no cookies from the account: the
        // answer depends on the password alone.
        QNetworkRequest req(QUrl(front.url().toString() + QStringLiteral("/remote.php/dav/files/alice/")));
        req.setRawHeader("Authorization", "Basic " + QByteArray("alice:" + appPassword.toUtf8()).toBase64());
        auto *reply = nam.sendCustomRequest(req, "PROPFIND");
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QTRY_VERIFY(finished.count() == 1);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 401);
        reply->deleteLater();
    }
};

} // namespace VYC

// Needs the application object for widgets, as the legacy import tests show and click message
// boxes.
QTEST_MAIN(TestAccountManager)
#include "testaccountmanager.moc"
