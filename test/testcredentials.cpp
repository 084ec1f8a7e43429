#include <QtTest>

#include <QNetworkAccessManager>

#include "accessmanager.h"
#include "creds/dummycredentials.h"

using namespace VYC;

class TestCredentials : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QCoreApplication::setApplicationName(QStringLiteral("Brennova")); }

    void keychainKey_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("key");
        QTest::newRow("slash added") << "https://cloud.example" << "jane" << "0" << "Brennova_jane:https://cloud.example/:0";
        QTest::newRow("no second slash") << "https://cloud.example/" << "jane" << "0" << "Brennova_jane:https://cloud.example/:0";
        QTest::newRow("no account id") << "https://cloud.example/sub" << "jane_app-password" << ""
                                       << "Brennova_jane_app-password:https://cloud.example/sub/";
        QTest::newRow("empty url") << "" << "jane" << "0" << "";
        QTest::newRow("empty user") << "https://cloud.example/" << "" << "0" << "";
    }
    void keychainKey()
    {
        QFETCH(QString, url);
        QFETCH(QString, user);
        QFETCH(QString, id);
        QFETCH(QString, key);
        QCOMPARE(AbstractCredentials::keychainKey(url, user, id), key);
    }

    void dummyCredentialsAnswerAtOnce()
    {
        DummyCredentials creds;
        QCOMPARE(creds.authType(), QStringLiteral("dummy"));
        QVERIFY(creds.user().isEmpty());
        QVERIFY(creds.ready());
        QVERIFY(creds.stillValid(nullptr));
        QVERIFY(!creds.retryIfNeeded(nullptr));

        QSignalSpy fetched(&creds, &AbstractCredentials::fetched);
        QVERIFY(!creds.wasFetched());
        creds.fetchFromKeychain();
        QCOMPARE(fetched.count(), 1);
        QVERIFY(creds.wasFetched());

        QSignalSpy asked(&creds, &AbstractCredentials::asked);
        creds.askFromUser();
        QCOMPARE(asked.count(), 1);

        QScopedPointer<QNetworkAccessManager> qnam(creds.createQNAM());
        QVERIFY(qobject_cast<AccessManager *>(qnam.data()));
        QVERIFY(!qnam->parent());
    }
};

QTEST_GUILESS_MAIN(TestCredentials)
#include "testcredentials.moc"
