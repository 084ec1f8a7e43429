/*
 * Qt Test cases for Result and Optional, covering which side is held, copying, and what a failed
 * ASSERT logs. A message handler installed around each test collects critical messages in a shared
 * list, so a test can count the assertions it triggered and compare their text.
 */
#include <QtTest>

#include "result.h"

using namespace VYC;

namespace {
QStringList capturedCriticals;
QtMessageHandler previousHandler = nullptr;

void captureHandler(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    // Other message types are dropped, not forwarded to the previous handler.
    if (type == QtCriticalMsg)
        capturedCriticals.append(msg);
}
}

class TestResult : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // Qt Test runs this before each test function, so counts such as size() == 1 start from
        // zero.
        capturedCriticals.clear();
        previousHandler = qInstallMessageHandler(captureHandler);
    }
    void cleanup() { qInstallMessageHandler(previousHandler); }

    void valueAndErrorSidesAreKept()
    {
        Result<int, QString> ok(42);
        QVERIFY(ok);
        QCOMPARE(*ok, 42);

        Result<int, QString> failed(QStringLiteral("rename 'a' → 'b': Permission denied"));
        QVERIFY(!failed);
        QCOMPARE(failed.error(), QStringLiteral("rename 'a' → 'b': Permission denied"));

        Result<int, QString> copy = failed;
        QCOMPARE(copy.error(), failed.error());
        // Assignment switches the copy from its error side to the value 42.
        copy = ok;
        QCOMPARE(*copy, 42);
        QVERIFY(capturedCriticals.isEmpty());
    }

    void readingTheWrongSideAssertsAndCarriesOn()
    {
        Result<QString, int> failed(7);
        // The failed assertion does not abort: get() logs one critical message and returns an
        // empty string.
        QCOMPARE(failed.get(), QString());
        QCOMPARE(capturedCriticals.size(), 1);
        QVERIFY(capturedCriticals.first().startsWith(QStringLiteral("ASSERT: \"!_isError\" in file ")));
        QVERIFY(capturedCriticals.first().contains(QStringLiteral("with message: Result: value read from an error")));
    }

    void voidResultCarriesOnlyAnError()
    {
        Result<void, QString> ok;
        QVERIFY(ok);
        Result<void, QString> failed(QStringLiteral("disk full"));
        QVERIFY(!failed);
        QCOMPARE(failed.error(), QStringLiteral("disk full"));
    }

    void optionalIsEmptyByDefault()
    {
        Optional<QByteArray> none;
        QVERIFY(!none);
        Optional<QByteArray> some(QByteArray("etag"));
        QVERIFY(some);
        QCOMPARE(*some, QByteArray("etag"));
    }

    void assertMessageFormat()
    {
        ASSERT(1 + 1 == 3);
        QCOMPARE(capturedCriticals.size(), 1);
        // The line number is relative: ASSERT must stay exactly three lines above __LINE__.
        QCOMPARE(capturedCriticals.first(),
            QStringLiteral("ASSERT: \"1 + 1 == 3\" in file %1, line %2").arg(QString::fromUtf8(__FILE__)).arg(__LINE__ - 3));
    }
};

QTEST_GUILESS_MAIN(TestResult)
#include "testresult.moc"
