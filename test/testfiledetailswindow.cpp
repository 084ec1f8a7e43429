#include <QtTest>

#include <QQmlApplicationEngine>
#include <QUrlQuery>
#include <QQuickItem>
#include <QQuickWindow>

#include <QAbstractItemModelTester>

#include "accountstatetesting.h"
#include "colourcontrast.h"
#include "accountmanager.h"
#include "activityapi.h"
#include "davtree.h"
#include "folder.h"
#include "quickitemtesting.h"
#include "syncedfoldertesting.h"
#include "syncenginefixture.h"
#include "systray.h"
#include "testserver.h"
#include "theme.h"
#include "xmlnamespaces.h"

using namespace VYC;
using namespace VYC::Test;

// The file-details window as the tray opens it for a file of a folder
// synced with the test server over HTTP, and the same page in the tray
// window's drawer: header, tabs and the activity tab, with the program's
// real QML and registration under Xvfb.
namespace {

QString tagsElement(const QStringList &tags)
{
    QString xml = QStringLiteral("<zv:tags xmlns:zv=\"%1\">").arg(QLatin1String(XmlNamespaces::zv));
    for (const auto &tag : tags)
        xml += QStringLiteral("<zv:tag>%1</zv:tag>").arg(tag);
    return xml + QStringLiteral("</zv:tags>");
}

QList<QQuickWindow *> fileDetailsWindows()
{
    QList<QQuickWindow *> windows;
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        auto *quick = qobject_cast<QQuickWindow *>(window);
        if (quick && quick->isVisible() && quick->title().startsWith(QStringLiteral("File details of ")))
            windows << quick;
    }
    return windows;
}

} // namespace

class TestFileDetailsWindow : public QObject, SyncedFolderFixture
{
    Q_OBJECT

    std::unique_ptr<QQmlApplicationEngine> _engine;

    QString local(const QString &rel) const { return _folder->cleanPath() + QLatin1Char('/') + rel; }
    DavTree *tree() { return _server->files(QStringLiteral("alice")); }

    // The one file-details window shown, once there is exactly one.
    QQuickWindow *onlyWindow()
    {
        if (!QTest::qWaitFor([] { return fileDetailsWindows().size() == 1; }, 5000))
            return nullptr;
        return fileDetailsWindows().first();
    }

    // The tray window, shown, with the file's details in its drawer on the
    // sharing tab; or the file-details window the tray opens for sharing.
    QQuickWindow *showSharingTab(bool inDrawer, const QString &path)
    {
        if (!inDrawer) {
            Systray::instance()->createShareDialog(path);
            QQuickWindow *window = onlyWindow();
            return window && QTest::qWaitForWindowExposed(window) ? window : nullptr;
        }
        Systray::instance()->create();
        auto *window = qobject_cast<QQuickWindow *>(Systray::instance()->trayWindow());
        if (!window)
            return nullptr;
        window->show();
        if (!QTest::qWaitForWindowExposed(window))
            return nullptr;
        Systray::instance()->presentShareViewInTray(path);
        QObject *drawer = window->findChild<QObject *>(QStringLiteral("fileDetailsDrawer"));
        if (!drawer || !QTest::qWaitFor([drawer] { return drawer->property("position").toReal() == 1.0; }, 5000))
            return nullptr;
        return window;
    }

    // Whether the item has come to rest inside its window: pages and
    // drawers slide in, and a click meanwhile lands beside the item.
    static bool settled(QQuickItem *item)
    {
        return item && QTest::qWaitFor([item] {
            const QPointF at = item->mapToScene(QPointF(item->width(), item->height()));
            QTest::qWait(50);
            return item->mapToScene(QPointF(item->width(), item->height())) == at && at.x() <= item->window()->width()
                && at.y() <= item->window()->height() && item->mapToScene(QPointF()).x() >= 0;
        }, 5000);
    }

    // A new public link of the file shown on the sharing tab: its row.
    QQuickItem *createLink(QQuickWindow *window)
    {
        QQuickItem *placeholder = waitForVisibleIn(window, QStringLiteral("shareDelegate_-1"));
        if (!placeholder)
            return nullptr;
        QQuickItem *create = findVisibleIn(placeholder, QStringLiteral("createLinkButton"));
        if (!QTest::qWaitFor([&] { return create && create->isEnabled(); }, 10000) || !settled(create))
            return nullptr;
        click(create);
        return waitForVisibleIn(window, QStringLiteral("shareDelegate_3"));
    }

    // The editor of the share of that row, opened from the row.
    bool openEditor(QQuickItem *link)
    {
        if (!link)
            return false;
        QQuickWindow *window = link->window();
        QQuickItem *options = findVisibleIn(link, QStringLiteral("shareOptionsButton"));
        if (!QTest::qWaitFor([&] { return options && options->isEnabled(); }, 10000) || !settled(options))
            return false;
        click(options);
        QQuickItem *page = waitForVisibleIn(window, QStringLiteral("shareDetailsTitle"));
        QQuickItem *copy = waitForVisibleIn(window, QStringLiteral("copyShareLinkButton"));
        QQuickItem *stack = page;
        while (stack && !stack->inherits("QQuickStackView"))
            stack = stack->parentItem();
        return stack && QTest::qWaitFor([stack] { return !stack->property("busy").toBool(); }, 5000) && settled(copy);
    }

    int currentTab(QQuickWindow *window)
    {
        QQuickItem *swipe = findVisible(window, QStringLiteral("fileDetailsSwipeView"));
        return swipe ? swipe->property("currentIndex").toInt() : -1;
    }

private slots:
    void initTestCase()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
        setUpTestCase();
        if (QTest::currentTestFailed())
            return;
        // The program's own controls style, which its QML is made for.
        qputenv("QT_QUICK_CONTROLS_STYLE", "Fusion");
        _engine = makeTrayEngine();
    }

    void cleanupTestCase()
    {
        _engine.reset();
        tearDownTestCase();
    }

    void init()
    {
        startServer();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(_server->addUser(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A.")));
        QVERIFY(_server->addUser(QStringLiteral("bo"), QStringLiteral("secret"), QStringLiteral("Bo B.")));
        tree()->putFile(QStringLiteral("Docs/d.txt"), "doc");
        tree()->putFile(QStringLiteral("Docs/e.txt"), "eeeee");
        connectAccount(QStringLiteral("alice"), QStringLiteral("secret"), QStringLiteral("Alice A."));
        _folder = addFolder(QStringLiteral("Alice"));
        QVERIFY(_folder);
        QVERIFY(sync(_folder));
        _server->clearRequestLog();
    }

    void cleanup()
    {
        for (QQuickWindow *window : fileDetailsWindows())
            window->close();
        if (QQuickWindow *tray = Systray::instance()->trayWindow())
            tray->hide();
        // Forgets and destroys the hidden windows.
        Systray::instance()->raiseFileDetailDialogs();
        QTRY_VERIFY(fileDetailsWindows().isEmpty());
        stopServer();
    }

    // The share and activity requests open one window on the asked tab;
    // asking again raises that window and switches its tab.
    void oneWindowPerFileOnTheAskedTab()
    {
        const QString path = local(QStringLiteral("Docs/d.txt"));
        Systray::instance()->createShareDialog(path);
        QQuickWindow *window = onlyWindow();
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QCOMPARE(window->title(), QStringLiteral("File details of d.txt \u00B7 %1").arg(Theme::instance()->appNameGUI()));
        QTRY_COMPARE(currentTab(window), 1);
        QVERIFY(findVisible(window, QStringLiteral("shareView")));

        Systray::instance()->createFileActivityDialog(path);
        QTRY_COMPARE(currentTab(window), 0);
        QCOMPARE(fileDetailsWindows().size(), 1);
        Systray::instance()->createShareDialog(path);
        QTRY_COMPARE(currentTab(window), 1);
        QCOMPARE(fileDetailsWindows().size(), 1);

        // Another file: a window of its own; the first keeps its tab.
        Systray::instance()->createFileActivityDialog(local(QStringLiteral("Docs/e.txt")));
        QTRY_COMPARE(fileDetailsWindows().size(), 2);
        QCOMPARE(currentTab(window), 1);

        // A click on a tab shows its view.
        click(findVisible(window, QStringLiteral("activityTab")));
        QTRY_COMPARE(currentTab(window), 0);
        QVERIFY(findVisible(window, QStringLiteral("fileActivityView")));
    }

    // The header of each file the window loads: icon, name, size and age,
    // a lock line only while locked, three tags at most and "+N" naming the
    // others.
    void header_data()
    {
        QTest::addColumn<QStringList>("tags");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<int>("shownTags");
        QTest::addColumn<QString>("overflow"); // empty: no overflow label

        QTest::newRow("plain") << QStringList() << false << 0 << QString();
        QTest::newRow("three tags") << QStringList({ QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") }) << false << 3 << QString();
        QTest::newRow("five tags, locked") << QStringList({ QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three"), QStringLiteral("four"),
                                                    QStringLiteral("five") })
                                           << true << 3 << QStringLiteral("+2");
    }

    void header()
    {
        QFETCH(QStringList, tags);
        QFETCH(bool, locked);
        QFETCH(int, shownTags);
        QFETCH(QString, overflow);

        DavNode *node = tree()->find(QStringLiteral("Docs/e.txt"));
        if (!tags.isEmpty())
            node->deadProps.insert(QStringLiteral("{%1}tags").arg(QLatin1String(XmlNamespaces::zv)), tagsElement(tags));
        if (locked) {
            node->lock.locked = true;
            node->lock.owner = QStringLiteral("bo");
            node->lock.ownerDisplayName = QStringLiteral("Bo B.");
            node->lock.time = QDateTime::currentSecsSinceEpoch();
            node->lock.timeout = 600;
            tree()->changed(node);
            QVERIFY(sync(_folder));
        }

        Systray::instance()->createFileActivityDialog(local(QStringLiteral("Docs/e.txt")));
        QQuickWindow *window = onlyWindow();
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QCOMPARE(text(findVisible(window, QStringLiteral("fileDetailsName"))), QStringLiteral("e.txt"));
        QVERIFY(text(findVisible(window, QStringLiteral("fileDetailsDetailsLine"))).startsWith(QStringLiteral("5 bytes \u00B7 ")));
        QQuickItem *icon = findVisible(window, QStringLiteral("fileDetailsIcon"));
        QVERIFY(icon);
        QVERIFY(icon->property("source").toUrl().toString().startsWith(QStringLiteral("image://tray-image-provider/:/fileicon")));
        QTRY_COMPARE(icon->property("status").toInt(), 1); // Image.Ready
        QVERIFY(!findVisible(window, QStringLiteral("fileDetailsCloseButton")));

        QQuickItem *header = findVisible(window, QStringLiteral("fileDetailsHeader"));
        QVERIFY(header);
        if (locked)
            QTRY_VERIFY(text(findVisible(window, QStringLiteral("fileDetailsLockLine"))).startsWith(QStringLiteral("Locked by Bo B.")));
        else
            QVERIFY(!findVisible(window, QStringLiteral("fileDetailsLockLine")));

        int visibleTags = 0;
        QTRY_VERIFY_WITH_TIMEOUT((visibleTags = [&] {
            int n = 0;
            for (int i = 0; i < 10; ++i)
                n += findVisible(window, QStringLiteral("fileTag_%1").arg(i)) != nullptr;
            return n;
        }()) == shownTags, 5000);
        QCOMPARE(header->property("rows").toInt(), 2 + (locked ? 1 : 0) + (tags.isEmpty() ? 0 : 1));
        QQuickItem *overflowLabel = findVisible(window, QStringLiteral("fileTagOverflow"));
        QCOMPARE(text(overflowLabel), overflow.isEmpty() ? QStringLiteral("<missing>") : overflow);
        if (overflowLabel) {
            QObject *toolTip = overflowLabel->findChild<QObject *>(QStringLiteral("fileTagOverflowToolTip"));
            QVERIFY(toolTip);
            QCOMPARE(toolTip->property("text").toString(), QStringLiteral("four, five"));
            // The tool tip opens once the pointer has rested on the label
            // for the tip's delay. A busy machine may still be laying the
            // header out then (the lock line and the tags arrive with their
            // own replies): a label that moves away from the pointer ends
            // the hover, so the pointer follows it until the tip shows.
            hover(overflowLabel);
            if (QTest::currentTestFailed())
                return;
            const auto centre = [overflowLabel] {
                return overflowLabel->mapToScene(QPointF(overflowLabel->width() / 2, overflowLabel->height() / 2)).toPoint();
            };
            QPoint pointer = centre();
            QTRY_VERIFY_WITH_TIMEOUT(
                [&] {
                    if (toolTip->property("visible").toBool())
                        return true;
                    if (centre() != pointer) {
                        pointer = centre();
                        QTest::mouseMove(window, pointer);
                    }
                    return false;
                }(),
                20000);
        }
    }

    // Without the sharing API only the activity tab shows, and the sharing
    // tab is never selected.
    void sharingSwitchedOff()
    {
        QJsonObject caps = _server->capabilities();
        QJsonObject sharing = caps.value(QStringLiteral("files_sharing")).toObject();
        sharing.insert(QStringLiteral("api_enabled"), false);
        caps.insert(QStringLiteral("files_sharing"), sharing);
        _server->setCapabilities(caps);
        _state->account()->setCapabilities(capabilitiesOf(*_server));

        Systray::instance()->createShareDialog(local(QStringLiteral("Docs/d.txt")));
        QQuickWindow *window = onlyWindow();
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QVERIFY(findVisible(window, QStringLiteral("activityTab")));
        QVERIFY(!findVisible(window, QStringLiteral("sharingTab")));
        QCOMPARE(currentTab(window), 0);
        QVERIFY(!findVisible(window, QStringLiteral("shareView")));
        QCOMPARE(findVisible(window, QStringLiteral("activityTab"))->width(),
            findVisible(window, QStringLiteral("fileDetailsTabBar"))->property("tabsWidth").toReal());
    }

    // The activity tab asks the server for the file's activities, newest
    // first, and lists them; a file without a journal row asks nothing and
    // shows the empty list's text.
    void activityTab()
    {
        _server->mergeCapabilities(ActivityApi::activityCapability());
        _state->account()->setCapabilities(capabilitiesOf(*_server));
        const qint64 fileId = qint64(tree()->find(QStringLiteral("Docs/d.txt"))->id);
        QVERIFY(fileId > 0);
        const auto addActivity = [&](qint64 objectId, const QString &subject, qint64 secondsAgo) {
            QJsonObject a { { QStringLiteral("app"), QStringLiteral("files") }, { QStringLiteral("type"), QStringLiteral("file_changed") },
                { QStringLiteral("user"), QStringLiteral("bo") }, { QStringLiteral("affecteduser"), QStringLiteral("alice") },
                { QStringLiteral("object_type"), QStringLiteral("files") }, { QStringLiteral("object_id"), double(objectId) },
                { QStringLiteral("object_name"), QStringLiteral("/Docs/d.txt") }, { QStringLiteral("subject"), subject },
                { QStringLiteral("datetime"), QDateTime::currentDateTimeUtc().addSecs(-secondsAgo).toString(Qt::ISODate) } };
            _server->activityApi().addActivity(QStringLiteral("alice"), a);
        };
        // More than the list keeps: the oldest first, so the newest carry
        // the highest ids.
        for (int i = 0; i < 105; ++i)
            addActivity(fileId, QStringLiteral("change %1").arg(i), 3600 * (105 - i));
        addActivity(fileId + 1, QStringLiteral("another file"), 10);
        _server->clearRequestLog();

        Systray::instance()->createFileActivityDialog(local(QStringLiteral("Docs/d.txt")));
        QQuickWindow *window = onlyWindow();
        QVERIFY(window);
        QQuickItem *view = nullptr;
        QTRY_VERIFY((view = findVisible(window, QStringLiteral("fileActivityView"))));
        auto *model = view->property("model").value<QAbstractItemModel *>();
        QVERIFY(model);
        new QAbstractItemModelTester(model, QAbstractItemModelTester::FailureReportingMode::QtTest, model);
        QTRY_VERIFY_WITH_TIMEOUT(model->rowCount() >= 100, 10000);
        QStringList subjects;
        for (int row = 0; row < model->rowCount(); ++row)
            subjects << model->index(row, 0).data(model->roleNames().key("subject")).toString();
        QVERIFY2(subjects.contains(QStringLiteral("change 104")), qPrintable(subjects.mid(0, 5).join(QLatin1Char(','))));
        QVERIFY(!subjects.contains(QStringLiteral("change 0")));
        QVERIFY(!subjects.contains(QStringLiteral("another file")));
        QVERIFY(!findVisible(window, QStringLiteral("noActivitiesPlaceholder")));
        int filterRequests = 0;
        for (const auto &entry : _server->requestLog()) {
            if (!entry.path.endsWith(QStringLiteral("/activity/filter")))
                continue;
            ++filterRequests;
            const QUrlQuery query(QString::fromUtf8(entry.query));
            QCOMPARE(query.queryItemValue(QStringLiteral("sort")), QStringLiteral("desc"));
            QCOMPARE(query.queryItemValue(QStringLiteral("object_type")), QStringLiteral("files"));
            QCOMPARE(query.queryItemValue(QStringLiteral("object_id")), QString::number(fileId));
        }
        QCOMPARE(filterRequests, 1);

        // A file the journal does not know yet.
        QFile fresh(local(QStringLiteral("Docs/new.txt")));
        QVERIFY(fresh.open(QIODevice::WriteOnly));
        fresh.close();
        _server->clearRequestLog();
        Systray::instance()->createFileActivityDialog(fresh.fileName());
        QTRY_COMPARE(fileDetailsWindows().size(), 2);
        QQuickWindow *second = fileDetailsWindows().first() == window ? fileDetailsWindows().last() : fileDetailsWindows().first();
        QTRY_VERIFY(findVisible(second, QStringLiteral("noActivitiesPlaceholder")));
        QTest::qWait(300);
        for (const auto &entry : _server->requestLog())
            QVERIFY2(!entry.path.endsWith(QStringLiteral("/activity/filter")), qPrintable(entry.path));
    }

    // The accented controls of the sharing tab and the share editor read
    // on what they are drawn on, with this brand's colours, in the tray
    // window's drawer as in the file-details window: the link row's icon,
    // "Add another link", "Copy share link", the selected tab.
    void accentedControlsRead_data()
    {
        QTest::addColumn<bool>("inDrawer");
        QTest::newRow("file-details window") << false;
        QTest::newRow("tray window's drawer") << true;
    }

    void accentedControlsRead()
    {
        QFETCH(bool, inDrawer);
        QQuickWindow *window = showSharingTab(inDrawer, local(QStringLiteral("Docs/d.txt")));
        QVERIFY(window);
        const auto readsOn = [](const char *what, const QColor &colour, const QColor &backdrop) {
            const qreal ratio = contrastRatio(colour, backdrop);
            QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("%1: %2 on %3, contrast %4")
                                                  .arg(QLatin1String(what), colour.name(), backdrop.name())
                                                  .arg(ratio, 0, 'f', 2)));
        };

        QQuickItem *tab = waitForVisibleIn(window, QStringLiteral("sharingTab"));
        QVERIFY(tab);
        QTRY_VERIFY(tab->property("checked").toBool());
        QQuickItem *underline = firstOfType(tab->property("contentItem").value<QQuickItem *>(), "QQuickRectangle");
        QVERIFY(underline);
        readsOn("selected tab", underline->property("color").value<QColor>(), backdropOf(underline));
        if (QTest::currentTestFailed())
            return;

        QQuickItem *link = createLink(window);
        QVERIFY(link);
        QQuickItem *linkIcon = findVisibleIn(link, QStringLiteral("shareTypeIcon"));
        QVERIFY(linkIcon);
        readsOn("link row's icon", linkIcon->property("color").value<QColor>(), backdropOf(linkIcon));
        if (QTest::currentTestFailed())
            return;
        QVERIFY(openEditor(link));

        // A button: its label on its own fill, and that fill, or for a
        // button without one the label itself, on what lies behind.
        const auto buttonReads = [&](const char *what, const QString &name) {
            QQuickItem *button = findVisible(window, name);
            QVERIFY2(button, qPrintable(name));
            QVERIFY(!button->property("hovered").toBool());
            auto *fill = button->property("background").value<QQuickItem *>();
            QVERIFY(fill);
            QQuickItem *label = firstOfType(button->property("contentItem").value<QQuickItem *>(), "QQuickText");
            QVERIFY(label && label->isVisible());
            const QColor behind = backdropOf(button);
            const QColor shownFill = over(fill->property("color").value<QColor>(), fill->opacity(), behind);
            readsOn(what, label->property("color").value<QColor>(), shownFill);
            if (fill->opacity() > 0)
                readsOn(what, shownFill, behind);
        };
        buttonReads("Add another link", QStringLiteral("addAnotherLinkButton"));
        if (QTest::currentTestFailed())
            return;
        buttonReads("Copy share link", QStringLiteral("copyShareLinkButton"));
    }

    // Every text of the file details and of the share editor reads on what
    // it is drawn on, in every state the user brings its control to: at
    // rest, hovered, and done (a copied link), with the quieter greys, the
    // destructive "Unshare" and the check boxes' edges, in the file-details
    // window (the style's palette, not the system's) and in the drawer.
    void textReadsInEveryState_data() { accentedControlsRead_data(); }

    void textReadsInEveryState()
    {
        QFETCH(bool, inDrawer);
        QQuickWindow *window = showSharingTab(inDrawer, local(QStringLiteral("Docs/d.txt")));
        QVERIFY(window);
        QStringList unreadable;
        const auto check = [&](const QString &what, const QColor &colour, const QColor &backdrop) {
            const qreal ratio = contrastRatio(colour, backdrop);
            if (ratio < 4.5)
                unreadable << QStringLiteral("%1: %2 on %3, contrast %4").arg(what, colour.name(), backdrop.name()).arg(ratio, 0, 'f', 2);
        };
        const auto label = [&](const QString &what, const QString &name) {
            QQuickItem *item = findVisible(window, name);
            if (!item) {
                unreadable << what + QStringLiteral(": not shown");
                return;
            }
            check(what, item->property("color").value<QColor>(), backdropOf(item));
        };
        // The pointer away from every control, or resting on one.
        const auto pointAt = [&](QQuickItem *item) {
            QTest::mouseMove(window, QPoint(1, window->height() - 1));
            if (item)
                QTest::mouseMove(window, item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
        };
        // A button's label on its fill as shown (over what lies behind it),
        // once the fill's change of colour is over.
        const auto button = [&](const QString &what, QQuickItem *item) {
            auto *fill = item->property("background").value<QQuickItem *>();
            QQuickItem *text = firstOfType(item->property("contentItem").value<QQuickItem *>(), "QQuickText");
            if (!fill || !text || !text->isVisible()) {
                unreadable << what + QStringLiteral(": no label");
                return;
            }
            const QColor behind = backdropOf(item);
            const auto shown = [&] {
                return over(fill->property("color").value<QColor>(), fill->opacity(), behind);
            };
            QColor last;
            // Unsettled after the wait, the colour is taken as it is.
            (void)QTest::qWaitFor([&] {
                const QColor now = shown();
                const bool still = now == last;
                last = now;
                QTest::qWait(100);
                return still;
            }, 3000);
            check(what, text->property("color").value<QColor>(), shown());
        };
        const auto buttonIn = [&](const QString &what, const QString &name, bool hovered) {
            QQuickItem *item = findVisible(window, name);
            if (!item) {
                unreadable << what + QStringLiteral(": not shown");
                return;
            }
            pointAt(hovered ? item : nullptr);
            if (!QTest::qWaitFor([&] { return item->property("hovered").toBool() == hovered; }, 5000))
                unreadable << what + QStringLiteral(": hover not taken");
            button(what, item);
        };
        const auto checkBoxEdge = [&](const QString &what, const QString &name) {
            QQuickItem *box = findVisible(window, name);
            auto *indicator = box ? box->property("indicator").value<QQuickItem *>() : nullptr;
            auto *border = indicator ? indicator->property("border").value<QObject *>() : nullptr;
            if (!border) {
                unreadable << what + QStringLiteral(": no box");
                return;
            }
            const QColor edge = border->property("color").value<QColor>();
            check(what + QStringLiteral(" on the box"), edge, indicator->property("color").value<QColor>());
            check(what + QStringLiteral(" around the box"), edge, backdropOf(box));
        };

        // The page itself.
        QTRY_VERIFY(findVisible(window, QStringLiteral("fileDetailsDetailsLine")));
        label(QStringLiteral("size and date"), QStringLiteral("fileDetailsDetailsLine"));
        QQuickItem *activityTab = findVisible(window, QStringLiteral("activityTab"));
        QVERIFY(activityTab);
        button(QStringLiteral("unselected tab"), activityTab);
        // The hint in the empty recipient search, on the field.
        QQuickItem *search = findVisible(window, QStringLiteral("shareeSearchField"));
        auto *searchFill = search ? search->property("background").value<QQuickItem *>() : nullptr;
        if (!searchFill)
            unreadable << QStringLiteral("recipient search: not shown");
        else
            check(QStringLiteral("hint in the recipient search"), search->property("placeholderTextColor").value<QColor>(),
                over(searchFill->property("color").value<QColor>(), searchFill->opacity(), backdropOf(search)));

        // The share editor of a new link.
        QVERIFY(openEditor(createLink(window)));
        label(QStringLiteral("file name under \"Edit share\""), QStringLiteral("shareDetailsItemName"));
        // The empty label field's hint on the field, and the pencil beside
        // it (drawn in the colour its source names).
        QQuickItem *labelField = findVisible(window, QStringLiteral("linkShareLabelField"));
        auto *labelFill = labelField ? labelField->property("background").value<QQuickItem *>() : nullptr;
        if (!labelFill || !labelField->property("text").toString().isEmpty())
            unreadable << QStringLiteral("share label hint: not shown");
        else {
            // The hint as drawn, over the field (the style's own hint is
            // the text colour, half transparent).
            const QColor field = over(labelFill->property("color").value<QColor>(), labelFill->opacity(), backdropOf(labelField));
            check(QStringLiteral("hint in the share label field"),
                over(labelField->property("placeholderTextColor").value<QColor>(), labelField->opacity(), field), field);
        }
        QQuickItem *pencil = findVisible(window, QStringLiteral("linkShareLabelIcon"));
        if (!pencil)
            unreadable << QStringLiteral("share label pencil: not shown");
        else
            check(QStringLiteral("share label pencil"), QColor(pencil->property("source").toUrl().toString().section(QLatin1Char('/'), -1)),
                backdropOf(pencil));
        checkBoxEdge(QStringLiteral("check box's edge"), QStringLiteral("hideDownloadCheckBox"));
        for (const bool hovered : { false, true }) {
            const QString state = hovered ? QStringLiteral(", hovered") : QString();
            buttonIn(QStringLiteral("Unshare") + state, QStringLiteral("unshareButton"), hovered);
            buttonIn(QStringLiteral("Add another link") + state, QStringLiteral("addAnotherLinkButton"), hovered);
            buttonIn(QStringLiteral("Copy share link") + state, QStringLiteral("copyShareLinkButton"), hovered);
        }
        // Done: the confirmation shows for a few seconds after a press;
        // a reading the confirmation did not outlast is taken again.
        QQuickItem *copy = findVisible(window, QStringLiteral("copyShareLinkButton"));
        QVERIFY(copy);
        for (const bool hovered : { false, true }) {
            const QString what = QStringLiteral("Share link copied!") + (hovered ? QStringLiteral(", hovered") : QString());
            const QStringList before = unreadable;
            for (int attempt = 0; attempt < 5; ++attempt) {
                unreadable = before;
                pointAt(hovered ? copy : nullptr);
                QTRY_COMPARE(copy->property("hovered").toBool(), hovered);
                copy->forceActiveFocus();
                QTest::keyClick(window, Qt::Key_Space);
                QTRY_VERIFY(copy->property("showingConfirmation").toBool());
                QCOMPARE(copy->property("text").toString(), QStringLiteral("Share link copied!"));
                button(what, copy);
                if (copy->property("showingConfirmation").toBool())
                    break;
            }
        }
        QVERIFY2(unreadable.isEmpty(), qPrintable(unreadable.join(QStringLiteral("\n"))));
    }

    // When the password field shows, the share editor's check boxes below
    // it move down; their boxes stay on whole pixels, where the renderer
    // leaves nothing of their old edges behind (a stray dash at "Note to
    // recipient").
    void checkBoxesStayOnWholePixels_data() { accentedControlsRead_data(); }

    void checkBoxesStayOnWholePixels()
    {
        QFETCH(bool, inDrawer);
        QQuickWindow *window = showSharingTab(inDrawer, local(QStringLiteral("Docs/d.txt")));
        QVERIFY(window);
        QVERIFY(openEditor(createLink(window)));
        click(findVisible(window, QStringLiteral("passwordProtectCheckBox")));
        QTRY_VERIFY_WITH_TIMEOUT(findVisible(window, QStringLiteral("sharePasswordField")), 10000);
        QTRY_VERIFY(findVisible(window, QStringLiteral("passwordProtectCheckBox"))->isEnabled());
        for (const char *name : { "editingAllowedCheckBox", "hideDownloadCheckBox", "passwordProtectCheckBox", "expireDateCheckBox",
                 "noteCheckBox" }) {
            QQuickItem *box = findVisible(window, QString::fromLatin1(name));
            QVERIFY2(box, name);
            auto *indicator = box->property("indicator").value<QQuickItem *>();
            QVERIFY2(indicator, name);
            const QPointF at = indicator->mapToScene(QPointF());
            QVERIFY2(at.x() == qRound(at.x()) && at.y() == qRound(at.y()),
                qPrintable(QStringLiteral("%1 at %2, %3").arg(QLatin1String(name)).arg(at.x()).arg(at.y())));
        }
    }

    // The tray window's drawer shows the same page with a close button,
    // which closes the drawer.
    void drawerInTheTrayWindow()
    {
        Systray::instance()->create();
        QQuickWindow *trayWindow = nullptr;
        for (QWindow *window : QGuiApplication::topLevelWindows()) {
            if (window->objectName() == QLatin1String("trayWindow"))
                trayWindow = qobject_cast<QQuickWindow *>(window);
        }
        QVERIFY(trayWindow);
        QObject *drawer = trayWindow->findChild<QObject *>(QStringLiteral("fileDetailsDrawer"));
        QVERIFY(drawer);
        trayWindow->show();
        QVERIFY(QTest::qWaitForWindowExposed(trayWindow));

        Systray::instance()->presentShareViewInTray(local(QStringLiteral("Docs/d.txt")));
        QTRY_VERIFY(drawer->property("opened").toBool());
        QQuickItem *close = nullptr;
        QTRY_VERIFY((close = findVisible(trayWindow, QStringLiteral("fileDetailsCloseButton"))));
        QCOMPARE(text(findVisible(trayWindow, QStringLiteral("fileDetailsName"))), QStringLiteral("d.txt"));
        QTRY_COMPARE(findVisible(trayWindow, QStringLiteral("fileDetailsSwipeView"))->property("currentIndex").toInt(), 1);
        QTRY_VERIFY(!drawer->property("position").isNull() && drawer->property("position").toReal() == 1.0);
        click(close);
        QTRY_VERIFY(!drawer->property("visible").toBool());
        QVERIFY(fileDetailsWindows().isEmpty());
        trayWindow->hide();
    }

    // The file-details window and the tray window's drawer end with the
    // folder of their file and with its account: the window closes, the
    // drawer closes and its page no longer holds the account. A folder
    // removed while its run goes on lives until the run has ended; what
    // shows its file ends at the removal all the same.
    void detailsEndWithTheirFolderAndAccount_data()
    {
        QTest::addColumn<bool>("inDrawer");
        QTest::addColumn<QString>("gone");
        for (const bool inDrawer : { false, true }) {
            for (const char *gone : { "folder", "folder while it runs", "account" })
                QTest::addRow("%s, %s", inDrawer ? "drawer" : "window", gone) << inDrawer << QString::fromLatin1(gone);
        }
    }

    void detailsEndWithTheirFolderAndAccount()
    {
        QFETCH(bool, inDrawer);
        QFETCH(QString, gone);
        QPointer<QQuickWindow> window = showSharingTab(inDrawer, local(QStringLiteral("Docs/d.txt")));
        QVERIFY(window);
        QTRY_VERIFY(findVisible(window, QStringLiteral("shareView")));
        QObject *drawer = inDrawer ? window->findChild<QObject *>(QStringLiteral("fileDetailsDrawer")) : nullptr;
        QVERIFY(drawer || !inDrawer);
        const auto ended = [&] {
            if (!inDrawer)
                return !window || !window->isVisible();
            return window->property("fileDetailsAccountState").value<QObject *>() == nullptr;
        };
        QVERIFY(!ended());

        QPointer<Folder> folder(_folder);
        if (gone == QLatin1String("account")) {
            // As the account manager tells of an account it removed.
            emit AccountManager::instance()->accountRemoved(_state.data());
        } else {
            std::unique_ptr<QSignalSpy> finished;
            if (gone == QLatin1String("folder while it runs")) {
                // The run's first request waits at the server.
                _server->addFault(rule(QStringLiteral("PROPFIND ^/remote\\.php/dav/files/alice/*$ hold times=1")));
                finished = std::make_unique<QSignalSpy>(_folder, &Folder::syncFinished);
                _folder->prepareToSync();
                _folder->startSync();
                QTRY_VERIFY(_folder->isBusy());
                QTRY_COMPARE(_server->heldCount(), 1);
            }
            _folderMan->removeFolder(_folder);
            _folder = nullptr;
            if (finished) {
                // Still there until its run has told its end.
                QVERIFY(folder);
                QVERIFY(ended());
                _server->releaseHeld();
                QVERIFY(finished->wait(30000));
            }
            QTRY_VERIFY(!folder);
        }
        QTRY_VERIFY(ended());
        if (inDrawer) {
            QTRY_VERIFY(!drawer->property("visible").toBool());
            QVERIFY(!findVisible(window, QStringLiteral("shareView")));
            window->hide();
        } else {
            QTRY_VERIFY(!window);
            QVERIFY(fileDetailsWindows().isEmpty());
        }
    }
};

QTEST_MAIN(TestFileDetailsWindow)
#include "testfiledetailswindow.moc"
