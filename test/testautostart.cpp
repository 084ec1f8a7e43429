/*
 * Checks the per-user and machine-wide autostart entries that the Utility functions write and look
 * up. Before a case runs, init() points the XDG configuration variables into a new temporary
 * directory, so cases share no files and leave the real configuration alone. Entries are read back
 * in two steps: entryValue() undoes the string escapes of the file, then unquoteExec() undoes the
 * quoting of the Exec argument. The program has a second role: started with enableArg it writes an
 * entry for its own path and exits, which the last case uses from a copy in an oddly named folder.
 */
#include <QtTest>

#include "platform/autostart.h"
#include "testfiles.h"

#include <cstring>

using namespace VYC;
using TestFiles::makeFile;

namespace {
const char enableArg[] = "--enable-autostart";
const QString appName = QStringLiteral("Brennova");

// A file that can't be opened gives the same empty result as an empty file, so a missing entry
// shows up as a failed comparison in the caller.
QByteArray contentOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The value of a key of the main group, with the string escapes undone.
QString entryValue(const QByteArray &entry, const QByteArray &key)
{
    for (const QByteArray &line : entry.split('\n')) {
        // The '=' belongs to the match, so asking for "Name" skips a line such as "Name[de]=...".
        if (!line.startsWith(key + '='))
            continue;
        const QString raw = QString::fromUtf8(line.mid(key.size() + 1));
        QString value;
        for (int i = 0; i < raw.size(); ++i) {
            // A backslash takes the next character with it, so a doubled one yields a single
            // backslash and can't start another escape. A lone backslash at the very end has
            // nothing to escape and is kept.
            if (raw.at(i) == QLatin1Char('\\') && i + 1 < raw.size()) {
                const QChar next = raw.at(++i);
                value += next == QLatin1Char('n') ? QChar(QLatin1Char('\n')) : next == QLatin1Char('t') ? QChar(QLatin1Char('\t')) : next;
            } else {
                value += raw.at(i);
            }
        }
        return value;
    }
    return QString();
}

// Reads one quoted Exec argument the way a session manager does.
QString unquoteExec(const QString &exec)
{
    // Errors come back as marked text, so a failing QCOMPARE prints the reason. The size check
    // keeps a single quote character from counting as both the opening and the closing one.
    if (exec.size() < 2 || !exec.startsWith(QLatin1Char('"')) || !exec.endsWith(QLatin1Char('"')))
        return QStringLiteral("<not quoted: %1>").arg(exec);
    QString out;
    for (int i = 1; i < exec.size() - 1; ++i) {
        const QChar c = exec.at(i);
        // The bound exec.size() - 1 is the closing quote, which an escape must not swallow. "%%"
        // stands for one percent sign, so 100%% gives 100%; a bare quote or percent sign inside
        // the argument is reported instead of being passed through.
        if (c == QLatin1Char('\\') && i + 1 < exec.size() - 1)
            out += exec.at(++i);
        else if (c == QLatin1Char('%') && i + 1 < exec.size() - 1 && exec.at(i + 1) == QLatin1Char('%'))
            out += exec.at(++i);
        else if (c == QLatin1Char('"') || c == QLatin1Char('%'))
            return QStringLiteral("<unescaped %1 in %2>").arg(c).arg(exec);
        else
            out += c;
    }
    return out;
}
}

class TestAutostart : public QObject
{
    Q_OBJECT

    QScopedPointer<QTemporaryDir> _home;

    QString userEntry() const { return _home->filePath(QStringLiteral("config/autostart/Brennova.desktop")); }

private slots:
    void init()
    {
        // Replacing the old QTemporaryDir deletes its folder and contents, so a case starts with
        // no entries from the one before.
        _home.reset(new QTemporaryDir);
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(_home->filePath(QStringLiteral("config"))));
        // Two machine-wide folders, separated by a colon, let the data rows show that the lookup
        // goes on past the first.
        qputenv("XDG_CONFIG_DIRS",
            QFile::encodeName(_home->filePath(QStringLiteral("etc1")) + QLatin1Char(':') + _home->filePath(QStringLiteral("etc2"))));
    }

    void enablingWritesAnEntryForThisProgram()
    {
        QVERIFY(!Utility::hasLaunchOnStartup(appName));
        Utility::setLaunchOnStartup(appName, QStringLiteral("Brennova Desktop"), true);

        QVERIFY(Utility::hasLaunchOnStartup(appName));
        // The user's own entry must not be mistaken for a machine-wide one.
        QVERIFY(!Utility::hasSystemLaunchOnStartup(appName));
        const QByteArray entry = contentOf(userEntry());
        QVERIFY(entry.startsWith("[Desktop Entry]\n"));
        QCOMPARE(entryValue(entry, "Type"), QStringLiteral("Application"));
        QCOMPARE(entryValue(entry, "Name"), QStringLiteral("Brennova Desktop"));
        QCOMPARE(unquoteExec(entryValue(entry, "Exec")), QCoreApplication::applicationFilePath());

        // Enabling again keeps one entry.
        Utility::setLaunchOnStartup(appName, QStringLiteral("Brennova Desktop"), true);
        QCOMPARE(contentOf(userEntry()), entry);
    }

    void disablingRemovesTheEntry()
    {
        Utility::setLaunchOnStartup(appName, QString(), true);
        // Proves there is something to remove; otherwise the checks after disabling would pass
        // without an entry ever having been written.
        QVERIFY(QFileInfo::exists(userEntry()));
        Utility::setLaunchOnStartup(appName, QString(), false);
        QVERIFY(!QFileInfo::exists(userEntry()));
        QVERIFY(!Utility::hasLaunchOnStartup(appName));
        // Disabling what is not there is fine.
        Utility::setLaunchOnStartup(appName, QString(), false);
        QVERIFY(!Utility::hasLaunchOnStartup(appName));
    }

    void machineWideEntriesAreFound_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("active");

        QTest::newRow("first folder") << QStringLiteral("etc1") << QByteArray("[Desktop Entry]\nExec=brennova\n") << true;
        QTest::newRow("second folder") << QStringLiteral("etc2") << QByteArray("[Desktop Entry]\nExec=brennova\n") << true;
        QTest::newRow("hidden") << QStringLiteral("etc1") << QByteArray("[Desktop Entry]\nExec=brennova\nHidden=true\n") << false;
        // Hidden=true counts in the main group alone; under [Desktop Action x] it must leave the
        // entry active.
        QTest::newRow("hidden in another group only") << QStringLiteral("etc1")
                                                      << QByteArray("[Desktop Entry]\nExec=b\n[Desktop Action x]\nHidden=true\n") << true;
    }
    void machineWideEntriesAreFound()
    {
        QFETCH(QString, where);
        QFETCH(QByteArray, content);
        QFETCH(bool, active);

        makeFile(_home->filePath(where + QStringLiteral("/autostart/Brennova.desktop")), content);
        QCOMPARE(Utility::hasSystemLaunchOnStartup(appName), active);
        QVERIFY(!Utility::hasLaunchOnStartup(appName));
    }

    void hiddenUserEntryCountsAsAbsent()
    {
        // The entry is otherwise complete, so Hidden=true is what decides the result.
        makeFile(userEntry(), "[Desktop Entry]\nType=Application\nExec=brennova\nHidden=true\n");
        QVERIFY(!Utility::hasLaunchOnStartup(appName));
    }

    void namesThatLeaveTheFolderGetNoEntry_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("empty") << QString();
        QTest::newRow("parent") << QStringLiteral("..");
        // Seen from config/autostart, this name would end up as evil.desktop directly in the
        // temporary directory, which is looked for below.
        QTest::newRow("path") << QStringLiteral("../../evil");
    }
    void namesThatLeaveTheFolderGetNoEntry()
    {
        QFETCH(QString, name);
        Utility::setLaunchOnStartup(name, QString(), true);
        QVERIFY(!Utility::hasLaunchOnStartup(name));
        QDir config(_home->path());
        const QStringList created = config.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        // The config folder may have been created on the way; anything else at the top level means
        // that a file left the autostart folder.
        QVERIFY2(created.isEmpty() || created == QStringList{ QStringLiteral("config") }, qPrintable(created.join(QLatin1Char(','))));
        QVERIFY(!QFileInfo::exists(_home->filePath(QStringLiteral("config/evil.desktop"))));
        QVERIFY(!QFileInfo::exists(_home->filePath(QStringLiteral("evil.desktop"))));
    }

    void programPathWithSpecialCharactersStartsTheSameProgram()
    {
        // Copy this test program to a folder whose name needs every escape.
        const QString folder = _home->filePath(QStringLiteral("My \"odd\" $dir `x` 100% a\\b"));
        QVERIFY(QDir().mkpath(folder));
        const QString program = folder + QStringLiteral("/testautostart");
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), program));
        QVERIFY(QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::ExeOwner));

        // The child inherits the environment set by init(), so it writes to the same userEntry()
        // that is read below.
        QProcess child;
        child.start(program, { QString::fromLatin1(enableArg) });
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);

        QCOMPARE(unquoteExec(entryValue(contentOf(userEntry()), "Exec")), program);
    }
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Has to be handled before qExec(), as QtTest rejects options it doesn't know. The exit code
    // is how the parent test learns whether the entry was found.
    if (argc == 2 && std::strcmp(argv[1], enableArg) == 0) {
        Utility::setLaunchOnStartup(appName, QString(), true);
        return Utility::hasLaunchOnStartup(appName) ? 0 : 1;
    }
    TestAutostart test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "testautostart.moc"
