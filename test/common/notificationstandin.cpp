// The desktop's notification daemon and tray host, standing in on the
// session bus for a run of the real program: each pop-up it is asked to
// show is printed (summary and body as they arrived) and drawn in a window
// of its own as a daemon that renders markup would draw it.
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include "notificationdaemon.h"

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    VYC::Test::NotificationDesktop desktop;
    if (!desktop.start()) {
        qWarning("no session bus, or the names are taken");
        return 1;
    }
    QWidget window;
    window.setWindowTitle(QStringLiteral("Notifications"));
    auto *layout = new QVBoxLayout(&window);
    int shown = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const auto all = desktop.shown();
        for (; shown < all.size(); ++shown) {
            const auto &n = all.at(shown);
            printf("NOTIFY summary=[%s] body=[%s]\n", qPrintable(n.summary), qPrintable(n.body));
            fflush(stdout);
            auto *label = new QLabel(QStringLiteral("<b>%1</b><br>%2").arg(n.summary, n.body));
            label->setTextFormat(Qt::RichText);
            label->setWordWrap(true);
            layout->addWidget(label);
            window.show();
        }
    });
    poll.start(200);
    printf("standing in\n");
    fflush(stdout);
    return app.exec();
}
