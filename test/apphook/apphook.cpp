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
// Test code only; the program knows nothing of it.

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDesktopServices>
#include <QFile>
#include <QHash>
#include <QGuiApplication>
#include <QWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QUrl>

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

void install()
{
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    auto *timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, &closeMessageBoxes);
    QObject::connect(timer, &QTimer::timeout, &reportDialogs);
    QObject::connect(timer, &QTimer::timeout, &reportWindows);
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
