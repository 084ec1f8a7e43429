/*
 * Builds the logging dialog in code, without a form file, and ties its check box to both the
 * stored setting and the running logger. The constructor reads the setting and the window geometry
 * from the configuration; togglePermanentLogging() and closeEvent() write them back. The folder
 * path comes from the logger each time it is needed, so the text and the button refer to the
 * logger's own folder.
 */
#include "logbrowser.h"

#include "configfile.h"
#include "logger.h"

#include <QAction>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <sys/stat.h>

namespace VYC {

LogBrowser::LogBrowser(QWidget *parent)
    : QDialog(parent)
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setObjectName(QStringLiteral("LogBrowser"));
    setWindowTitle(tr("Log Output"));
    setMinimumWidth(600);

    auto *mainLayout = new QVBoxLayout;

    const QString logDir = Logger::instance()->temporaryFolderLogDirPath();
    auto *label = new QLabel(
        tr("The client can write debug logs to a temporary folder. "
           "These logs are very helpful for diagnosing problems.\n"
           "Since log files can get large, the client will start a new one for each sync "
           "run and compress older ones. It will also delete log files after a couple "
           "of hours to avoid consuming too much disk space.\n"
           "If enabled, logs will be written to %1")
            .arg(QDir::toNativeSeparators(logDir)));
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::MinimumExpanding);
    mainLayout->addWidget(label);

    auto *enableLoggingButton = new QCheckBox;
    enableLoggingButton->setObjectName(QStringLiteral("enableLoggingButton"));
    enableLoggingButton->setText(tr("Enable logging to temporary folder"));
    // Set before the signal is connected: otherwise opening the dialog with the setting on would
    // run togglePermanentLogging() and could start a log file.
    enableLoggingButton->setChecked(ConfigFile().automaticLogDir());
    connect(enableLoggingButton, &QCheckBox::toggled, this, &LogBrowser::togglePermanentLogging);
    mainLayout->addWidget(enableLoggingButton);

    label = new QLabel(
        tr("This setting persists across client restarts.\n"
           "Note that using any logging command line options will override this setting."));
    label->setWordWrap(true);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::MinimumExpanding);
    mainLayout->addWidget(label);

    auto *openFolderButton = new QPushButton;
    openFolderButton->setObjectName(QStringLiteral("openFolderButton"));
    openFolderButton->setText(tr("Open folder"));
    connect(openFolderButton, &QPushButton::clicked, this, [] {
        // The folder may not exist before anything was logged into it; it is
        // made private to the user, as the logger makes it.
        const QString path = Logger::instance()->temporaryFolderLogDirPath();
        // Without a path there is nothing to create or open.
        if (path.isEmpty())
            return;
        if (!QFileInfo(path).isDir()) {
            // mkpath() makes only the parents. The last folder is left to mkdir(), whose mode 0700
            // gives access to the owner alone from the moment it exists.
            QDir().mkpath(QFileInfo(path).absolutePath());
            ::mkdir(QFile::encodeName(path).constData(), 0700);
        }
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    });
    mainLayout->addWidget(openFolderButton);

    mainLayout->addStretch();

    auto *buttonBox = new QDialogButtonBox(QDialogButtonBox::Close);
    // The Close button has the reject role, so it arrives as rejected. It is tied to close() so
    // that closeEvent() runs and saves the geometry.
    connect(buttonBox, &QDialogButtonBox::rejected, this, &QWidget::close);
    mainLayout->addWidget(buttonBox);

    setLayout(mainLayout);
    setModal(false);

    // Lets F12 close the dialog from the keyboard, by the same close() as the button.
    auto *showLogWindow = new QAction(this);
    showLogWindow->setShortcut(QKeySequence(QStringLiteral("F12")));
    connect(showLogWindow, &QAction::triggered, this, &QWidget::close);
    addAction(showLogWindow);

    ConfigFile().restoreGeometry(this);
}

LogBrowser::~LogBrowser() = default;

void LogBrowser::closeEvent(QCloseEvent *event)
{
    ConfigFile().saveGeometry(this);
    QDialog::closeEvent(event);
}

// Stores the choice first, so it holds for the next start whatever the logger is doing now, then
// applies it to the running logger. Switching on starts a file only if none is being written;
// switching off tells the logger in either case.
void LogBrowser::togglePermanentLogging(bool enabled)
{
    ConfigFile().setAutomaticLogDir(enabled);

    auto *logger = Logger::instance();
    if (enabled) {
        // Logging options of the command line keep their file; only the
        // setting changes, for the next start.
        if (!logger->isLoggingToFile()) {
            logger->setupTemporaryFolderLogDir();
            logger->enterNextLogFile();
        }
    } else {
        logger->disableTemporaryFolderLogDir();
    }
}

} // namespace VYC
