/*
 * Gets a usable password or token from the user and hands it to the HttpCredentials base for
 * storing. askFromUser() leads through a timer to the server probe, whose answer picks a branch:
 * an OAuth flow that reports to asyncAuthResult(), or showDialog(), which is also the fallback
 * when the flow reports NotSupported. On success both branches fill _password, _refreshToken and
 * _ready, then call persist(), then emit asked(). A failed or cancelled attempt leaves those
 * fields alone and still emits asked(), so a waiting caller continues either way.
 */
#include "httpcredentialsgui.h"

#include <QInputDialog>
#include <QLabel>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QPointer>
#include <QTimer>

#include "account.h"
#include "guiutility.h"
#include "networkjobs.h"
#include "theme.h"
#include "utility.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcHttpCredentialsGui, "skarvelin.sync.credentials.http.gui", QtInfoMsg)

HttpCredentialsGui::HttpCredentialsGui() = default;

HttpCredentialsGui::HttpCredentialsGui(const QString &user, const QString &password,
    const QByteArray &clientCertBundle, const QByteArray &clientCertPassword)
    : HttpCredentials(user, password, clientCertBundle, clientCertPassword)
{
}

HttpCredentialsGui::HttpCredentialsGui(const QString &user, const QString &password, const QString &refreshToken,
    const QByteArray &clientCertBundle, const QByteArray &clientCertPassword)
    : HttpCredentials(user, password, clientCertBundle, clientCertPassword)
{
    _refreshToken = refreshToken;
}

HttpCredentialsGui::~HttpCredentialsGui()
{
    releaseOAuth();
}

void HttpCredentialsGui::askFromUser()
{
    // The probe and any dialog start from the event loop, after the caller
    // has returned.
    QTimer::singleShot(100, this, &HttpCredentialsGui::askFromUserAsync);
}

void HttpCredentialsGui::askFromUserAsync()
{
    auto *job = new DetermineAuthTypeJob(_account->sharedFromThis(), this);
    connect(job, &DetermineAuthTypeJob::authType, this, [this](DetermineAuthTypeJob::AuthType type) {
        if (type == DetermineAuthTypeJob::OAuth) {
            // A new question may come while an earlier browser login still waits; the old flow is
            // let go so that only one is tracked.
            releaseOAuth();
            _asyncAuth = new OAuth(_account, this);
            // Set before start(), which builds the browser link and puts this user into it.
            _asyncAuth->_expectedUser = _account->davUser();
            // Connected before start(), because start() can emit result(NotSupported) before it
            // returns. asyncAuthResult() has then already shown the dialog and emptied _asyncAuth.
            connect(_asyncAuth.data(), &OAuth::result, this, &HttpCredentialsGui::asyncAuthResult);
            // releaseOAuth() empties the pointer without a signal; the later destruction is what
            // tells listeners to read the link again.
            connect(_asyncAuth.data(), &QObject::destroyed, this, &HttpCredentialsGui::authorisationLinkChanged);
            _asyncAuth->start();
            emit authorisationLinkChanged();
        } else if (type == DetermineAuthTypeJob::Basic) {
            showDialog();
        } else {
            qCWarning(lcHttpCredentialsGui) << "Bad http auth type:"
                                            << QMetaEnum::fromType<DetermineAuthTypeJob::AuthType>().valueToKey(type);
            emit asked();
        }
    });
    job->start();
}

void HttpCredentialsGui::releaseOAuth()
{
    // Deferred: the flow may be the sender of the signal being handled.
    if (_asyncAuth)
        _asyncAuth->deleteLater();
    // Emptied at once although the object lives until the event loop deletes it:
    // authorisationLink() no longer uses it, and a new flow can take the slot.
    _asyncAuth.clear();
}

void HttpCredentialsGui::asyncAuthResult(OAuth::Result r, const QString &user, const QString &token, const QString &refreshToken)
{
    switch (r) {
    case OAuth::NotSupported:
        // No asked() on this path: the dialog emits it when it finishes.
        showDialog();
        releaseOAuth();
        return;
    case OAuth::Error:
        releaseOAuth();
        emit asked();
        return;
    case OAuth::LoggedIn:
        break;
    }

    if (_user != user) {
        // The tokens belong to someone else; storing them under this
        // account would give it another user's files.
        qCCritical(lcHttpCredentialsGui) << "The login brought tokens of another user; they are not used";
        releaseOAuth();
        emit asked();
        return;
    }
    // The access token takes the password's place. asked() comes last so that its receivers find
    // all three fields set.
    _password = token;
    _refreshToken = refreshToken;
    _ready = true;
    persist();
    releaseOAuth();
    emit asked();
}

void HttpCredentialsGui::showDialog()
{
    // A single arg() call inserts all three values, so a user name containing "%3" is not
    // substituted again. They are escaped because the label shows rich text.
    QString msg = tr("Please enter %1 password:<br>"
                     "<br>"
                     "Username: %2<br>"
                     "Account: %3<br>")
                      .arg(Utility::escape(Theme::instance()->appNameGUI()), Utility::escape(_user),
                          Utility::escape(_account->displayName()));

    const QString reqTxt = requestAppPasswordText(_account);
    if (!reqTxt.isEmpty())
        msg += QLatin1String("<br>") + reqTxt + QLatin1String("<br>");
    if (!_fetchErrorString.isEmpty()) {
        msg += QLatin1String("<br>")
            + tr("Reading from keychain failed with error: \"%1\"").arg(Utility::escape(_fetchErrorString))
            + QLatin1String("<br>");
    }

    // Without a parent the dialog deletes itself on closing. If the credentials go first, the
    // connection to finished ends with them.
    auto *dialog = new QInputDialog();
    dialog->setAttribute(Qt::WA_DeleteOnClose, true);
    dialog->setWindowTitle(tr("Enter Password"));
    dialog->setLabelText(msg);
    dialog->setTextValue(_previousPassword);
    dialog->setTextEchoMode(QLineEdit::Password);
    if (auto *dialogLabel = dialog->findChild<QLabel *>()) {
        dialogLabel->setTextFormat(Qt::RichText);
        // The account's name comes from its server: the only link to open
        // is the one to that server's app-password page.
        Utility::sendLinksToServerCheck(dialogLabel, [account = QPointer<Account>(_account)] {
            return account ? account->url() : QUrl();
        });
    }

    dialog->open();
    connect(dialog, &QDialog::finished, this, [this, dialog](int result) {
        if (result == QDialog::Accepted) {
            _password = dialog->textValue();
            // A typed password has no refresh token; one from an earlier OAuth login would
            // otherwise stay beside it.
            _refreshToken.clear();
            _ready = true;
            persist();
        }
        emit asked();
    });
}

QUrl HttpCredentialsGui::authorisationLink() const
{
    return _asyncAuth ? _asyncAuth->authorisationLink() : QUrl();
}

QString HttpCredentialsGui::requestAppPasswordText(const Account *account)
{
    // Tested from the newest version down, so the first match wins: 12.0.4 fails the test for 13
    // and gets the "personal#security" path.
    const int version = account->serverVersionInt();
    QString path;
    if (version >= Account::makeServerVersion(13, 0, 0))
        path = QLatin1String("/index.php/settings/user/security");
    else if (version >= Account::makeServerVersion(12, 0, 0))
        path = QLatin1String("/index.php/settings/personal#security");
    else if (version >= Account::makeServerVersion(11, 0, 0))
        path = QLatin1String("/index.php/settings/user/security#security");
    else
        return QString();

    // User info is kept out of the visible link. One trailing slash is cut because each path
    // starts with its own: "/cloud/" becomes "/cloud/index.php/...".
    QString baseUrl = account->url().toString(QUrl::RemoveUserInfo);
    if (baseUrl.endsWith(QLatin1Char('/')))
        baseUrl.chop(1);
    return tr("<a href=\"%1\">Click here</a> to request an app password from the web interface.")
        .arg(Utility::escape(baseUrl + path));
}

} // namespace VYC
