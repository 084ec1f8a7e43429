#include <QtTest>

#include <QTemporaryDir>

#include "accountmanager.h"
#include "configfile.h"
#include "notificationdaemon.h"
#include "systray.h"
#include "utility.h"

using namespace VYC;

// Desktop pop-ups go to the notification daemon on the session bus, which
// renders markup and links in them: what the server wrote in a chat message
// or a file name arrives there as text.
class TestTrayPopUps : public QObject
{
    Q_OBJECT

    QTemporaryDir _confDir;
    Test::NotificationDesktop _desktop;

private slots:
    void initTestCase()
    {
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("no session bus");
        // Before the tray icon exists: Qt looks for the host as it is made.
        QVERIFY(_desktop.start());
        Systray::instance()->show();
    }

    void cleanupTestCase() { AccountManager::instance()->shutdown(); }

    void popUpTextIsEscaped_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        QTest::newRow("chat message") << "chat" << QStringLiteral("<b>Bob</b> wrote")
                                      << QStringLiteral("<a href='file:///etc/passwd'>Open</a><img src='file:///etc/hostname'>");
        QTest::newRow("file name") << "plain" << QStringLiteral("File <i>x</i>.odt could not be locked.")
                                   << QStringLiteral("a & b <u>c</u>");
        QTest::newRow("plain text stays") << "plain" << QStringLiteral("Sync done") << QStringLiteral("3 files");
    }

    void popUpTextIsEscaped()
    {
        QFETCH(QString, kind);
        QFETCH(QString, title);
        QFETCH(QString, message);
        const int before = _desktop.shown().size();
        if (kind == QLatin1String("chat"))
            Systray::instance()->showParloMessage(title, message, QString(), QString(), AccountStatePtr());
        else
            Systray::instance()->showMessage(title, message);
        QTRY_COMPARE_WITH_TIMEOUT(_desktop.shown().size(), before + 1, 10000);
        const auto shown = _desktop.shown().last();
        QCOMPARE(shown.summary, Utility::escape(title));
        QCOMPARE(shown.body, Utility::escape(message));
    }
};

QTEST_MAIN(TestTrayPopUps)
#include "testtraypopups.moc"
