// Rates of small GET, PUT and PROPFIND requests against brennova-testserver,
// next to Apache httpd with mod_dav started on loopback in the same run, so
// later benchmarks can tell whether the test server is their bottleneck.
// Then the server's CPU time for a bulk upload of many small files with the
// files kept on disk (--data), next to the same upload kept in memory, and
// the disk tree's cost per file at the full count against half of it,
// which stays near 1 while that cost does not grow with the tree.
//
// Usage: benchtestserver <path to brennova-testserver> [requests per kind] [bulk files]

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <pwd.h>
#include <unistd.h>

namespace {

constexpr int inFlight = 6; // connections, as many as Qt opens per host
const QByteArray smallBody(1024, 'b');
const QByteArray listingBody = "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\"><d:prop><d:resourcetype/>"
                               "<d:getetag/><d:getlastmodified/><d:getcontentlength/></d:prop></d:propfind>";

struct Target
{
    QString name;
    quint16 port;
    QByteArray davRoot; // "/.../" with a trailing slash
    QByteArray authorization; // empty: none
};

quint16 freePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// A minimal keep-alive HTTP/1.1 client: one write per request and no
// delayed second segment, so the figures are the servers' and not the
// client's (Qt's access manager writes headers and body separately).
class Connection
{
public:
    explicit Connection(quint16 port)
    {
        _socket.connectToHost(QHostAddress::LocalHost, port);
        _socket.waitForConnected(5000);
        _socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }
    // Sends one request and returns the status of its answer (0 on failure).
    int exchange(const QByteArray &request)
    {
        _socket.write(request);
        while (true) {
            int status = 0;
            if (parse(&status))
                return status;
            if (!_socket.waitForReadyRead(10000))
                return 0;
            _buffer += _socket.readAll();
        }
    }

private:
    bool parse(int *status)
    {
        const int end = _buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        const QByteArray head = _buffer.left(end).toLower();
        *status = head.mid(9, 3).toInt();
        int pos = end + 4;
        const int cl = head.indexOf("content-length:");
        if (head.contains("transfer-encoding: chunked")) {
            while (true) {
                const int eol = _buffer.indexOf("\r\n", pos);
                if (eol < 0)
                    return false;
                const int size = _buffer.mid(pos, eol - pos).toInt(nullptr, 16);
                if (_buffer.size() < eol + 2 + size + 2)
                    return false;
                pos = eol + 2 + size + 2;
                if (size == 0)
                    break;
            }
        } else if (cl >= 0) {
            pos += head.mid(cl + 15, head.indexOf('\r', cl) - cl - 15).trimmed().toInt();
            if (_buffer.size() < pos)
                return false;
        }
        _buffer.remove(0, pos);
        return true;
    }

    QTcpSocket _socket;
    QByteArray _buffer;
};

QByteArray makeRequest(const Target &t, const QByteArray &verb, const QByteArray &path, const QByteArray &body,
    const QByteArray &extra = QByteArray())
{
    QByteArray r = verb + ' ' + t.davRoot + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!t.authorization.isEmpty())
        r += "Authorization: " + t.authorization + "\r\n";
    return r + extra + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Runs `count` requests made by `make` over inFlight connections, each on
// its own thread.
double rate(const Target &t, int count, const std::function<QByteArray(int)> &make, int expected, int *failures)
{
    QAtomicInt next(0), failed(0);
    QList<QThread *> threads;
    QElapsedTimer timer;
    timer.start();
    for (int c = 0; c < inFlight; ++c) {
        threads.append(QThread::create([&] {
            Connection conn(t.port);
            for (int i = next.fetchAndAddRelaxed(1); i < count; i = next.fetchAndAddRelaxed(1)) {
                if (conn.exchange(make(i)) != expected)
                    failed.ref();
            }
        }));
        threads.last()->start();
    }
    for (QThread *th : threads) {
        th->wait();
        delete th;
    }
    *failures += failed.loadRelaxed();
    return count * 1000.0 / qMax<qint64>(1, timer.elapsed());
}

QList<double> measure(const Target &t, int count, QString *error)
{
    int failures = 0;
    // Fixture: one file to read and a folder of 100 entries to list.
    Connection setup(t.port);
    if (setup.exchange(makeRequest(t, "MKCOL", "bench", QByteArray())) != 201
        || setup.exchange(makeRequest(t, "MKCOL", "bench/list", QByteArray())) != 201) {
        *error = t.name + QStringLiteral(": MKCOL failed");
        return {};
    }
    setup.exchange(makeRequest(t, "PUT", "bench/read.bin", smallBody));
    for (int i = 0; i < 100; ++i)
        setup.exchange(makeRequest(t, "PUT", "bench/list/f" + QByteArray::number(i) + ".txt", smallBody));
    for (int i = 0; i < 200; ++i)
        setup.exchange(makeRequest(t, "PUT", "bench/w" + QByteArray::number(i) + ".bin", smallBody));

    const QByteArray get = makeRequest(t, "GET", "bench/read.bin", QByteArray());
    const double getRate = rate(t, count, [&](int) { return get; }, 200, &failures);
    const double putRate = rate(t, count, [&](int i) {
        return makeRequest(t, "PUT", "bench/w" + QByteArray::number(i % 200) + ".bin", smallBody);
    }, 204, &failures);
    const QByteArray propfind = makeRequest(t, "PROPFIND", "bench/list/", listingBody,
        "Depth: 1\r\nContent-Type: text/xml; charset=utf-8\r\n");
    const double propfindRate = rate(t, count / 4, [&](int) { return propfind; }, 207, &failures);
    if (failures)
        *error = t.name + QStringLiteral(": %1 requests failed").arg(failures);
    return {getRate, putRate, propfindRate};
}

// CPU seconds (user and system) the process has used so far, or -1.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // The fields after the command name, which may hold spaces itself.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return (fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

struct BulkCost
{
    double cpu = -1; // server CPU seconds spent on the upload
    qint64 wallMs = -1;
};

// Uploads `files` files of 1 KiB in bulk requests of 100, as the client
// does, to a fresh server (files on disk in dataDir, or in memory when it
// is empty); what it cost the server.
BulkCost bulkUpload(const QString &program, const QString &dataDir, int files, QString *error)
{
    BulkCost cost;
    QProcess server;
    QStringList args = {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--user"), QStringLiteral("bench:bench")};
    if (!dataDir.isEmpty())
        args << QStringLiteral("--data") << dataDir;
    server.start(program, args);
    if (!server.waitForReadyRead(20000)) {
        *error = QStringLiteral("brennova-testserver did not start");
        return cost;
    }
    const QString url = QString::fromUtf8(server.readLine().trimmed()).section(QLatin1Char(' '), 2);
    const Target t{QStringLiteral("testserver"), quint16(url.section(QLatin1Char(':'), -1).toUInt()),
        "/remote.php/dav/files/bench/", "Basic " + QByteArray("bench:bench").toBase64()};
    Connection conn(t.port);
    if (conn.exchange(makeRequest(t, "MKCOL", "bulk", QByteArray())) != 201) {
        *error = QStringLiteral("bulk: MKCOL failed");
        return cost;
    }
    const QByteArray md5 = QCryptographicHash::hash(smallBody, QCryptographicHash::Md5).toHex();
    QList<QByteArray> requests;
    for (int first = 0; first < files; first += 100) {
        QByteArray body;
        for (int i = first; i < qMin(files, first + 100); ++i) {
            body += "--bench-boundary\r\nX-File-Path: bulk/f" + QByteArray::number(i) + ".txt\r\nX-File-Mtime: 1600000000\r\n"
                "X-File-MD5: " + md5 + "\r\nContent-Length: " + QByteArray::number(smallBody.size()) + "\r\n\r\n"
                + smallBody + "\r\n";
        }
        body += "--bench-boundary--\r\n";
        QByteArray r = "POST /remote.php/dav/bulk HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + t.authorization
            + "\r\nContent-Type: multipart/related; boundary=\"bench-boundary\"\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        requests.append(r);
    }
    const double before = cpuSeconds(server.processId());
    QElapsedTimer timer;
    timer.start();
    for (const QByteArray &r : qAsConst(requests)) {
        if (conn.exchange(r) != 200) {
            *error = QStringLiteral("bulk: POST failed");
            return cost;
        }
    }
    cost.wallMs = timer.elapsed();
    const double after = cpuSeconds(server.processId());
    if (before >= 0 && after >= 0)
        cost.cpu = after - before;
    server.terminate();
    server.waitForFinished();
    return cost;
}

bool waitForPort(quint16 port)
{
    for (int i = 0; i < 100; ++i) {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        if (s.waitForConnected(100))
            return true;
        QThread::msleep(50);
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        fprintf(stderr, "usage: benchtestserver <brennova-testserver> [requests per kind] [bulk files]\n");
        return 2;
    }
    const int count = args.size() > 2 ? args.at(2).toInt() : 2000;
    const int bulkFiles = qMax(10, args.size() > 3 ? args.at(3).toInt() : 3000);

    // The test server, files in memory.
    QProcess testServer;
    testServer.start(args.at(1), {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--user"), QStringLiteral("bench:bench")});
    if (!testServer.waitForReadyRead(20000)) {
        fprintf(stderr, "brennova-testserver did not start\n");
        return 1;
    }
    const QString tsUrl = QString::fromUtf8(testServer.readLine().trimmed()).section(QLatin1Char(' '), 2);

    // Apache httpd with mod_dav, private configuration in a temporary folder.
    QTemporaryDir dir;
    dir.setAutoRemove(true);
    QDir().mkpath(dir.filePath(QStringLiteral("www")));
    const quint16 apachePort = freePort();
    QString conf = QStringLiteral(
        "ServerRoot \"%1\"\nListen 127.0.0.1:%2\nPidFile \"%1/httpd.pid\"\nErrorLog \"%1/error.log\"\n"
        "LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so\n"
        "LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so\n"
        "LoadModule dav_module /usr/lib/apache2/modules/mod_dav.so\n"
        "LoadModule dav_fs_module /usr/lib/apache2/modules/mod_dav_fs.so\n"
        "DAVLockDB \"%1/davlock\"\nKeepAlive On\nMaxKeepAliveRequests 0\nDocumentRoot \"%1/www\"\n"
        "<Directory \"%1/www\">\n  Dav On\n  Require all granted\n</Directory>\n").arg(dir.path()).arg(apachePort);
    if (geteuid() == 0) {
        // As root, httpd drops to an unprivileged user that must own the tree.
        conf += QStringLiteral("User www-data\nGroup www-data\n");
        if (struct passwd *pw = getpwnam("www-data")) {
            if (chown(QFile::encodeName(dir.path()).constData(), pw->pw_uid, pw->pw_gid) != 0
                || chown(QFile::encodeName(dir.filePath(QStringLiteral("www"))).constData(), pw->pw_uid, pw->pw_gid) != 0)
                fprintf(stderr, "chown for httpd failed\n");
        }
    }
    QFile confFile(dir.filePath(QStringLiteral("httpd.conf")));
    confFile.open(QIODevice::WriteOnly);
    confFile.write(conf.toUtf8());
    confFile.close();
    QProcess apache;
    apache.start(QStringLiteral("/usr/sbin/apache2"), {QStringLiteral("-f"), confFile.fileName(), QStringLiteral("-DFOREGROUND")});
    const bool apacheUp = apache.waitForStarted() && waitForPort(apachePort);
    if (!apacheUp) {
        QFile log(dir.filePath(QStringLiteral("error.log")));
        log.open(QIODevice::ReadOnly);
        fprintf(stderr, "apache2 did not start: %s %s\n", apache.readAllStandardError().constData(), log.readAll().constData());
    }

    QString error;
    const Target ts{QStringLiteral("testserver"), quint16(tsUrl.section(QLatin1Char(':'), -1).toUInt()),
        "/remote.php/dav/files/bench/", "Basic " + QByteArray("bench:bench").toBase64()};
    const QList<double> tsRates = measure(ts, count, &error);
    QList<double> apRates;
    if (apacheUp)
        apRates = measure({QStringLiteral("apache"), apachePort, "/", QByteArray()}, count, &error);

    printf("benchtestserver: %d requests per kind, %d in flight, 1 KiB files, listing of 100 entries\n", count, inFlight);
    printf("%-16s %14s %14s %8s\n", "request", "testserver/s", "apache/s", "ratio");
    const char *names[] = {"GET 1 KiB", "PUT 1 KiB", "PROPFIND depth 1"};
    for (int i = 0; i < 3 && i < tsRates.size(); ++i) {
        const double ap = i < apRates.size() ? apRates.at(i) : 0.0;
        printf("%-16s %14.0f %14.0f %8.2f\n", names[i], tsRates.at(i), ap, ap > 0 ? tsRates.at(i) / ap : 0.0);
    }

    // Bulk uploads: in memory, on disk, and on disk with half the files.
    QString bulkError;
    QTemporaryDir bulkData;
    const BulkCost memory = bulkUpload(args.at(1), QString(), bulkFiles, &bulkError);
    const BulkCost disk = bulkUpload(args.at(1), bulkData.filePath(QStringLiteral("full")), bulkFiles, &bulkError);
    const BulkCost diskHalf = bulkUpload(args.at(1), bulkData.filePath(QStringLiteral("half")), bulkFiles / 2, &bulkError);
    printf("bulk upload of %d files of 1 KiB, 100 a request (server CPU seconds, wall ms)\n", bulkFiles);
    printf("%-16s %14s %14s %8s\n", "", "--data", "memory", "ratio");
    printf("%-16s %14.2f %14.2f %8.2f\n", "server CPU s", disk.cpu, memory.cpu, memory.cpu > 0 ? disk.cpu / memory.cpu : 0.0);
    printf("%-16s %14lld %14lld %8.2f\n", "wall ms", disk.wallMs, memory.wallMs,
        memory.wallMs > 0 ? double(disk.wallMs) / memory.wallMs : 0.0);
    if (diskHalf.cpu > 0 && disk.cpu >= 0) {
        printf("--data CPU per file, %d files against %d: %.2f (about 1 while linear)\n", bulkFiles, bulkFiles / 2,
            (disk.cpu / bulkFiles) / (diskHalf.cpu / (bulkFiles / 2)));
    }
    if (!bulkError.isEmpty())
        error += (error.isEmpty() ? QString() : QStringLiteral("; ")) + bulkError;

    if (!error.isEmpty())
        fprintf(stderr, "%s\n", qPrintable(error));

    testServer.terminate();
    testServer.waitForFinished();
    apache.terminate();
    apache.waitForFinished();
    return error.isEmpty() && apacheUp ? 0 : 1;
}
