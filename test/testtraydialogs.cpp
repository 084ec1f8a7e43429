#include <QtTest>

#include <QQmlAbstractUrlInterceptor>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include "accountstatetesting.h"
#include "folder.h"
#include "messagecapture.h"
#include "quickitemtesting.h"
#include "syncedfoldertesting.h"
#include "systray.h"
#include "testserver.h"

using namespace VYC;
using namespace VYC::Test;

// The separate windows the tray opens in its QML engine: the busy dialog of
// editing locally, the file-details windows it tracks per path, and the
// share view it asks the tray window for. The file-details window is a
// small fixture put in place of the real QML file.
namespace {

const char fileDetailsUrl[] = "qrc:/qml/src/gui/filedetails/FileDetailsWindow.qml";

// Sends the engine to a fixture file wherever it asks for a given URL.
class Redirect : public QQmlAbstractUrlInterceptor
{
public:
    QHash<QUrl, QUrl> targets;
    QUrl intercept(const QUrl &url, DataType) override { return targets.value(url, url); }
};

void writeFixture(const QString &path, const QByteArray &data)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(data);
}

} // namespace

class TestTrayDialogs : public QObject, public SyncedFolderFixture
{
    Q_OBJECT

    QTemporaryDir _fixtures;
    Redirect _redirect;
    std::unique_ptr<QQmlApplicationEngine> _engine;

    QString local(const QString &rel) const { return _folder->cleanPath() + QLatin1Char('/') + rel; }

    void useFileDetailsFixture(const char *name)
    {
        _redirect.targets[QUrl(QLatin1String(fileDetailsUrl))] = QUrl::fromLocalFile(_fixtures.filePath(QLatin1String(name)));
        if (_engine)
            _engine->clearComponentCache();
    }

private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("skarvelin.gui.systray.debug=true"));
        qRegisterMetaType<Systray::FileDetailsPage>();
        setUpTestCase();

        writeFixture(_fixtures.filePath(QStringLiteral("window.qml")),
            "import QtQuick 2.15\nimport QtQuick.Window 2.15\n"
            "Window {\n objectName: \"fileDetailsFixture\"\n width: 200; height: 100\n"
            " property var accountState\n property string localPath\n}\n");
        writeFixture(_fixtures.filePath(QStringLiteral("broken.qml")), "import QtQuick 2.15\nItem { this is not qml }\n");
        writeFixture(_fixtures.filePath(QStringLiteral("item.qml")),
            "import QtQuick 2.15\nItem {\n property var accountState\n property string localPath\n}\n");

        _engine = makeTrayEngine();
        _engine->setUrlInterceptor(&_redirect);
    }

    void cleanupTestCase()
    {
        tearDownTestCase();
        Systray::instance()->setTrayEngine(nullptr);
    }

    void init()
    {
        useFileDetailsFixture("window.qml");
        _work = std::make_unique<QTemporaryDir>();
        _server = std::make_unique<TestServer>();
        QVERIFY(_server->addUser(QStringLiteral("alice"), QStringLiteral("secret")));
        _folderMan = std::make_unique<FolderMan>();
        _folderMan->setSyncEnabled(false);
        _state = connectedAccountState(*_server, QUrl(QStringLiteral("http://127.0.0.1:1")), QStringLiteral("alice"),
            QStringLiteral("secret"));
        _folder = addFolder(QStringLiteral("Alice"));
        QVERIFY(_folder);
        QDir(_folder->cleanPath()).mkpath(QStringLiteral("Docs"));
    }

    void cleanup()
    {
        // Whatever a test left open is closed and forgotten before the next.
        for (QWindow *window : QGuiApplication::topLevelWindows())
            window->hide();
        Systray::instance()->raiseDialogs();
        Systray::instance()->destroyEditFileLocallyLoadingDialog();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        stopServer();
    }

    // One busy dialog at a time: a second request keeps the first file's
    // name; once closed, the next request opens a new one.
    void busyDialogShowsOnceWithTheFirstFileName()
    {
        Systray *tray = Systray::instance();
        tray->createEditFileLocallyLoadingDialog(QStringLiteral("report.odt"));
        QPointer<QObject> first = tray->editFileLocallyLoadingDialog();
        QVERIFY(first);
        auto *window = qobject_cast<QQuickWindow *>(first.data());
        QVERIFY(window);
        QTRY_VERIFY(window->isVisible());
        QVERIFY(window->flags() & Qt::WindowStaysOnTopHint);
        QVERIFY(window->flags() & Qt::FramelessWindowHint);
        QCOMPARE(window->width(), 320);

        tray->createEditFileLocallyLoadingDialog(QStringLiteral("other.odt"));
        QCOMPARE(tray->editFileLocallyLoadingDialog(), first.data());
        QCOMPARE(visibleWindowsNamed(QStringLiteral("editFileLocallyLoadingDialog")).size(), 1);
        QQuickItem *name = findAnyIn(window->contentItem(), QStringLiteral("fileNameLabel"));
        QVERIFY(name);
        QCOMPARE(name->property("text").toString(), QStringLiteral("report.odt"));
        QVERIFY(name->isVisible());
        QQuickItem *opening = findAnyIn(window->contentItem(), QStringLiteral("openingLabel"));
        QVERIFY(opening);
        QCOMPARE(opening->property("text").toString(), QStringLiteral("Opening file for local editing"));

        tray->destroyEditFileLocallyLoadingDialog();
        QVERIFY(!tray->editFileLocallyLoadingDialog());
        QTRY_VERIFY(!first);

        // A dialog before the name is known shows no empty name line.
        tray->createEditFileLocallyLoadingDialog(QString());
        auto *second = qobject_cast<QQuickWindow *>(tray->editFileLocallyLoadingDialog());
        QVERIFY(second);
        QTRY_VERIFY(second->isVisible());
        QVERIFY(!findAnyIn(second->contentItem(), QStringLiteral("fileNameLabel"))->isVisible());
    }

    // A path has one tracked window: asking again raises it; a window that
    // was closed is dropped and a new one made.
    void fileDetailsWindowIsReusedPerPath()
    {
        Systray *tray = Systray::instance();
        const QString path = local(QStringLiteral("Docs/a.txt"));
        MessageCapture capture;
        tray->createFileDetailsDialog(path);
        auto windows = visibleWindowsNamed(QStringLiteral("fileDetailsFixture"));
        QCOMPARE(windows.size(), 1);
        QPointer<QQuickWindow> first = windows.first();
        QCOMPARE(first->property("localPath").toString(), path);
        QCOMPARE(first->property("accountState").value<AccountState *>(), _state.data());

        tray->createFileDetailsDialog(path);
        QCOMPARE(visibleWindowsNamed(QStringLiteral("fileDetailsFixture")).size(), 1);
        QVERIFY(capture.contains(QStringLiteral("Reopening an existing file details dialog for")));
        QVERIFY(tray->raiseDialogs());

        first->hide();
        tray->createFileDetailsDialog(path);
        windows = visibleWindowsNamed(QStringLiteral("fileDetailsFixture"));
        QCOMPARE(windows.size(), 1);
        QVERIFY(windows.first() != first.data());
        QTRY_VERIFY(!first); // the closed one was destroyed
    }

    // Asking for another path leaves the first window open but untracked:
    // a click on the icon no longer raises it.
    void anotherPathForgetsTheFirstWindow()
    {
        Systray *tray = Systray::instance();
        const QString pathA = local(QStringLiteral("Docs/a.txt"));
        const QString pathB = local(QStringLiteral("Docs/b.txt"));
        tray->createFileDetailsDialog(pathA);
        tray->createFileDetailsDialog(pathB);
        const auto windows = visibleWindowsNamed(QStringLiteral("fileDetailsFixture"));
        QCOMPARE(windows.size(), 2);
        QQuickWindow *windowA = windows.first()->property("localPath") == pathA ? windows.first() : windows.last();
        QQuickWindow *windowB = windowA == windows.first() ? windows.last() : windows.first();

        QVERIFY(tray->raiseDialogs());
        windowB->hide();
        QVERIFY(!tray->raiseDialogs());
        QVERIFY(windowA->isVisible());

        // No tracked window for A any more: a new one is made for it.
        tray->createFileDetailsDialog(pathA);
        QCOMPARE(visibleWindowsNamed(QStringLiteral("fileDetailsFixture")).size(), 2);
        windowA->hide();
        windowA->deleteLater();
    }

    // Every way a file-details window cannot be made is logged, and nothing
    // is tracked.
    void fileDetailsFailuresOpenNothing_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<bool>("insideFolder");
        QTest::addColumn<bool>("withEngine");
        QTest::addColumn<QString>("message");
        QTest::newRow("outside every folder") << "window.qml" << false << true << "no responsible folder found";
        QTest::newRow("no tray engine") << "window.qml" << true << false << "as no tray engine was available";
        QTest::newRow("qml does not compile") << "broken.qml" << true << true << "broken.qml";
        QTest::newRow("not a window") << "item.qml" << true << true
                                      << "File details dialog window resulted in creation of object that was not a window!";
    }

    void fileDetailsFailuresOpenNothing()
    {
        QFETCH(QString, fixture);
        QFETCH(bool, insideFolder);
        QFETCH(bool, withEngine);
        QFETCH(QString, message);
        useFileDetailsFixture(qPrintable(fixture));
        Systray *tray = Systray::instance();
        if (!withEngine)
            tray->setTrayEngine(nullptr);
        const QString path = insideFolder ? local(QStringLiteral("Docs/a.txt")) : _work->filePath(QStringLiteral("elsewhere.txt"));
        MessageCapture capture;
        tray->createFileDetailsDialog(path);
        if (!withEngine)
            tray->setTrayEngine(_engine.get());
        QVERIFY2(capture.contains(message), qPrintable(capture.lines().join(QLatin1Char('\n'))));
        QVERIFY(visibleWindowsNamed(QStringLiteral("fileDetailsFixture")).isEmpty());
        QVERIFY(!tray->raiseDialogs());
    }

    // The socket API's share and activity requests open the window and ask
    // for their page.
    void shareAndActivityRequestsAskForTheirPage()
    {
        Systray *tray = Systray::instance();
        const QString path = local(QStringLiteral("Docs/a.txt"));
        QSignalSpy page(tray, &Systray::showFileDetailsPage);
        tray->createShareDialog(path);
        tray->createFileActivityDialog(path);
        QCOMPARE(visibleWindowsNamed(QStringLiteral("fileDetailsFixture")).size(), 1);
        QCOMPARE(page.size(), 2);
        QCOMPARE(page.at(0).at(0).toString(), path);
        QCOMPARE(page.at(0).at(1).value<Systray::FileDetailsPage>(), Systray::FileDetailsPage::Sharing);
        QCOMPARE(page.at(1).at(1).value<Systray::FileDetailsPage>(), Systray::FileDetailsPage::Activity);
    }

    void shareViewInTrayNeedsAFolder()
    {
        Systray *tray = Systray::instance();
        QSignalSpy details(tray, &Systray::showFileDetails);
        const QString path = local(QStringLiteral("Docs/a.txt"));
        tray->presentShareViewInTray(path);
        QCOMPARE(details.size(), 1);
        QCOMPARE(details.at(0).at(0).value<AccountState *>(), _state.data());
        QCOMPARE(details.at(0).at(1).toString(), path);
        QCOMPARE(details.at(0).at(2).value<Systray::FileDetailsPage>(), Systray::FileDetailsPage::Sharing);

        MessageCapture capture;
        tray->presentShareViewInTray(_work->filePath(QStringLiteral("elsewhere.txt")));
        QCOMPARE(details.size(), 1);
        QVERIFY(capture.contains(QStringLiteral("no responsible folder found")));
    }

    void destroyDialogReleasesTheWindow()
    {
        Systray::instance()->createFileDetailsDialog(local(QStringLiteral("Docs/a.txt")));
        const auto windows = visibleWindowsNamed(QStringLiteral("fileDetailsFixture"));
        QCOMPARE(windows.size(), 1);
        QPointer<QQuickWindow> window = windows.first();
        Systray::instance()->destroyDialog(window);
        QVERIFY(!window->handle());
        QTRY_VERIFY(!window);
        QVERIFY(!Systray::instance()->raiseDialogs());
    }
};

QTEST_MAIN(TestTrayDialogs)
#include "testtraydialogs.moc"
