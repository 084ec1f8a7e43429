// End-to-end encrypted folders against plain folders of the same server in
// the same run, through the test server's HTTP front end on loopback: one
// large file and folders of many small files, up with one sync folder and
// down with another. Prints times, requests per file and the ratios
// encrypted : plain, and the per-file cost of a 1000-entry encrypted folder
// against a 100-entry one (every upload rewrites the whole metadata).
//
// Usage: benche2efolders [large MiB] [small files] [key.pem]
// Defaults: 1024 MiB, 1000 files of 4 KiB, test/e2e/kat-key.pem.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonObject>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

#include "accessmanager.h"
#include "account.h"
#include "benchcommon.h"
#include "clientsideencryption.h"
#include "benchhttpcredentials.h"
#include "davtree.h"
#include "httpfrontend.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "syncoptions.h"
#include "testserver.h"
#include "vfs.h"

using namespace VYC;

namespace {

const QString user = QStringLiteral("bench");
const QString password = QStringLiteral("bench-pw");

// Pipes the private key PEM through the openssl command line tool and parses the PEM public key it
// prints. It needs openssl on the PATH; if the tool fails to start or prints no key, the result is
// a null QSslKey.
QSslKey publicKeyOf(const QByteArray &privatePem)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), { QStringLiteral("pkey"), QStringLiteral("-pubout") });
    openssl.write(privatePem);
    // Closing the channel gives openssl its end of input; without it the tool could keep waiting
    // for more key data.
    openssl.closeWriteChannel();
    openssl.waitForFinished();
    return QSslKey(openssl.readAllStandardOutput(), QSsl::Rsa, QSsl::Pem, QSsl::PublicKey);
}

struct Measure
{
    // Stays at -1 when the sync failed, so readers test for a positive or non-negative value
    // before dividing by it.
    qint64 ms = -1;
    int requests = 0;
};

// One sync run of a folder; the top folders other than `only` are left out.
Measure timeSync(TestServer &server, const AccountPtr &account, const QString &localDir, const QString &journalPath,
    const QString &only, const QStringList &allTops)
{
    // The journal lives at the caller's path, so a second call with the same path continues from
    // the earlier run's state, while a new path makes a first sync.
    SyncJournalDb journal(journalPath);
    QStringList blacklist;
    // With `only` set to enc-few, the five other top folders go on the list, each with a trailing
    // slash. An empty allTops leaves nothing out, which the first sync in main relies on.
    for (const auto &top : allTops) {
        if (top != only)
            blacklist.append(top + QLatin1Char('/'));
    }
    journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncListType::BlackList, blacklist);
    SyncOptions options;
    options._vfs = QSharedPointer<Vfs>(new VfsOff);
    options.fillFromEnvironmentVariables();
    options.verifyChunkSizes();
    // The engine keeps a pointer to the journal. Being declared later, it is destroyed first,
    // while the journal object still exists.
    SyncEngine engine(account, localDir, options, QStringLiteral("/"), &journal);
    bool ok = false;
    QEventLoop loop;
    QObject::connect(&engine, &SyncEngine::finished, &loop, [&](bool success) {
        ok = success;
        loop.quit();
    });
    // Cleared just before the start so that the log size read afterwards counts this run's
    // requests alone.
    server.clearRequestLog();
    QElapsedTimer t;
    t.start();
    // The start is queued until the loop runs. Called directly, a sync that finished at once would
    // call quit() before exec(), and the loop would then never end.
    QTimer::singleShot(0, &engine, &SyncEngine::startSync);
    loop.exec();
    Measure m;
    m.ms = ok ? t.elapsed() : -1;
    m.requests = server.requestLog().size();
    journal.close();
    return m;
}

// Prints one plain and encrypted pair that moved the same number of bytes. The throughput ratio is
// therefore the inverse time ratio: 2000 ms plain against 2500 ms encrypted gives 0.80. A failed
// run shows -1 ms and zero rates.
void printRow(const char *what, const Measure &plain, const Measure &enc, int files, qint64 bytes)
{
    const auto rate = [bytes](const Measure &m) { return m.ms > 0 ? double(bytes) / (1 << 20) / (m.ms / 1000.0) : 0.0; };
    std::printf("%-28s plain %8lld ms %7.1f MiB/s %6.2f req/file | encrypted %8lld ms %7.1f MiB/s %6.2f req/file | "
                "throughput encrypted/plain %.2f\n",
        what, qlonglong(plain.ms), rate(plain), double(plain.requests) / files, qlonglong(enc.ms), rate(enc),
        double(enc.requests) / files, plain.ms > 0 && enc.ms > 0 ? double(plain.ms) / enc.ms : 0.0);
}

}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const qint64 largeMiB = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    const int smallFiles = argc > 2 ? QByteArray(argv[2]).toInt() : 1000;
    QFile keyFile(argc > 3 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral(E2E_TEST_DATA "/kat-key.pem"));
    if (!keyFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read the key file\n");
        return 1;
    }
    const QByteArray privateKey = keyFile.readAll();

    TestServer server;
    server.addUser(user, password);
    // Merged before the account copies server.capabilities() below, so that the client side sees
    // encryption as enabled too.
    server.mergeCapabilities(QJsonObject { { QStringLiteral("end-to-end-encryption"),
        QJsonObject { { QStringLiteral("enabled"), true }, { QStringLiteral("api-version"), QStringLiteral("1.2") } } } });
    HttpFrontEnd front(&server);
    QString error;
    if (!front.listen(0, &error)) {
        std::fprintf(stderr, "cannot listen: %s\n", qPrintable(error));
        return 1;
    }

    auto account = Account::create();
    account->setUrl(front.url());
    account->setDavUser(user);
    account->setCredentials(new BenchCommon::HttpBasicCredentials(user, password));
    account->setServerVersion(server.version());
    account->setCapabilities(server.capabilities().toVariantMap());
    // The key pair and mnemonic are put straight into the account's encryption object, and the
    // public key is derived from the same PEM so that the two match.
    account->e2e()->_privateKey = privateKey;
    account->e2e()->_publicKey = publicKeyOf(privateKey);
    account->e2e()->_mnemonic = QStringLiteral("abandon ability able about above absent absorb abstract absurd abuse access accident");
    // The test files are written right before the sync that uploads them, so a minimum age above
    // zero could hold them back.
    SyncEngine::minimumFileAgeForUpload = std::chrono::milliseconds(0);

    // A tenth of the small files, but at least one: 1000 gives 100, and 5 gives 1 rather than 0.
    const int fewFiles = qMax(1, smallFiles / 10);
    const QStringList tops = { QStringLiteral("plain-large"), QStringLiteral("enc-large"), QStringLiteral("plain-few"),
        QStringLiteral("enc-few"), QStringLiteral("plain-many"), QStringLiteral("enc-many") };
    for (const auto &top : tops) {
        DavNode *node = server.files(user)->mkpath(top);
        // The name prefix alone decides which folders are encrypted; the flag is set directly on
        // the server's node, so a new encrypted case needs a name starting with "enc".
        node->encrypted = top.startsWith(QLatin1String("enc"));
    }

    QTemporaryDir up;
    QTemporaryDir journals;
    const QString upDir = up.path() + QLatin1Char('/');
    // The folders are known to the sync folder before their content appears,
    // as encrypted folders are.
    if (timeSync(server, account, upDir, journals.filePath(QStringLiteral("up.db")), QString(), {}).ms < 0) {
        std::fprintf(stderr, "first sync failed\n");
        return 1;
    }

    // Makes the local content of one top folder: a single large.bin when mib is positive,
    // otherwise `files` small files. Returns false as soon as a file cannot be written.
    auto fill = [&](const QString &top, int files, qint64 mib) {
        QDir().mkpath(upDir + top);
        if (mib > 0)
            return BenchCommon::writeTestFile(upDir + top + QStringLiteral("/large.bin"), mib);
        const QByteArray content(4096, 'x');
        // The index appended to the 4096 equal bytes makes each content different; f999.txt is
        // 4099 bytes long, while the throughput rows count 4096 per file.
        for (int i = 0; i < files; ++i) {
            QFile f(upDir + top + QStringLiteral("/f%1.txt").arg(i));
            if (!f.open(QIODevice::WriteOnly) || f.write(content + QByteArray::number(i)) < 0)
                return false;
        }
        return true;
    };
    struct Case
    {
        const char *name;
        QString plain;
        QString enc;
        int files;
        // Above zero selects the large file, and `files` then serves only as the divisor for
        // requests per file.
        qint64 mib;
    };
    const QVector<Case> cases = {
        { "large file", QStringLiteral("plain-large"), QStringLiteral("enc-large"), 1, largeMiB },
        { "folder of few small files", QStringLiteral("plain-few"), QStringLiteral("enc-few"), fewFiles, 0 },
        { "folder of many small files", QStringLiteral("plain-many"), QStringLiteral("enc-many"), smallFiles, 0 },
    };

    std::printf("large file %lld MiB; small files: %d and %d of 4 KiB\n", qlonglong(largeMiB), fewFiles, smallFiles);
    QMap<QString, Measure> upTimes;
    QMap<QString, Measure> downTimes;
    // Uploads come before downloads, since the second half fetches what the first half put on the
    // server.
    for (const auto &c : cases) {
        for (const QString &top : { c.plain, c.enc }) {
            if (!fill(top, c.files, c.mib)) {
                std::fprintf(stderr, "cannot write test files\n");
                return 1;
            }
            // All uploads share upDir and up.db, continuing from the first sync that made the
            // folders known.
            upTimes[top] = timeSync(server, account, upDir, journals.filePath(QStringLiteral("up.db")), top, tops);
        }
        printRow(qPrintable(QStringLiteral("up: ") + QLatin1String(c.name)), upTimes[c.plain], upTimes[c.enc], c.files,
            c.mib > 0 ? c.mib << 20 : qint64(c.files) * 4096);
        for (const QString &top : { c.plain, c.enc }) {
            // A fresh directory and a journal named after the folder make each download start from
            // nothing, so the whole content is transferred.
            QTemporaryDir down;
            downTimes[top] = timeSync(server, account, down.path() + QLatin1Char('/'),
                journals.filePath(QStringLiteral("down-%1.db").arg(top)), top, tops);
        }
        printRow(qPrintable(QStringLiteral("down: ") + QLatin1String(c.name)), downTimes[c.plain], downTimes[c.enc], c.files,
            c.mib > 0 ? c.mib << 20 : qint64(c.files) * 4096);
    }

    // Gives 0 for a failed run, which the ratios below check before dividing by the small folder's
    // figure.
    const auto perFile = [](const Measure &m, int files) { return m.ms > 0 ? double(m.ms) / files : 0.0; };
    const double fewPerFile = perFile(upTimes[QStringLiteral("enc-few")], fewFiles);
    const double manyPerFile = perFile(upTimes[QStringLiteral("enc-many")], smallFiles);
    // If 100 files take 2000 ms and 1000 take 30000 ms, that is 20 ms against 30 ms per file, a
    // ratio of 1.50. A cost that did not depend on folder size would give about 1.
    std::printf("encrypted upload per file: %.2f ms in a folder of %d, %.2f ms in a folder of %d; ratio %.2f (target <= 3)\n",
        fewPerFile, fewFiles, manyPerFile, smallFiles, fewPerFile > 0 ? manyPerFile / fewPerFile : 0.0);
    const double fewDown = perFile(downTimes[QStringLiteral("enc-few")], fewFiles);
    const double manyDown = perFile(downTimes[QStringLiteral("enc-many")], smallFiles);
    std::printf("encrypted download per file: %.2f ms in a folder of %d, %.2f ms in a folder of %d; ratio %.2f\n", fewDown,
        fewFiles, manyDown, smallFiles, fewDown > 0 ? manyDown / fewDown : 0.0);
    return 0;
}
