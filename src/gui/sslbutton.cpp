/*
 * Shows how an account's connection is secured, as an icon with a tooltip and a menu of session
 * and certificate details. updateAccountState() stores the account once it is connected, and
 * slotUpdateMenu() rebuilds the menu from that account whenever it is about to open. For an https
 * connection it walks the peer's certificate chain and has certificateMenu() build a submenu for
 * each entry, whose HTML table is put together by detailsRow() and escapedRow().
 */
#include "sslbutton.h"

#include "account.h"
#include "accountstate.h"
#include "utility.h"

#include <QLabel>
#include <QLoggingCategory>
#include <QMenu>
#include <QSslConfiguration>
#include <QTextStream>
#include <QWidgetAction>

Q_LOGGING_CATEGORY(lcSsl, "skarvelin.gui.ssl", QtInfoMsg)

namespace VYC {

namespace {
    // A name field can occur several times in a certificate: the values "A" and "B" become "A;B",
    // and no value gives an empty string.
    QString joined(const QStringList &list)
    {
        return list.join(QLatin1Char(';'));
    }

    // Every value except the pre-escaped SHA-256 text is escaped here.
    QString escapedRow(const QString &key, const QString &value)
    {
        return SslButton::detailsRow(key, Utility::escape(value));
    }
}

SslButton::SslButton(QWidget *parent)
    : QToolButton(parent)
    , _menu(new QMenu(this))
{
    setPopupMode(QToolButton::InstantPopup);
    setAutoRaise(true);
    // Filling the menu on opening makes it show the session as it is then, not as it was at the
    // last state change.
    connect(_menu, &QMenu::aboutToShow, this, &SslButton::slotUpdateMenu);
    setMenu(_menu);
}

SslButton::~SslButton() = default;

// Both strings go into the HTML as they are, so a caller must escape whatever came from a
// certificate. An empty value yields no row at all, which keeps absent fields out of the table.
QString SslButton::detailsRow(const QString &key, const QString &value)
{
    if (value.isEmpty())
        return {};
    return QStringLiteral("<tr><td style=\"vertical-align: top;\"><b>") + key
        + QStringLiteral("</b></td><td style=\"vertical-align: bottom;\">") + value + QStringLiteral("</td></tr>");
}

// Compares names only and checks no signature; a field absent on both sides counts as equal.
// certificateMenu() uses the result just for the title.
bool SslButton::isSelfSignedByName(const QSslCertificate &cert)
{
    return cert.issuerInfo(QSslCertificate::CommonName) == cert.subjectInfo(QSslCertificate::CommonName)
        && cert.issuerInfo(QSslCertificate::OrganizationalUnitName) == cert.subjectInfo(QSslCertificate::OrganizationalUnitName);
}

// Builds the submenu for one certificate, as a child of parent. pos is the place counted from the
// end of the chain and indents the title by two spaces a step.
QMenu *SslButton::certificateMenu(QMenu *parent, const QSslCertificate &cert, const QList<QSslCertificate> &userApproved,
    int pos, const QList<QSslCertificate> &systemCaCertificates)
{
    const QString cn = joined(cert.subjectInfo(QSslCertificate::CommonName));
    const QString ou = joined(cert.subjectInfo(QSslCertificate::OrganizationalUnitName));
    const QString org = joined(cert.subjectInfo(QSslCertificate::Organization));
    const QString country = joined(cert.subjectInfo(QSslCertificate::CountryName));
    const QString state = joined(cert.subjectInfo(QSslCertificate::StateOrProvinceName));
    const QString issuer = cert.issuerInfo(QSslCertificate::CommonName).isEmpty()
        ? joined(cert.issuerInfo(QSslCertificate::OrganizationalUnitName))
        : joined(cert.issuerInfo(QSslCertificate::CommonName));
    const QString sha1 = Utility::formatFingerprint(cert.digest(QCryptographicHash::Sha1).toHex(), false);
    // The digest is 64 hex digits, shown as two lines of 32. The halves are escaped separately,
    // because escaping the joined text would turn the line break into visible characters.
    const QByteArray sha265hash = cert.digest(QCryptographicHash::Sha256).toHex();
    const QString sha256escaped = Utility::escape(Utility::formatFingerprint(sha265hash.left(sha265hash.length() / 2), false))
        + QStringLiteral("<br/>") + Utility::escape(Utility::formatFingerprint(sha265hash.mid(sha265hash.length() / 2), false));
    const QString serial = QString::fromUtf8(cert.serialNumber());
    const QString effectiveDate = cert.effectiveDate().date().toString();
    const QString expiryDate = cert.expiryDate().date().toString();
    const QString sna = QStringList(cert.subjectAlternativeNames().values()).join(QLatin1Char(' '));

    QString details;
    QTextStream stream(&details);
    stream << QLatin1String("<html><body>");
    stream << tr("<h3>Certificate Details</h3>");
    stream << QLatin1String("<table>");
    stream << escapedRow(tr("Common Name (CN):"), cn);
    // Escaped before the replacement, and passed to detailsRow() directly, so that the break tags
    // survive: "a.org b.org" ends as two lines.
    stream << detailsRow(tr("Subject Alternative Names:"), Utility::escape(sna).replace(QLatin1Char(' '), QStringLiteral("<br/>")));
    stream << escapedRow(tr("Organization (O):"), org);
    stream << escapedRow(tr("Organizational Unit (OU):"), ou);
    stream << escapedRow(tr("State/Province:"), state);
    stream << escapedRow(tr("Country:"), country);
    stream << escapedRow(tr("Serial:"), serial);
    stream << QLatin1String("</table>");
    stream << tr("<h3>Issuer</h3>");
    stream << QLatin1String("<table>");
    stream << escapedRow(tr("Issuer:"), issuer);
    stream << escapedRow(tr("Issued on:"), effectiveDate);
    stream << escapedRow(tr("Expires on:"), expiryDate);
    stream << QLatin1String("</table>");
    stream << tr("<h3>Fingerprints</h3>");
    stream << QLatin1String("<table>");
    stream << detailsRow(tr("SHA-256:"), sha256escaped);
    stream << escapedRow(tr("SHA-1:"), sha1);
    stream << QLatin1String("</table>");
    if (userApproved.contains(cert))
        stream << tr("<p><b>Note:</b> This certificate was manually approved</p>");
    stream << QLatin1String("</body></html>");
    stream.flush();

    QString txt = QString(pos * 2, QLatin1Char(' '));
    const QString certId = cn.isEmpty() ? ou : cn;
    // The system store is asked first, since a root certificate normally names itself as issuer
    // and would otherwise be titled self-signed.
    if (systemCaCertificates.contains(cert))
        txt += certId;
    else if (isSelfSignedByName(cert))
        txt += tr("%1 (self-signed)").arg(certId);
    else
        txt += tr("%1").arg(certId);

    auto *label = new QLabel(parent);
    label->setStyleSheet(QStringLiteral("QLabel { padding: 8px; }"));
    label->setTextFormat(Qt::RichText);
    label->setText(details);

    // A plain menu action does not render rich text, so the table needs a label inside a widget
    // action, which takes ownership of the label.
    auto *action = new QWidgetAction(parent);
    action->setDefaultWidget(label);

    auto *menu = new QMenu(parent);
    menu->setTitle(txt);
    menu->addAction(action);
    return menu;
}

void SslButton::updateAccountState(AccountState *accountState)
{
    if (!accountState || !accountState->isConnected()) {
        setVisible(false);
        return;
    }
    setVisible(true);
    _accountState = accountState;

    const AccountPtr account = _accountState->account();
    if (account->url().scheme() == QLatin1String("https")) {
        setIcon(QIcon(QStringLiteral(":/client/theme/lock-https.svg")));
        const QSslCipher cipher = account->_sessionCipher;
        setToolTip(tr("This connection is encrypted using %1 bit %2.\n").arg(cipher.usedBits()).arg(cipher.name()));
    } else {
        setIcon(QIcon(QStringLiteral(":/client/theme/lock-http.svg")));
        setToolTip(tr("This connection is NOT secure as it is not encrypted.\n"));
    }
}

void SslButton::slotUpdateMenu()
{
    _menu->clear();
    if (!_accountState)
        return;
    const AccountPtr account = _accountState->account();

    auto addInfo = [this](const QString &text) { _menu->addAction(text)->setEnabled(false); };
    addInfo(tr("Server version: %1").arg(account->serverVersion()));
    if (account->isHttp2Supported())
        addInfo(QStringLiteral("HTTP/2"));
    if (account->url().scheme() != QLatin1String("https")) {
        addInfo(tr("The connection is not secure"));
        return;
    }

    const QSslCipher cipher = account->_sessionCipher;
    addInfo(cipher.protocolString() + QStringLiteral(", ") + cipher.authenticationMethod() + QStringLiteral(", ")
        + cipher.keyExchangeMethod() + QStringLiteral(", ") + cipher.encryptionMethod());
    if (account->_sessionTicket.isEmpty())
        addInfo(tr("No support for SSL session tickets/identifiers"));

    const QList<QSslCertificate> chain = account->_peerCertificateChain;
    if (chain.isEmpty()) {
        qCWarning(lcSsl) << "Empty certificate chain";
        return;
    }
    addInfo(tr("Certificate information:"));

    const auto systemCerts = QSslConfiguration::systemCaCertificates();
    QList<QSslCertificate> tmpChain;
    // Copies the chain, server certificate first, up to and including the first one found in the
    // system store.
    for (const auto &cert : chain) {
        tmpChain << cert;
        if (systemCerts.contains(cert))
            break;
    }
    // For display only: name the root the chain ends at; the TLS layer did
    // the verification.
    const QSslCertificate &last = tmpChain.last();
    for (const auto &root : systemCerts) {
        if (root.issuerInfo(QSslCertificate::CommonName) == last.issuerInfo(QSslCertificate::CommonName)
            && root.issuerInfo(QSslCertificate::Organization) == last.issuerInfo(QSslCertificate::Organization)) {
            tmpChain.append(root);
            // last refers into tmpChain and append may move its elements, so the loop has to end
            // before last is read again.
            break;
        }
    }

    // Walked backwards so that the end of the chain stands on top: of three certificates the last
    // gets position 0, the middle one 1 and the server's own 2, which indents it by four spaces.
    int i = 0;
    for (auto it = tmpChain.crbegin(); it != tmpChain.crend(); ++it)
        _menu->addMenu(certificateMenu(_menu, *it, account->approvedCerts(), i++, systemCerts));
}

} // namespace VYC
