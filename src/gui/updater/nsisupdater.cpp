#include "nsisupdater.h"

#include "accessmanager.h"
#include "configfile.h"
#include "guiutility.h"
#include "platform/installerlauncher.h"
#include "theme.h"
#include "utility.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QNetworkReply>
#include <QPushButton>
#include <QSettings>
#include <QStyle>
#include <QVBoxLayout>

Q_DECLARE_LOGGING_CATEGORY(lcUpdater)

namespace VYC {

namespace {
    const QString updateAvailableC = QStringLiteral("Updater/updateAvailable");
    const QString updateTargetVersionC = QStringLiteral("Updater/updateTargetVersion");
    const QString updateTargetVersionStringC = QStringLiteral("Updater/updateTargetVersionString");
    const QString autoUpdateAttemptedC = QStringLiteral("Updater/autoUpdateAttempted");

    QSettings settings()
    {
        return QSettings(ConfigFile().configFile(), QSettings::IniFormat);
    }

    // The installer's file name from the download URL: its last path
    // segment. Empty when that cannot name a file of its own (the folder
    // itself, or one above it).
    QString installerFileName(const QString &downloadUrl)
    {
        const QString name = QUrl(downloadUrl).path(QUrl::FullyDecoded).section(QLatin1Char('/'), -1);
        if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('/')))
            return {};
        return name;
    }

    // The frame both update dialogs share: information icon, rich text and
    // the buttons; deleted when closed, opened without blocking.
    QDialog *makeUpdateDialog(const QString &title, const QString &text, QDialogButtonBox **buttons)
    {
        auto *dialog = new QDialog;
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowFlags(dialog->windowFlags() & ~Qt::WindowContextHelpButtonHint);
        dialog->setWindowTitle(title);

        const QIcon infoIcon = dialog->style()->standardIcon(QStyle::SP_MessageBoxInformation);
        const int iconSize = dialog->style()->pixelMetric(QStyle::PM_MessageBoxIconSize);
        dialog->setWindowIcon(infoIcon);

        auto *layout = new QVBoxLayout(dialog);
        auto *hlayout = new QHBoxLayout;
        layout->addLayout(hlayout);

        auto *ico = new QLabel;
        ico->setFixedSize(iconSize, iconSize);
        ico->setPixmap(infoIcon.pixmap(iconSize));
        auto *lbl = new QLabel;
        lbl->setTextFormat(Qt::RichText);
        lbl->setText(text);
        lbl->setWordWrap(true);
        hlayout->addWidget(ico);
        hlayout->addWidget(lbl);

        *buttons = new QDialogButtonBox;
        layout->addWidget(*buttons);
        return dialog;
    }
}

NSISUpdater::NSISUpdater(const QUrl &url)
    : VYUpdater(url)
{
}

NSISUpdater::~NSISUpdater() = default;

void NSISUpdater::versionInfoArrived(const UpdateInfo &info)
{
    const qint64 infoVersion = Updater::versionStringToInt(info.version());
    qCInfo(lcUpdater) << "Version info arrived:"
                      << "Your version:" << Updater::currentVersionInt()
                      << "Available version:" << infoVersion << info.version()
                      << "Available version string:" << info.versionString()
                      << "Web url:" << info.web()
                      << "Download url:" << info.downloadUrl();
    if (info.version().isEmpty()) {
        qCInfo(lcUpdater) << "No version information available at the moment";
        setDownloadState(UpToDate);
        return;
    }
    if (Updater::currentVersionInt() >= infoVersion) {
        qCInfo(lcUpdater) << "Client is on latest version!";
        setDownloadState(UpToDate);
        return;
    }
    if (info.downloadUrl().isEmpty()) {
        showNewVersionDialog(info);
        return;
    }

    const QString name = installerFileName(info.downloadUrl());
    if (name.isEmpty()) {
        // Otherwise the configuration folder itself would pass for the installer.
        qCWarning(lcUpdater) << "The download URL names no file:" << info.downloadUrl();
        setDownloadState(DownloadFailed);
        return;
    }
    _targetFile = ConfigFile().configPath() + name;
    if (QFile::exists(_targetFile)) {
        setDownloadState(DownloadComplete);
        return;
    }
    QNetworkRequest request(QUrl(info.downloadUrl()));
    // Follow redirects, but never from https down to plain http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply *reply = accessManager()->get(request);
    connect(reply, &QIODevice::readyRead, this, &NSISUpdater::slotWriteFile);
    connect(reply, &QNetworkReply::finished, this, &NSISUpdater::slotDownloadFinished);
    setDownloadState(Downloading);
    _file = std::make_unique<QTemporaryFile>(ConfigFile().configPath() + QStringLiteral("update-XXXXXX.part"));
    _file->setAutoRemove(true);
    if (!_file->open())
        qCWarning(lcUpdater) << "Could not open a file for the download:" << _file->errorString();
}

void NSISUpdater::slotWriteFile()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (_file && _file->isOpen())
        _file->write(reply->readAll());
}

void NSISUpdater::slotDownloadFinished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        qCWarning(lcUpdater) << "Download of the update failed:" << reply->errorString();
        _file.reset();
        setDownloadState(DownloadFailed);
        return;
    }
    if (!_file || !_file->isOpen()) {
        setDownloadState(DownloadFailed);
        return;
    }
    // Whatever is still buffered belongs to the file too.
    _file->write(reply->readAll());
    const bool written = _file->flush();
    _file->close();

    auto s = settings();
    const QString oldInstaller = s.value(updateAvailableC).toString();
    if (!oldInstaller.isEmpty() && QFile::exists(oldInstaller))
        QFile::remove(oldInstaller);
    // An installer that did not reach its place is no finished download.
    const bool copied = written && QFile::copy(_file->fileName(), _targetFile);
    // The partial copy has served its purpose either way.
    _file.reset();
    if (!copied) {
        qCWarning(lcUpdater) << "Could not copy the downloaded update to" << _targetFile;
        setDownloadState(DownloadFailed);
        return;
    }

    setDownloadState(DownloadComplete);
    qCInfo(lcUpdater) << "Downloaded" << reply->url().toString() << "to" << _targetFile;
    s.setValue(updateTargetVersionC, _updateInfo.version());
    s.setValue(updateTargetVersionStringC, _updateInfo.versionString());
    s.setValue(updateAvailableC, _targetFile);
}

bool NSISUpdater::updateSucceeded() const
{
    auto s = settings();
    return Updater::currentVersionInt() >= Updater::versionStringToInt(s.value(updateTargetVersionC).toString());
}

bool NSISUpdater::handleStartup()
{
    auto s = settings();
    const QString installer = s.value(updateAvailableC).toString();
    if (installer.isEmpty() || !QFile::exists(installer))
        return false;
    qCInfo(lcUpdater) << "An updater file is available";
    if (s.value(autoUpdateAttemptedC).toBool()) {
        if (updateSucceeded()) {
            qCInfo(lcUpdater) << "The requested update attempt has succeeded" << Updater::currentVersionInt();
            wipeUpdateData();
        } else {
            qCInfo(lcUpdater) << "The requested update attempt has failed" << s.value(updateTargetVersionC).toString();
            showUpdateFailedDialog(s.value(updateTargetVersionStringC).toString());
        }
        return false;
    }
    qCInfo(lcUpdater) << "Triggering an update";
    return announceDownloadedUpdate();
}

void NSISUpdater::wipeUpdateData()
{
    auto s = settings();
    const QString installer = s.value(updateAvailableC).toString();
    if (!installer.isEmpty())
        QFile::remove(installer);
    s.remove(updateAvailableC);
    s.remove(updateTargetVersionC);
    s.remove(updateTargetVersionStringC);
    s.remove(autoUpdateAttemptedC);
}

bool NSISUpdater::announceDownloadedUpdate()
{
    const QString installer = settings().value(updateAvailableC).toString();
    if (!QFile::exists(installer) || updateSucceeded())
        return false;
    const QString appName = Theme::instance()->appNameGUI();
    auto *box = new QMessageBox(QMessageBox::Information, tr("New %1 update ready").arg(appName),
        tr("A new update for %1 is about to be installed. The updater may ask for additional privileges during the process. "
           "Your computer may reboot to complete the installation.")
            .arg(appName),
        QMessageBox::Ok);
    box->setWindowFlags(box->windowFlags() | Qt::MSWindowsFixedSizeDialogHint);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, &NSISUpdater::slotStartInstaller);
    box->open();
    return false;
}

void NSISUpdater::slotStartInstaller()
{
    auto s = settings();
    const QString installer = s.value(updateAvailableC).toString();
    qCInfo(lcUpdater) << "Running updater" << installer;

    const auto command = InstallerLauncher::commandFor(installer, ConfigFile().configPath(), QCoreApplication::applicationFilePath());
    QString error;
    if (command.isEmpty() || !InstallerLauncher::start(command, &error)) {
        // Nothing ran: no attempt to record and no reason to quit. The
        // update's web page is the way to it here.
        qCWarning(lcUpdater) << "The update installer was not started:" << (command.isEmpty() ? QStringLiteral("unknown installer type") : error);
        if (!_updateInfo.web().isEmpty())
            showNewVersionDialog(_updateInfo);
        return;
    }
    s.setValue(autoUpdateAttemptedC, true);
    s.sync();
    qApp->quit();
}

void NSISUpdater::showNewVersionDialog(const UpdateInfo &info)
{
    const QString text = tr("<p>A new version of the %1 Client is available.</p>"
                            "<p><b>%2</b> is available for download. The installed version is %3.</p>")
                             .arg(Utility::escape(Theme::instance()->appNameGUI()),
                                 Utility::escape(info.versionString()), Utility::escape(Updater::clientVersion()));
    QDialogButtonBox *buttons = nullptr;
    QDialog *dialog = makeUpdateDialog(tr("New Version Available"), text, &buttons);
    QPushButton *skip = buttons->addButton(tr("Skip this time"), QDialogButtonBox::AcceptRole);
    QPushButton *getUpdate = buttons->addButton(tr("Get update"), QDialogButtonBox::AcceptRole);
    connect(skip, &QAbstractButton::clicked, dialog, &QDialog::reject);
    connect(getUpdate, &QAbstractButton::clicked, dialog, &QDialog::accept);
    connect(getUpdate, &QAbstractButton::clicked, this, &NSISUpdater::slotOpenUpdateUrl);
    dialog->open();
}

void NSISUpdater::showUpdateFailedDialog(const QString &targetVersion)
{
    const QString text = tr("<p>A new version of the %1 Client is available but the updating process failed.</p>"
                            "<p><b>%2</b> has been downloaded. The installed version is %3. If you confirm restart and update, "
                            "your computer may reboot to complete the installation.</p>")
                             .arg(Utility::escape(Theme::instance()->appNameGUI()),
                                 Utility::escape(targetVersion), Utility::escape(Updater::clientVersion()));
    QDialogButtonBox *buttons = nullptr;
    QDialog *dialog = makeUpdateDialog(tr("Update Failed"), text, &buttons);
    QPushButton *askAgain = buttons->addButton(tr("Ask again later"), QDialogButtonBox::ResetRole);
    QPushButton *retry = buttons->addButton(tr("Restart and update"), QDialogButtonBox::AcceptRole);
    QPushButton *manual = buttons->addButton(tr("Update manually"), QDialogButtonBox::AcceptRole);
    connect(askAgain, &QAbstractButton::clicked, dialog, &QDialog::reject);
    connect(retry, &QAbstractButton::clicked, dialog, &QDialog::accept);
    connect(retry, &QAbstractButton::clicked, this, &NSISUpdater::slotStartInstaller);
    connect(manual, &QAbstractButton::clicked, dialog, &QDialog::accept);
    connect(manual, &QAbstractButton::clicked, this, &NSISUpdater::slotOpenUpdateUrl);
    dialog->open();
}

} // namespace VYC
