// The user's end-to-end encryption keys: every way an initialization ends,
// against the test server over HTTP on 127.0.0.1, with a real keychain
// (KEYRING) and the real passphrase dialog (gui, under Xvfb).

#include <QtTest>

#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QInputDialog>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QUrlQuery>

#include <qt5keychain/keychain.h>

#include "account.h"
#include "clientsideencryption.h"
#include "clientsideencryptionjobs.h"
#include "encryptionhelper.h"
#include "httpfrontend.h"
#include "messagecapture.h"
#include "syncenginefixture.h"
#include "theme.h"
#include "wordlist.h"

using namespace VYC;
using namespace VYC::Test;

namespace {

const QString user = QStringLiteral("alice");
const QString password = QStringLiteral("secret");
const QString e2ePath = QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v1/");
const QStringList suffixes = {QStringLiteral("_e2e-certificate"), QStringLiteral("_e2e-private"),
    QStringLiteral("_e2e-mnemonic")};
// The words of a mnemonic another device of the user made.
const QString seededMnemonic
    = QStringLiteral("abandon ability able about above absent absorb abstract absurd abuse access accident");

QByteArray katPrivateKey()
{
    QFile f(QStringLiteral(E2E_TEST_DATA "/kat-key.pem"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray run(const QString &program, const QStringList &args, const QByteArray &input = QByteArray())
{
    QProcess p;
    p.start(program, args);
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(30000);
    return p.readAllStandardOutput();
}

// A certificate request for the test key with the common name given.
QByteArray csrFor(const QString &commonName)
{
    QTemporaryDir dir;
    const QString keyFile = dir.filePath(QStringLiteral("key.pem"));
    QFile f(keyFile);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    f.write(katPrivateKey());
    f.close();
    return run(QStringLiteral("openssl"),
        {QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-key"), keyFile, QStringLiteral("-subj"),
            QStringLiteral("/CN=") + commonName});
}

QByteArray blobFor(const QByteArray &privateKey, const QString &mnemonic)
{
    const QByteArray salt = EncryptionHelper::generateRandom(40);
    const QString passphrase = mnemonic.split(QLatin1Char(' ')).join(QString()).toLower();
    return EncryptionHelper::encryptPrivateKey(EncryptionHelper::generatePassword(passphrase, salt), privateKey, salt);
}

enum class KeychainState { Missing, Present };

// Names a secret in a test's output without showing it.
QByteArray fingerprint(const QByteArray &secret)
{
    return QCryptographicHash::hash(secret, QCryptographicHash::Sha256).toHex().left(16);
}

// The child process of the restore test: initializes an account of the
// server at E2E_RESTORE_URL and reports what it got, by fingerprint.
int restoreInChild(int argc, char **argv)
{
    QApplication app(argc, argv);
    auto account = Account::create();
    account->setProperty("id", QStringLiteral("7"));
    account->setUrl(QUrl(qEnvironmentVariable("E2E_RESTORE_URL")));
    account->setDavUser(user);
    account->setCredentials(new HttpTestCredentials(user, password));
    QVariantMap e2e;
    e2e.insert(QStringLiteral("enabled"), true);
    e2e.insert(QStringLiteral("api-version"), QStringLiteral("1.2"));
    QVariantMap caps;
    caps.insert(QStringLiteral("end-to-end-encryption"), e2e);
    account->setCapabilities(caps);
    int ends = 0;
    bool result = false;
    QObject::connect(account->e2e(), &ClientSideEncryption::initializationFinished, &app, [&](bool isNew) {
        ++ends;
        result = isNew;
        QTimer::singleShot(200, &app, &QCoreApplication::quit);
    });
    account->e2e()->initialize(account);
    QTimer::singleShot(30000, &app, &QCoreApplication::quit);
    app.exec();
    const ClientSideEncryption *keys = account->e2e();
    const QByteArray report = QByteArray("finished ") + (ends == 1 ? (result ? "true" : "false") : "not once")
        + "; private key " + fingerprint(keys->_privateKey) + "; certificate "
        + fingerprint(keys->_certificate.toPem()) + "; mnemonic " + fingerprint(keys->_mnemonic.toUtf8());
    printf("%s\n", report.constData());
    return 0;
}

}

class TestClientSideEncryption : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestServer> server;
    std::unique_ptr<HttpFrontEnd> frontEnd;
    AccountPtr account;
    QList<QPointer<QTimer>> dialogAnswerers;

    AccountPtr newAccount()
    {
        auto a = Account::create();
        a->setProperty("id", QStringLiteral("7"));
        a->setUrl(frontEnd->url());
        a->setDavUser(user);
        a->setCredentials(new HttpTestCredentials(user, password));
        a->setServerVersion(server->version());
        a->setCapabilities(capabilitiesOf(*server));
        return a;
    }

    void enableE2e(const QString &apiVersion = QStringLiteral("1.2"), bool enabled = true)
    {
        QJsonObject e2e;
        e2e.insert(QStringLiteral("enabled"), enabled);
        e2e.insert(QStringLiteral("api-version"), apiVersion);
        QJsonObject caps;
        caps.insert(QStringLiteral("end-to-end-encryption"), e2e);
        server->mergeCapabilities(caps);
        account->setCapabilities(capabilitiesOf(*server));
    }

    // What the keychain holds for the account under one suffix; empty when
    // nothing.
    QByteArray keychainEntry(const AccountPtr &a, const QString &suffix)
    {
        QKeychain::ReadPasswordJob job(Theme::instance()->appName());
        job.setAutoDelete(false);
        job.setInsecureFallback(false);
        job.setKey(AbstractCredentials::keychainKey(a->url().toString(), user + suffix, a->id()));
        QSignalSpy done(&job, &QKeychain::Job::finished);
        job.start();
        if (!done.wait(10000) || job.error() != QKeychain::NoError)
            return {};
        return job.binaryData();
    }

    void writeKeychainEntry(const AccountPtr &a, const QString &suffix, const QByteArray &data)
    {
        QKeychain::WritePasswordJob job(Theme::instance()->appName());
        job.setAutoDelete(false);
        job.setInsecureFallback(false);
        job.setKey(AbstractCredentials::keychainKey(a->url().toString(), user + suffix, a->id()));
        job.setBinaryData(data);
        QSignalSpy done(&job, &QKeychain::Job::finished);
        job.start();
        QVERIFY(done.wait(10000));
        QCOMPARE(job.error(), QKeychain::NoError);
    }

    void verifyKeychain(KeychainState state)
    {
        for (const QString &suffix : suffixes)
            QCOMPARE(keychainEntry(account, suffix).isEmpty(), state == KeychainState::Missing);
    }

    QVector<LoggedRequest> e2eRequests(const QByteArray &method = QByteArray(), const QString &endpoint = QString()) const
    {
        QVector<LoggedRequest> out;
        for (const auto &r : server->requestLog()) {
            if (r.path.startsWith(e2ePath) && (method.isEmpty() || r.method == method)
                && (endpoint.isEmpty() || r.path == e2ePath + endpoint))
                out.append(r);
        }
        return out;
    }

    // Runs one initialization to its end; the argument of its one
    // initializationFinished.
    bool initialize(const AccountPtr &a, bool *ended = nullptr)
    {
        QSignalSpy finished(a->e2e(), &ClientSideEncryption::initializationFinished);
        a->e2e()->initialize(a);
        const bool came = !finished.isEmpty() || finished.wait(60000);
        // nothing more arrives afterwards
        QTest::qWait(0);
        if (ended)
            *ended = came && finished.size() == 1;
        return came && finished.first().first().toBool();
    }

    // The user's keys as another device left them on the server.
    void seedServerKeys(const QString &commonName = user, const QByteArray &blob = QByteArray())
    {
        const QByteArray certificate = server->e2eApi().signRequest(csrFor(commonName));
        QVERIFY(!certificate.isEmpty());
        server->e2eApi().seedUserKeys(user, certificate, blob.isEmpty() ? blobFor(katPrivateKey(), seededMnemonic) : blob);
    }

    // Answers the passphrase dialogs that come, one entry each; an empty
    // entry cancels. Returns how many dialogs were seen.
    void answerDialogs(const QStringList &entries, int *seen, bool *maskedWithToggle)
    {
        auto pending = std::make_shared<QStringList>(entries);
        auto *timer = new QTimer(this);
        dialogAnswerers.append(timer);
        timer->setInterval(20);
        connect(timer, &QTimer::timeout, this, [timer, pending, seen, maskedWithToggle] {
            auto *dialog = qobject_cast<QInputDialog *>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("e2eMnemonicEdit"));
            if (!edit)
                return;
            ++*seen;
            if (maskedWithToggle) {
                auto *toggle = edit->findChild<QAction *>(QStringLiteral("e2eMnemonicShow"));
                bool ok = edit->echoMode() == QLineEdit::Password && toggle;
                if (toggle) {
                    toggle->trigger();
                    ok = ok && edit->echoMode() == QLineEdit::Normal;
                    toggle->trigger();
                    ok = ok && edit->echoMode() == QLineEdit::Password;
                }
                *maskedWithToggle = *maskedWithToggle && ok;
            }
            const QString entry = pending->isEmpty() ? QString() : pending->takeFirst();
            if (entry.isEmpty()) {
                QTest::keyClick(edit, Qt::Key_Escape);
            } else {
                edit->selectAll();
                QTest::keyClick(edit, Qt::Key_Delete);
                QTest::keyClicks(edit, entry);
                QTest::keyClick(edit, Qt::Key_Return);
            }
            if (pending->isEmpty() && entry.isEmpty())
                timer->deleteLater();
        });
        timer->start();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(!katPrivateKey().isEmpty());
    }

    void init()
    {
        server = std::make_unique<TestServer>();
        QVERIFY(server->addUser(user, password));
        frontEnd = std::make_unique<HttpFrontEnd>(server.get());
        QString error;
        QVERIFY2(frontEnd->listen(0, &error), qPrintable(error));
        account = newAccount();
    }

    void cleanup()
    {
        for (const auto &timer : qAsConst(dialogAnswerers))
            delete timer.data();
        dialogAnswerers.clear();
        if (account) {
            QSignalSpy forgotten(account->e2e(), &ClientSideEncryption::sensitiveDataForgotten);
            // the keychain entries of one test never reach the next
            account->e2e()->_privateKey = "x";
            account->e2e()->forgetSensitiveData(account);
            QVERIFY(!forgotten.isEmpty() || forgotten.wait(10000));
        }
        account.clear();
        frontEnd.reset();
        server.reset();
    }

    void withoutTheCapabilityNothingIsAsked_data()
    {
        QTest::addColumn<bool>("announce");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("apiVersion");
        QTest::newRow("not announced") << false << true << QStringLiteral("1.2");
        QTest::newRow("disabled") << true << false << QStringLiteral("1.2");
        QTest::newRow("api 1.0") << true << true << QStringLiteral("1.0");
    }

    void withoutTheCapabilityNothingIsAsked()
    {
        QFETCH(bool, announce);
        QFETCH(bool, enabled);
        QFETCH(QString, apiVersion);
        if (announce)
            enableE2e(apiVersion, enabled);
        account->setE2eEncryptionKeysGenerationAllowed(true);
        bool ended = false;
        QCOMPARE(initialize(account, &ended), false);
        QVERIFY(ended);
        QVERIFY(e2eRequests().isEmpty());
        QVERIFY(!account->e2e()->sensitiveDataRemaining());
    }

    // No keys anywhere and generation allowed: a key pair, a certificate the
    // server signs, the private key stored encrypted with a new mnemonic.
    void newKeysAreMadeStoredAndRestoredFromTheKeychain()
    {
        enableE2e();
        account->setE2eEncryptionKeysGenerationAllowed(true);
        MessageCapture log;
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
        bool ended = false;
        const bool isNew = initialize(account, &ended);
        QLoggingCategory::setFilterRules(QString());
        if (!isNew)
            fprintf(stderr, "%s\n", qPrintable(log.lines().join(QLatin1Char('\n'))));
        QVERIFY(isNew);
        QVERIFY(ended);

        ClientSideEncryption *e2e = account->e2e();
        QVERIFY(!e2e->_privateKey.isEmpty());
        QVERIFY(!e2e->_certificate.isNull());
        QVERIFY(!e2e->_publicKey.isNull());
        QCOMPARE(e2e->_certificate.subjectInfo(QSslCertificate::CommonName), QStringList{user});
        const QStringList words = e2e->_mnemonic.split(QLatin1Char(' '));
        QCOMPARE(words.size(), 12);
        QCOMPARE(QSet<QString>(words.begin(), words.end()).size(), 12);
        for (const QString &word : words)
            QVERIFY(WordList::allWords().contains(word));

        // the server holds the certificate and the private key, encrypted so
        // that the mnemonic's words run together unlock it
        QCOMPARE(server->e2eApi().userCertificate(user), e2e->_certificate.toPem());
        const QByteArray blob = server->e2eApi().userPrivateKey(user);
        const QByteArray derived
            = EncryptionHelper::generatePassword(words.join(QString()), EncryptionHelper::extractPrivateKeySalt(blob));
        QCOMPARE(EncryptionHelper::decryptPrivateKey(derived, blob), e2e->_privateKey);
        QVERIFY(e2e->_privateKey.startsWith("-----BEGIN PRIVATE KEY-----"));

        // the certificate request was signed with SHA-256
        const auto csrRequests = e2eRequests("POST", QStringLiteral("public-key"));
        QCOMPARE(csrRequests.size(), 1);
        const QByteArray csr = QUrlQuery(QString::fromLatin1(csrRequests.first().body))
                                   .queryItemValue(QStringLiteral("csr"), QUrl::FullyDecoded)
                                   .toLatin1();
        const QByteArray csrText = run(QStringLiteral("openssl"), {QStringLiteral("req"), QStringLiteral("-noout"),
            QStringLiteral("-text")}, csr);
        QVERIFY2(csrText.contains("sha256WithRSAEncryption"), csrText.constData());

        // all three entries are in the keychain
        QCOMPARE(keychainEntry(account, QStringLiteral("_e2e-certificate")), e2e->_certificate.toPem());
        QCOMPARE(keychainEntry(account, QStringLiteral("_e2e-private")), e2e->_privateKey);
        QCOMPARE(QString::fromUtf8(keychainEntry(account, QStringLiteral("_e2e-mnemonic"))), e2e->_mnemonic);

        // no secret reached the log, debug lines included
        const QString logText = log.lines().join(QLatin1Char('\n'));
        QVERIFY(!logText.isEmpty());
        QVERIFY(!logText.contains(e2e->_mnemonic));
        QVERIFY(!logText.contains(words.join(QString())));
        QVERIFY(!logText.contains(QStringLiteral("PRIVATE KEY")));
        QVERIFY(!logText.contains(QString::fromLatin1(blob.left(40))));

        // a new process: all from the keychain, no key request
        server->clearRequestLog();
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("E2E_RESTORE_URL"), frontEnd->url().toString());
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        QSignalSpy childDone(&child, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        QVERIFY(childDone.wait(60000));
        const QByteArray report = child.readAllStandardOutput().trimmed();
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(report,
            QByteArray("finished false; private key ") + fingerprint(e2e->_privateKey) + "; certificate "
                + fingerprint(e2e->_certificate.toPem()) + "; mnemonic " + fingerprint(e2e->_mnemonic.toUtf8()));
        QVERIFY(e2eRequests().isEmpty());

        // forgetting empties memory and the keychain
        QSignalSpy forgotten(e2e, &ClientSideEncryption::sensitiveDataForgotten);
        e2e->forgetSensitiveData(account);
        QTRY_VERIFY(!forgotten.isEmpty());
        QVERIFY(!e2e->sensitiveDataRemaining());
        QVERIFY(e2e->_publicKey.isNull());
        verifyKeychain(KeychainState::Missing);
        const QByteArray found = run(QStringLiteral("secret-tool"),
            {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("server"), Theme::instance()->appName()});
        QVERIFY2(!found.contains("_e2e-"), found.constData());
    }

    void withoutPermissionNoKeysAreMade()
    {
        enableE2e();
        bool ended = false;
        QCOMPARE(initialize(account, &ended), false);
        QVERIFY(ended);
        QVERIFY(e2eRequests("POST").isEmpty());
        QVERIFY(!account->e2e()->sensitiveDataRemaining());
        verifyKeychain(KeychainState::Missing);
    }

    void withoutPromptOnlyTheCertificateIsKnown()
    {
        enableE2e();
        seedServerKeys();
        bool ended = false;
        QCOMPARE(initialize(account, &ended), false);
        QVERIFY(ended);
        QVERIFY(!account->e2e()->_certificate.isNull());
        QVERIFY(!account->e2e()->_publicKey.isNull());
        QVERIFY(account->e2e()->_privateKey.isEmpty());
        QVERIFY(account->e2e()->_mnemonic.isEmpty());
        verifyKeychain(KeychainState::Missing);
    }

    // The real dialog: a wrong phrase asks again, blanks and capitals still
    // unlock, and what was typed is kept as typed.
    void typedMnemonicUnlocksTheServersKey()
    {
        enableE2e();
        seedServerKeys();
        account->setAskUserForMnemonic(true);
        const QString typed = QStringLiteral("  Abandon ability  ABLE about above absent absorb abstract absurd abuse access accident ");
        int seen = 0;
        bool masked = true;
        answerDialogs({QStringLiteral("zoo zoo zoo"), typed}, &seen, &masked);
        MessageCapture log;
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
        bool ended = false;
        QCOMPARE(initialize(account, &ended), false);
        QLoggingCategory::setFilterRules(QString());
        QVERIFY(ended);
        QCOMPARE(seen, 2);
        QVERIFY(masked);

        ClientSideEncryption *e2e = account->e2e();
        QCOMPARE(e2e->_privateKey, katPrivateKey());
        QCOMPARE(e2e->_mnemonic, typed);
        QVERIFY(!e2e->_certificate.isNull());
        QCOMPARE(QString::fromUtf8(keychainEntry(account, QStringLiteral("_e2e-mnemonic"))), typed);
        QCOMPARE(keychainEntry(account, QStringLiteral("_e2e-private")), katPrivateKey());
        QCOMPARE(keychainEntry(account, QStringLiteral("_e2e-certificate")), e2e->_certificate.toPem());

        const QString logText = log.lines().join(QLatin1Char('\n'));
        QVERIFY(!logText.contains(QStringLiteral("abandonability")));
        QVERIFY(!logText.contains(typed.trimmed()));
        QVERIFY(!logText.contains(QStringLiteral("PRIVATE KEY")));
    }

    void cancelledPromptKeepsOnlyTheCertificate()
    {
        enableE2e();
        seedServerKeys();
        account->setAskUserForMnemonic(true);
        int seen = 0;
        answerDialogs({QString()}, &seen, nullptr);
        bool ended = false;
        QCOMPARE(initialize(account, &ended), false);
        QVERIFY(ended);
        QCOMPARE(seen, 1);
        QVERIFY(!account->e2e()->_certificate.isNull());
        QVERIFY(!account->e2e()->_publicKey.isNull());
        QVERIFY(account->e2e()->_privateKey.isEmpty());
        QVERIFY(account->e2e()->_mnemonic.isEmpty());
        verifyKeychain(KeychainState::Missing);
    }

    // Forgetting the account's secrets, as its removal does, closes the
    // passphrase question still open for it: nothing is unlocked or stored
    // afterwards.
    void forgettingTheSecretsClosesThePassphraseQuestion()
    {
        enableE2e();
        seedServerKeys();
        account->setAskUserForMnemonic(true);
        int forgotten = 0;
        bool stayedOpen = false;
        QTimer watcher;
        watcher.setInterval(20);
        connect(&watcher, &QTimer::timeout, this, [&] {
            auto *dialog = qobject_cast<QInputDialog *>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            if (forgotten == 0) {
                ++forgotten;
                account->e2e()->forgetSensitiveData(account);
                return;
            }
            // Still open a tick later: closed here, so that the test ends.
            stayedOpen = true;
            dialog->reject();
        });
        watcher.start();
        account->e2e()->initialize(account);
        QTRY_COMPARE_WITH_TIMEOUT(forgotten, 1, 60000);
        QTRY_VERIFY(!QApplication::activeModalWidget());
        watcher.stop();
        QVERIFY(!stayedOpen);
        QVERIFY(!account->e2e()->isInitializing());
        QVERIFY(account->e2e()->_privateKey.isEmpty());
        QVERIFY(account->e2e()->_mnemonic.isEmpty());
        verifyKeychain(KeychainState::Missing);
    }

    // What the server sends is checked before anything is kept.
    void badServerInputEndsWithoutKeychainWrites_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("seed"); // 0 none, 1 the user's keys, 2 another user's certificate,
                                       // 3 invalid PEM, 4 an unreadable key blob
        const QString publicKey = QStringLiteral("GET ^/ocs/v2.php/apps/end_to_end_encryption/api/v1/public-key$");
        QTest::newRow("certificate member missing") << publicKey + QStringLiteral(" status=200 body={\"ocs\":{\"meta\":{\"statuscode\":200},\"data\":{}}}") << 0;
        QTest::newRow("reply not JSON") << publicKey + QStringLiteral(" status=200 body=<html>") << 0;
        QTest::newRow("server key member missing")
            << QStringLiteral("GET ^/ocs/v2.php/apps/end_to_end_encryption/api/v1/server-key$ status=200 body={\"ocs\":{\"meta\":{\"statuscode\":200},\"data\":{}}}")
            << 1;
        QTest::newRow("certificate of another user") << QString() << 2;
        QTest::newRow("invalid PEM") << QString() << 3;
        QTest::newRow("key blob that cannot decrypt") << QString() << 4;
        QTest::newRow("private key request fails")
            << QStringLiteral("GET ^/ocs/v2.php/apps/end_to_end_encryption/api/v1/private-key$ status=500") << 1;
    }

    void badServerInputEndsWithoutKeychainWrites()
    {
        QFETCH(QString, fault);
        QFETCH(int, seed);
        enableE2e();
        account->setAskUserForMnemonic(true);
        account->setE2eEncryptionKeysGenerationAllowed(true);
        if (!fault.isEmpty()) {
            FaultRule rule;
            QString error;
            QVERIFY2(FaultRule::parse(fault, &rule, &error), qPrintable(error));
            server->addFault(rule);
        }
        if (seed == 1)
            seedServerKeys();
        else if (seed == 2)
            seedServerKeys(QStringLiteral("bob"));
        else if (seed == 3)
            server->e2eApi().seedUserKeys(user, "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n",
                blobFor(katPrivateKey(), seededMnemonic));
        else if (seed == 4)
            seedServerKeys(user, "c29tZXRoaW5n");
        int seen = 0;
        answerDialogs({}, &seen, nullptr);
        bool ended = false;
        QCOMPARE(initialize(account, &ended), false);
        QVERIFY(ended);
        QCOMPARE(seen, 0);
        QVERIFY(account->e2e()->_privateKey.isEmpty());
        verifyKeychain(KeychainState::Missing);
        // nothing was made up in place of what the server should have had
        QVERIFY(e2eRequests("POST").isEmpty());
    }

    // Certificates the server's current key does not validate: a few
    // rounds, then initialization ends.
    void invalidServerKeyCycleEnds()
    {
        enableE2e();
        seedServerKeys();
        server->e2eApi().replaceServerKey();
        account->setAskUserForMnemonic(true);
        bool ended = false;
        QCOMPARE(initialize(account, &ended), false);
        QVERIFY(ended);
        QCOMPARE(e2eRequests("GET", QStringLiteral("public-key")).size(),
            ClientSideEncryption::maxInvalidServerKeyRetries + 1);
        QVERIFY(!account->e2e()->sensitiveDataRemaining());
        verifyKeychain(KeychainState::Missing);
    }

    void failedKeyUploadsEndInitialization_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("signing refused")
            << QStringLiteral("POST ^/ocs/v2.php/apps/end_to_end_encryption/api/v1/public-key$ status=500");
        QTest::newRow("key upload refused")
            << QStringLiteral("POST ^/ocs/v2.php/apps/end_to_end_encryption/api/v1/private-key$ status=403");
        QTest::newRow("server key unavailable")
            << QStringLiteral("GET ^/ocs/v2.php/apps/end_to_end_encryption/api/v1/server-key$ status=503");
        QTest::newRow("certificate request fails")
            << QStringLiteral("GET ^/ocs/v2.php/apps/end_to_end_encryption/api/v1/public-key$ status=500");
    }

    void failedKeyUploadsEndInitialization()
    {
        QFETCH(QString, fault);
        enableE2e();
        account->setE2eEncryptionKeysGenerationAllowed(true);
        FaultRule rule;
        QString error;
        QVERIFY2(FaultRule::parse(fault, &rule, &error), qPrintable(error));
        server->addFault(rule);
        bool ended = false;
        QCOMPARE(initialize(account, &ended), false);
        QVERIFY(ended);
        QVERIFY(account->e2e()->_privateKey.isEmpty());
        QVERIFY(account->e2e()->_mnemonic.isEmpty());
        verifyKeychain(KeychainState::Missing);
    }

    // The server signs a certificate for another key than the new one:
    // nothing of the new identity is kept.
    void certificateForAnotherKeyIsForgotten()
    {
        enableE2e();
        account->setE2eEncryptionKeysGenerationAllowed(true);
        QJsonObject data;
        data.insert(QStringLiteral("public-key"), QString::fromLatin1(server->e2eApi().signRequest(csrFor(user))));
        QJsonObject meta;
        meta.insert(QStringLiteral("statuscode"), 200);
        QJsonObject ocs;
        ocs.insert(QStringLiteral("meta"), meta);
        ocs.insert(QStringLiteral("data"), data);
        QJsonObject top;
        top.insert(QStringLiteral("ocs"), ocs);
        // a fault's body is one word: blanks go as JSON escapes
        const QString body = QString::fromLatin1(QJsonDocument(top).toJson(QJsonDocument::Compact))
                                 .replace(QLatin1Char(' '), QStringLiteral("\\u0020"));
        FaultRule rule;
        QString error;
        QVERIFY2(FaultRule::parse(QStringLiteral("POST ^/ocs/v2.php/apps/end_to_end_encryption/api/v1/public-key$ status=200 body=")
                     + body, &rule, &error),
            qPrintable(error));
        server->addFault(rule);
        QSignalSpy forgotten(account->e2e(), &ClientSideEncryption::sensitiveDataForgotten);
        bool ended = false;
        QCOMPARE(initialize(account, &ended), false);
        QVERIFY(ended);
        QTRY_VERIFY(!forgotten.isEmpty());
        QVERIFY(!account->e2e()->sensitiveDataRemaining());
        QVERIFY(e2eRequests("POST", QStringLiteral("private-key")).isEmpty());
        verifyKeychain(KeychainState::Missing);
    }

    // Certificate and key in the keychain but no mnemonic: the keychain's
    // copies are not used, the server is asked.
    void keychainWithoutMnemonicGoesToTheServer()
    {
        enableE2e();
        seedServerKeys();
        writeKeychainEntry(account, QStringLiteral("_e2e-certificate"), server->e2eApi().userCertificate(user));
        writeKeychainEntry(account, QStringLiteral("_e2e-private"), katPrivateKey());
        bool ended = false;
        QCOMPARE(initialize(account, &ended), false);
        QVERIFY(ended);
        QCOMPARE(e2eRequests("GET", QStringLiteral("public-key")).size(), 1);
        QVERIFY(!account->e2e()->_certificate.isNull());
        QVERIFY(account->e2e()->_privateKey.isEmpty());
        QVERIFY(account->e2e()->_mnemonic.isEmpty());
    }

    void forgettingNothingEndsAtOnce()
    {
        QSignalSpy forgotten(account->e2e(), &ClientSideEncryption::sensitiveDataForgotten);
        account->e2e()->forgetSensitiveData(account);
        QCOMPARE(forgotten.size(), 1);
    }
};

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet("E2E_RESTORE_URL"))
        return restoreInChild(argc, argv);
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestClientSideEncryption test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "testclientsideencryption.moc"
