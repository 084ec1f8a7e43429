#include "nsisupdater.h"

#include "accessmanager.h"
#include "configfile.h"
#include "guiutility.h"
#include "theme.h"
#include "utility.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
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

    // The update's web page, offered only as an https address: the update
    // document comes over the network, and the page is where the user gets
    // the program.
    bool isOfferedWebPage(const QString &web)
    {
        const QUrl url(web);
        return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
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
    // Downloaded code never runs here, so nothing is downloaded: the update
    // is where its web page says.
    if (!isOfferedWebPage(info.web())) {
        qCWarning(lcUpdater) << "The update's web page is not an https address, the update is not offered:" << info.web();
        setDownloadState(DownloadTimedOut);
        return;
    }
    showNewVersionDialog(info);
    setDownloadState(UpdateOnlyAvailableThroughSystem);
}

bool NSISUpdater::handleStartup()
{
    // An earlier release downloaded installers into the configuration
    // folder; none is ever run here, so what it left is removed unasked.
    auto s = settings();
    if (s.contains(updateAvailableC) || s.contains(autoUpdateAttemptedC)) {
        qCInfo(lcUpdater) << "Removing what an earlier update download left";
        wipeUpdateData();
    }
    return false;
}

void NSISUpdater::wipeUpdateData()
{
    auto s = settings();
    const QString installer = s.value(updateAvailableC).toString();
    // Only a file of the configuration folder itself: the path comes from
    // the settings file.
    if (!installer.isEmpty() && QFileInfo(installer).isFile()
        && QFileInfo(installer).absolutePath() == QDir::cleanPath(ConfigFile().configPath()))
        QFile::remove(installer);
    s.remove(updateAvailableC);
    s.remove(updateTargetVersionC);
    s.remove(updateTargetVersionStringC);
    s.remove(autoUpdateAttemptedC);
}

void NSISUpdater::slotStartInstaller()
{
    // Nothing is installed by the program here: the update's web page is
    // the way to it.
    qCInfo(lcUpdater) << "Updates are not installed by the program on this platform";
    if (isOfferedWebPage(_updateInfo.web()))
        showNewVersionDialog(_updateInfo);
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

} // namespace VYC
