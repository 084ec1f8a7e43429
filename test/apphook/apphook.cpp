// Loaded into the real brennova program by the GUI program tests
// (LD_PRELOAD): reports every message box and every URL the program asks
// the desktop to open to the file named in BRENNOVA_TEST_REPORT, one line
// each, and closes each message box with the button whose text is
// BRENNOVA_TEST_ANSWER (the box's default or first button when unset; "-"
// leaves every box open). It also reports each other top-level dialog by
// its object name the first time it is visible, and rejects the one named
// in BRENNOVA_TEST_REJECT; and every top-level window of any kind (widget
// or QML) the first time it is visible, by its class and title; and, with
// BRENNOVA_TEST_TIMERS set, each named timer of the application whenever it
// starts or stops running.
// With BRENNOVA_TEST_COMMANDS naming a file, it acts as a user on the lines
// the test appends there, one after the other, each once it can be done
// (reported as "DONE" with the line):
//   INVOKE <class> <slot>    calls that slot of the application's object
//                            of that class (opening a window as the tray's
//                            menu does);
//   CLICK <name>             clicks the shown QML item of that object name
//                            once it stands still (a button through its
//                            clicked signal, another item by a left click
//                            in its middle), or the entry of that text in a
//                            shown menu;
//   CONTEXTMENU <name>       a right click on the first row of the shown
//                            item view of that object name;
//   DECODERS HANG            makes every picture decoder the program starts
//                            from then on never end, and gives it all the
//                            time there is (a test ends the program while
//                            pictures decode);
//   DECODERS FORK            makes every picture decoder the program starts
//                            from then on try to leave processes behind, as
//                            one a picture took over might (each named
//                            "decfork" and the decoder's process id).
// Fields are separated by tabs.
// With BRENNOVA_TEST_SVG_UNBOUNDED set, it lifts the program's bounds on
// what drawing an SVG from a server may cost, so that a test can have a
// picture decode for long.
// Test code only; the program knows nothing of it.

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDialog>
#include <QDesktopServices>
#include <QFile>
#include <QHash>
#include <QGuiApplication>
#include <QWindow>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QTimer>
#include <QUrl>

#include <dlfcn.h>
#include <limits>

#include "pictures/decoderpool.h"
#include "pictures/picturelimits.h"

namespace {

void report(const QString &line)
{
    const QString path = qEnvironmentVariable("BRENNOVA_TEST_REPORT");
    if (path.isEmpty())
        return;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        QString flat = line;
        flat.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
        file.write(flat.toUtf8() + '\n');
    }
}

class Opener : public QObject
{
    Q_OBJECT
public slots:
    void openUrl(const QUrl &url) { report(QStringLiteral("OPEN\t") + url.toString()); }
};

void closeMessageBoxes()
{
    static QSet<QMessageBox *> seen;
    const auto widgets = QApplication::topLevelWidgets();
    for (QWidget *widget : widgets) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        if (!box || !box->isVisible() || seen.contains(box))
            continue;
        seen.insert(box);
        QStringList buttons;
        const auto boxButtons = box->buttons();
        for (QAbstractButton *b : boxButtons)
            buttons << b->text();
        const bool onTop = box->windowFlags() & Qt::WindowStaysOnTopHint;
        report(QStringLiteral("BOX\t%1\t%2\t%3\t%4")
                   .arg(box->windowTitle(), box->text(), buttons.join(QLatin1Char(',')),
                       onTop ? QStringLiteral("ontop") : QStringLiteral("normal")));

        const QString answer = qEnvironmentVariable("BRENNOVA_TEST_ANSWER");
        if (answer == QLatin1String("-"))
            continue;
        QAbstractButton *chosen = nullptr;
        for (QAbstractButton *b : boxButtons) {
            if (!answer.isEmpty() && b->text() == answer)
                chosen = b;
        }
        if (!chosen)
            chosen = box->defaultButton() ? static_cast<QAbstractButton *>(box->defaultButton()) : (boxButtons.isEmpty() ? nullptr : boxButtons.first());
        QPointer<QAbstractButton> target(chosen);
        // Clicked from the event loop, as a user would.
        QTimer::singleShot(50, box, [target] {
            if (target)
                target->click();
        });
    }
}

void reportDialogs()
{
    static QSet<QDialog *> seen;
    const auto widgets = QApplication::topLevelWidgets();
    for (QWidget *widget : widgets) {
        auto *dialog = qobject_cast<QDialog *>(widget);
        if (!dialog || qobject_cast<QMessageBox *>(dialog) || !dialog->isVisible() || seen.contains(dialog))
            continue;
        seen.insert(dialog);
        report(QStringLiteral("DIALOG\t") + dialog->objectName());
        if (!dialog->objectName().isEmpty() && dialog->objectName() == qEnvironmentVariable("BRENNOVA_TEST_REJECT")) {
            QPointer<QDialog> target(dialog);
            QTimer::singleShot(50, dialog, [target] {
                if (target)
                    target->reject();
            });
        }
    }
}

void reportWindows()
{
    static QSet<QWindow *> seen;
    const auto windows = QGuiApplication::topLevelWindows();
    for (QWindow *window : windows) {
        if (!window->isVisible() || seen.contains(window))
            continue;
        seen.insert(window);
        report(QStringLiteral("WINDOW\t%1\t%2").arg(QString::fromLatin1(window->metaObject()->className()), window->title()));
    }
}

void reportTimers()
{
    static QHash<QString, bool> last;
    const auto timers = QCoreApplication::instance()->findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
    for (QTimer *timer : timers) {
        const QString name = timer->objectName();
        if (name.isEmpty())
            continue;
        const auto known = last.constFind(name);
        if (known != last.constEnd() && *known == timer->isActive())
            continue;
        last.insert(name, timer->isActive());
        report(QStringLiteral("TIMER\t%1\t%2").arg(name, timer->isActive() ? QStringLiteral("running") : QStringLiteral("stopped")));
    }
}


// ---- acting as a user ----------------------------------------------------

QObject *objectOfClass(QObject *parent, const QString &className)
{
    for (QObject *child : parent->children()) {
        if (QString::fromLatin1(child->metaObject()->className()) == className)
            return child;
        if (QObject *found = objectOfClass(child, className))
            return found;
    }
    return nullptr;
}

QQuickItem *visibleItemIn(QQuickItem *item, const QString &name)
{
    if (!item || !item->isVisible() || !item->window())
        return nullptr;
    if (item->objectName() == name)
        return item;
    const auto children = item->childItems();
    for (QQuickItem *child : children) {
        if (QQuickItem *found = visibleItemIn(child, name))
            return found;
    }
    return nullptr;
}

QQuickItem *visibleItem(const QString &name)
{
    const auto windows = QGuiApplication::topLevelWindows();
    for (QWindow *window : windows) {
        auto *quick = qobject_cast<QQuickWindow *>(window);
        if (!quick || !quick->isVisible())
            continue;
        QQuickItem *root = quick->contentItem();
        while (root->parentItem())
            root = root->parentItem();
        if (QQuickItem *found = visibleItemIn(root, name))
            return found;
    }
    return nullptr;
}

void sendClick(QObject *target, const QPointF &local, const QPointF &global, Qt::MouseButton button)
{
    QMouseEvent press(QEvent::MouseButtonPress, local, global, button, button, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, button, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &release);
}

// An item that moved since the last look is still opening: a click would
// land beside it.
bool clickItem(const QString &name)
{
    static QPointer<QQuickItem> last;
    static QPointF lastPosition;
    static int still = 0;
    QQuickItem *item = visibleItem(name);
    if (!item || !item->isEnabled() || item->width() <= 0 || item->height() <= 0)
        return false;
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    if (item != last || centre != lastPosition) {
        last = item;
        lastPosition = centre;
        still = 0;
        return false;
    }
    if (++still < 4)
        return false;
    last = nullptr;
    // The button's own signal, as its click gives it: a press sent to the
    // window is lost on an entry of a menu that has just opened. Queued, so
    // that a modal box it opens runs its loop outside this timer's slot: a
    // timer whose slot has not returned does not fire again, and nothing
    // here would see or answer the box.
    if (item->metaObject()->indexOfSignal("clicked()") >= 0)
        return QMetaObject::invokeMethod(item, "clicked", Qt::QueuedConnection);
    QQuickWindow *window = item->window();
    sendClick(window, centre, window->mapToGlobal(centre.toPoint()), Qt::LeftButton);
    return true;
}

bool clickMenuEntry(const QString &text)
{
    const auto widgets = QApplication::topLevelWidgets();
    for (QWidget *widget : widgets) {
        auto *menu = qobject_cast<QMenu *>(widget);
        if (!menu || !menu->isVisible())
            continue;
        const auto actions = menu->actions();
        for (QAction *action : actions) {
            if (action->text() != text || !action->isEnabled())
                continue;
            const QPoint centre = menu->actionGeometry(action).center();
            sendClick(menu, centre, menu->mapToGlobal(centre), Qt::LeftButton);
            return true;
        }
    }
    return false;
}

bool openContextMenu(const QString &name)
{
    const auto widgets = QApplication::allWidgets();
    for (QWidget *widget : widgets) {
        auto *view = qobject_cast<QAbstractItemView *>(widget);
        if (!view || view->objectName() != name || !view->isVisible() || !view->model())
            continue;
        const QModelIndex first = view->model()->index(0, 0);
        if (!first.isValid())
            return false;
        const QPoint centre = view->visualRect(first).center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, centre, view->viewport()->mapToGlobal(centre));
        QCoreApplication::sendEvent(view->viewport(), &event);
        return true;
    }
    return false;
}

bool setPictureDecoderFault(VYC::Pictures::DecoderFault fault, const QString &command);

bool perform(const QString &line)
{
    const QStringList fields = line.split(QLatin1Char('\t'));
    const QString &kind = fields.at(0);
    if (kind == QLatin1String("INVOKE") && fields.size() == 3) {
        QObject *target = objectOfClass(QCoreApplication::instance(), fields.at(1));
        return target && QMetaObject::invokeMethod(target, fields.at(2).toLatin1().constData(), Qt::QueuedConnection);
    }
    if (kind == QLatin1String("CLICK") && fields.size() == 2)
        return clickItem(fields.at(1)) || clickMenuEntry(fields.at(1));
    if (kind == QLatin1String("CONTEXTMENU") && fields.size() == 2)
        return openContextMenu(fields.at(1));
    if (kind == QLatin1String("DECODERS") && fields.size() == 2 && fields.at(1) == QLatin1String("HANG"))
        return setPictureDecoderFault(VYC::Pictures::DecoderFault::Hang, fields.join(QLatin1Char('\t')));
    if (kind == QLatin1String("DECODERS") && fields.size() == 2 && fields.at(1) == QLatin1String("FORK"))
        return setPictureDecoderFault(VYC::Pictures::DecoderFault::Forks, fields.join(QLatin1Char('\t')));
    report(QStringLiteral("BADCOMMAND\t") + line);
    return true;
}

void runCommands()
{
    static int done = 0;
    static bool busy = false;
    const QString path = qEnvironmentVariable("BRENNOVA_TEST_COMMANDS");
    // A click may open a nested event loop (a modal box) in which another
    // timer comes here.
    if (path.isEmpty() || busy)
        return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const auto lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (done >= lines.size())
        return;
    const QString line = lines.at(done);
    busy = true;
    const bool performed = perform(line);
    if (performed) {
        ++done;
        report(QStringLiteral("DONE\t") + line);
    }
    busy = false;
}

// Looked up in the program rather than linked: the hook is loaded into
// every process the program starts.
void liftSvgBounds()
{
    using Setter = decltype(&VYC::Pictures::setDecodeLimits);
    auto *set = reinterpret_cast<Setter>(
        dlsym(RTLD_DEFAULT, "_ZN3VYC8Pictures15setDecodeLimitsERKNS0_12DecodeLimitsE"));
    if (!set) {
        report(QStringLiteral("BADCOMMAND\tBRENNOVA_TEST_SVG_UNBOUNDED"));
        return;
    }
    VYC::Pictures::DecodeLimits limits;
    limits.svgElements = std::numeric_limits<int>::max();
    limits.svgStyleRules = std::numeric_limits<int>::max();
    limits.svgElementRules = std::numeric_limits<qint64>::max();
    set(limits);
}

bool setPictureDecoderFault(VYC::Pictures::DecoderFault fault, const QString &command)
{
    using FaultSetter = decltype(&VYC::Pictures::setDecoderFault);
    using LimitsSetter = decltype(&VYC::Pictures::setDecodeLimits);
    auto *setFault = reinterpret_cast<FaultSetter>(
        dlsym(RTLD_DEFAULT, "_ZN3VYC8Pictures15setDecoderFaultENS0_12DecoderFaultE"));
    auto *setLimits = reinterpret_cast<LimitsSetter>(
        dlsym(RTLD_DEFAULT, "_ZN3VYC8Pictures15setDecodeLimitsERKNS0_12DecodeLimitsE"));
    if (!setFault || !setLimits) {
        report(QStringLiteral("BADCOMMAND\t") + command + QStringLiteral(": the program has no such setting"));
        return true;
    }
    if (fault == VYC::Pictures::DecoderFault::Hang) {
        VYC::Pictures::DecodeLimits limits;
        limits.budgetMs = std::numeric_limits<int>::max();
        setLimits(limits);
    }
    setFault(fault);
    return true;
}

void install()
{
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    if (qEnvironmentVariableIsSet("BRENNOVA_TEST_SVG_UNBOUNDED"))
        liftSvgBounds();
    auto *timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, &closeMessageBoxes);
    QObject::connect(timer, &QTimer::timeout, &reportDialogs);
    QObject::connect(timer, &QTimer::timeout, &reportWindows);
    QObject::connect(timer, &QTimer::timeout, &runCommands);
    if (qEnvironmentVariableIsSet("BRENNOVA_TEST_TIMERS"))
        QObject::connect(timer, &QTimer::timeout, &reportTimers);
    timer->start(50);

    auto *opener = new Opener;
    opener->setParent(QCoreApplication::instance());
    for (const char *scheme : { "http", "https", "file", "mailto" })
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), opener, "openUrl");
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(install)

#include "apphook.moc"
