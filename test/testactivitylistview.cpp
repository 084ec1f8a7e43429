/*
 * Shows the tray's activity list in a window of its own and checks what it draws and what its
 * clicks cause. One QML engine serves the whole run, while init() gives each test a fresh server,
 * account, synced folder and model. A test fills the model, calls showList(), then polls for items
 * by object name, because delegates appear asynchronously. Results are read from the items'
 * properties, from URLs caught by _desktop, from the model's request signal or from the server's
 * request log. cleanup() takes the window down before the model it displays.
 */
#include <QtTest>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDesktopServices>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>

#include "accountstatetesting.h"
#include "activity.h"
#include "conflictdialog.h"
#include "folder.h"
#include "quickitemtesting.h"
#include "syncedfoldertesting.h"
#include "syncenginefixture.h"
#include "testserver.h"
#include "tray/activitylistmodel.h"
#include "urlrecorder.h"

using namespace VYC;
using namespace VYC::Test;

// The tray window's activity list view under Xvfb: its rows from a real
// model, clicks on rows, action and dismiss buttons, and what they open or
// send.
class TestActivityListView : public QObject, public SyncedFolderFixture
{
    Q_OBJECT

    std::unique_ptr<ActivityListModel> _model;
    // Members are destroyed in reverse order: the window before the engine that made its contents,
    // and the engine before the model its context points to.
    std::unique_ptr<QQmlApplicationEngine> _engine;
    std::unique_ptr<QQuickWindow> _window;
    // Receives the file, http and https URLs that would otherwise go to the desktop, so a test can
    // count and compare them.
    UrlRecorder _desktop;

    // Needs _state, so it can be used only once init() has connected the account.
    QString accountName() const { return _state->account()->displayName(); }

    // A bare activity stamped with the current time. Tests that depend on the order of rows or on
    // their age overwrite _dateTime afterwards.
    Activity row(Activity::Type type, qint64 id, const QString &subject)
    {
        Activity a;
        a._type = type;
        a._id = id;
        a._accountName = accountName();
        a._subject = subject;
        a._dateTime = QDateTime::currentDateTime();
        return a;
    }

    // The view as the tray window places it, on a model of the test's own.
    void showList()
    {
        // The name must be in the context before the component is created, since the QML below
        // binds to it. The context does not own the model; each call replaces the pointer left by
        // the previous test.
        _engine->rootContext()->setContextProperty(QStringLiteral("activityModel"), _model.get());
        QQmlComponent component(_engine.get());
        // The two handlers complete the path of a click: a row's click goes to the model's default
        // action, and a file to open goes through Qt.openUrlExternally to the URL handlers, hence
        // to _desktop. The URL passed along with the source makes relative names resolve from the
        // tray's QML directory.
        component.setData("import QtQuick 2.15\nimport QtQuick.Window 2.15\nimport com.skarvelin.desktopclient 1.0\n"
                          "Window {\n visible: true\n width: 400; height: 500\n"
                          " ActivityList {\n  objectName: \"activityList\"\n  anchors.fill: parent\n  model: activityModel\n"
                          "  onOpenFile: Qt.openUrlExternally(filePath)\n"
                          "  onActivityItemClicked: activityModel.slotTriggerDefaultAction(index)\n }\n}\n",
            QUrl(QStringLiteral("qrc:/qml/src/gui/tray/TestActivityList.qml")));
        // create() hands the object to the caller, so _window owns it. A QML error gives null
        // here, and the next check then prints the component's own message.
        _window.reset(qobject_cast<QQuickWindow *>(component.create()));
        QVERIFY2(_window, qPrintable(component.errorString()));
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
    }

    // Forty notification rows, more than the list shows at once; the
    // list's view, once shown.
    QQuickItem *showFortyRows()
    {
        // The ids run from 100 to 139. They must differ, because a notification with an id already
        // listed replaces that row instead of adding one.
        for (int i = 0; i < 40; ++i)
            _model->addNotificationToActivityList(row(Activity::NotificationType, 100 + i, QStringLiteral("row %1").arg(i)));
        showList();
        QQuickItem *view = nullptr;
        // QVERIFY and QTRY_VERIFY contain a bare return, which does not fit a function returning a
        // pointer. So a timeout is reported as null, and the caller has to check it.
        if (!QTest::qWaitFor([&] { return (view = findVisible(_window.get(), QStringLiteral("activityListView"))) != nullptr; }))
            return nullptr;
        return view;
    }

private slots:
    void initTestCase()
    {
        setUpTestCase();
        // Handlers are registered per scheme for the whole process; "open" is the slot called on
        // _desktop with the URL.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &_desktop, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &_desktop, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &_desktop, "open");
        // Made once and shared: each test creates only a new component and window on it.
        _engine = makeTrayEngine();
    }

    void cleanupTestCase()
    {
        tearDownTestCase();
        // The registrations hold a pointer to _desktop, so they must go before this object does.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    // The order matters: the user and the reduced capabilities must be in place before the account
    // connects, and the folder and model need the connected account.
    void init()
    {
        startServer();
        // A check that fails inside a helper leaves only that helper, so the failure has to be
        // asked for here before _server is used.
        if (QTest::currentTestFailed())
            return;
        QVERIFY(_server->addUser(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A.")));
        // The rows come from the tests alone: a server without activities,
        // whose list the model would show while fetching it.
        QJsonObject caps = _server->capabilities();
        caps.remove(QStringLiteral("activity"));
        // caps is a copy, so the removal takes effect only when it is set back.
        _server->setCapabilities(caps);
        connectAccount(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A."));
        _folder = addFolder(QStringLiteral("Alice"));
        QVERIFY(_folder);
        _model = std::make_unique<ActivityListModel>(_state.data());
        // Watches the model's signals and indexes through the whole test and turns an
        // inconsistency into a test failure. It is a child of the model and is deleted with it.
        new QAbstractItemModelTester(_model.get(), QAbstractItemModelTester::FailureReportingMode::QtTest, _model.get());
        // Tests compare the number of opened URLs from zero, so nothing may remain from the test
        // before.
        _desktop.opened.clear();
    }

    void cleanup()
    {
        // A failing check returns early from a test, which can leave a clock installed that refers
        // to the test's local variable. Removing it here covers that case too.
        ActivityListModel::setClockForTests(nullptr);
        // The window's items are bound to the model, so they go first.
        _window.reset();
        for (QWidget *w : QApplication::topLevelWidgets()) {
            // Conflict dialogs are top-level widgets that the window does not take with it; one
            // left open would be counted by a later test. The list being walked is a copy, so
            // deleting a dialog does not disturb the loop.
            if (qobject_cast<ConflictDialog *>(w))
                delete w;
        }
        _model.reset();
        stopServer();
    }

    void anEmptyListSaysSo()
    {
        showList();
        QTRY_VERIFY(findVisible(_window.get(), QStringLiteral("noActivitiesPlaceholder")));
        // The picture is drawn from a raster at least as large as shown:
        // sharp, not a small one scaled up.
        QQuickItem *picture = findVisible(_window.get(), QStringLiteral("noActivitiesPicture"));
        QVERIFY(picture);
        // The painted size means nothing until the image has loaded.
        QTRY_COMPARE(picture->property("status").toInt(), 1); // Image.Ready
        const QSizeF painted(picture->property("paintedWidth").toReal(), picture->property("paintedHeight").toReal());
        // Rules out a picture painted at almost no size, for which the comparison below would hold
        // trivially.
        QVERIFY2(painted.width() > 16, qPrintable(QString::number(painted.width())));
        const qreal ratio = _window->effectiveDevicePixelRatio();
        // The implicit size is that of the raster, the painted size is in window units. Painted 64
        // wide at a pixel ratio of 2, the raster must be at least 64 * 2 - 1 = 127 wide; the one
        // pixel allows for rounding.
        QVERIFY2(picture->implicitWidth() >= painted.width() * ratio - 1 && picture->implicitHeight() >= painted.height() * ratio - 1,
            qPrintable(QStringLiteral("%1x%2 drawn at %3x%4").arg(picture->implicitWidth()).arg(picture->implicitHeight())
                           .arg(painted.width()).arg(painted.height())));
        // Added with the window already open, so the placeholder has to give way to the model's
        // change and not merely be right at loading.
        _model->addNotificationToActivityList(row(Activity::NotificationType, 1, QStringLiteral("hello")));
        QTRY_VERIFY(!findVisible(_window.get(), QStringLiteral("noActivitiesPlaceholder")));
        QTRY_VERIFY(findVisible(_window.get(), QStringLiteral("activityItem0")));
    }

    void serverTextIsShownAsPlainText()
    {
        showList();
        // The image address points at the test server, so if the title were rendered as rich text,
        // the request would appear in the server's log.
        const QString markup = QStringLiteral("<b>bold</b> <img src=\"%1/leak.png\">").arg(_front->url().toString());
        Activity a = row(Activity::NotificationType, 1, markup);
        _model->addNotificationToActivityList(a);
        QQuickItem *title = nullptr;
        QTRY_VERIFY((title = findVisible(_window.get(), QStringLiteral("activityTitle"))));
        QCOMPARE(title->property("text").toString(), markup);
        QCOMPARE(title->property("textFormat").toInt(), int(Qt::PlainText));
        // A request that should not come cannot be waited for, so one gets a short time to arrive
        // before the log is read.
        QTest::qWait(50);
        for (const auto &entry : _server->requestLog())
            QVERIFY(!entry.path.contains(QLatin1String("leak")));
    }

    // A file's row with a preview carries the program's own badge in place
    // of the server's icon: it is drawn, and nothing is asked of the server
    // for it.
    void aFileRowWithAPreviewShowsItsBadge()
    {
        const QString server = _front->url().toString();
        QJsonObject json { { QStringLiteral("activity_id"), 7 }, { QStringLiteral("type"), QStringLiteral("file_created") },
            { QStringLiteral("subject"), QStringLiteral("You created a.png") },
            { QStringLiteral("icon"), QString(server + QStringLiteral("/apps/files/img/add-color.svg")) },
            { QStringLiteral("previews"),
                QJsonArray { QJsonObject { { QStringLiteral("source"), QString(server + QStringLiteral("/core/preview?fileId=1")) },
                    { QStringLiteral("mimeType"), QStringLiteral("image/png") } } } } };
        // Goes through the JSON parser instead of row(), so that the choice of icon is made from
        // the fields a server sends.
        _model->addNotificationToActivityList(Activity::fromServerJson(json, _state->account()));
        showList();
        QQuickItem *icon = nullptr;
        QTRY_VERIFY((icon = findVisible(_window.get(), QStringLiteral("activityIcon"))));
        QTRY_COMPARE(icon->property("status").toInt(), 1); // Image.Ready
        // Read only after the icon is ready, when whatever it needed has been loaded.
        for (const auto &entry : _server->requestLog())
            QVERIFY2(!entry.path.contains(QLatin1String("add-color")), qPrintable(entry.path));
    }

    void clickingARowOpensItsFileOrItsLink()
    {
        QFile f(_folder->path() + QStringLiteral("a.txt"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        Activity file = row(Activity::SyncFileItemType, 0, QStringLiteral("a.txt"));
        file._syncItemStatus = SyncFileItem::Success;
        file._message = QStringLiteral("Synced a.txt");
        file._objectType = QStringLiteral("files");
        file._filePath = QStringLiteral("a.txt");
        // The alias names the folder and _filePath is relative to it; together they must give the
        // local path expected below.
        file._folderAlias = _folder->alias();
        _model->addSyncFileItemToActivityList(file);
        Activity web = row(Activity::ActivityType, 5, QStringLiteral("web"));
        web._link = QUrl(QStringLiteral("https://c.example/apps/x"));
        _model->addNotificationToActivityList(web);
        showList();
        // The sorted view shows the file row before the server activity.
        QQuickItem *first = nullptr;
        QTRY_VERIFY((first = findVisible(_window.get(), QStringLiteral("activityItem0"))));
        click(first);
        // The size is awaited before first() is called, which must not be done on an empty list.
        // An exact count also shows that one click opens one URL.
        QTRY_COMPARE(_desktop.opened.size(), 1);
        QCOMPARE(_desktop.opened.first(), QUrl::fromLocalFile(_folder->path() + QStringLiteral("a.txt")));
        click(findVisible(_window.get(), QStringLiteral("activityItem1")));
        QTRY_COMPARE(_desktop.opened.size(), 2);
        QCOMPARE(_desktop.opened.last(), web._link);
    }

    void buttonsSendTheirRequests()
    {
        Activity a = row(Activity::NotificationType, 42, QStringLiteral("with action"));
        ActivityLink post;
        post._label = QStringLiteral("Accept");
        post._verb = "POST";
        post._link = _front->url().toString() + QStringLiteral("/accept");
        post._primary = true;
        a._links = { post };
        _model->addNotificationToActivityList(a);
        showList();
        // Requests are checked at the model's signal, not at the server: argument 1 is the
        // address, argument 2 the verb.
        QSignalSpy requests(_model.get(), &ActivityListModel::sendNotificationRequest);
        QQuickItem *button = nullptr;
        QTRY_VERIFY((button = findVisible(_window.get(), QStringLiteral("activityActionButton0"))));
        QCOMPARE(button->property("text").toString(), QStringLiteral("Accept"));
        click(button);
        QTRY_COMPARE(requests.size(), 1);
        QCOMPARE(requests.first().at(2).toByteArray(), QByteArray("POST"));
        // The row must still be there after the POST, with its dismiss button. Dismissing sends a
        // DELETE whose address ends in the activity's id, 42.
        click(findVisible(_window.get(), QStringLiteral("dismissActionButton")));
        QTRY_COMPARE(requests.size(), 2);
        QCOMPARE(requests.last().at(2).toByteArray(), QByteArray("DELETE"));
        QVERIFY(requests.last().at(1).toString().endsWith(QStringLiteral("/ocs/v2.php/apps/notifications/api/v2/notifications/42")));
    }

    // Ages go on while the list is shown: its timer tells them again once a
    // minute, and stops while the window is hidden.
    void agesAdvanceWhileTheListIsShown()
    {
        qint64 now = QDateTime::currentMSecsSinceEpoch();
        // The clock reads now by reference, so adding to the variable moves the time the model
        // sees.
        ActivityListModel::setClockForTests([&now] { return now; });
        Activity a = row(Activity::NotificationType, 1, QStringLiteral("hello"));
        // Stamped from the same clock, so the age starts at exactly zero and reads "now".
        a._dateTime = QDateTime::fromMSecsSinceEpoch(now);
        _model->addNotificationToActivityList(a);
        showList();
        QQuickItem *age = nullptr;
        QTRY_VERIFY((age = findVisible(_window.get(), QStringLiteral("activityDateTime"))));
        QCOMPARE(age->property("text").toString(), QStringLiteral("now"));
        auto *timer = _window->findChild<QObject *>(QStringLiteral("activityAgeTimer"));
        QVERIFY(timer);
        QVERIFY(timer->property("running").toBool());
        QCOMPARE(timer->property("interval").toInt(), 60000);

        now += 9 * 60 * 1000;
        // Fires the timer by hand instead of waiting a minute: moving the clock alone changes no
        // text.
        QMetaObject::invokeMethod(timer, "triggered");
        QTRY_COMPARE(age->property("text").toString(), QStringLiteral("9m"));
        _window->hide();
        QTRY_VERIFY(!timer->property("running").toBool());
        // Shown again an hour later, the ages are told at once.
        now += 60 * 60 * 1000;
        _window->show();
        // 9 + 60 = 69 minutes have passed, told in whole hours as "1h". The default wait of five
        // seconds is far shorter than the timer's interval, so the new text must come from showing
        // the window and not from a tick.
        QTRY_COMPARE(age->property("text").toString(), QStringLiteral("1h"));
        ActivityListModel::setClockForTests(nullptr);
    }

    // The tool tip of the dismiss button, which sits at the window's right
    // edge, is whole inside the window, its text not cut.
    // The row under the pointer becomes current, and the list stays where
    // it is: for a row shown whole and for one cut at the list's edge.
    void hoveringARowMakesItCurrentWithoutScrolling_data()
    {
        QTest::addColumn<bool>("cutAtTheEdge");
        QTest::newRow("row shown whole") << false;
        QTest::newRow("row cut at the bottom") << true;
    }

    void hoveringARowMakesItCurrentWithoutScrolling()
    {
        QFETCH(bool, cutAtTheEdge);
        QQuickItem *view = showFortyRows();
        QVERIFY(view);
        QTRY_VERIFY(findVisible(_window.get(), QStringLiteral("activityItem0")));
        // Scrolled a little, so that a move up would show as well as one down.
        view->setProperty("contentY", view->property("contentY").toReal() + 30);
        // Read back from the view, as the position that must be unchanged after hovering.
        const qreal contentY = view->property("contentY").toReal();
        QQuickItem *target = nullptr;
        int targetIndex = -1;
        // The view creates delegates only around its visible part, so many of the forty indexes
        // have no item and are skipped.
        for (int i = 0; i < 40 && !target; ++i) {
            QQuickItem *item = findVisible(_window.get(), QStringLiteral("activityItem%1").arg(i));
            if (!item)
                continue;
            // An item's y is in content coordinates; less contentY it is the position within the
            // view. With y 120 and contentY 30, the row's top is at 90.
            const qreal top = item->y() - contentY;
            // In a view 500 high, a row 50 high with its top at 470 starts inside but ends at 520,
            // so it is cut.
            const bool cut = top < view->height() && top + item->height() > view->height();
            // Row 0 is passed over: a list view's current index is 0 unless set otherwise, so
            // hovering that row could prove nothing.
            const bool whole = top >= 0 && top + item->height() <= view->height() && i > 0;
            if (cutAtTheEdge ? cut : whole) {
                target = item;
                targetIndex = i;
            }
        }
        QVERIFY(target);
        // The pointer must land on the part of the row that shows. For the row 50 high at 470 in a
        // view of 500, that is min(50, 30) = 30, so it aims 15 below the row's top; for a whole
        // row it is the middle.
        const qreal visibleBottom = std::min(target->height(), view->height() - (target->y() - contentY));
        const QPointF point = target->mapToScene(QPointF(target->width() / 2, visibleBottom / 2));
        // Starts the pointer elsewhere, so that the next move really brings it onto the row.
        QTest::mouseMove(_window.get(), QPoint(1, 1));
        QTest::mouseMove(_window.get(), point.toPoint());
        QTRY_COMPARE(view->property("currentIndex").toInt(), targetIndex);
        QCOMPARE(view->property("contentY").toReal(), contentY);
        QCOMPARE(view->property("preferredHighlightBegin").toReal(), 0.0);
        // With the highlight range covering the whole view, a row that becomes current lies within
        // it already and gives the view no reason to scroll.
        QCOMPARE(view->property("preferredHighlightEnd").toReal(), view->height());
    }

    // While the pointer rests on a row, rows arriving above it (during a
    // sync, a batch of file rows twice a second) leave the list where it
    // is, showing the newest rows: it does not scroll after the row that
    // was under the pointer.
    void rowsArrivingUnderARestingPointerLeaveTheListWhereItIs()
    {
        QQuickItem *view = showFortyRows();
        QVERIFY(view);
        QQuickItem *target = nullptr;
        QTRY_VERIFY((target = findVisible(_window.get(), QStringLiteral("activityItem3"))));
        QTest::mouseMove(_window.get(), QPoint(1, 1));
        QTest::mouseMove(_window.get(), target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
        QTRY_COMPARE(view->property("currentIndex").toInt(), 3);
        const qreal contentY = view->property("contentY").toReal();

        ActivityList newer;
        for (int i = 0; i < 50; ++i) {
            Activity a = row(Activity::NotificationType, 500 + i, QStringLiteral("new %1").arg(i));
            // An hour later than the rows already listed, so the whole batch sorts above them.
            a._dateTime = a._dateTime.addSecs(3600);
            newer.append(a);
        }
        _model->addSyncFileItemsToActivityList(newer);
        // Gives a scroll, which may be animated, time to show; there is no condition to wait for
        // when nothing should move.
        QTest::qWait(300);

        QCOMPARE(view->property("contentY").toReal(), contentY);
        // The 40 rows from before and the 50 new ones.
        QCOMPARE(view->property("count").toInt(), 90);
        QQuickItem *top = findVisible(_window.get(), QStringLiteral("activityItem0"));
        QVERIFY(top);
        QQuickItem *title = findVisibleIn(top, QStringLiteral("activityTitle"));
        QVERIFY(title);
        QVERIFY2(title->property("text").toString().startsWith(QLatin1String("new ")), qPrintable(title->property("text").toString()));
        // The row under the pointer moved from index 3 to 3 + 50 = 53. Were it visible, the list
        // would have followed it.
        QVERIFY(!findVisible(_window.get(), QStringLiteral("activityItem53")));
    }

    void dismissToolTipStaysInsideTheWindow()
    {
        Activity a = row(Activity::NotificationType, 43, QStringLiteral("to dismiss"));
        ActivityLink link;
        link._label = QStringLiteral("Open");
        link._verb = "WEB";
        link._link = _front->url().toString() + QStringLiteral("/open");
        a._links = { link };
        _model->addNotificationToActivityList(a);
        showList();
        QQuickItem *button = nullptr;
        QTRY_VERIFY((button = findVisible(_window.get(), QStringLiteral("dismissActionButton"))));
        const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
        // From elsewhere onto the button, so that it is entered.
        QTest::mouseMove(_window.get(), QPoint(1, 1));
        QTest::mouseMove(_window.get(), centre.toPoint());
        QQuickItem *tip = nullptr;
        // The tip comes up after a delay, so it gets longer than the default wait.
        QTRY_VERIFY_WITH_TIMEOUT((tip = findVisible(_window.get(), QStringLiteral("toolTipText"))), 10000);
        QCOMPARE(tip->property("text").toString(), QStringLiteral("Dismiss"));
        QQuickItem *frame = tip->parentItem();
        QVERIFY(frame);
        // The text's parent is the box drawn around it; full opacity means that its fade-in is
        // over before it is measured.
        QTRY_COMPARE(frame->opacity(), 1.0);
        const QRectF inWindow = frame->mapRectToScene(QRectF(0, 0, frame->width(), frame->height()));
        // Scene coordinates start at the window's top left corner. In a window 400 wide, a box 80
        // wide at x 330 would end at 410 and fail.
        QVERIFY2(QRectF(0, 0, _window->width(), _window->height()).contains(inWindow),
            qPrintable(QStringLiteral("%1,%2 %3x%4").arg(inWindow.x()).arg(inWindow.y()).arg(inWindow.width()).arg(inWindow.height())));
        // One line, as wide as the text needs.
        QVERIFY(tip->width() >= tip->implicitWidth());
    }

    // A chat message that can be answered, with its "Reply" button.
    Activity chatRow(qint64 id, const QString &token, const QDateTime &when)
    {
        Activity a = row(Activity::NotificationType, id, QStringLiteral("Carol sent you a message"));
        a._objectType = QStringLiteral("chat");
        a._message = QStringLiteral("Lunch?");
        a._dateTime = when;
        a._parloNotificationData._conversationToken = token;
        a._parloNotificationData._messageId = QStringLiteral("9");
        ActivityLink reply;
        reply._label = QStringLiteral("Reply");
        // This action carries no link: it opens a text field in the row instead of an address.
        reply._verb = "REPLY";
        reply._primary = true;
        a._links = { reply };
        return a;
    }

    // An incoming call, answered in the browser.
    Activity callRow(qint64 id, const QDateTime &when)
    {
        Activity a = row(Activity::NotificationType, id, QStringLiteral("Bob is calling you"));
        a._objectType = QStringLiteral("call");
        a._dateTime = when;
        a._parloNotificationData._conversationToken = QStringLiteral("callroom");
        ActivityLink answer;
        answer._label = QStringLiteral("Answer call");
        answer._verb = "WEB";
        answer._link = _front->url().toString() + QStringLiteral("/call/callroom");
        answer._primary = true;
        a._links = { answer };
        return a;
    }

    // The list's row whose title is that text.
    QQuickItem *shownRow(const QString &title)
    {
        // Searches by title because a row's index changes with sorting; ten indexes are ample for
        // the one or two rows used here. Null means not shown at present, so callers poll it.
        for (int i = 0; i < 10; ++i) {
            QQuickItem *item = findVisible(_window.get(), QStringLiteral("activityItem%1").arg(i));
            QQuickItem *label = item ? findVisibleIn(item, QStringLiteral("activityTitle")) : nullptr;
            if (label && label->property("text").toString() == title)
                return item;
        }
        return nullptr;
    }

    // An open reply field belongs to its chat message: when the list is
    // filled again and a call takes that row's place (the server reuses a
    // notification id after a restart, or the rows are sorted anew), the
    // call shows its own button and no field to type into.
    void anOpenReplyFieldStaysWithItsMessage_data()
    {
        QTest::addColumn<bool>("sameId");
        QTest::newRow("a call under the chat's id") << true;
        QTest::newRow("the chat moves above a call") << false;
    }

    void anOpenReplyFieldStaysWithItsMessage()
    {
        QFETCH(bool, sameId);
        // One instant for all rows keeps their order fixed: the chat is ten minutes older than the
        // call and so starts below it.
        const QDateTime now = QDateTime::currentDateTime();
        const Activity chat = chatRow(7, QStringLiteral("lunchroom"), now.addSecs(-600));
        _model->addNotificationToActivityList(chat);
        if (!sameId)
            _model->addNotificationToActivityList(callRow(8, now));
        showList();
        QQuickItem *chatItem = nullptr;
        QTRY_VERIFY((chatItem = shownRow(chat._subject)));
        // Searched within the chat's row, since the call's row has a button of the same name.
        QQuickItem *replyButton = findVisibleIn(chatItem, QStringLiteral("activityActionButton0"));
        QVERIFY(replyButton);
        QCOMPARE(replyButton->property("text").toString(), QStringLiteral("Reply"));
        click(replyButton);
        QQuickItem *field = nullptr;
        QTRY_VERIFY((field = findVisibleIn(chatItem, QStringLiteral("parloReplyTextField"))));
        // Key clicks go to the window and reach whichever item has the focus, so typing must wait
        // for the field to have it.
        QTRY_VERIFY(field->hasActiveFocus());
        // A QByteArray is walked without the terminating zero, which looping over the literal
        // itself would send as a sixth key.
        for (const char c : QByteArray("draft"))
            QTest::keyClick(_window.get(), c);
        QCOMPARE(field->property("text").toString(), QStringLiteral("draft"));

        if (sameId) {
            // The call comes under id 7, the chat's own, and so takes over its row.
            _model->addNotificationToActivityList(callRow(7, now));
        } else {
            // The message is listed again, newer than the call.
            Activity again = chat;
            // The id stays 7 but the time is now a minute past the call's, so the chat moves from
            // below the call to above it.
            again._dateTime = now.addSecs(60);
            _model->addNotificationToActivityList(again);
        }
        QQuickItem *callItem = nullptr;
        QTRY_VERIFY((callItem = shownRow(QStringLiteral("Bob is calling you"))));
        QTRY_VERIFY(!findVisibleIn(callItem, QStringLiteral("parloReplyTextField")));
        QQuickItem *answer = findVisibleIn(callItem, QStringLiteral("activityActionButton0"));
        QVERIFY(answer);
        QCOMPARE(answer->property("text").toString(), QStringLiteral("Answer call"));
        // Nor does the text typed for the message stay with the call.
        QQuickItem *hidden = findAnyIn(callItem, QStringLiteral("parloReplyTextField"));
        QVERIFY(!hidden || hidden->property("text").toString().isEmpty());
        if (sameId) {
            QCOMPARE(_model->rowCount(), 1);
        } else {
            // The field went along with its message.
            QTRY_VERIFY((chatItem = shownRow(chat._subject)));
            // Looked up afresh, since after the move the row may be shown by another item than
            // before.
            QTRY_VERIFY((field = findVisibleIn(chatItem, QStringLiteral("parloReplyTextField"))));
            QCOMPARE(field->property("text").toString(), QStringLiteral("draft"));
            // While the field is open it stands in for the "Reply" button.
            QVERIFY(!findVisibleIn(chatItem, QStringLiteral("activityActionButton0")));
        }
    }

    void aConflictRowOpensOneConflictDialog()
    {
        const QString conflict = QStringLiteral("a (conflicted copy 2026-12-01 101010).txt");
        for (const auto &name : { QStringLiteral("a.txt"), conflict }) {
            QFile f(_folder->path() + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Each file holds its own name, so the two versions differ in content.
            f.write(name.toUtf8());
        }
        Activity a = row(Activity::SyncFileItemType, -7, QStringLiteral("Conflict"));
        a._syncItemStatus = SyncFileItem::Conflict;
        a._filePath = conflict;
        a._folderAlias = _folder->alias();
        a._message = conflict;
        // Conflicts enter the model as errors, not through the calls for notifications or synced
        // files.
        _model->addErrorToActivityList(a, ActivityListModel::ErrorType::SyncError);
        QVERIFY(_model->hasSyncConflicts());
        showList();
        QQuickItem *item = nullptr;
        QTRY_VERIFY((item = findVisible(_window.get(), QStringLiteral("activityItem0"))));
        // A conflict row offers no dismissing.
        QVERIFY(!findVisible(_window.get(), QStringLiteral("dismissActionButton")));
        // Counts only visible conflict dialogs. && binds tighter than the conditional, so a widget
        // adds 1 only if it is both.
        auto dialogs = [] {
            int n = 0;
            for (QWidget *w : QApplication::topLevelWidgets())
                n += qobject_cast<ConflictDialog *>(w) && w->isVisible() ? 1 : 0;
            return n;
        };
        click(item);
        QTRY_COMPARE(dialogs(), 1);
        click(item);
        // One dialog is open already, so the comparison below would pass at once; the wait gives a
        // second one time to appear.
        QTest::qWait(100);
        QTRY_COMPARE(dialogs(), 1);
        // Clicking a conflict row leads to the dialog alone; the file itself is not opened.
        QVERIFY(_desktop.opened.isEmpty());
    }
};

// With Qt Widgets in use this creates a QApplication, which the conflict dialog needs. The moc
// output is included after it because the Q_OBJECT class is defined in this source file and not in
// a header.
QTEST_MAIN(TestActivityListView)
#include "testactivitylistview.moc"
