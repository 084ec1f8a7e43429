#include <QtTest>

#include <memory>

#include "httpfrontend.h"
#include "serverthread.h"
#include "syncenginefixture.h"
#include "testfiles.h"

using namespace VYC;
using namespace VYC::Test;

// A run is aborted, or its folder moved away and the run then aborted, while
// a transfer is on the wire: a bulk upload, a chunked upload, a single PUT
// or a download. The network layer reads a request's body on its own
// schedule, until the request itself is gone, which is after the run (and
// the jobs that built the body) has ended: nothing it reads may have been
// freed. The program neither crashes nor loses a file, and once the folder
// is back the next run carries everything over. Over HTTP on 127.0.0.1, so
// that Qt's own transport reads the bodies, with the server on a thread of
// its own: it takes what the client sends while the client's thread is busy
// with the abort, as a server elsewhere would.
namespace {

const qint64 mtime = 1700000000;

enum class Transfer { Bulk, Chunked, SinglePut, Download };

struct Case
{
    QList<QPair<QString, QByteArray>> local; // files to go up
    QList<QPair<QString, QByteArray>> remote; // files to come down
};

Case filesFor(Transfer transfer)
{
    Case c;
    switch (transfer) {
    case Transfer::Bulk:
        // Small enough for the bulk request, which takes them all at once.
        for (int i = 0; i < 40; ++i)
            c.local.append({ QStringLiteral("small/f%1.bin").arg(i), TestFiles::pseudoRandom(900 * 1000, quint32(i + 1)) });
        break;
    case Transfer::Chunked:
        c.local.append({ QStringLiteral("big.bin"), TestFiles::pseudoRandom(12 * 1000 * 1000, 101) });
        break;
    case Transfer::SinglePut:
        c.local.append({ QStringLiteral("middle.bin"), TestFiles::pseudoRandom(3 * 1000 * 1000, 102) });
        break;
    case Transfer::Download:
        c.remote.append({ QStringLiteral("down.bin"), TestFiles::pseudoRandom(12 * 1000 * 1000, 103) });
        break;
    }
    return c;
}

} // namespace

Q_DECLARE_METATYPE(Transfer)

class TestAbortedTransfers : public QObject
{
    Q_OBJECT

private slots:
    void abortWhileOnTheWire_data()
    {
        QTest::addColumn<Transfer>("transfer");
        // The request the moment is chosen by: method and decoded path.
        QTest::addColumn<QString>("request");
        // How the server keeps the request open: held once its body is in,
        // or answered slowly, so that the run cannot end before the abort.
        QTest::addColumn<QString>("fault");
        // The abort comes once the server holds the request, or else once
        // the transfer has moved bytes.
        QTest::addColumn<bool>("onceHeld");
        QTest::addColumn<bool>("moveRoot");

        const struct
        {
            const char *name;
            Transfer transfer;
            const char *request;
            const char *whileMoving; // the fault that keeps the request open while bytes move
        } transfers[] = {
            { "bulk upload", Transfer::Bulk, "POST ^/remote.php/dav/bulk$", "hold" },
            { "chunked upload", Transfer::Chunked, "PUT ^/remote.php/dav/uploads/", "hold" },
            { "single PUT", Transfer::SinglePut, "PUT ^/remote.php/dav/files/alice/middle.bin$", "hold" },
            { "download", Transfer::Download, "GET ^/remote.php/dav/files/alice/down.bin$", "rate=200000" },
        };
        for (const auto &t : transfers) {
            const struct
            {
                const char *name;
                const char *fault;
                bool onceHeld;
            } moments[] = {
                { "while bytes move", t.whileMoving, false },
                { "while held", "hold", true },
            };
            for (const auto &m : moments) {
                for (bool moveRoot : { false, true }) {
                    QTest::newRow(qPrintable(QStringLiteral("%1, %2, %3")
                                                 .arg(QLatin1String(t.name), QLatin1String(m.name),
                                                     moveRoot ? QStringLiteral("folder moved away") : QStringLiteral("aborted"))))
                        << t.transfer << QString::fromLatin1(t.request) << QString::fromLatin1(m.fault) << m.onceHeld
                        << moveRoot;
                }
            }
        }
    }

    void abortWhileOnTheWire()
    {
        QFETCH(Transfer, transfer);
        QFETCH(QString, request);
        QFETCH(QString, fault);
        QFETCH(bool, onceHeld);
        QFETCH(bool, moveRoot);

        SyncFixture fx;
        HttpFrontEnd front(fx.server.get());
        QString error;
        QVERIFY2(front.listen(0, &error), qPrintable(error));
        fx.account->setUrl(front.url());
        fx.account->setCredentials(new HttpTestCredentials(QStringLiteral("alice"), QStringLiteral("secret")));
        SyncOptions options = fx.engine->syncOptions();
        options._initialChunkSize = 4 * 1000 * 1000;
        options._minChunkSize = 1000 * 1000;
        options._maxChunkSize = 4 * 1000 * 1000;
        fx.engine->setSyncOptions(options);

        const Case files = filesFor(transfer);
        for (const auto &f : files.local)
            writeFile(fx.local(f.first), f.second, mtime);
        for (const auto &f : files.remote)
            QVERIFY(fx.remote().putFile(f.first, f.second, mtime));

        const QRegularExpression path(request.section(QLatin1Char(' '), 1));
        FaultRule rule;
        QVERIFY2(FaultRule::parse(request + QLatin1Char(' ') + fault, &rule, &error), qPrintable(error));
        fx.server->addFault(rule);

        // The moment: the transfer has moved bytes, or its request is held.
        auto serverThread = std::make_unique<ServerThread>(std::initializer_list<QObject *> { fx.server.get(), &front });
        TestServer *server = fx.server.get();
        const auto heldCount = [server, &path] {
            int count = 0;
            QMetaObject::invokeMethod(server, [server, &path, &count] { count = server->heldCount(path); },
                Qt::BlockingQueuedConnection);
            return count;
        };
        const QString root = fx.localDir.path();
        const QString away = root + QStringLiteral(".away");
        bool aborted = false;
        bool movedAway = false;
        const auto abortRun = [&] {
            if (aborted)
                return;
            aborted = true;
            if (moveRoot)
                movedAway = QDir().rename(root, away);
            fx.engine->abort();
        };
        // Right as the bytes move, not at the next look: the abort must
        // find the transfer still going.
        const auto watch = connect(fx.engine.get(), &SyncEngine::transmissionProgress, this, [&](const ProgressInfo &progress) {
            if (!onceHeld && progress.completedSize() > 0)
                abortRun();
        });
        QSignalSpy finished(fx.engine.get(), &SyncEngine::finished);
        fx.engine->startSync();
        if (onceHeld) {
            QTRY_VERIFY_WITH_TIMEOUT(heldCount() > 0 || !finished.isEmpty(), SyncFixture::runBoundMs);
            QVERIFY2(finished.isEmpty(), "the transfer ended before the abort");
            abortRun();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), SyncFixture::runBoundMs);
        disconnect(watch);
        QVERIFY2(aborted, "the transfer ended before the abort");
        QCOMPARE(movedAway, moveRoot);
        QCOMPARE(finished.first().first().toBool(), false);

        // The request of the run is let go and ends; whatever the network
        // layer still does with it happens meanwhile.
        QMetaObject::invokeMethod(server, [server] {
            server->clearFaults();
            server->releaseHeld();
        }, Qt::BlockingQueuedConnection);
        serverThread.reset();
        if (moveRoot)
            QVERIFY(QDir().rename(away, root));
        for (const auto &f : files.local)
            QCOMPARE(readFile(fx.local(f.first)), f.second);

        fx.journal->wipeErrorBlacklist();
        QVERIFY(fx.syncUntilStable(6));
        for (const auto &f : files.local)
            QCOMPARE(fx.remote().readFile(f.first), f.second);
        for (const auto &f : files.remote)
            QCOMPARE(readFile(fx.local(f.first)), f.second);
    }
};

QTEST_GUILESS_MAIN(TestAbortedTransfers)
#include "testabortedtransfers.moc"
