/*
 * Operates the LogBrowser dialog and checks what arrives in the process-wide Logger, in the stored
 * settings and at the handler for file URLs. initTestCase() first points the configuration, the
 * runtime directory and that handler at this test, so no dialog touches the user's own. Each test
 * then builds a dialog, clicks or types, and reads the results; cleanup() turns logging off again
 * and deletes the log folder and the configuration file.
 */
#include <QtTest>

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "configfile.h"
#include "logbrowser.h"
#include "logger.h"
#include "settingstesting.h"

using namespace VYC;

// The log settings dialog under Xvfb: its switch and button clicked, the
// effect read from the temporary log folder, brennova.cfg and the URL the
// desktop is asked to open.
namespace {

// Returns -1 if the path cannot be examined, which equals no real mode and so fails the
// comparison.
int modeOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

// Every log line of the folder, rotated files unpacked.
QByteArray folderContents(const QString &dir)
{
    QByteArray all;
    // A folder that does not exist has no entries and gives an empty result.
    for (const QFileInfo &f : QDir(dir).entryInfoList(QDir::Files)) {
        QProcess gzip;
        // With -f and -c together gzip passes a file that is not compressed through unchanged, so
        // the current log file can be read the same way as the archives.
        gzip.start(QStringLiteral("gzip"), { QStringLiteral("-dcf"), f.absoluteFilePath() });
        if (gzip.waitForFinished(10000))
            all += gzip.readAllStandardOutput();
    }
    return all;
}

} // namespace

class TestLogBrowser : public QObject
{
    Q_OBJECT

    QTemporaryDir confDir;
    QTemporaryDir runtimeDir;
    // A pointer, so that a test can destroy the dialog and build another that reads the settings
    // anew.
    std::unique_ptr<LogBrowser> dialog;
    QList<QUrl> openedUrls;

    QString logFolder() const { return Logger::instance()->temporaryFolderLogDirPath(); }

    void showDialog()
    {
        dialog = std::make_unique<LogBrowser>();
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    }

    // Null unless there is exactly one check box, so a second one added to the dialog makes the
    // tests fail instead of clicking the wrong box.
    QCheckBox *loggingSwitch() const
    {
        const auto boxes = dialog->findChildren<QCheckBox *>();
        return boxes.size() == 1 ? boxes.first() : nullptr;
    }

    QPushButton *button(const QString &text) const
    {
        for (auto *b : dialog->findChildren<QPushButton *>()) {
            if (b->text() == text)
                return b;
        }
        return nullptr;
    }

public slots:
    // Has to be a slot, because QDesktopServices calls it by its name.
    void openUrl(const QUrl &url) { openedUrls << url; }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(ConfigFile::setConfDir(confDir.path()));
        // Owner only, since the logger does not use a runtime directory that is open to others.
        QVERIFY(QFile::setPermissions(runtimeDir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir.path()));
        QVERIFY(logFolder().startsWith(runtimeDir.path()));
        QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "openUrl");
    }

    void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }

    void cleanup()
    {
        // The dialog goes first, then the logger lets go of its folder and file, and only then are
        // they deleted.
        dialog.reset();
        Logger::instance()->disableTemporaryFolderLogDir();
        Logger::instance()->setLogFile(QString());
        QDir(logFolder()).removeRecursively();
        QFile::remove(ConfigFile().configFile());
        openedUrls.clear();
    }

    void enablingLogsIntoTheTemporaryFolderAtOnce()
    {
        showDialog();
        QCheckBox *box = loggingSwitch();
        QVERIFY(box);
        QVERIFY(!box->isChecked());
        QVERIFY(!QFileInfo::exists(logFolder()));

        // The click lands near the left edge, on the check mark, because the centre of a wide box
        // may lie beyond its label.
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, box->height() / 2));
        QCOMPARE(storedValue(QStringLiteral("logToTemporaryLogDir")).toBool(), true);
        QCOMPARE(modeOf(logFolder()), 0700);
        // A log file is open in the folder before anything else happens.
        QCOMPARE(QFileInfo(Logger::instance()->logFile()).absolutePath(), logFolder());
        QVERIFY(QFileInfo::exists(Logger::instance()->logFile()));
        qInfo("marker-while-enabled");

        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, box->height() / 2));
        QCOMPARE(storedValue(QStringLiteral("logToTemporaryLogDir")).toBool(), false);
        QVERIFY(!Logger::instance()->isLoggingToFile());
        qInfo("marker-after-disabling");
        // Both markers are looked for after switching off, so one reading shows that logging
        // worked before and stopped afterwards.
        const QByteArray logged = folderContents(logFolder());
        QVERIFY(logged.contains("marker-while-enabled"));
        QVERIFY(!logged.contains("marker-after-disabling"));
    }

    // Logging options of the command line win: only the setting changes.
    void commandLineLogFileStaysInUse()
    {
        QTemporaryDir other;
        const QString named = other.filePath(QStringLiteral("named.log"));
        // Setting the file before the dialog exists puts the logger in the state a command line
        // option would leave.
        Logger::instance()->setLogFile(named);
        showDialog();
        QCheckBox *box = loggingSwitch();
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, box->height() / 2));
        QCOMPARE(storedValue(QStringLiteral("logToTemporaryLogDir")).toBool(), true);
        QCOMPARE(Logger::instance()->logFile(), named);
        QVERIFY(Logger::instance()->logDir().isEmpty());
        QVERIFY(folderContents(logFolder()).isEmpty());

        // A new dialog shows the stored setting.
        dialog.reset();
        showDialog();
        QVERIFY(loggingSwitch()->isChecked());
    }

    void openFolderMakesThePrivateFolderFirst()
    {
        showDialog();
        QPushButton *open = button(QStringLiteral("Open folder"));
        QVERIFY(open);
        QTest::mouseClick(open, Qt::LeftButton);
        // Comparing the whole list also proves that the folder was opened only once.
        QCOMPARE(openedUrls, QList<QUrl>({ QUrl::fromLocalFile(logFolder()) }));
        QCOMPARE(modeOf(logFolder()), 0700);
        // Nothing is switched on by it.
        QVERIFY(!isStored(QStringLiteral("logToTemporaryLogDir")));
    }

    void closingKeepsTheGeometry_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("F12") << QStringLiteral("F12");
        QTest::newRow("Close button") << QStringLiteral("button");
    }
    void closingKeepsTheGeometry()
    {
        QFETCH(QString, how);
        showDialog();
        dialog->resize(720, 430);
        // The window system may apply the new size with a delay.
        QTRY_COMPARE(dialog->size(), QSize(720, 430));
        dialog->activateWindow();
        // The key press needs an active window to go to.
        QVERIFY(QTest::qWaitForWindowActive(dialog.get()));
        if (how == QLatin1String("F12")) {
            QTest::keyClick(dialog.get(), Qt::Key_F12);
        } else {
            auto *box = dialog->findChild<QDialogButtonBox *>();
            QVERIFY(box);
            QTest::mouseClick(box->button(QDialogButtonBox::Close), Qt::LeftButton);
        }
        QTRY_VERIFY(!dialog->isVisible());
        QVERIFY(isStored(QStringLiteral("LogBrowser/geometry")));

        dialog.reset();
        dialog = std::make_unique<LogBrowser>();
        // The new dialog is never shown: the stored size has to be applied by the constructor.
        QCOMPARE(dialog->size(), QSize(720, 430));
        QCOMPARE(dialog->objectName(), QStringLiteral("LogBrowser"));
    }
};

// Widgets need a full QApplication, which this macro creates.
QTEST_MAIN(TestLogBrowser)
#include "testlogbrowser.moc"
