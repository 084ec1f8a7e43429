/*
 * Shows a settings page, works it with simulated clicks and keys, and checks what reaches the
 * configuration file, the autostart folders, the updater and a local HTTP server. The one-time
 * setup points all of these at temporary places before the updater is first touched. A test that
 * needs stored values writes them before it shows the page, then acts through the widgets and
 * reads the result back from outside the page. After each test the page is destroyed and the files
 * are removed, while the server and the updater live on, so anything changed on those two has to
 * be put back.
 */
#include <QtTest>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include "accountstatetesting.h"
#include "generalsettings.h"
#include "httpfrontend.h"
#include "ignorelisteditor.h"
#include "settingstesting.h"
#include "urlrecorder.h"
#include "testserver.h"
#include "updater/updater.h"
#include "updater/vyupdater.h"

using namespace VYC;

// The General page under Xvfb: its check boxes clicked, its spin box
// stepped, its combo box changed and its dialogs answered; each change read
// back from brennova.cfg, the autostart folders, the test server's update
// endpoint over HTTP or the files written.
namespace {

// The version fills both %1 markers: "1.0.0" gives a version of 1.0.0 and a version string of
// "Brennova 1.0.0".
QByteArray updateDocument(const QString &version)
{
    return QStringLiteral("<?xml version=\"1.0\"?><veveduvovuzare><version>%1</version><versionstring>Brennova %1</versionstring>"
                          "<web>https://example.org/download</web><downloadurl>https://example.org/x</downloadurl></veveduvovuzare>")
        .arg(version)
        .toUtf8();
}

// Runs `handler` on the modal widget of type T once one is up; the click
// that opens it blocks until the handler ends it. Looks every 50 ms for up
// to two minutes: a loaded machine can take long to show a file dialog.
template <typename T>
void whenModal(std::function<void(T *)> handler)
{
    // Owned by the application, so it goes on polling after this function has returned and while
    // the dialog's own event loop runs.
    auto *poll = new QTimer(qApp);
    // 2400 looks at 50 ms apart make 120 seconds. The count is shared through a pointer because
    // the lambda is not mutable and could not change a captured int.
    auto tries = std::make_shared<int>(2400);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, tries, handler] {
        // A modal widget of another type counts as a failed look, and polling goes on until one of
        // type T is active.
        if (auto *modal = qobject_cast<T *>(QApplication::activeModalWidget())) {
            // The timer is emitting the signal that runs this code, so it may only be deleted once
            // control is back in the event loop.
            poll->deleteLater();
            handler(modal);
        } else if (--*tries == 0) {
            // Giving up only logs a warning and the handler is not called. A test therefore has to
            // check something the handler sets, as those below do with the dialog title.
            qWarning("no modal dialog came up");
            poll->deleteLater();
        }
    });
    poll->start(50);
}

} // namespace

// Qt Test runs the private slots in the order they are declared, with initTestCase once before
// them and cleanup after each test and each data row. A slot whose name ends in _data supplies the
// rows for the test of the same name.
class TestGeneralSettings : public QObject
{
    Q_OBJECT

    QTemporaryDir confDir;
    QTemporaryDir xdgHome;
    // Separate from xdgHome so that a machine-wide autostart entry can exist without one of the
    // user's own.
    QTemporaryDir xdgDirs;
    // Declared before the front end, which is given a plain pointer to it. Members are destroyed
    // in reverse order, so the page goes first, then the front end, then the server.
    std::unique_ptr<TestServer> server;
    std::unique_ptr<HttpFrontEnd> front;
    std::unique_ptr<GeneralSettings> page;

    // Needs a page from showPage. The pointer ends with that page, so a test that rebuilds the
    // page has to look its widgets up again.
    template <typename T>
    T *w(const char *name) { return child<T>(page.get(), QString::fromLatin1(name)); }

    // Anything the page should find at start must be written before this call. Waiting for
    // exposure matters because the simulated clicks need a visible window.
    void showPage()
    {
        page = std::make_unique<GeneralSettings>();
        page->show();
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
    }

    // A failed check in this helper marks the test as failed but returns only from the helper, not
    // from the test that called it.
    void click(const char *name)
    {
        auto *button = w<QAbstractButton>(name);
        QVERIFY(button);
        QVERIFY(button->isVisible());
        // Clicks near the left edge at mid-height, for example at (5, 12) on a button 24 pixels
        // high. A check box can be laid out wider than its label, and a click at its centre could
        // then miss the part that reacts.
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, button->height() / 2));
    }

    // Adds to what the file holds: keys not named in the map keep their values.
    void writeSettings(const QVariantMap &values)
    {
        // The destructor of this local object writes pending changes out, so the file is complete
        // when the function returns.
        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        for (auto it = values.begin(); it != values.end(); ++it)
            settings.setValue(it.key(), it.value());
    }

    QString userAutostartEntry() const
    {
        return xdgHome.path() + QStringLiteral("/autostart/") + Theme::instance()->appName() + QStringLiteral(".desktop");
    }

    QString systemAutostartEntry() const
    {
        return xdgDirs.path() + QStringLiteral("/autostart/") + Theme::instance()->appName() + QStringLiteral(".desktop");
    }

    // The cast gives null for an updater of another kind. initTestCase checks for that once, and
    // the tests then use the result without asking again.
    VYUpdater *updater() const { return qobject_cast<VYUpdater *>(Updater::instance()); }

    // With the default empty queryPart every query matches, so all requests under /client count.
    // The log is not cleared between tests, so compare with a count taken beforehand instead of
    // expecting an absolute number.
    int updateRequests(const QString &queryPart = QString()) const
    {
        int n = 0;
        for (const auto &r : server->requestLog())
            n += r.path.startsWith(QLatin1String("/client")) && QString::fromLatin1(r.query).contains(queryPart) ? 1 : 0;
        return n;
    }

private slots:
    void initTestCase()
    {
        // No test mode of the standard paths: the user's autostart folder
        // follows XDG_CONFIG_HOME.
        QVERIFY(ConfigFile::setConfDir(confDir.path()));
        // Both variables are set before any page exists, so an autostart entry in the real folders
        // of the account running the tests does not affect the results.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(xdgHome.path()));
        qputenv("XDG_CONFIG_DIRS", QFile::encodeName(xdgDirs.path()));

        // The updater asks the test server's update endpoint.
        server = std::make_unique<TestServer>();
        front = std::make_unique<HttpFrontEnd>(server.get());
        QString error;
        // Port 0 leaves the choice of a free port to the system, which is why the address is read
        // from the front end only after it listens.
        QVERIFY2(front->listen(0, &error), qPrintable(error));
        // Has to come before the first call of updater(), so that the address is in place whenever
        // the updater reads it.
        qputenv("VYC_UPDATE_URL", (front->url().toString() + QStringLiteral("/client/")).toUtf8());
        QVERIFY(updater());
        // The tests that let a check finish expect UpToDate, so this version must not be newer
        // than the one of the program under test.
        server->setUpdateDocument(updateDocument(QStringLiteral("1.0.0")));
    }

    void cleanup()
    {
        // The page goes first and takes its child dialogs with it. The loop below then closes
        // dialogs that are still open without belonging to it, such as after a test that failed
        // half-way.
        page.reset();
        for (auto *w : QApplication::topLevelWidgets()) {
            if (qobject_cast<QDialog *>(w) && w->isVisible())
                w->close();
        }
        // Several tests check that a key or an entry does not exist yet, which holds only if the
        // test before left none behind.
        QFile::remove(ConfigFile().configFile());
        QFile::remove(userAutostartEntry());
        QFile::remove(systemAutostartEntry());
        // Undoes the stalled answer of updateSectionFollowsTheUpdater, also when that test stopped
        // early.
        server->setUpdateAnswer(TestServer::UpdateAnswer::Document);
        // A check may still be running, as after a confirmed channel change, where the test waits
        // only for the request. Letting it end here keeps its result out of the next test.
        QTRY_VERIFY(updater()->downloadState() != VYUpdater::CheckingServer);
    }

    // Loading writes nothing; a change writes at once.

    void loadingWritesNothingAndAChangeWritesTheOptions()
    {
        writeSettings({ { QStringLiteral("monoIcons"), false }, { QStringLiteral("optionalServerNotifications"), true } });
        const QByteArray before = settingsFileBytes();
        showPage();
        // Comparing bytes also catches a rewrite that stores the same values in another order.
        QCOMPARE(settingsFileBytes(), before);
        QVERIFY(!isStored(QStringLiteral("crashReporter")));
        QVERIFY(!isStored(QStringLiteral("newBigFolderSizeLimit")));

        // One change stores every option of the group together.
        click("newExternalStorage");
        // One click gives false, so the option was on by default although nothing was stored for
        // it.
        QCOMPARE(storedValue(QStringLiteral("confirmExternalStorage")).toBool(), false);
        QCOMPARE(storedValue(QStringLiteral("monoIcons")).toBool(), false);
        // This value and the limit of 500 below were neither written beforehand nor clicked: they
        // are the defaults the page showed, stored along with the change.
        QCOMPARE(storedValue(QStringLiteral("crashReporter")).toBool(), true);
        QCOMPARE(storedValue(QStringLiteral("useNewBigFolderSizeLimit")).toBool(), true);
        QCOMPARE(storedValue(QStringLiteral("newBigFolderSizeLimit")).toInt(), 500);
    }

    void eachOptionIsWrittenWhenChanged_data()
    {
        QTest::addColumn<QString>("widget");
        QTest::addColumn<QString>("key");
        // The value expected after the first click. It is false in each row because these options
        // start switched on; the second click must give the opposite.
        QTest::addColumn<bool>("stored");
        QTest::newRow("server notifications") << QStringLiteral("serverNotificationsCheckBox") << QStringLiteral("optionalServerNotifications") << false;
        QTest::newRow("call notifications") << QStringLiteral("callNotificationsCheckBox") << QStringLiteral("showCallNotifications") << false;
        QTest::newRow("folder limit") << QStringLiteral("newFolderLimitCheckBox") << QStringLiteral("useNewBigFolderSizeLimit") << false;
        QTest::newRow("external storage") << QStringLiteral("newExternalStorage") << QStringLiteral("confirmExternalStorage") << false;
        // An empty key makes the test read this option through ConfigFile instead of looking up a
        // key in the file.
        QTest::newRow("automatic update check") << QStringLiteral("autoCheckForUpdatesCheckBox") << QString() << false;
    }
    void eachOptionIsWrittenWhenChanged()
    {
        QFETCH(QString, widget);
        QFETCH(QString, key);
        QFETCH(bool, stored);
        showPage();
        click(qPrintable(widget));
        if (key.isEmpty())
            QCOMPARE(ConfigFile().autoUpdateCheck(), stored);
        else
            QCOMPARE(storedValue(key).toBool(), stored);
        // And back.
        click(qPrintable(widget));
        if (key.isEmpty())
            QCOMPARE(ConfigFile().autoUpdateCheck(), !stored);
        else
            QCOMPARE(storedValue(key).toBool(), !stored);
    }

    void monochromeIconsSwitchTheTray()
    {
        if (!Theme::instance()->monoIconsAvailable())
            QSKIP("this theme has no monochrome icons");
        showPage();
        click("monoIconsCheckBox");
        QCOMPARE(storedValue(QStringLiteral("monoIcons")).toBool(), true);
        QVERIFY(Theme::instance()->systrayUseMonoIcons());
        // Theme is one object for the whole run and cleanup does not reset it, so the second click
        // also puts the tray icons back for later tests.
        click("monoIconsCheckBox");
        QVERIFY(!Theme::instance()->systrayUseMonoIcons());
    }

    // Follows one number: 300 is loaded, one step up stores 301, and switching the limit off
    // changes only the flag, so 301 is still there when it is switched on again.
    void folderLimitKeepsItsSizeWhenSwitchedOff()
    {
        writeSettings({ { QStringLiteral("newBigFolderSizeLimit"), 300 }, { QStringLiteral("useNewBigFolderSizeLimit"), true } });
        showPage();
        auto *spin = w<QSpinBox>("newFolderLimitSpinBox");
        QCOMPARE(spin->value(), 300);
        spin->setFocus();
        QTest::keyClick(spin, Qt::Key_Up);
        QCOMPARE(storedValue(QStringLiteral("newBigFolderSizeLimit")).toInt(), 301);
        click("newFolderLimitCheckBox");
        QVERIFY(!spin->isEnabled());
        QCOMPARE(storedValue(QStringLiteral("useNewBigFolderSizeLimit")).toBool(), false);
        QCOMPARE(storedValue(QStringLiteral("newBigFolderSizeLimit")).toInt(), 301);
    }

    // While server notifications are off, the dependent box must be both disabled and unchecked.
    // Switching them on has to enable it at once, without reloading the page.
    void callNotificationsFollowServerNotifications()
    {
        writeSettings({ { QStringLiteral("optionalServerNotifications"), false } });
        showPage();
        auto *calls = w<QCheckBox>("callNotificationsCheckBox");
        QVERIFY(!calls->isEnabled());
        QVERIFY(!calls->isChecked());
        click("serverNotificationsCheckBox");
        QVERIFY(calls->isEnabled());
        QCOMPARE(storedValue(QStringLiteral("optionalServerNotifications")).toBool(), true);
    }

    void platformOptionsAreHidden()
    {
        showPage();
        QVERIFY(!w<QCheckBox>("crashreporterCheckBox")->isVisible());
        // The file manager here has no navigation pane of that kind.
        QVERIFY(!w<QCheckBox>("showInExplorerNavigationPaneCheckBox")->isVisible());
        // A hidden option must not leave a value in the file either.
        QVERIFY(!isStored(QStringLiteral("showInExplorerNavigationPane")));
    }

    // Launch at login.

    void launchAtLoginWritesTheUsersEntry()
    {
        showPage();
        auto *box = w<QCheckBox>("autostartCheckBox");
        QVERIFY(box->isEnabled());
        QVERIFY(!box->isChecked());
        QVERIFY(!QFileInfo::exists(userAutostartEntry()));
        click("autostartCheckBox");
        QVERIFY(QFileInfo::exists(userAutostartEntry()));
        QFile entry(userAutostartEntry());
        QVERIFY(entry.open(QIODevice::ReadOnly));
        QVERIFY(entry.readAll().contains("Exec="));
        // Switching off has to remove the file, not just change its content.
        click("autostartCheckBox");
        QVERIFY(!QFileInfo::exists(userAutostartEntry()));

        // An entry found at start is shown checked.
        click("autostartCheckBox");
        // Destroys the old page before the new one is built. Assigning in showPage alone would
        // construct the second page while the first still existed.
        page.reset();
        showPage();
        QVERIFY(w<QCheckBox>("autostartCheckBox")->isChecked());
        // Showing the box as checked must not count as a change that removes or toggles the entry.
        QVERIFY(QFileInfo::exists(userAutostartEntry()));
    }

    void machineWideEntryCannotBeSwitchedOff()
    {
        // Opening a file for writing does not create its folder, so the autostart folder has to be
        // made first.
        QDir().mkpath(QFileInfo(systemAutostartEntry()).absolutePath());
        QFile entry(systemAutostartEntry());
        QVERIFY(entry.open(QIODevice::WriteOnly));
        entry.write("[Desktop Entry]\nType=Application\nName=Brennova\nExec=/usr/bin/brennova\n");
        // Closing flushes the text, so the page finds the complete entry when it is built next.
        entry.close();
        showPage();
        auto *box = w<QCheckBox>("autostartCheckBox");
        QVERIFY(box->isChecked());
        QVERIFY(!box->isEnabled());
        QCOMPARE(box->toolTip(), QStringLiteral("You cannot disable autostart because system-wide autostart is enabled."));
        // The check mark comes from the machine-wide entry alone; showing it must not create an
        // entry for the user.
        QVERIFY(!QFileInfo::exists(userAutostartEntry()));
    }

    // Updates.

    void updateChannelChangeAsksFirst_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("cancel") << false;
        QTest::newRow("change") << true;
    }
    void updateChannelChangeAsksFirst()
    {
        QFETCH(bool, accept);
        showPage();
        auto *combo = w<QComboBox>("updateChannel");
        QCOMPARE(combo->currentIndex(), 0);
        // Taken before the change because requests of earlier tests may still be in the log.
        const int betaRequestsBefore = updateRequests(QStringLiteral("channel=beta"));

        combo->setFocus();
        QTest::keyClick(combo, Qt::Key_Down);
        // The key press returns while the question is open, so the test can wait for it right here
        // and needs no whenModal.
        QTRY_VERIFY(QApplication::activeModalWidget());
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box);
        QCOMPARE(box->windowTitle(), QStringLiteral("Change update channel?"));
        QPushButton *answer = nullptr;
        for (auto *b : box->findChildren<QPushButton *>()) {
            // Buttons are found by their visible text, so a change of wording in the page has to
            // be repeated here.
            if (b->text() == (accept ? QStringLiteral("Change update channel") : QStringLiteral("Cancel")))
                answer = b;
        }
        QVERIFY(answer);
        QTest::mouseClick(answer, Qt::LeftButton);
        QTRY_VERIFY(!box->isVisible());

        if (accept) {
            QCOMPARE(storedValue(QStringLiteral("updateChannel")).toString(), QStringLiteral("beta"));
            QCOMPARE(combo->currentIndex(), 1);
            // A check starts at once on the beta channel.
            QTRY_COMPARE(updateRequests(QStringLiteral("channel=beta")), betaRequestsBefore + 1);
        } else {
            // Cancelling must leave no trace: no stored key, the combo box back on its first entry
            // and no request for the beta channel.
            QVERIFY(!isStored(QStringLiteral("updateChannel")));
            QCOMPARE(combo->currentIndex(), 0);
            QCOMPARE(updateRequests(QStringLiteral("channel=beta")), betaRequestsBefore);
        }
        // Setting it back to the stored channel asks nothing.
        const int stored = combo->currentIndex();
        combo->setCurrentIndex(stored);
        QVERIFY(!QApplication::activeModalWidget());
    }

    void updateSectionFollowsTheUpdater()
    {
        showPage();
        auto *checkNow = w<QPushButton>("updateButton");
        auto *status = w<QLabel>("updateStateLabel");
        QVERIFY(w<QGroupBox>("updatesGroupBox")->isVisible());
        QVERIFY(!w<QPushButton>("restartButton")->isVisible());

        // A check the server leaves hanging: the button stays off.
        server->setUpdateAnswer(TestServer::UpdateAnswer::Stall);
        // The stalled server does not answer, so this timeout is what ends the check. 1.5 seconds
        // leave time to look at the running state, and the 10 second wait below leaves a wide
        // margin.
        updater()->setCheckTimeout(std::chrono::milliseconds(1500));
        click("updateButton");
        QVERIFY(!checkNow->isEnabled());
        QCOMPARE(updater()->downloadState(), VYUpdater::CheckingServer);
        QCOMPARE(status->text(), QStringLiteral("Checking update server …"));
        QTRY_COMPARE_WITH_TIMEOUT(updater()->downloadState(), VYUpdater::DownloadTimedOut, 10000);
        QVERIFY(checkNow->isEnabled());
        QCOMPARE(status->text(), QStringLiteral("Could not check for new updates."));

        server->setUpdateAnswer(TestServer::UpdateAnswer::Document);
        // The updater is shared by all tests, so the short timeout must not stay: on a slow
        // machine it could end a later check that would have succeeded.
        updater()->setCheckTimeout(std::chrono::milliseconds(30000));
        click("updateButton");
        QTRY_COMPARE(updater()->downloadState(), VYUpdater::UpToDate);
        QVERIFY(checkNow->isEnabled());
        QCOMPARE(status->text(), QStringLiteral("No updates available. Your installation is at the latest version."));
        QVERIFY(!w<QPushButton>("restartButton")->isVisible());
    }

    // However often the status was refreshed, one click on its link opens
    // one page.
    void updateStatusLinkOpensOnePage()
    {
        Test::UrlRecorder browser;
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "open");
        showPage();
        auto *status = w<QLabel>("updateStateLabel");
        // Two refreshes are needed: if each one added another connection to the link, the single
        // activation below would open more than one page.
        for (int refresh = 0; refresh < 2; ++refresh) {
            click("updateButton");
            QTRY_COMPARE(updater()->downloadState(), VYUpdater::UpToDate);
        }
        const QString link = QStringLiteral("http://updates.example/page");
        emit status->linkActivated(link);
        // Removed before the comparison, because a failed QCOMPARE returns at once and would leave
        // the handler pointing at a recorder that no longer exists.
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QCOMPARE(browser.opened, QList<QUrl>{ QUrl(link) });
    }

    void skippedUpdateChecksHideTheSection()
    {
        writeSettings({ { QStringLiteral("skipUpdateCheck"), true } });
        // Makes sure the key written above is the one ConfigFile reads; otherwise a hidden section
        // would prove nothing.
        QVERIFY(ConfigFile().skipUpdateCheck());
        showPage();
        QVERIFY(!w<QGroupBox>("updatesGroupBox")->isVisible());
    }

    // The debug archive, written where the user chose.

    void debugArchiveReportsItsOutcome_data()
    {
        QTest::addColumn<bool>("writable");
        QTest::newRow("written") << true;
        QTest::newRow("target not writable") << false;
    }
    void debugArchiveReportsItsOutcome()
    {
        QFETCH(bool, writable);
        QTemporaryDir out;
        // The second path lies in a folder that is never created, so writing fails whatever the
        // user's rights are.
        const QString target = writable ? out.filePath(QStringLiteral("support.zip")) : out.filePath(QStringLiteral("missing/support.zip"));
        writeSettings({ { QStringLiteral("monoIcons"), true } });
        showPage();
        QString reportTitle;
        QString reportText;
        // Set up before the click, since the click does not return while the file dialog is open.
        whenModal<QFileDialog>([&](QFileDialog *fileDialog) {
            QCOMPARE(fileDialog->windowTitle(), QStringLiteral("Create Debug Archive"));
            QVERIFY(fileDialog->nameFilters().contains(QStringLiteral("Zip Archives (*.zip)")));
            // The report comes up once the name is taken.
            whenModal<QMessageBox>([&](QMessageBox *box) {
                reportTitle = box->windowTitle();
                reportText = box->text();
                box->accept();
            });
            // The name is set in one go: typed key by key, the dialog's
            // completer could take the Return for itself.
            auto *name = fileDialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            QVERIFY(name);
            name->setText(target);
            auto *buttons = fileDialog->findChild<QDialogButtonBox *>();
            QVERIFY(buttons);
            QPushButton *save = buttons->button(QDialogButtonBox::Save);
            QVERIFY(save && save->isEnabled());
            QTest::mouseClick(save, Qt::LeftButton);
        });
        click("debugArchiveButton");
        // The report may come up after the click has returned, so its title is waited for instead
        // of being checked at once.
        QTRY_VERIFY(!reportTitle.isEmpty());
        if (writable) {
            QCOMPARE(reportTitle, QStringLiteral("Debug Archive Created"));
            QCOMPARE(reportText, QStringLiteral("Debug archive is created at %1").arg(target));
            QVERIFY(QFileInfo(target).size() > 0);
        } else {
            // The title for a failure is left open. What counts is that it does not claim success
            // and that the text names the path the user chose.
            QVERIFY(reportTitle != QLatin1String("Debug Archive Created"));
            QVERIFY2(reportText.contains(target), qPrintable(reportText));
            QVERIFY(!QFileInfo::exists(target));
        }
    }

    void oneIgnoreListEditorAtATime()
    {
        showPage();
        // Searches the page anew at each call, so the count reflects the editors that exist at
        // that moment.
        const auto editors = [this] { return page->findChildren<IgnoreListEditor *>(); };
        click("ignoredFilesButton");
        QTRY_COMPARE(editors().size(), 1);
        // A QPointer turns null when its object is deleted, which lets the test see below that
        // closing destroys the editor and does not merely hide it.
        QPointer<IgnoreListEditor> first = editors().first();
        QVERIFY(QTest::qWaitForWindowExposed(first));
        QVERIFY(first->isModal());
        // The page is blocked by the window-modal editor; a second request
        // through the button's shortcut only raises it.
        QMetaObject::invokeMethod(w<QPushButton>("ignoredFilesButton"), "click");
        QCOMPARE(editors().size(), 1);
        QCOMPARE(editors().first(), first.data());

        first->close();
        QTRY_VERIFY(!first);
        // With the first editor gone, the button must open a new one and not try to raise the old.
        click("ignoredFilesButton");
        QTRY_COMPARE(editors().size(), 1);
        editors().first()->close();
    }

    void aboutAndLegalNotice()
    {
        showPage();
        QVERIFY(!w<QLabel>("aboutLabel")->text().isEmpty());
        QString title;
        // The title is read before closing, and the click below returns only after that, so it can
        // be compared without waiting.
        whenModal<QDialog>([&](QDialog *modal) {
            title = modal->windowTitle();
            modal->close();
        });
        click("legalNoticeButton");
        QCOMPARE(title, QStringLiteral("Legal notice"));
    }
};

// Supplies main() with a QApplication, which the widgets need. The .moc include below is required
// because a class with Q_OBJECT is defined in this .cpp and not in a header.
QTEST_MAIN(TestGeneralSettings)
#include "testgeneralsettings.moc"
