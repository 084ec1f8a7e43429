#include <QtTest>

#include "platform/desktopshell.h"
#include "platform/favoritelinks.h"
#include "platform/registry.h"

using namespace VYC;

namespace {
QByteArray contentOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &content)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
}
}

class TestDesktopIntegration : public QObject
{
    Q_OBJECT

    QScopedPointer<QTemporaryDir> _home;

    QString bookmarks() const { return _home->filePath(QStringLiteral("config/gtk-3.0/bookmarks")); }

private slots:
    void init()
    {
        _home.reset(new QTemporaryDir);
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(_home->filePath(QStringLiteral("config"))));
        qputenv("FERNWOLD_REGISTRY_ROOT", QFile::encodeName(_home->filePath(QStringLiteral("registry"))));
    }

    void folderBookmarkIsAddedOnceAndRemoved()
    {
        const QString folder = _home->filePath(QStringLiteral("My Files"));
        QVERIFY(QDir().mkpath(folder));
        const QByteArray line = QUrl::fromLocalFile(folder).toEncoded() + " My Files\n";

        Utility::setupFavLink(folder);
        QCOMPARE(contentOf(bookmarks()), line);
        Utility::setupFavLink(folder + QLatin1Char('/'));
        QCOMPARE(contentOf(bookmarks()), line);

        Utility::removeFavLink(folder);
        QCOMPARE(contentOf(bookmarks()), QByteArray());
    }

    void otherBookmarksAreKept()
    {
        const QByteArray others = "file:///home/u/Documents\nfile:///home/u/My%20Files%202 Two\nsftp://host/x Remote\n";
        writeFile(bookmarks(), others);
        const QString folder = _home->filePath(QStringLiteral("sync"));
        QVERIFY(QDir().mkpath(folder));

        Utility::setupFavLink(folder);
        QVERIFY(contentOf(bookmarks()).startsWith(others));
        Utility::removeFavLink(folder);
        QCOMPARE(contentOf(bookmarks()), others);

        // Removing a folder that has no bookmark changes nothing.
        Utility::removeFavLink(_home->filePath(QStringLiteral("elsewhere")));
        QCOMPARE(contentOf(bookmarks()), others);
    }

    void taskbarPlaceIsUnknown()
    {
        QVERIFY(Utility::getTaskbarDimensions().isNull());
    }

    void trayIsDarkUnlessLightIsSet_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("dark");

        QTest::newRow("absent") << QVariant() << true;
        QTest::newRow("zero") << QVariant(0) << true;
        QTest::newRow("one") << QVariant(1) << false;
        QTest::newRow("two") << QVariant(2) << true;
    }
    void trayIsDarkUnlessLightIsSet()
    {
        QFETCH(QVariant, stored);
        QFETCH(bool, dark);
        if (stored.isValid()) {
            QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize"),
                QStringLiteral("SystemUsesLightTheme"), REG_DWORD, stored));
        }
        QCOMPARE(Utility::hasDarkSystray(), dark);
    }
};

QTEST_GUILESS_MAIN(TestDesktopIntegration)
#include "testdesktopintegration.moc"
