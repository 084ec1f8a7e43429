/*
 * Checks how a limit set on the propagator reaches its transfers. The short cases set
 * _uploadLimit, invoke the manager's switchingTimerExpired to have it taken up, and count the
 * bytes an UploadDevice then hands out. The last case sends or fetches a whole file through an
 * HttpFrontEnd with Basic credentials and compares the measured rate with the limit; it is skipped
 * unless BRENNOVA_E2E is set.
 */
#include <QtTest>

#include "accessmanager.h"
#include "httpfrontend.h"
#include "propagateupload.h"
#include "propagatorfixture.h"

using namespace VYC;
using namespace VYC::Test;

namespace {

// Basic credentials on every request to the account's origin, over real
// sockets.
class BasicAccessManager : public AccessManager
{
public:
    explicit BasicAccessManager(const QByteArray &authorization)
        : _authorization(authorization)
    {
    }

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override
    {
        QNetworkRequest req(request);
        // A request whose User attribute is true goes out without the credentials. The header is
        // set on a copy because the request passed in is const.
        if (!req.attribute(QNetworkRequest::User).toBool())
            req.setRawHeader("Authorization", _authorization);
        return AccessManager::createRequest(op, req, outgoingData);
    }

private:
    QByteArray _authorization;
};

class HttpCredentials : public AbstractCredentials
{
public:
    QString authType() const override { return QStringLiteral("basic"); }
    QString user() const override { return QStringLiteral("admin"); }
    QString password() const override { return QStringLiteral("secret"); }
    // The new manager has no parent here, so whoever calls this has to take care of its lifetime.
    QNetworkAccessManager *createQNAM() const override
    {
        return new BasicAccessManager("Basic " + QByteArray("admin:secret").toBase64());
    }
    bool ready() const override { return true; }
    // The signal is emitted within the call itself, so a receiver has to be connected beforehand.
    void fetchFromKeychain() override { emit fetched(); }
    void askFromUser() override { emit asked(); }
    // Just a rejected login makes the credentials invalid; other network errors leave them in
    // force.
    bool stillValid(QNetworkReply *reply) override { return reply->error() != QNetworkReply::AuthenticationRequiredError; }
    void persist() override {}
    void invalidateToken() override {}
    void forgetSensitiveData() override {}
};

// Reads what the device hands out now, without waiting.
qint64 readNow(UploadDevice &device)
{
    QByteArray buffer(200000, Qt::Uninitialized);
    qint64 total = 0;
    while (true) {
        // Zero means nothing to hand out now, be it for lack of quota or at the end of the file,
        // and -1 means an error; both end the loop without changing the total.
        const qint64 r = device.read(buffer.data(), buffer.size());
        if (r <= 0)
            break;
        total += r;
    }
    return total;
}

}

// The bandwidth manager's controls on transfers, and a limit measured on a
// real transfer over loopback HTTP.
class TestBandwidthManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Small new files would otherwise travel together in one bulk
        // request; these cases are about limits on single requests.
        PropagatorFixture::initialCapabilities() = PropagatorFixture::capabilitiesWithoutBulkUpload();
    }

    void newTransfersFollowTheLimit_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<bool>("limited");
        QTest::addColumn<bool>("choked");

        QTest::newRow("no limit") << 0 << false << false;
        QTest::newRow("absolute") << 100000 << true << false;
        // A negative limit is relative. Until there is a measurement the device is held back
        // altogether, which is why it is both limited and choked.
        QTest::newRow("relative waits for its measurement") << -75 << true << true;
    }

    void newTransfersFollowTheLimit()
    {
        QFETCH(int, limit);
        QFETCH(bool, limited);
        QFETCH(bool, choked);

        PropagatorFixture f;
        f.makeLocalFile(QStringLiteral("a.bin"), QByteArray(1000, 'a'));
        auto p = f.makePropagator();
        p->_uploadLimit = limit;
        // _uploadLimit is a plain field and assigning it notifies nobody. This call makes the
        // manager take the limit over before the device is created, without waiting for its timer.
        QMetaObject::invokeMethod(&p->_bandwidthManager, "switchingTimerExpired");

        UploadDevice device(f.localPath(QStringLiteral("a.bin")), 0, 1000, &p->_bandwidthManager);
        QCOMPARE(device.isBandwidthLimited(), limited);
        QCOMPARE(device.isChoked(), choked);
        // Unbuffered matters here: otherwise QIODevice could read ahead into its own buffer, and
        // the bytes counted would no longer be those the device released.
        QVERIFY(device.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
        // No quota has been given out yet, so a limited device yields nothing, while a free one
        // yields the whole 1000 bytes in one go.
        QCOMPARE(readNow(device), (limited || choked) ? qint64(0) : qint64(1000));
    }

    void absoluteLimitIsSharedEquallyEverySecond()
    {
        PropagatorFixture f;
        f.makeLocalFile(QStringLiteral("a.bin"), QByteArray(100000, 'a'));
        auto p = f.makePropagator();
        p->_uploadLimit = 100000;
        QMetaObject::invokeMethod(&p->_bandwidthManager, "switchingTimerExpired");

        std::vector<std::unique_ptr<UploadDevice>> devices;
        for (int i = 0; i < 4; ++i) {
            // Each device covers the full 100000 bytes, so none runs out of data before its share
            // of 100000 / 4 = 25000 is used up.
            devices.push_back(std::make_unique<UploadDevice>(f.localPath(QStringLiteral("a.bin")), 0, 100000, &p->_bandwidthManager));
            QVERIFY(devices.back()->open(QIODevice::ReadOnly | QIODevice::Unbuffered));
        }
        // Nothing flows until the first quota arrives.
        qint64 first = 0;
        // The macro evaluates its expression repeatedly while events are processed. Adding to
        // first keeps the quota already read when a later evaluation reads nothing.
        QTRY_VERIFY_WITH_TIMEOUT((first += readNow(*devices.front())) > 0, 3000);
        QCOMPARE(first, qint64(25000));
        // These reads follow without returning to the event loop, so they see the same round of
        // quota as the first device.
        for (size_t i = 1; i < devices.size(); ++i)
            QCOMPARE(readNow(*devices.at(i)), qint64(25000));
    }

    void limitSwitchedOffFreesEveryTransfer()
    {
        PropagatorFixture f;
        f.makeLocalFile(QStringLiteral("a.bin"), QByteArray(1000, 'a'));
        auto p = f.makePropagator();
        p->_uploadLimit = -75;
        QMetaObject::invokeMethod(&p->_bandwidthManager, "switchingTimerExpired");
        UploadDevice device(f.localPath(QStringLiteral("a.bin")), 0, 1000, &p->_bandwidthManager);
        QVERIFY(device.isChoked());

        p->_uploadLimit = 0;
        QMetaObject::invokeMethod(&p->_bandwidthManager, "switchingTimerExpired");
        // The device was created under the old limit, so this shows that the change also reaches
        // transfers that already exist.
        QVERIFY(!device.isChoked());
        QVERIFY(!device.isBandwidthLimited());
    }

    void deviceOverAShrunkFileEndsEarly()
    {
        PropagatorFixture f;
        f.makeLocalFile(QStringLiteral("a.bin"), QByteArray(150, 'a'));
        // The range asks for bytes 100 to 199 of a file with 150, so 50 are left. Without a
        // manager nothing paces the reads.
        UploadDevice device(f.localPath(QStringLiteral("a.bin")), 100, 100, nullptr);
        QVERIFY(device.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
        QCOMPARE(readNow(device), qint64(50));
        QVERIFY(device.atEnd());
        // Positions count from the start of the range: 50 is the end of the data that is there
        // (150 - 100), and 51 lies past it.
        QVERIFY(device.seek(50));
        QVERIFY(!device.seek(51));
    }

    // Over real sockets: set BRENNOVA_E2E=1 (a CTest entry of its own).
    void transferHoldsTheAbsoluteLimit_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::newRow("download") << false;
        QTest::newRow("upload") << true;
    }

    void transferHoldsTheAbsoluteLimit()
    {
        QFETCH(bool, upload);
        // Being set is enough; the value of the variable isn't looked at.
        if (!qEnvironmentVariableIsSet("BRENNOVA_E2E"))
            QSKIP("needs BRENNOVA_E2E=1");

        PropagatorFixture f;
        HttpFrontEnd frontEnd(f.server.get());
        QString error;
        QVERIFY2(frontEnd.listen(0, &error), qPrintable(error));
        f.account->setUrl(frontEnd.url());
        f.account->setCredentials(new HttpCredentials);

        constexpr qint64 limit = 100000;
        const QByteArray content(300000, 'q');
        SyncFileItemPtr item;
        if (upload) {
            f.makeLocalFile(QStringLiteral("big.bin"), content, QDateTime::currentSecsSinceEpoch() - 3600);
            item = PropagatorFixture::item(QStringLiteral("big.bin"), QUARN_INSTRUCTION_NEW, SyncFileItem::Up);
            item->_modtime = QDateTime::currentSecsSinceEpoch() - 3600;
        } else {
            f.remote()->putFile(QStringLiteral("big.bin"), content, 1500000000);
            item = PropagatorFixture::item(QStringLiteral("big.bin"), QUARN_INSTRUCTION_NEW, SyncFileItem::Down);
            item->_modtime = 1500000000;
            // The item has to carry the etag the server gave this file, as a discovery would have
            // filled it in.
            item->_etag = f.remote()->find(QStringLiteral("big.bin"))->etag;
        }
        item->_size = content.size();

        auto p = f.makePropagator();
        (upload ? p->_uploadLimit : p->_downloadLimit) = int(limit);
        // The spy has to be connected before start(), or an early finish would go unseen.
        QSignalSpy finished(p, &FernwoldPropagator::finished);
        QElapsedTimer timer;
        timer.start();
        p->start({ item });
        QVERIFY(finished.wait(30000));
        const qint64 elapsed = timer.elapsed();
        QCOMPARE(finished.first().first().toBool(), true);
        if (upload)
            QCOMPARE(f.remote()->readFile(QStringLiteral("big.bin")), content);
        else
            QCOMPARE(readFile(f.localPath(QStringLiteral("big.bin"))), content);

        // 300000 bytes at 100000 per second, handed out once a second.
        const double rate = content.size() * 1000.0 / elapsed;
        qInfo("%s of %d bytes took %lld ms: %.0f bytes/s with a limit of %lld", upload ? "upload" : "download",
            int(content.size()), elapsed, rate, limit);
        // If the first 100000 bytes go out at once, the other two shares follow after one and two
        // seconds: 300000 bytes in 2 s is 150000 per second, exactly the 1.5 allowed.
        QVERIFY2(rate <= limit * 1.5, qPrintable(QString::number(rate)));
        // The bound in the other direction: a transfer that merely stalls would keep the limit as
        // well, but three shares should take about three seconds.
        QVERIFY2(elapsed < 10000, qPrintable(QString::number(elapsed)));
    }
};

// No GUI is needed, but the application object is: timers, sockets and the spy's wait() depend on
// its event loop.
QTEST_GUILESS_MAIN(TestBandwidthManager)
#include "testbandwidthmanager.moc"
