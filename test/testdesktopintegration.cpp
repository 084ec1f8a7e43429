/*
 * Runs the desktop integration functions against a throwaway home and compares the files they
 * leave behind byte for byte. Before each test or data row, init() makes a fresh temporary
 * directory and points the configuration and registry roots at it through the environment, so
 * nothing carries over from one row to the next. The tests then call the functions under test,
 * often twice or with a variant of the same argument, because repeating a call must not change the
 * result. Small helpers read and write whole files. The tray and taskbar checks look at return
 * values only.
 */
#include <QtTest>

#include "platform/desktopentry.h"
#include "platform/desktopshell.h"
#include "platform/favoritelinks.h"
#include "platform/registry.h"
#include "platform/urihandler.h"

using namespace VYC;

namespace {
// A file that is missing or can't be opened gives the same empty result as an empty one. A
// comparison with an empty array therefore accepts both a deleted and an emptied file.
QByteArray contentOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The folder is created first because opening a QFile for writing does not create missing
// directories. A failed check marks the test as failed but returns from this helper only.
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

    // Must stay in line with the configuration root that init() sets; the tests expect the
    // bookmark list below it.
    QString bookmarks() const { return _home->filePath(QStringLiteral("config/gtk-3.0/bookmarks")); }

private slots:
    void init()
    {
        // Replacing the pointer also deletes the previous directory with its content.
        _home.reset(new QTemporaryDir);
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(_home->filePath(QStringLiteral("config"))));
        // The "absent" row of the tray test depends on this being new each time: a value stored by
        // another row would change its result.
        qputenv("FERNWOLD_REGISTRY_ROOT", QFile::encodeName(_home->filePath(QStringLiteral("registry"))));
    }

    void folderBookmarkIsAddedOnceAndRemoved()
    {
        const QString folder = _home->filePath(QStringLiteral("My Files"));
        QVERIFY(QDir().mkpath(folder));
        const QByteArray line = QUrl::fromLocalFile(folder).toEncoded() + " My Files\n";

        Utility::setupFavLink(folder);
        QCOMPARE(contentOf(bookmarks()), line);
        // The trailing slash names the same folder, so no second line may appear.
        Utility::setupFavLink(folder + QLatin1Char('/'));
        QCOMPARE(contentOf(bookmarks()), line);

        Utility::removeFavLink(folder);
        QCOMPARE(contentOf(bookmarks()), QByteArray());
    }

    void otherBookmarksAreKept()
    {
        // Three shapes of foreign lines: one without a label, one with encoded blanks and a label,
        // and one that is not a local file.
        const QByteArray others = "file:///home/u/Documents\nfile:///home/u/My%20Files%202 Two\nsftp://host/x Remote\n";
        writeFile(bookmarks(), others);
        const QString folder = _home->filePath(QStringLiteral("sync"));
        QVERIFY(QDir().mkpath(folder));

        Utility::setupFavLink(folder);
        // The old lines must come first, in their order and unchanged; the new one may only follow
        // them.
        QVERIFY(contentOf(bookmarks()).startsWith(others));
        Utility::removeFavLink(folder);
        QCOMPARE(contentOf(bookmarks()), others);

        // Removing a folder that has no bookmark changes nothing.
        Utility::removeFavLink(_home->filePath(QStringLiteral("elsewhere")));
        QCOMPARE(contentOf(bookmarks()), others);
    }

    // "zv" links open this program: its desktop entry, made the default of
    // the scheme the way xdg-mime writes it, every other line kept.
    void zvLinksAreRegisteredForThisProgram_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after"); // %1: the desktop file
        QTest::newRow("no list") << QByteArray() << QByteArray("[Default Applications]\nx-scheme-handler/zv=%1\n");
        // The key also stands in another group, and a longer key begins with the same text. A
        // replacement that ignored the group or matched only the start of the key would fail here.
        QTest::newRow("other groups and types kept")
            << QByteArray("[Added Associations]\nx-scheme-handler/zv=other.desktop;\n\n[Default Applications]\n"
                          "text/plain=editor.desktop\nx-scheme-handler/zv=other.desktop\nx-scheme-handler/zvx=keep.desktop\n"
                          "\n[Removed Associations]\nimage/png=viewer.desktop\n")
            << QByteArray("[Added Associations]\nx-scheme-handler/zv=other.desktop;\n\n[Default Applications]\n"
                          "text/plain=editor.desktop\nx-scheme-handler/zv=%1\nx-scheme-handler/zvx=keep.desktop\n"
                          "\n[Removed Associations]\nimage/png=viewer.desktop\n");
        // The new line goes before the blank line that separates the groups, not after it.
        QTest::newRow("added to the end of the group")
            << QByteArray("[Default Applications]\ntext/plain=editor.desktop\n\n[Other]\na=b\n")
            << QByteArray("[Default Applications]\ntext/plain=editor.desktop\nx-scheme-handler/zv=%1\n\n[Other]\na=b\n");
        QTest::newRow("group appended") << QByteArray("[Added Associations]\ntext/plain=editor.desktop;\n")
                                        << QByteArray("[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
                                                      "x-scheme-handler/zv=%1\n");
    }

    void zvLinksAreRegisteredForThisProgram()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        // Set here for each row, as the temporary home differs from row to row.
        qputenv("XDG_DATA_HOME", QFile::encodeName(_home->filePath(QStringLiteral("data"))));
        const QString list = _home->filePath(QStringLiteral("config/mimeapps.list"));
        // With nothing to write, neither the list nor its folder exists, so the first row also
        // covers their creation.
        if (!before.isEmpty())
            writeFile(list, before);

        Utility::registerUriHandlerForLocalEditing();
        const QString desktopFile = Utility::uriHandlerDesktopFileName();
        const QByteArray expected = QString::fromUtf8(after).arg(desktopFile).toUtf8();
        QCOMPARE(contentOf(list), expected);
        // Once is enough.
        Utility::registerUriHandlerForLocalEditing();
        QCOMPARE(contentOf(list), expected);

        const QByteArray entry = contentOf(_home->filePath(QStringLiteral("data/applications/")) + desktopFile);
        QVERIFY(entry.startsWith("[Desktop Entry]\n"));
        // A plain path stays unquoted: xdg-open without a desktop takes the
        // first word of the line as the program.
        QVERIFY(entry.contains("\nExec=" + QCoreApplication::applicationFilePath().toUtf8() + " %u\n"));
        QVERIFY(entry.contains("\nMimeType=x-scheme-handler/zv;\n"));
        QVERIFY(entry.contains("\nType=Application\n"));
    }

    // Exec arguments are quoted only where the desktop entry specification
    // asks for it, so that a plain program path works with every launcher.
    void execArgumentsAreQuotedOnlyWhenNeeded_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("exec");
        QTest::newRow("plain path") << QStringLiteral("/usr/bin/brennova") << QStringLiteral("/usr/bin/brennova");
        // A percent sign starts a field code such as %u in an Exec line, so a literal one is
        // doubled. That alone needs no quotes.
        QTest::newRow("percent") << QStringLiteral("/opt/100%/brennova") << QStringLiteral("/opt/100%%/brennova");
        QTest::newRow("blank") << QStringLiteral("/opt/my apps/brennova") << QStringLiteral("\"/opt/my apps/brennova\"");
        // Inside the quotes a backslash goes before the quote and before the dollar: /opt/a"$b
        // becomes "/opt/a\"\$b".
        QTest::newRow("quote and dollar") << QStringLiteral("/opt/a\"$b") << QStringLiteral("\"/opt/a\\\"\\$b\"");
        // Without the quotes an empty argument would vanish from the command line.
        QTest::newRow("empty") << QString() << QStringLiteral("\"\"");
    }
    void execArgumentsAreQuotedOnlyWhenNeeded()
    {
        QFETCH(QString, argument);
        QTEST(DesktopEntry::execArgument(argument), "exec");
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
        // Only the value 1 means light; a check for non-zero would get this row wrong.
        QTest::newRow("two") << QVariant(2) << true;
    }
    void trayIsDarkUnlessLightIsSet()
    {
        QFETCH(QVariant, stored);
        QFETCH(bool, dark);
        // The "absent" row carries an invalid variant, so nothing is stored for it.
        if (stored.isValid()) {
            QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize"),
                QStringLiteral("SystemUsesLightTheme"), REG_DWORD, stored));
        }
        QCOMPARE(Utility::hasDarkSystray(), dark);
    }
};

// No display is needed, but an application object is: the desktop entry test asks it for the
// program's path.
QTEST_GUILESS_MAIN(TestDesktopIntegration)
#include "testdesktopintegration.moc"
