/*
 * Asks for server pages through an account whose HTTPS server has a self-signed certificate, and
 * checks the question this raises. Each test gets a new server and front end and no settings file,
 * while one settings folder serves them all. A DialogWatcher callback answers the dialog while
 * fetchStatus() waits, so what the callback captured can be compared once the fetch returns. Other
 * tests call the dialog or the error handler directly, with certificates made by openssl or taken
 * from the system. The same binary also plays the later program start: with the child option it
 * restores the accounts, fetches once and reports through its exit code.
 */
#include <QtTest>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QNetworkReply>
#include <QProcess>
#include <QPushButton>
#include <QSslError>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTextBrowser>

#include "accountmanager.h"
#include "accountstatetesting.h"
#include "configfile.h"
#include "dialogwatcher.h"
#include "httpfrontend.h"
#include "sslerrordialog.h"
#include "ssldialogerrorhandler.h"
#include "testserver.h"

using namespace VYC;

// The question about an untrusted server certificate, under Xvfb: the
// report of the real dialog, the account requests against the test server's
// HTTPS front end with its self-signed certificate, and what a decision
// leaves for later requests and for the next start of the program.
namespace {

// init() registers this pair with the server and makeAccount() gives the same pair to the account;
// they have to match.
const QString userName = QStringLiteral("alice");
const QString password = QStringLiteral("secret");
const char childOption[] = "--fetch-with-restored-accounts";

// A self-signed certificate made by the openssl tool; empty when that fails.
QSslCertificate makeCertificate(const QString &subject)
{
    // Holds the key and the certificate only until the return; by then the certificate has been
    // read into memory.
    QTemporaryDir dir;
    QProcess openssl;
    // -nodes leaves the key without a passphrase and -subj supplies the names, so the tool has
    // nothing to prompt for.
    openssl.start(QStringLiteral("openssl"),
        { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
            QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
            QStringLiteral("-keyout"), dir.filePath(QStringLiteral("k.pem")), QStringLiteral("-out"),
            dir.filePath(QStringLiteral("c.pem")), QStringLiteral("-days"), QStringLiteral("3"), QStringLiteral("-subj"),
            subject });
    // waitForFinished() also returns false when the tool could not be started, so a machine
    // without openssl ends here too.
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
        return QSslCertificate();
    // value(0) gives a null certificate for an empty list, where first() would not be allowed.
    return QSslCertificate::fromPath(dir.filePath(QStringLiteral("c.pem"))).value(0);
}

// The fingerprint as the openssl tool computes it, in the report's form.
QString opensslFingerprint(const QSslCertificate &cert, const QString &digest)
{
    QProcess openssl;
    // No input file is named, so the tool reads the certificate from its standard input, written
    // below.
    openssl.start(QStringLiteral("openssl"),
        { QStringLiteral("x509"), QStringLiteral("-noout"), QStringLiteral("-fingerprint"), QLatin1Char('-') + digest });
    openssl.write(cert.toPem());
    // The channel closes once the buffered PEM text is written, which gives the tool its end of
    // input.
    openssl.closeWriteChannel();
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        return QString();
    // "sha256 Fingerprint=AB:CD:..."
    return QString::fromLatin1(openssl.readAllStandardOutput()).trimmed().section(QLatin1Char('='), 1).toLower();
}

// A CA certificate of this system issued before or from 2016.
QSslCertificate systemCertificate(bool before2016)
{
    const QDateTime limit(QDate(2016, 1, 1), QTime(0, 0), Qt::UTC);
    for (const auto &cert : QSslConfiguration::systemCaCertificates()) {
        // Both sides are bools: a certificate from 2015 gives true and is taken only when
        // before2016 is true. One issued exactly at the limit counts as from 2016.
        if ((cert.effectiveDate() < limit) == before2016)
            return cert;
    }
    return QSslCertificate();
}

// The text as the user reads it, with tags dropped and entities decoded; checks of the markup
// itself use toHtml() or certificateBlock(). The widget is found by its object name, so a rename
// in the dialog has to be followed here.
QString plainReport(SslErrorDialog *dialog)
{
    return dialog->findChild<QTextBrowser *>(QStringLiteral("_tbErrors"))->toPlainText();
}

QPushButton *okButton(SslErrorDialog *dialog)
{
    return dialog->findChild<QDialogButtonBox *>(QStringLiteral("_dialogButtonBox"))->button(QDialogButtonBox::Ok);
}

QCheckBox *trustBox(SslErrorDialog *dialog)
{
    return dialog->findChild<QCheckBox *>(QStringLiteral("_cbTrustConnect"));
}

// A click on the box itself, where the user ticks it.
void clickTrustBox(SslErrorDialog *dialog)
{
    QCheckBox *box = trustBox(dialog);
    QStyleOptionButton option;
    // Takes over the box's rectangle and state, so the indicator's place comes out in the box's
    // own coordinates, which mouseClick() expects.
    option.initFrom(box);
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, indicator.center());
}

// Sends one GET of status.php through the account and waits for its end.
QNetworkReply::NetworkError fetchStatus(const AccountPtr &acc)
{
    // The account may replace its manager meanwhile; this one stays until
    // the reply is done.
    const auto qnam = acc->sharedNetworkAccessManager();
    // Declared after qnam, so the reply is destroyed before this hold on its manager is given up.
    std::unique_ptr<QNetworkReply> reply(
        acc->sendRawRequest("GET", QUrl(acc->url().toString() + QStringLiteral("/status.php")), QNetworkRequest()));
    // The wait runs the event loop: in it the dialog is shown and answered, and the test server,
    // when it lives in this process, serves the request. The 30 seconds cover all of that.
    if (!QTest::qWaitFor([&reply] { return reply->isFinished(); }, 30000))
        return QNetworkReply::TimeoutError;
    return reply->isFinished() ? reply->error() : QNetworkReply::TimeoutError;
}

// What a second start of the program does: restore the accounts from the
// settings and fetch through the first one. Any question counts as a fault.
int fetchWithRestoredAccounts(const QString &confDir)
{
    // Each way to fail has its own exit code, so the parent's comparison tells the step: 2
    // settings folder, 3 restore or number of accounts, 4 a question was shown, 5 the fetch
    // failed.
    if (!ConfigFile::setConfDir(confDir))
        return 2;
    auto *manager = AccountManager::instance();
    if (manager->restore(false) != AccountManager::AccountsRestoreSuccess || manager->accounts().size() != 1)
        return 3;
    // Rejecting keeps an unexpected question from holding up the fetch; the watcher still counts
    // it.
    DialogWatcher<SslErrorDialog> watcher([](SslErrorDialog *dialog) { dialog->reject(); });
    const auto error = fetchStatus(manager->accounts().first()->account());
    manager->shutdown();
    // Looked at before the fetch's error: a rejected question makes the fetch fail as well, and
    // would otherwise be reported as 5.
    if (watcher.shown() != 0)
        return 4;
    return error == QNetworkReply::NoError ? 0 : 5;
}

} // namespace

class TestSslErrorDialog : public QObject
{
    Q_OBJECT

    QTemporaryDir confDir;
    std::unique_ptr<TestServer> server;
    // Works on a plain pointer to server, so it has to go first; the order of declaration ensures
    // that even without cleanup().
    std::unique_ptr<HttpFrontEnd> front;

    AccountPtr makeAccount()
    {
        auto acc = AccountManager::createAccount();
        acc->setUrl(front->url());
        // The id names the account's group in the settings: the tests look for its certificates
        // under Accounts/0.
        acc->setProperty("id", QStringLiteral("0"));
        acc->setCredentials(new TestCredentials(userName, password));
        // As the manager does for the accounts it holds.
        connect(acc.data(), &Account::wantsAccountSaved, AccountManager::instance(), &AccountManager::saveAccount);
        return acc;
    }

private slots:
    void initTestCase()
    {
        // Set before any account is made, so that the tests read and write their settings in the
        // temporary folder.
        QVERIFY(ConfigFile::setConfDir(confDir.path()));
    }

    void init()
    {
        // The folder outlives the single test; a certificate approved in one would otherwise still
        // be stored in the next, where a refusal must leave none.
        QFile::remove(ConfigFile().configFile());
        server = std::make_unique<TestServer>();
        QVERIFY(server->addUser(userName, password, QStringLiteral("Alice A.")));
        front = std::make_unique<HttpFrontEnd>(server.get());
        QString error;
        QVERIFY2(front->enableTls(&error), qPrintable(error));
        // Port 0 lets the system choose a free port, so accounts must take their address from
        // front->url() after this call.
        QVERIFY2(front->listen(0, &error), qPrintable(error));
    }

    void cleanup()
    {
        front.reset();
        server.reset();
    }

    void trustedCertificateIsKeptAndHonouredByANewProcess()
    {
        const auto acc = makeAccount();
        const auto cert = front->certificate();
        const QString sha256 = opensslFingerprint(cert, QStringLiteral("sha256"));
        const QString sha512 = opensslFingerprint(cert, QStringLiteral("sha512"));
        // An empty fingerprint would let the report checks below pass on the label alone.
        QVERIFY(!sha256.isEmpty() && !sha512.isEmpty());

        QString report;
        QString title;
        QString boxText;
        QList<bool> okEnabled;
        DialogWatcher<SslErrorDialog> watcher([&](SslErrorDialog *dialog) {
            report = plainReport(dialog);
            title = dialog->windowTitle();
            boxText = trustBox(dialog)->text();
            QPushButton *ok = okButton(dialog);
            // First of four readings: false before any tick, then true, false and true after the
            // three clicks on the box, as compared below.
            okEnabled << ok->isEnabled();
            // OK does nothing until the box is ticked, and stops again when
            // it is cleared.
            QTest::mouseClick(ok, Qt::LeftButton);
            clickTrustBox(dialog);
            okEnabled << ok->isEnabled();
            clickTrustBox(dialog);
            okEnabled << ok->isEnabled();
            clickTrustBox(dialog);
            okEnabled << ok->isEnabled();
            // The early click on the disabled OK button must not have closed the dialog.
            QVERIFY(dialog->isVisible());
            QTest::mouseClick(ok, Qt::LeftButton);
        });

        QCOMPARE(fetchStatus(acc), QNetworkReply::NoError);
        QCOMPARE(watcher.shown(), 1);
        // The parentheses keep the preprocessor from splitting the list at its commas into further
        // macro arguments.
        QCOMPARE(okEnabled, (QList<bool>{ false, true, false, true }));
        QCOMPARE(title, QStringLiteral("Untrusted Certificate"));
        QCOMPARE(boxText, QStringLiteral("Trust this certificate anyway"));
        QVERIFY2(report.contains(QStringLiteral("Cannot connect securely to 127.0.0.1:")), qPrintable(report));
        QVERIFY2(report.contains(QStringLiteral("Fingerprint (SHA-256): ") + sha256), qPrintable(report));
        QVERIFY2(report.contains(QStringLiteral("Fingerprint (SHA-512): ") + sha512), qPrintable(report));
        // A certificate made today shows no SHA-1 line.
        QVERIFY(!report.contains(QStringLiteral("SHA1")));
        QVERIFY(report.contains(QStringLiteral("with Certificate 127.0.0.1")));

        // Kept with the account, and asked no more.
        QCOMPARE(acc->approvedCerts(), QList<QSslCertificate>{ cert });
        QSettings stored(ConfigFile().configFile(), QSettings::IniFormat);
        QCOMPARE(stored.value(QStringLiteral("Accounts/0/General/CaCertificates")).toByteArray(), cert.toPem() + '\n');
        QCOMPARE(fetchStatus(acc), QNetworkReply::NoError);
        // The watcher counts over its whole life, so an unchanged 1 means the second fetch asked
        // nothing.
        QCOMPARE(watcher.shown(), 1);

        // The next start of the program trusts it too, without a question.
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), { QString::fromLatin1(childOption), confDir.path() });
        // The test server lives in this process: it must go on answering.
        QSignalSpy childDone(&child, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        // The spy waits in an event loop, where QProcess::waitForFinished() would block the server
        // the child is asking. The limit is above the child's own 30 seconds, so a fetch that
        // hangs there can still end with its exit code.
        QVERIFY(childDone.wait(60000));
        // Checked first, since the exit code means something only after a normal exit.
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
    }

    void refusalFailsTheRequestUntilSignIn_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::newRow("cancel") << QStringLiteral("cancel");
        QTest::newRow("escape") << QStringLiteral("escape");
        // Calls accept() directly, past the disabled OK button: the ticked box decides, not the
        // way the dialog was closed.
        QTest::newRow("accepted with the box clear") << QStringLiteral("accept");
    }

    void refusalFailsTheRequestUntilSignIn()
    {
        QFETCH(QString, answer);
        const auto acc = makeAccount();
        IdleAccountState state(acc);
        DialogWatcher<SslErrorDialog> watcher([&](SslErrorDialog *dialog) {
            if (answer == QLatin1String("cancel"))
                QTest::mouseClick(dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Cancel), Qt::LeftButton);
            else if (answer == QLatin1String("escape"))
                QTest::keyClick(dialog, Qt::Key_Escape);
            else
                dialog->accept();
        });

        QCOMPARE(fetchStatus(acc), QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(watcher.shown(), 1);
        // Refused for this session: no second question.
        QCOMPARE(fetchStatus(acc), QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(watcher.shown(), 1);
        QVERIFY(acc->approvedCerts().isEmpty());
        QVERIFY(!QSettings(ConfigFile().configFile(), QSettings::IniFormat).contains(QStringLiteral("Accounts/0/General/CaCertificates")));

        // Signing in again asks again.
        state.signOut();
        state.trySignIn();
        QCOMPARE(fetchStatus(acc), QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(watcher.shown(), 2);
    }

    void knownCertificatesAskNothing()
    {
        const auto acc = makeAccount();
        const auto cert = front->certificate();
        SslDialogErrorHandler handler;
        // Starts filled, so that finding it empty below shows the handler cleared it.
        QList<QSslCertificate> certs{ cert };
        DialogWatcher<SslErrorDialog> watcher([](SslErrorDialog *dialog) { dialog->reject(); });

        // Nothing to decide.
        QVERIFY(handler.handleErrors({}, QSslConfiguration(), &certs, acc));
        QVERIFY(certs.isEmpty());

        acc->addApprovedCerts({ cert });
        // Both errors carry the approved certificate, so even the wrong host name raises no
        // question.
        const QList<QSslError> errors{ QSslError(QSslError::SelfSignedCertificate, cert),
            QSslError(QSslError::HostNameMismatch, cert) };
        QVERIFY(handler.handleErrors(errors, QSslConfiguration(), &certs, acc));
        QVERIFY(certs.isEmpty());
        QCOMPARE(watcher.shown(), 0);

        // Without a place for the answer nothing can be approved.
        QVERIFY(!handler.handleErrors(errors, QSslConfiguration(), nullptr, acc));
    }

    void reportListsEachUntrustedCertificateOnce()
    {
        const auto acc = makeAccount();
        const auto first = makeCertificate(QStringLiteral("/CN=first.example/O=First Org/C=DE"));
        const auto second = makeCertificate(QStringLiteral("/CN=second.example/O=Second Org/OU=Ops"));
        QVERIFY(!first.isNull() && !second.isNull());

        SslErrorDialog one(acc);
        // Two errors of one certificate: it must be listed once, with both error texts in its
        // block.
        QVERIFY(!one.knowsAllFailingCerts({ QSslError(QSslError::SelfSignedCertificate, first),
            QSslError(QSslError::CertificateExpired, first) }));
        QCOMPARE(one.untrustedCertificates(), QList<QSslCertificate>{ first });
        QString html = one.findChild<QTextBrowser *>()->toHtml();
        QCOMPARE(html.count(QStringLiteral("<hr")), 0);
        QString text = plainReport(&one);
        QCOMPARE(text.count(QStringLiteral("with Certificate first.example")), 1);
        QVERIFY(text.contains(QSslError(QSslError::SelfSignedCertificate, first).errorString()));
        QVERIFY(text.contains(QSslError(QSslError::CertificateExpired, first).errorString()));
        QVERIFY(text.contains(QStringLiteral("Unit: <not specified>")));
        QVERIFY(text.contains(QStringLiteral("Country: DE")));
        QVERIFY(!text.contains(QStringLiteral("Additional errors:")));
        QVERIFY(!one.trustConnection());

        SslErrorDialog two(acc);
        // The third error carries no certificate, so it belongs to no block and goes under the
        // additional errors.
        QVERIFY(!two.knowsAllFailingCerts({ QSslError(QSslError::SelfSignedCertificate, first),
            QSslError(QSslError::SelfSignedCertificate, second), QSslError(QSslError::UnspecifiedError) }));
        QCOMPARE(two.untrustedCertificates(), (QList<QSslCertificate>{ first, second }));
        html = two.findChild<QTextBrowser *>()->toHtml();
        // Two certificate blocks and the additional errors are three sections with two rules
        // between them; the single section above had none.
        QCOMPARE(html.count(QStringLiteral("<hr")), 2);
        text = plainReport(&two);
        QVERIFY(text.contains(QStringLiteral("with Certificate second.example")));
        QVERIFY(text.contains(QStringLiteral("Unit: Ops")));
        QVERIFY(text.contains(QStringLiteral("Additional errors:")));
        QVERIFY(text.contains(QSslError(QSslError::UnspecifiedError).errorString()));
    }

    void certificateBlockEscapesEveryValue()
    {
        const auto acc = makeAccount();
        // A slash would begin the next field of the subject, so the values hold opening tags only.
        const auto hostile = makeCertificate(QStringLiteral("/CN=<img src=x>/O=A&B <Co>/OU=<i>ou"));
        QVERIFY(!hostile.isNull());
        SslErrorDialog dialog(acc);
        const QString block = dialog.certificateBlock(hostile);
        QVERIFY(!block.contains(QStringLiteral("<img")));
        QVERIFY(!block.contains(QStringLiteral("<i>")));
        QVERIFY(!block.contains(QStringLiteral("<Co>")));
        QVERIFY(block.contains(QStringLiteral("with Certificate &lt;img src=x&gt;")));
        QVERIFY(block.contains(QStringLiteral("Organization: A&amp;B &lt;Co&gt;")));
        // Self-signed: the issuer names are just as hostile.
        QVERIFY(block.contains(QStringLiteral("Issuer: &lt;img src=x&gt;")));

        // Shown as the text it is.
        QVERIFY(!dialog.knowsAllFailingCerts({ QSslError(QSslError::SelfSignedCertificate, hostile) }));
        // The browser turns the entities back into characters; an unescaped tag would have become
        // an image and be missing from the text.
        QVERIFY(plainReport(&dialog).contains(QStringLiteral("with Certificate <img src=x>")));
    }

    void sha1FingerprintOnlyForOldCertificates_data()
    {
        QTest::addColumn<bool>("before2016");
        QTest::newRow("issued before 2016") << true;
        QTest::newRow("issued from 2016") << false;
    }

    void sha1FingerprintOnlyForOldCertificates()
    {
        QFETCH(bool, before2016);
        const auto cert = systemCertificate(before2016);
        if (cert.isNull())
            QSKIP("no system CA certificate of that age");
        const auto acc = makeAccount();
        SslErrorDialog dialog(acc);
        const QString block = dialog.certificateBlock(cert);
        const QString sha1 = opensslFingerprint(cert, QStringLiteral("sha1"));
        QVERIFY(!sha1.isEmpty());
        // One comparison covers both rows: the SHA-1 line must be there for an old certificate and
        // absent for a newer one.
        QCOMPARE(block.contains(QStringLiteral("Fingerprint (SHA1): <tt>") + sha1 + QStringLiteral("</tt>")), before2016);
        QVERIFY(block.contains(QStringLiteral("Fingerprint (SHA-256): <tt>") + opensslFingerprint(cert, QStringLiteral("sha256"))));
        // The issuer's missing unit stays empty.
        if (cert.issuerInfo(QSslCertificate::OrganizationalUnitName).isEmpty())
            QVERIFY(block.contains(QStringLiteral("Unit: <br/>")));
    }
};

int main(int argc, char **argv)
{
    // Needed in child mode too, whose fetch runs an event loop and could bring up a dialog.
    QApplication app(argc, argv);
    // Decided before qExec(), which would take the option for one of its own arguments and refuse
    // it.
    if (argc == 3 && qstrcmp(argv[1], childOption) == 0)
        return fetchWithRestoredAccounts(QString::fromLocal8Bit(argv[2]));
    TestSslErrorDialog test;
    return QTest::qExec(&test, argc, argv);
}

#include "testsslerrordialog.moc"
