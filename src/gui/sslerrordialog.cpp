/*
 * Decides whether the certificate errors of a connection need the user's answer, and builds the
 * HTML that puts the question. knowsAllFailingCerts() has to run first: it holds the errors
 * against the account's approved certificates, collects the rest in _untrustedCertificates and
 * loads report() into the browser if anything is left. report() reads that same list and adds a
 * certificateBlock() for each entry. Once the dialog has closed, trustConnection() gives the
 * answer and untrustedCertificates() the certificates it covers; nothing here stores an approval.
 */
#include "sslerrordialog.h"
#include "ui_sslerrordialog.h"

#include <QCryptographicHash>
#include <QPushButton>
#include <QTextDocument>

#include "theme.h"
#include "utility.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcSslErrorDialog, "skarvelin.gui.sslerrordialog", QtInfoMsg)

namespace {

// The selectors have to match the div ids written by report() and certificateBlock(); an id
// renamed on one side only loses its formatting without any error.
const char styleSheetC[] = "#cert {margin-left: 5px;} "
                           "#ca_error { color:#a00011; margin-left:5px; margin-right:5px; }"
                           "#ca_error p { margin-top: 2px; margin-bottom:2px; }"
                           "#ccert { margin-left: 5px; }"
                           "#issuer { margin-left: 5px; }"
                           "tt { font-size: small; }";

// Every value of a certificate comes from whoever made it: escaped before it
// goes into the report.
QString escapedJoin(const QStringList &values)
{
    // A field may occur several times in a certificate: "A" and "B" become "A;B". A missing field
    // gives an empty string, which certificateBlock() relies on to spot it.
    return Utility::escape(values.join(QLatin1Char(';')));
}

// The digest is raw bytes, so it is turned into hex before formatting: the 20 bytes of SHA-1
// become 40 digits, the 32 of SHA-256 become 64.
QString fingerprint(const QSslCertificate &cert, QCryptographicHash::Algorithm algorithm)
{
    return Utility::formatFingerprint(cert.digest(algorithm).toHex(), true);
}

} // namespace

SslErrorDialog::SslErrorDialog(AccountPtr account, QWidget *parent)
    : QDialog(parent)
    , _ui(new Ui::SslErrorDialog)
    , _account(std::move(account))
{
    // Has to come first: the widgets used below do not exist until setupUi() has created them.
    _ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setWindowTitle(tr("Untrusted Certificate"));

    QPushButton *okButton = _ui->_dialogButtonBox->button(QDialogButtonBox::Ok);
    okButton->setEnabled(false);
    // Where the theme forbids bad certificates the box cannot be clicked, so OK stays disabled and
    // the dialog can't be accepted through it. The connection below listens to clicked, which a
    // setChecked() call from code does not emit.
    _ui->_cbTrustConnect->setEnabled(!Theme::instance()->forbidBadSSL());
    // OK is usable exactly while the box is ticked.
    connect(_ui->_cbTrustConnect, &QAbstractButton::clicked, okButton, &QWidget::setEnabled);
    okButton->setDefault(true);
    connect(_ui->_dialogButtonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(_ui->_dialogButtonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// Defined here because the unique_ptr needs the complete Ui::SslErrorDialog to delete it, and the
// header only declares that class.
SslErrorDialog::~SslErrorDialog() = default;

// With two errors on an unapproved certificate A and one on an approved B, the list ends up
// holding A once and the result is false. When the result is true the list is empty.
bool SslErrorDialog::knowsAllFailingCerts(const QList<QSslError> &errors)
{
    _untrustedCertificates.clear();
    const auto approved = _account->approvedCerts();

    QStringList errorTexts;
    QStringList additionalErrors;
    for (const auto &error : errors) {
        // The second test keeps each certificate in the list once. A further error on a listed
        // certificate is skipped here but not lost, since report() goes through the full error
        // list again.
        if (approved.contains(error.certificate()) || _untrustedCertificates.contains(error.certificate()))
            continue;
        errorTexts << error.errorString();
        // An error without a certificate cannot be approved on its own.
        if (error.certificate().isNull())
            additionalErrors << error.errorString();
        else
            _untrustedCertificates << error.certificate();
    }

    // errorTexts also counts errors that have no certificate, so one of those is enough to require
    // the dialog even while _untrustedCertificates is empty.
    if (errorTexts.isEmpty()) {
        _allKnown = true;
        return true;
    }

    // The browser owns the document from here on.
    auto *doc = new QTextDocument(_ui->_tbErrors);
    // The style sheet must be registered before setHtml(), which looks it up while parsing, under
    // the name given in the report's link element.
    doc->addResource(QTextDocument::StyleSheetResource, QUrl(QStringLiteral("format.css")),
        QString::fromLatin1(styleSheetC));
    doc->setHtml(report(errors, additionalErrors));
    _ui->_tbErrors->setDocument(doc);
    _ui->_tbErrors->show();
    return false;
}

// Expects _untrustedCertificates to be filled already. Error texts and the host name are escaped
// here, while certificateBlock() returns finished HTML that must not be escaped again.
QString SslErrorDialog::report(const QList<QSslError> &errors, const QStringList &additionalErrors)
{
    QString msg = QStringLiteral("<html><head>"
                                 "<link rel='stylesheet' type='text/css' href='format.css'>"
                                 "</head><body>");
    msg += QStringLiteral("<h3>")
        + tr("Cannot connect securely to <i>%1</i>:").arg(Utility::escape(_account->url().host(QUrl::FullyDecoded)))
        + QStringLiteral("</h3>");
    msg += QStringLiteral("<div id=\"ca_errors\">");
    for (const auto &cert : qAsConst(_untrustedCertificates)) {
        msg += QStringLiteral("<div id=\"ca_error\">");
        // Gathers all errors of this certificate above its details, wherever they stand in the
        // list.
        for (const auto &error : errors) {
            if (error.certificate() == cert)
                msg += QStringLiteral("<p>") + Utility::escape(error.errorString()) + QStringLiteral("</p>");
        }
        msg += QStringLiteral("</div>");
        msg += certificateBlock(cert);
        if (_untrustedCertificates.count() > 1)
            msg += QStringLiteral("<hr/>");
    }
    if (!additionalErrors.isEmpty()) {
        msg += QStringLiteral("<h4>") + tr("Additional errors:") + QStringLiteral("</h4>");
        for (const auto &text : additionalErrors) {
            msg += QStringLiteral("<div id=\"ca_error\">");
            msg += QStringLiteral("<p>") + Utility::escape(text) + QStringLiteral("</p>");
            msg += QStringLiteral("</div>");
        }
    }
    msg += QStringLiteral("</div></body></html>");
    return msg;
}

QString SslErrorDialog::certificateBlock(const QSslCertificate &cert)
{
    // Already HTML, with its angle brackets as entities. That is why orNotSpecified() is applied
    // after escaping: the other way round the user would see the entities themselves.
    const QString notSpecified = tr("&lt;not specified&gt;");
    const auto orNotSpecified = [&notSpecified](const QString &value) {
        return value.isEmpty() ? notSpecified : value;
    };

    QString msg = QStringLiteral("<div id=\"cert\">");
    msg += QStringLiteral("<h3>")
        + tr("with Certificate %1").arg(escapedJoin(cert.subjectInfo(QSslCertificate::CommonName)))
        + QStringLiteral("</h3>");

    msg += QStringLiteral("<div id=\"ccert\">");
    QStringList lines;
    lines << tr("Organization: %1").arg(orNotSpecified(escapedJoin(cert.subjectInfo(QSslCertificate::Organization))));
    lines << tr("Unit: %1").arg(orNotSpecified(escapedJoin(cert.subjectInfo(QSslCertificate::OrganizationalUnitName))));
    lines << tr("Country: %1").arg(orNotSpecified(escapedJoin(cert.subjectInfo(QSslCertificate::CountryName))));
    msg += QStringLiteral("<p>") + lines.join(QStringLiteral("<br/>")) + QStringLiteral("</p>");

    // A certificate effective from 31 December 2015 gets three fingerprints, one effective from
    // midnight UTC on 1 January 2016 gets two.
    msg += QStringLiteral("<p>");
    // SHA-1 is shown only for certificates old enough to have been issued
    // when it was still the usual digest.
    if (cert.effectiveDate() < QDateTime(QDate(2016, 1, 1), QTime(0, 0), Qt::UTC)) {
        msg += tr("Fingerprint (SHA1): <tt>%1</tt>").arg(fingerprint(cert, QCryptographicHash::Sha1))
            + QStringLiteral("<br/>");
    }
    msg += tr("Fingerprint (SHA-256): <tt>%1</tt>").arg(fingerprint(cert, QCryptographicHash::Sha256))
        + QStringLiteral("<br/>");
    msg += tr("Fingerprint (SHA-512): <tt>%1</tt>").arg(fingerprint(cert, QCryptographicHash::Sha512))
        + QStringLiteral("<br/>");
    msg += QStringLiteral("<br/>");
    msg += tr("Effective Date: %1").arg(Utility::escape(cert.effectiveDate().toString())) + QStringLiteral("<br/>");
    msg += tr("Expiration Date: %1").arg(Utility::escape(cert.expiryDate().toString())) + QStringLiteral("</p>");
    msg += QStringLiteral("</div>");

    msg += QStringLiteral("<h3>")
        + tr("Issuer: %1").arg(escapedJoin(cert.issuerInfo(QSslCertificate::CommonName))) + QStringLiteral("</h3>");
    msg += QStringLiteral("<div id=\"issuer\">");
    lines.clear();
    lines << tr("Organization: %1").arg(escapedJoin(cert.issuerInfo(QSslCertificate::Organization)));
    lines << tr("Unit: %1").arg(escapedJoin(cert.issuerInfo(QSslCertificate::OrganizationalUnitName)));
    lines << tr("Country: %1").arg(escapedJoin(cert.issuerInfo(QSslCertificate::CountryName)));
    msg += QStringLiteral("<p>") + lines.join(QStringLiteral("<br/>")) + QStringLiteral("</p>");
    msg += QStringLiteral("</div>");
    msg += QStringLiteral("</div>");
    return msg;
}

// When everything was known the dialog has not been loaded with a question, so the box says
// nothing and is not consulted. Otherwise only a ticked box counts.
bool SslErrorDialog::trustConnection()
{
    if (_allKnown)
        return true;
    const bool trusted = _ui->_cbTrustConnect->checkState() == Qt::Checked;
    qCInfo(lcSslErrorDialog) << "SSL-Connection is trusted: " << trusted;
    return trusted;
}

} // namespace VYC
