#pragma once

#include <QGuiApplication>
#include <QList>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QtTest>

#include <memory>

#include "accountmanager.h"
#include "systray.h"
#include "tray/usermodel.h"
#include "trayqml.h"

// The tray's QML engine, its shown windows, and finding and clicking the
// items of a QML window by object name, as a user sees them. Tests of the tray window, its
// pages, its dialogs and the file-details window use these on the main
// thread.
namespace VYC {
namespace Test {

    // Registers the program's QML types and makes a new engine the tray's.
    // Make one for the whole run: the program's singletons serve one engine
    // only.
    inline std::unique_ptr<QQmlApplicationEngine> makeTrayEngine()
    {
        registerTrayQmlTypes();
        auto engine = std::make_unique<QQmlApplicationEngine>();
        Systray::instance()->setTrayEngine(engine.get());
        return engine;
    }

    // For cleanupTestCase: every account leaves the tray without a question
    // and the account manager shuts down.
    inline void removeTrayAccounts()
    {
        UserModel::setConfirmRemovalForTests([](const QString &) { return true; });
        while (UserModel::instance()->numUsers() > 0)
            UserModel::instance()->removeAccount(0);
        AccountManager::instance()->shutdown();
    }

    // The shown item of that name in the tree below item. Hidden items and
    // their children are passed over, and so are items in no window: a
    // closed popup keeps its items, and the items of a menu never opened are
    // in no window yet.
    inline QQuickItem *findVisibleIn(QQuickItem *item, const QString &name)
    {
        if (!item || !item->isVisible() || !item->window())
            return nullptr;
        if (item->objectName() == name)
            return item;
        for (QQuickItem *child : item->childItems()) {
            if (QQuickItem *found = findVisibleIn(child, name))
                return found;
        }
        return nullptr;
    }

    // The item of that name in the tree below item, shown or not: for an
    // item a test checks to be hidden, or one inside an item it has found.
    inline QQuickItem *findAnyIn(QQuickItem *item, const QString &name)
    {
        if (!item || item->objectName() == name)
            return item;
        for (QQuickItem *child : item->childItems()) {
            if (QQuickItem *found = findAnyIn(child, name))
                return found;
        }
        return nullptr;
    }

    // The top of the window's item tree, above its content item, so that
    // popups and drawers are searched too.
    inline QQuickItem *rootOf(QQuickWindow *window)
    {
        QQuickItem *root = window->contentItem();
        while (root->parentItem())
            root = root->parentItem();
        return root;
    }

    // The shown item of that name anywhere in the window.
    inline QQuickItem *findVisible(QQuickWindow *window, const QString &name)
    {
        if (QQuickItem *found = findVisibleIn(rootOf(window), name))
            return found;
        for (QQuickItem *item : window->findChildren<QQuickItem *>(name)) {
            if (item->isVisible() && item->window() == window)
                return item;
        }
        return nullptr;
    }

    // The shown QML windows of that object name, such as the dialogs the
    // tray opens in its engine, in the order the application lists them.
    inline QList<QQuickWindow *> visibleWindowsNamed(const QString &name)
    {
        QList<QQuickWindow *> result;
        for (QWindow *window : QGuiApplication::topLevelWindows()) {
            auto *quick = qobject_cast<QQuickWindow *>(window);
            if (quick && quick->isVisible() && quick->objectName() == name)
                result << quick;
        }
        return result;
    }

    // The item of that name once it shows in the window, or nullptr when it
    // did not within five seconds.
    inline QQuickItem *waitForVisibleIn(QQuickWindow *window, const QString &name)
    {
        QQuickItem *item = nullptr;
        if (!QTest::qWaitFor([&] { return (item = findVisible(window, name)) != nullptr; }, 5000))
            return nullptr;
        return item;
    }

    // Whether a popup of that name in the window has finished opening: a
    // click during its enter transition lands beside the entry it aims at.
    inline bool popupOpened(QQuickWindow *window, const QString &name)
    {
        for (QObject *popup : window->findChildren<QObject *>(name)) {
            if (popup->property("opened").toBool())
                return true;
        }
        return false;
    }

    // A left click in the middle of a shown, enabled item; the caller stops
    // when QTest::currentTestFailed().
    inline void click(QQuickItem *item)
    {
        QVERIFY(item);
        QVERIFY2(item->isVisible() && item->isEnabled(), qPrintable(item->objectName()));
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(item->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }

    // Rests the pointer on the middle of a shown item. Layouts place their
    // items when the window prepares a frame, and the frame that ends first
    // after asking may be one already under way, laid out before the item's
    // last change: the pointer follows the item until a frame prepared
    // after the move draws it where the pointer is (a busy machine draws
    // late, and hover follows the pointer only when it moves).
    inline void hover(QQuickItem *item)
    {
        QVERIFY(item);
        QVERIFY2(item->isVisible(), qPrintable(item->objectName()));
        QQuickWindow *window = item->window();
        const auto nextFrame = [window] {
            QSignalSpy frame(window, &QQuickWindow::frameSwapped);
            window->update();
            return frame.wait(10000);
        };
        const auto centre = [item] { return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint(); };
        QVERIFY(nextFrame());
        QPoint pointer = centre();
        QTest::mouseMove(window, pointer);
        for (int moves = 1; moves < 20; ++moves) {
            QVERIFY(nextFrame());
            if (centre() == pointer)
                return;
            pointer = centre();
            QTest::mouseMove(window, pointer);
        }
        QFAIL(qPrintable(QStringLiteral("%1 does not stay in place").arg(item->objectName())));
    }

    // The item's text, or "<missing>" for no item, so that a comparison
    // names what was not found.
    inline QString text(QQuickItem *item)
    {
        return item ? item->property("text").toString() : QStringLiteral("<missing>");
    }

} // namespace Test
} // namespace VYC
