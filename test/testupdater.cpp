// The updater against the test server's update endpoint: the query, the
// answer, the states and the dialogs (under Xvfb), that nothing is ever
// downloaded or run, and the installer launcher that refuses every command.
#include "configfile.h"
#include "httpfrontend.h"
#include "messagecapture.h"
#include "nsisupdater.h"
#include "platform/installerlauncher.h"
#include "testserver.h"
#include "theme.h"
#include "updateinfo.h"
#include "updaterscheduler.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

using namespace VYC;
using namespace std::chrono_literals;

namespace {

// Takes the place of the browser for the whole run: Qt calls open() by its name for every http and
// https address.
class OpenedUrls : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls.append(url); }
};

// The version also goes into the display text, so "9.0.0" gives "Brennova 9.0.0". Escaping keeps
// "&" and "<" in a value from breaking the XML. All three values are filled in by one arg() call,
// so a percent sign with a digit inside a value is not taken for a placeholder.
QByteArray updateDocument(const QString &version, const QString &downloadUrl, const QString &web = QStringLiteral("https://example.org/download"))
{
    return QStringLiteral("<?xml version=\"1.0\"?><veveduvovuzare><version>%1</version><versionstring>Brennova %1</versionstring>"
                          "<web>%2</web><downloadurl>%3</downloadurl></veveduvovuzare>")
        .arg(version.toHtmlEscaped(), web.toHtmlEscaped(), downloadUrl.toHtmlEscaped())
        .toUtf8();
}

// Tests have no pointer to the updater's dialogs, so they look for the window title. Null means
// that it is not showing yet, which lets callers repeat the search until it appears.
QDialog *visibleDialog(const QString &title)
{
    for (auto *w : QApplication::topLevelWidgets()) {
        auto *dialog = qobject_cast<QDialog *>(w);
        // The visibility check leaves out dialogs that were closed but not yet deleted.
        if (dialog && dialog->isVisible() && dialog->windowTitle() == title)
            return dialog;
    }
    return nullptr;
}

// Searches all levels below the dialog and compares the whole text; null if no button matches.
QPushButton *button(QWidget *dialog, const QString &text)
{
    for (auto *b : dialog->findChildren<QPushButton *>()) {
        if (b->text() == text)
            return b;
    }
    return nullptr;
}

// Counts by the start of the path, so "/client/" includes everything under "/client/download/" as
// well.
int requestsTo(const TestServer &server, const QString &pathPrefix)
{
    int n = 0;
    for (const auto &e : server.requestLog())
        n += e.path.startsWith(pathPrefix) ? 1 : 0;
    return n;
}

// Opens the configuration file afresh on each call. When the returned object goes away its changes
// are written out, so a temporary is enough to set a value, while a named one needs a scope that
// ends before others read.
QSettings settings()
{
    return QSettings(ConfigFile().configFile(), QSettings::IniFormat);
}

} // namespace

// Most tests build an updater of their own on the local endpoint. Only the scheduler test uses the
// process-wide one, which stays alive for the rest of the run.
class TestUpdater : public QObject
{
    Q_OBJECT

    OpenedUrls _opened;
    std::unique_ptr<QTemporaryDir> _confDir;
    std::unique_ptr<TestServer> _server;
    // Serves _server over HTTP. A test can drop it alone to make the endpoint unreachable.
    std::unique_ptr<HttpFrontEnd> _http;

    // Handed straight to the updater, so these tests depend neither on the environment variable
    // nor on the real query items. It needs a listening _http.
    QUrl endpoint() const { return QUrl(_http->url().toString() + QStringLiteral("/client/?version=1")); }
    // The path is the one the tests count requests for, so an attempted download would show in the
    // log.
    QString downloadUrl(const QString &name) const { return _http->url().toString() + QStringLiteral("/client/download/") + name; }

    // A dialog left open by one test would be found by its title in the next one.
    void closeDialogs()
    {
        for (auto *w : QApplication::topLevelWidgets()) {
            if (qobject_cast<QDialog *>(w) && w->isVisible())
                w->close();
        }
    }

private slots:
    // Registered once, since the receiver is a member and lives as long as the test object; init()
    // only empties its list.
    void initTestCase()
    {
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &_opened, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &_opened, "open");
    }

    void init()
    {
        _opened.urls.clear();
        _confDir = std::make_unique<QTemporaryDir>();
        // An empty folder for each test: several of them expect settings without a single key, and
        // a changed update channel must not carry over.
        QVERIFY(ConfigFile::setConfDir(_confDir->path()));
        _server = std::make_unique<TestServer>();
        _http = std::make_unique<HttpFrontEnd>(_server.get());
        QString error;
        QVERIFY2(_http->listen(0, &error), qPrintable(error));
    }

    void cleanup()
    {
        closeDialogs();
        // A value left behind would change the next test or data row, such as the one that expects
        // the default endpoint.
        qunsetenv("VYC_UPDATE_URL");
    }

    void updateUrlFromEnvironment_data()
    {
        QTest::addColumn<QString>("env");
        QTest::addColumn<QString>("expectedStart"); // empty: no update URL
        QTest::newRow("default endpoint") << QString() << "https://";
        // Items are added to an address that has no query, which is why the expected start ends in
        // "?version=".
        QTest::newRow("own endpoint") << "http://127.0.0.1:1234/client/" << "http://127.0.0.1:1234/client/?version=";
        // A query already in the address is replaced as a whole, not extended: version=0.1 gives
        // way to the client's own version and x=y disappears.
        QTest::newRow("query replaced") << "http://127.0.0.1:1234/client/?version=0.1&x=y" << "http://127.0.0.1:1234/client/?version=3";
        // A host of just a dot yields an empty URL, which means no update check.
        QTest::newRow("host dot switches off") << "http://./client/" << QString();
    }
    void updateUrlFromEnvironment()
    {
        QFETCH(QString, env);
        QFETCH(QString, expectedStart);
        // The default row leaves the variable unset.
        if (!env.isEmpty())
            qputenv("VYC_UPDATE_URL", env.toLocal8Bit());
        const QUrl url = Updater::updateUrl();
        if (expectedStart.isEmpty()) {
            QVERIFY(url.isEmpty());
            return;
        }
        QVERIFY2(url.toString().startsWith(expectedStart), qPrintable(url.toString()));
        QCOMPARE(url.path(), QStringLiteral("/client/"));
        QVERIFY(!url.query().contains(QStringLiteral("x=y")));
        // This item is added by updateUrl() itself; the list from getQueryParams() ends with
        // updatesegment.
        QCOMPARE(QUrlQuery(url).queryItems().last(), qMakePair(QStringLiteral("msi"), QStringLiteral("true")));
    }

    // Compares the joined keys, so a missing, added or moved item fails. With the default channel
    // there is no channel item at all.
    void queryCarriesItsItemsInOrder()
    {
        QStringList keys;
        for (const auto &item : Updater::getQueryParams().queryItems())
            keys << item.first;
        QCOMPARE(keys.join(QLatin1Char(',')),
            QStringLiteral("version,platform,osRelease,osVersion,kernelVersion,oem,buildArch,currentArch,versionsuffix,updatesegment"));
        const QUrlQuery query = Updater::getQueryParams();
        QCOMPARE(query.queryItemValue(QStringLiteral("platform")), QStringLiteral("linux"));
        QCOMPARE(query.queryItemValue(QStringLiteral("versionsuffix")), QStringLiteral("stable-Linux"));
        QCOMPARE(query.queryItemValue(QStringLiteral("version")), Updater::clientVersion());
        // Four fields, the full form that versionStringToInt() packs into a number.
        QCOMPARE(Updater::clientVersion().split(QLatin1Char('.')).size(), 4);

        ConfigFile().setUpdateChannel(QStringLiteral("beta"));
        const auto items = Updater::getQueryParams().queryItems();
        // Once a channel is set, its item goes just before updatesegment, which stays last.
        QCOMPARE(items.at(items.size() - 2), qMakePair(QStringLiteral("channel"), QStringLiteral("beta")));
        QCOMPARE(items.last().first, QStringLiteral("updatesegment"));
    }

    // The first three fields sit at bits 56, 48 and 40 and the fourth fills the bits below, so
    // comparing two numbers compares the versions field by field. The casts to qint64 are needed
    // because an int cannot be shifted that far.
    void versionNumbers_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<qint64>("number");
        QTest::newRow("empty") << QString() << qint64(0);
        QTest::newRow("four fields") << "3.9.3.7" << ((qint64(3) << 56) | (qint64(9) << 48) | (qint64(3) << 40) | 7);
        QTest::newRow("three fields") << "3.9.3" << ((qint64(3) << 56) | (qint64(9) << 48) | (qint64(3) << 40));
        // 3 and 9 are read before "beta" breaks the pattern; the fields after it are not used, so
        // the result equals that of "3.9".
        QTest::newRow("stops at a mismatch") << "3.9beta.3.1" << ((qint64(3) << 56) | (qint64(9) << 48));
        QTest::newRow("not a number") << "abc" << qint64(0);
    }
    void versionNumbers()
    {
        QFETCH(QString, version);
        QFETCH(qint64, number);
        QCOMPARE(Updater::versionStringToInt(version), number);
    }

    // As text "3.10" would sort before "3.9". As numbers, 10 against 9 at bit 48 decides, whatever
    // the lower fields hold.
    void minorTenIsNewerThanMinorNine()
    {
        QVERIFY(Updater::versionStringToInt(QStringLiteral("3.10.0.0")) > Updater::versionStringToInt(QStringLiteral("3.9.99.9999")));
    }

    void updateDocuments_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("version");
        QTest::newRow("full") << QString::fromUtf8(updateDocument(QStringLiteral("9.0.0"), QStringLiteral("x"))) << true << "9.0.0";
        // A document with the right root and nothing in it is valid; it just has no version.
        QTest::newRow("empty root") << "<veveduvovuzare/>" << true << QString();
        // Unknown elements are passed over, and a repeated element overwrites the earlier value.
        QTest::newRow("last wins") << "<veveduvovuzare><version>1</version><other/><version>2</version></veveduvovuzare>" << true << "2";
        QTest::newRow("other root") << "<fernwoldclient><version>9</version></fernwoldclient>" << false << QString();
        QTest::newRow("not well-formed") << "<veveduvovuzare><version>" << false << QString();
    }
    void updateDocuments()
    {
        QFETCH(QString, xml);
        QFETCH(bool, ok);
        QFETCH(QString, version);
        // Starts with the opposite of the expected value, so the test passes only if the parser
        // really sets the flag.
        bool parsed = !ok;
        const UpdateInfo info = UpdateInfo::parseString(xml, &parsed);
        QCOMPARE(parsed, ok);
        QCOMPARE(info.version(), version);
    }

    // CheckingServer to UpToDate or DownloadTimedOut, by what the endpoint says.
    void checkOutcomes_data()
    {
        // Enum values travel through the table as int and are turned back in the test.
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("state");
        QTest::newRow("older version") << updateDocument(QStringLiteral("1.0.0.0"), QStringLiteral("x.exe")) << int(TestServer::UpdateAnswer::Document) << int(VYUpdater::UpToDate);
        // The offered version has to be higher than the client's; an equal one is no update.
        QTest::newRow("same version") << updateDocument(Updater::clientVersion(), QStringLiteral("x.exe")) << int(TestServer::UpdateAnswer::Document) << int(VYUpdater::UpToDate);
        // An empty version becomes the number 0, which is lower than any real version.
        QTest::newRow("empty version") << updateDocument(QString(), QStringLiteral("x.exe")) << int(TestServer::UpdateAnswer::Document) << int(VYUpdater::UpToDate);
        QTest::newRow("other root") << QByteArray("<fernwoldclient/>") << int(TestServer::UpdateAnswer::Document) << int(VYUpdater::DownloadTimedOut);
        QTest::newRow("unparsable") << QByteArray() << int(TestServer::UpdateAnswer::Unparsable) << int(VYUpdater::DownloadTimedOut);
        // The server never completes its answer, so only the updater's own timeout can end this
        // check.
        QTest::newRow("stall") << QByteArray() << int(TestServer::UpdateAnswer::Stall) << int(VYUpdater::DownloadTimedOut);
    }
    void checkOutcomes()
    {
        QFETCH(QByteArray, document);
        QFETCH(int, answer);
        QFETCH(int, state);
        _server->setUpdateDocument(document);
        _server->setUpdateAnswer(TestServer::UpdateAnswer(answer));
        NSISUpdater updater(endpoint());
        // Keeps the stalled row short; it has to stay below the time QTRY_COMPARE is willing to
        // wait.
        updater.setCheckTimeout(200ms);
        QSignalSpy announced(&updater, &VYUpdater::newUpdateAvailable);
        updater.checkForUpdate();
        // The state changes within the call, before any reply can arrive.
        QCOMPARE(updater.downloadState(), VYUpdater::CheckingServer);
        QTRY_COMPARE(int(updater.downloadState()), state);
        QCOMPARE(announced.count(), 0);
        if (state == VYUpdater::DownloadTimedOut)
            QCOMPARE(updater.statusString(), QStringLiteral("Could not check for new updates."));
        // None of these outcomes may record an update for the next start.
        QVERIFY(settings().value(QStringLiteral("Updater/updateAvailable")).isNull());
    }

    void unreachableEndpointTimesOut()
    {
        // Read before the front end goes away, because endpoint() asks it for the address.
        const QUrl url = endpoint();
        _http.reset();
        NSISUpdater updater(url);
        updater.checkForUpdate();
        // A refused connection ends in the same state as a timeout, although nothing was waited
        // for.
        QTRY_COMPARE(updater.downloadState(), VYUpdater::DownloadTimedOut);
    }

    // Downloaded code never runs here: a newer version is announced with its
    // web page, and nothing is fetched or written, download URL or not.
    void newerVersionDownloadsNothingAndOffersTheWebPage_data()
    {
        QTest::addColumn<bool>("withDownload");
        QTest::newRow("with a download URL") << true;
        QTest::newRow("without a download URL") << false;
    }
    // Both rows expect the same result, which shows that a download URL in the document changes
    // nothing.
    void newerVersionDownloadsNothingAndOffersTheWebPage()
    {
        QFETCH(bool, withDownload);
        _server->setUpdateDocument(updateDocument(QStringLiteral("99.0.0.0"), withDownload ? downloadUrl(QStringLiteral("brennova-99.exe")) : QString()));
        // The server would deliver the file if asked, so a count of zero requests is the updater's
        // doing and not a missing file.
        _server->setUpdateDownload(QStringLiteral("brennova-99.exe"), "installer");
        NSISUpdater updater(endpoint());
        QSignalSpy announced(&updater, &VYUpdater::newUpdateAvailable);
        updater.checkForUpdate();
        QTRY_COMPARE(updater.downloadState(), VYUpdater::UpdateOnlyAvailableThroughSystem);
        QTRY_VERIFY(visibleDialog(QStringLiteral("New Version Available")));

        // The signal carries a title, a message and the web address, in that order.
        QCOMPARE(announced.count(), 1);
        QCOMPARE(announced.first().at(0).toString(), QStringLiteral("Update Check"));
        QCOMPARE(announced.first().at(1).toString(),
            QStringLiteral("New Brennova 99.0.0.0 is available. Please open https://example.org/download to download the update."));
        QCOMPARE(announced.first().at(2).toUrl(), QUrl(QStringLiteral("https://example.org/download")));
        QCOMPARE(requestsTo(*_server, QStringLiteral("/client/download/")), 0);
        QStringList written = QDir(ConfigFile().configPath()).entryList(QDir::Files);
        // The settings file may be there; any other file would be something the updater wrote.
        written.removeAll(QStringLiteral("brennova.cfg"));
        QCOMPARE(written, QStringList());
        QVERIFY(!settings().contains(QStringLiteral("Updater/updateAvailable")));

        // Announced once; later ticks ask nothing more.
        updater.backgroundCheckForUpdate();
        // The single request is the first check. The prefix covers downloads too, so this also
        // rules out a late one.
        QCOMPARE(requestsTo(*_server, QStringLiteral("/client/")), 1);
    }

    // The web page comes with the update document: only an https address is
    // offered to the browser.
    void webPageOtherThanHttpsIsNotOffered_data()
    {
        QTest::addColumn<QString>("web");
        QTest::newRow("plain http") << "http://example.org/download";
        QTest::newRow("local file") << "file:///etc/passwd";
        QTest::newRow("empty") << "";
    }
    // An offer without an acceptable page is treated like a failed check: same end state, no
    // announcement and no dialog.
    void webPageOtherThanHttpsIsNotOffered()
    {
        QFETCH(QString, web);
        _server->setUpdateDocument(updateDocument(QStringLiteral("99.0.0.0"), downloadUrl(QStringLiteral("brennova-99.exe")), web));
        NSISUpdater updater(endpoint());
        QSignalSpy announced(&updater, &VYUpdater::newUpdateAvailable);
        updater.checkForUpdate();
        QTRY_COMPARE(updater.downloadState(), VYUpdater::DownloadTimedOut);
        QCOMPARE(announced.count(), 0);
        QVERIFY(!visibleDialog(QStringLiteral("New Version Available")));
        QCOMPARE(requestsTo(*_server, QStringLiteral("/client/download/")), 0);
        // Called directly, as if the user had asked for the installation; even then no dialog and
        // no page may open.
        updater.slotStartInstaller();
        QVERIFY(!visibleDialog(QStringLiteral("New Version Available")));
        QVERIFY(_opened.urls.isEmpty());
    }

    void newerVersionWithoutDownloadShowsTheDialog_data()
    {
        QTest::addColumn<QString>("buttonText");
        QTest::addColumn<bool>("opens");
        QTest::newRow("get update") << "Get update" << true;
        QTest::newRow("skip") << "Skip this time" << false;
    }
    void newerVersionWithoutDownloadShowsTheDialog()
    {
        QFETCH(QString, buttonText);
        QFETCH(bool, opens);
        // The "&" in the address is escaped for the XML and must reach the browser as a plain "&"
        // again.
        _server->setUpdateDocument(updateDocument(QStringLiteral("99.0.0.0"), QString(), QStringLiteral("https://example.org/new?a=1&b=2")));
        NSISUpdater updater(endpoint());
        updater.checkForUpdate();
        QDialog *dialog = nullptr;
        // The assignment is repeated with each try, so the pointer is set as soon as the dialog
        // shows. The extra parentheses mark it as intended.
        QTRY_VERIFY((dialog = visibleDialog(QStringLiteral("New Version Available"))));
        QCOMPARE(updater.downloadState(), VYUpdater::UpdateOnlyAvailableThroughSystem);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        // Becomes null when the dialog is deleted. After the click only this pointer may be used,
        // and waiting for it checks deletion, not just hiding.
        QPointer<QDialog> guard(dialog);
        QPushButton *b = button(dialog, buttonText);
        QVERIFY(b);
        QTest::mouseClick(b, Qt::LeftButton);
        QTRY_VERIFY(!guard);
        // Compares the whole list: exactly one page for "Get update", none for skipping.
        QCOMPARE(_opened.urls, opens ? QList<QUrl> { QUrl(QStringLiteral("https://example.org/new?a=1&b=2")) } : QList<QUrl> {});
    }

    void versionStringIsEscapedInTheDialog()
    {
        // The XML parser turns the escaped version back into a real "<i>", so the dialog has to
        // escape it again for its rich text label.
        _server->setUpdateDocument(updateDocument(QStringLiteral("99.0.0.0<i>"), QString()));
        NSISUpdater updater(endpoint());
        updater.checkForUpdate();
        QDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = visibleDialog(QStringLiteral("New Version Available"))));
        bool found = false;
        for (auto *label : dialog->findChildren<QLabel *>())
            found = found || label->text().contains(QStringLiteral("<b>Brennova 99.0.0.0&lt;i&gt;</b>"));
        QVERIFY(found);
    }

    void startupWithoutDownloadDoesNothing()
    {
        NSISUpdater updater(endpoint());
        // False is also the answer when leftovers were removed, as the next test shows.
        QVERIFY(!updater.handleStartup());
        QVERIFY(!QApplication::activeModalWidget());
        // The start-up step must not leave keys of its own behind either.
        QCOMPARE(settings().allKeys(), QStringList());
    }

    // What an earlier download left (an installer, whether or not its run
    // was recorded) is removed at start-up without a word: nothing says an
    // update is about to be installed, nothing runs, nothing quits.
    void startupRemovesWhatAnEarlierDownloadLeft_data()
    {
        QTest::addColumn<bool>("attempted");
        QTest::newRow("never started") << false;
        QTest::newRow("attempt recorded") << true;
    }
    void startupRemovesWhatAnEarlierDownloadLeft()
    {
        QFETCH(bool, attempted);
        const QString installer = ConfigFile().configPath() + QStringLiteral("brennova-99.exe");
        QFile f(installer);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // If the file were run, it would create "ran" in the working directory, which is checked
        // below.
        f.write("#!/bin/sh\ntouch ran\n");
        f.close();
        // Made executable so that a missing "ran" proves that nobody started it, not that it could
        // not start.
        f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
        // A path outside the configuration folder is never removed.
        QTemporaryDir elsewhere;
        {
            // The scope ends before the updater is created, so the values are in the file by the
            // time it reads them.
            auto s = settings();
            s.setValue(QStringLiteral("Updater/updateAvailable"), installer);
            s.setValue(QStringLiteral("Updater/updateTargetVersion"), QStringLiteral("99.0.0.0"));
            s.setValue(QStringLiteral("Updater/updateTargetVersionString"), QStringLiteral("Brennova 99"));
            if (attempted)
                s.setValue(QStringLiteral("Updater/autoUpdateAttempted"), true);
        }
        NSISUpdater updater(endpoint());
        QSignalSpy quitting(qApp, &QCoreApplication::aboutToQuit);
        QVERIFY(!updater.handleStartup());
        // Gives queued dialogs, processes or a delayed quit time to show up before the checks.
        QTest::qWait(100);
        for (auto *w : QApplication::topLevelWidgets())
            QVERIFY2(!w->isVisible(), qPrintable(w->windowTitle()));
        QVERIFY(!QFile::exists(installer));
        QVERIFY(!QFile::exists(QStringLiteral("ran")));
        // All Updater keys are gone, including the recorded attempt, so the next start finds
        // nothing to do.
        QCOMPARE(settings().allKeys(), QStringList());
        QCOMPARE(quitting.count(), 0);

        const QString foreign = elsewhere.filePath(QStringLiteral("keep.exe"));
        QFile other(foreign);
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.close();
        // The same key now points to a file outside the configuration folder. The record is
        // dropped as before, but the file itself has to stay.
        settings().setValue(QStringLiteral("Updater/updateAvailable"), foreign);
        QVERIFY(!updater.handleStartup());
        QVERIFY(QFile::exists(foreign));
        QCOMPARE(settings().allKeys(), QStringList());
    }

    // The process-wide updater comes from VYC_UPDATE_URL on first use; the
    // scheduler's first tick checks and its announcement is the updater's.
    void schedulerChecksAndAnnounces()
    {
        _server->setUpdateDocument(updateDocument(QStringLiteral("99.0.0.0"), downloadUrl(QStringLiteral("brennova-99.exe"))));
        _server->setUpdateDownload(QStringLiteral("brennova-99.exe"), "installer");
        // Has to be set before instance() is called, since the address is taken when the updater
        // is created. No other test here calls instance().
        qputenv("VYC_UPDATE_URL", _http->url().toString().toLocal8Bit() + "/client/");
        auto *updater = qobject_cast<VYUpdater *>(Updater::instance());
        QVERIFY(updater);
        QCOMPARE(updater->updateUrl().path(), QStringLiteral("/client/"));
        QCOMPARE(updater->updateUrl().port(), _http->url().port());

        // Switched off in the settings: the tick checks nothing.
        ConfigFile().setAutoUpdateCheck(false, QString());
        {
            // The scope matters: at its end the parent deletes the first scheduler, so it cannot
            // tick again once checks are switched on.
            MessageCapture log;
            QObject parent;
            new UpdaterScheduler(&parent, 0ms);
            QTRY_VERIFY(log.contains(QStringLiteral("Skipping update check because of config file")));
            // Still the initial state, so the tick did not even begin a check.
            QCOMPARE(updater->downloadState(), VYUpdater::Unknown);
        }
        QCOMPARE(requestsTo(*_server, QStringLiteral("/client/")), 0);

        ConfigFile().setAutoUpdateCheck(true, QString());
        QObject parent;
        auto *scheduler = new UpdaterScheduler(&parent, 0ms);
        // Connected after the scheduler was created, yet in time: even a delay of 0 ms fires only
        // when the event loop runs.
        QSignalSpy announced(scheduler, &UpdaterScheduler::updaterAnnouncement);
        QTRY_COMPARE(announced.count(), 1);
        QCOMPARE(updater->downloadState(), VYUpdater::UpdateOnlyAvailableThroughSystem);
        QCOMPARE(announced.first().at(0).toString(), QStringLiteral("Update Check"));
        QCOMPARE(announced.first().at(2).toUrl(), QUrl(QStringLiteral("https://example.org/download")));
        QCOMPARE(requestsTo(*_server, QStringLiteral("/client/download/")), 0);
    }

    // Expected commands per installer type. An empty program means that the file is not recognised
    // as an installer.
    void installerCommandLines_data()
    {
        QTest::addColumn<QString>("installer");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        const QString conf = QStringLiteral("/home/o'neil/.config/Brennova/");
        // The path contains a space but needs no quotes, because program and arguments are passed
        // separately and not as one command line.
        QTest::newRow("exe") << "/home/a b/.config/Brennova/brennova-9.exe" << "/home/a b/.config/Brennova/brennova-9.exe"
                             << QStringList { QStringLiteral("/S"), QStringLiteral("/launch") };
        // The command is text for PowerShell, where a quote inside a single-quoted string is
        // written twice: o'neil becomes o''neil. Slashes become backslashes, the log goes into the
        // configuration folder, and the client is started again afterwards.
        QTest::newRow("msi") << QString(conf + QStringLiteral("brennova-9.msi")) << "powershell.exe"
                             << QStringList { QStringLiteral("-Command"),
                                    QStringLiteral("&{msiexec /i '\\home\\o''neil\\.config\\Brennova\\brennova-9.msi' /L*V "
                                    "'\\home\\o''neil\\.config\\Brennova\\msi.log'| Out-Null ; &'\\opt\\brennova\\bin\\brennova'}") };
        // If the quotes were not doubled, the first one would end the string and "calc" would
        // become a command of its own. Doubled, the whole name stays a single argument.
        QTest::newRow("quote ending a name") << QString(conf + QStringLiteral("x';calc;'.msi")) << "powershell.exe"
                                             << QStringList { QStringLiteral("-Command"),
                                                    QStringLiteral("&{msiexec /i '\\home\\o''neil\\.config\\Brennova\\x'';calc;''.msi' /L*V "
                                                    "'\\home\\o''neil\\.config\\Brennova\\msi.log'| Out-Null ; &'\\opt\\brennova\\bin\\brennova'}") };
        // The suffix is compared with case, so .EXE is not accepted.
        QTest::newRow("upper-case suffix") << QString(conf + QStringLiteral("brennova.EXE")) << QString() << QStringList();
        QTest::newRow("other file") << QString(conf + QStringLiteral("brennova.tar.gz")) << QString() << QStringList();
    }
    void installerCommandLines()
    {
        QFETCH(QString, installer);
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        // Only builds the command from the installer, the configuration folder and the client's
        // path. None of these files has to exist.
        const auto command = InstallerLauncher::commandFor(installer, QStringLiteral("/home/o'neil/.config/Brennova/"),
            QStringLiteral("/opt/brennova/bin/brennova"));
        QCOMPARE(command.program, program);
        QCOMPARE(command.arguments, arguments);
        QString error;
        // start() has to refuse every row, the well-formed commands included, and say why.
        QVERIFY(!InstallerLauncher::start(command, &error));
        QVERIFY(!error.isEmpty());
    }
};

// Creates a full QApplication, because these tests open real dialogs and click their buttons.
QTEST_MAIN(TestUpdater)
#include "testupdater.moc"
