/*
 * Writes netrc texts to real files and checks what NetrcParser makes of them. A table supplies the
 * text, the machine to look up, the expected result of parse() and the login and password that
 * find() should return. Each test calls parse() before find(), and find() is also asked after a
 * failed parse, where it has to return an empty pair. Two tests stand outside the table: one for a
 * file that does not exist, one for a parser built without a file name.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "netrcparser.h"

using namespace VYC;

namespace {

// Returns the path on success and a null string when the file cannot be opened or takes fewer
// bytes than given, so callers test isEmpty(). The file is closed when f goes out of scope, which
// puts the content on disk before a parser opens it.
QString writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        return QString();
    return path;
}

}

class TestNetrcParser : public QObject
{
    Q_OBJECT

private slots:
    void findsTheLoginOfAMachine_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("machine");
        QTest::addColumn<bool>("parsed");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");

        // layout
        QTest::newRow("one line") << QByteArray("machine a login u password p") << "a" << true << "u" << "p";
        QTest::newRow("spread over lines") << QByteArray("machine a\nlogin u\n\tpassword p\n") << "a" << true << "u" << "p";
        QTest::newRow("windows line ends") << QByteArray("machine a\r\nlogin u\r\npassword p\r\n") << "a" << true << "u" << "p";
        QTest::newRow("second of two machines")
            << QByteArray("machine a login u password p\nmachine b login v password q\n") << "b" << true << "v" << "q";
        QTest::newRow("later entry of the same machine wins")
            << QByteArray("machine a login u password p\nmachine a login v password q\n") << "a" << true << "v" << "q";

        // incomplete entries
        QTest::newRow("machine without login is dropped") << QByteArray("machine a password p") << "a" << false << "" << "";
        QTest::newRow("login without password is kept") << QByteArray("machine a login u") << "a" << true << "u" << "";
        // The last key, password, has no value. That fails the parse as a whole, and even the
        // complete entry of machine a is not found afterwards.
        QTest::newRow("key without a value spoils the file")
            << QByteArray("machine a login u password p\nmachine b login v password") << "a" << false << "" << "";

        // default entry
        QTest::newRow("default only") << QByteArray("default login d password dp") << "anyhost" << true << "d" << "dp";
        QTest::newRow("unknown machine falls back to default")
            << QByteArray("machine a login u password p\ndefault login d password dp") << "b" << true << "d" << "dp";
        QTest::newRow("known machine beats default")
            << QByteArray("default login d password dp\nmachine a login u password p") << "a" << true << "u" << "p";
        // The parse succeeds because the file holds a usable entry. Only the empty pair from
        // find() shows that the machine is unknown.
        QTest::newRow("unknown machine without default") << QByteArray("machine a login u password p") << "b" << true << "" << "";
        QTest::newRow("machine names are case-sensitive") << QByteArray("machine a login u password p") << "A" << true << "" << "";

        // quoting
        QTest::newRow("double-quoted password with space")
            << QByteArray("machine a login u password \"p w\"") << "a" << true << "u" << "p w";
        QTest::newRow("single-quoted login") << QByteArray("machine a login 'u v' password p") << "a" << true << "u v" << "p";
        // Without the C++ escapes, the quoted part of the file is p, backslash, quote, space, w.
        // The escaped quote does not end the value, and all five characters come back.
        QTest::newRow("escaped quote keeps its backslash")
            << QByteArray("machine a login u password \"p\\\" w\"") << "a" << true << "u" << "p\\\" w";
        // Quotes that open in the middle of a token keep the space from ending it, but they stay
        // part of the value.
        QTest::newRow("quote inside a token") << QByteArray("machine a login u password ab\"c d\"e") << "a" << true << "u" << "ab\"c d\"e";
        QTest::newRow("utf-8 password") << QByteArray("machine a login u password p\xc3\xa4") << "a" << true << "u" << QString::fromUtf8("p\xc3\xa4");

        // other keywords
        QTest::newRow("account is skipped with its value")
            << QByteArray("machine a account acc login u password p") << "a" << true << "u" << "p";
        // The words pair up as macdef init and cd x, so machine is read as a key again. This works
        // out because the body has an even number of words.
        QTest::newRow("macdef body is read as key and value pairs")
            << QByteArray("machine a login u password p macdef init\ncd x\n\nmachine b login v password q") << "b" << true << "v" << "q";
        QTest::newRow("upper-case keywords are ordinary keys")
            << QByteArray("MACHINE a LOGIN u PASSWORD p") << "a" << false << "" << "";

        // nothing usable
        QTest::newRow("empty file") << QByteArray() << "a" << false << "" << "";
        QTest::newRow("empty default") << QByteArray("default") << "a" << false << "" << "";
    }

    void findsTheLoginOfAMachine()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, machine);
        QFETCH(bool, parsed);
        QFETCH(QString, login);
        QFETCH(QString, password);

        QTemporaryDir dir;
        const QString path = writeFile(dir.filePath(QStringLiteral("netrc")), content);
        QVERIFY(!path.isEmpty());
        NetrcParser parser(path);
        QCOMPARE(parser.parse(), parsed);
        QCOMPARE(parser.find(machine), qMakePair(login, password));
    }

    void missingFileIsNotParsed()
    {
        QTemporaryDir dir;
        NetrcParser parser(dir.filePath(QStringLiteral("absent")));
        QVERIFY(!parser.parse());
        QCOMPARE(parser.find(QStringLiteral("a")), qMakePair(QString(), QString()));
    }

    void emptyNameReadsTheFileInTheHomeFolder()
    {
        // The test runs with a home folder of its own.
        QVERIFY(QDir().mkpath(QDir::homePath()));
        // Opening for writing truncates an existing .netrc, and the test deletes the file at its
        // end, so the home folder must not be one in real use.
        const QString path = writeFile(QDir::homePath() + QStringLiteral("/.netrc"), "machine h login u password p\n");
        QVERIFY(!path.isEmpty());
        NetrcParser parser;
        QVERIFY(parser.parse());
        QCOMPARE(parser.find(QStringLiteral("h")), qMakePair(QStringLiteral("u"), QStringLiteral("p")));
        QFile::remove(path);
    }
};

QTEST_GUILESS_MAIN(TestNetrcParser)
#include "testnetrcparser.moc"
