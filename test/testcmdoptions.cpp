#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>

#include "cmdoptions.h"

using namespace VYC;

Q_DECLARE_METATYPE(VYC::CmdParseResult)

namespace {

// "SRC" in a row stands for an existing folder.
QStringList withSource(const QStringList &args, const QString &source)
{
    QStringList out{QStringLiteral("brennovacmd")};
    for (const QString &a : args)
        out.append(a == QLatin1String("SRC") ? source : a);
    return out;
}

}

class TestCmdOptions : public QObject
{
    Q_OBJECT

private slots:
    void decidesWhatToDo_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<CmdParseResult>("expected");

        const QString url = QStringLiteral("http://h");

        // too few arguments
        QTest::newRow("nothing") << QStringList() << CmdParseResult::ShowHelp;
        QTest::newRow("--version alone") << QStringList{QStringLiteral("--version")} << CmdParseResult::ShowVersion;
        QTest::newRow("-v alone") << QStringList{QStringLiteral("-v")} << CmdParseResult::ShowVersion;
        QTest::newRow("one folder") << QStringList{QStringLiteral("SRC")} << CmdParseResult::ShowHelp;
        QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << CmdParseResult::ShowHelp;

        // source folder
        QTest::newRow("folder and url") << QStringList{QStringLiteral("SRC"), url} << CmdParseResult::Run;
        QTest::newRow("missing folder") << QStringList{QStringLiteral("/nonexistent/folder"), url} << CmdParseResult::SourceDirMissing;
        QTest::newRow("missing folder wins over unknown option")
            << QStringList{QStringLiteral("--bogus"), QStringLiteral("/nonexistent/folder"), url} << CmdParseResult::SourceDirMissing;

        // unknown options and missing values
        QTest::newRow("-v with folder and url") << QStringList{QStringLiteral("-v"), QStringLiteral("SRC"), url} << CmdParseResult::ShowHelp;
        QTest::newRow("unknown option") << QStringList{QStringLiteral("--bogus"), QStringLiteral("SRC"), url} << CmdParseResult::ShowHelp;
        QTest::newRow("--user before the folder") << QStringList{QStringLiteral("--user"), QStringLiteral("SRC"), url} << CmdParseResult::ShowHelp;
        QTest::newRow("--user followed by -s")
            << QStringList{QStringLiteral("--user"), QStringLiteral("-s"), QStringLiteral("SRC"), url} << CmdParseResult::ShowHelp;
        QTest::newRow("negative limit")
            << QStringList{QStringLiteral("--uplimit"), QStringLiteral("-5"), QStringLiteral("SRC"), url} << CmdParseResult::ShowHelp;
        QTest::newRow("value joined with =") << QStringList{QStringLiteral("--user=bob"), QStringLiteral("SRC"), url} << CmdParseResult::ShowHelp;
        QTest::newRow("options are case-sensitive") << QStringList{QStringLiteral("--Trust"), QStringLiteral("SRC"), url} << CmdParseResult::ShowHelp;
        QTest::newRow("empty url") << QStringList{QStringLiteral("SRC"), QString()} << CmdParseResult::ShowHelp;
    }

    void decidesWhatToDo()
    {
        QFETCH(QStringList, args);
        QFETCH(CmdParseResult, expected);
        QTemporaryDir dir;
        CmdOptions options;
        QCOMPARE(parseOptions(withSource(args, dir.path()), &options), expected);
    }

    void readsOptionValues_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QVariant>("value");

        QTest::newRow("defaults: remote path") << QStringList() << "remotePath" << QVariant(QStringLiteral("/"));
        QTest::newRow("defaults: proxy not given") << QStringList() << "proxyIsNull" << QVariant(true);
        QTest::newRow("defaults: interactive") << QStringList() << "interactive" << QVariant(true);
        QTest::newRow("defaults: retries") << QStringList() << "restartTimes" << QVariant(3);
        QTest::newRow("defaults: no limits") << QStringList() << "uplimit" << QVariant(0);

        QTest::newRow("-u") << QStringList{QStringLiteral("-u"), QStringLiteral("bob")} << "user" << QVariant(QStringLiteral("bob"));
        QTest::newRow("--user") << QStringList{QStringLiteral("--user"), QStringLiteral("bob")} << "user" << QVariant(QStringLiteral("bob"));
        QTest::newRow("user given twice keeps the last")
            << QStringList{QStringLiteral("-u"), QStringLiteral("a"), QStringLiteral("--user"), QStringLiteral("b")} << "user" << QVariant(QStringLiteral("b"));
        QTest::newRow("-p") << QStringList{QStringLiteral("-p"), QStringLiteral("pw")} << "password" << QVariant(QStringLiteral("pw"));
        QTest::newRow("--password") << QStringList{QStringLiteral("--password"), QStringLiteral("pw")} << "password" << QVariant(QStringLiteral("pw"));
        QTest::newRow("--httpproxy") << QStringList{QStringLiteral("--httpproxy"), QStringLiteral("http://p:3128")} << "proxy" << QVariant(QStringLiteral("http://p:3128"));
        QTest::newRow("-s") << QStringList{QStringLiteral("-s")} << "silent" << QVariant(true);
        QTest::newRow("--silent") << QStringList{QStringLiteral("--silent")} << "silent" << QVariant(true);
        QTest::newRow("--trust") << QStringList{QStringLiteral("--trust")} << "trustSSL" << QVariant(true);
        QTest::newRow("-n") << QStringList{QStringLiteral("-n")} << "useNetrc" << QVariant(true);
        QTest::newRow("-h keeps hidden files") << QStringList{QStringLiteral("-h")} << "ignoreHiddenFiles" << QVariant(false);
        QTest::newRow("--non-interactive") << QStringList{QStringLiteral("--non-interactive")} << "interactive" << QVariant(false);
        QTest::newRow("--exclude") << QStringList{QStringLiteral("--exclude"), QStringLiteral("ex.lst")} << "exclude" << QVariant(QStringLiteral("ex.lst"));
        QTest::newRow("--unsyncedfolders") << QStringList{QStringLiteral("--unsyncedfolders"), QStringLiteral("u.lst")} << "unsyncedfolders" << QVariant(QStringLiteral("u.lst"));
        QTest::newRow("--max-sync-retries") << QStringList{QStringLiteral("--max-sync-retries"), QStringLiteral("7")} << "restartTimes" << QVariant(7);
        QTest::newRow("--max-sync-retries not a number") << QStringList{QStringLiteral("--max-sync-retries"), QStringLiteral("many")} << "restartTimes" << QVariant(0);
        QTest::newRow("--uplimit in KB/s") << QStringList{QStringLiteral("--uplimit"), QStringLiteral("5")} << "uplimit" << QVariant(5000);
        QTest::newRow("--downlimit in KB/s") << QStringList{QStringLiteral("--downlimit"), QStringLiteral("7")} << "downlimit" << QVariant(7000);
        QTest::newRow("huge limit stays positive")
            << QStringList{QStringLiteral("--uplimit"), QStringLiteral("3000000")} << "uplimit" << QVariant(std::numeric_limits<int>::max());
        QTest::newRow("--logdebug") << QStringList{QStringLiteral("--logdebug")} << "logDebug" << QVariant(true);
        QTest::newRow("--path") << QStringList{QStringLiteral("--path"), QStringLiteral("/Docs")} << "remotePath" << QVariant(QStringLiteral("/Docs"));
    }

    void readsOptionValues()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, field);
        QFETCH(QVariant, value);

        QTemporaryDir dir;
        CmdOptions o;
        QCOMPARE(parseOptions(withSource(options + QStringList{QStringLiteral("SRC"), QStringLiteral("http://h")}, dir.path()), &o),
            CmdParseResult::Run);
        const QHash<QString, QVariant> fields{
            {QStringLiteral("remotePath"), o.remotePath},
            {QStringLiteral("user"), o.user},
            {QStringLiteral("password"), o.password},
            {QStringLiteral("proxy"), o.proxy},
            {QStringLiteral("proxyIsNull"), o.proxy.isNull()},
            {QStringLiteral("silent"), o.silent},
            {QStringLiteral("trustSSL"), o.trustSSL},
            {QStringLiteral("useNetrc"), o.useNetrc},
            {QStringLiteral("interactive"), o.interactive},
            {QStringLiteral("ignoreHiddenFiles"), o.ignoreHiddenFiles},
            {QStringLiteral("exclude"), o.exclude},
            {QStringLiteral("unsyncedfolders"), o.unsyncedfolders},
            {QStringLiteral("restartTimes"), o.restartTimes},
            {QStringLiteral("uplimit"), o.uplimit},
            {QStringLiteral("downlimit"), o.downlimit},
            {QStringLiteral("logDebug"), o.logDebug},
        };
        QVERIFY2(fields.contains(field), qPrintable(field));
        QCOMPARE(fields.value(field), value);
    }

    void lastTwoArgumentsAreFolderAndUrl()
    {
        // Whatever they look like: a folder named like an option is a folder.
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("-s")));
        QVERIFY(QDir::setCurrent(dir.path()));
        CmdOptions o;
        QCOMPARE(parseOptions({QStringLiteral("brennovacmd"), QStringLiteral("-s"), QStringLiteral("--trust")}, &o),
            CmdParseResult::Run);
        QCOMPARE(o.server_url, QStringLiteral("--trust"));
        QCOMPARE(o.source_dir, dir.path() + QStringLiteral("/-s/"));
        QVERIFY(!o.silent);
    }

    void sourceFolderBecomesAbsoluteWithSlash()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("local")));
        QVERIFY(QDir::setCurrent(dir.path()));
        CmdOptions o;
        QCOMPARE(parseOptions({QStringLiteral("brennovacmd"), QStringLiteral("local"), QStringLiteral("http://h")}, &o),
            CmdParseResult::Run);
        QCOMPARE(o.source_dir, dir.path() + QStringLiteral("/local/"));
    }

    void missingFolderIsNamedAsGiven()
    {
        CmdOptions o;
        QCOMPARE(parseOptions({QStringLiteral("brennovacmd"), QStringLiteral("no/such"), QStringLiteral("http://h")}, &o),
            CmdParseResult::SourceDirMissing);
        QCOMPARE(o.source_dir, QStringLiteral("no/such/"));
    }
};

QTEST_GUILESS_MAIN(TestCmdOptions)
#include "testcmdoptions.moc"
