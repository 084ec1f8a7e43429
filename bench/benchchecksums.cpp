// Checksum throughput on a large file (1 GiB unless a size in MiB is given)
// next to the system's own tools (md5sum, sha1sum, sha256sum, openssl) run
// on the same file in the same run, and Adler-32 next to a plain zlib loop.
// Each figure is the best of a few runs on a file already in the page cache.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "benchcommon.h"
#include "checksums.h"

#include <zlib.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using namespace VYC;
using namespace BenchCommon;

namespace {

constexpr int runs = 3;

// Keeps the minimum because other load on the machine can only lengthen a run. The 1e100 start
// value gives way to the first run's time.
double bestOf(const std::function<void()> &work)
{
    double best = 1e100;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        work();
        best = qMin(best, t.nsecsElapsed() / 1e9);
    }
    return best;
}

// Keeps the output up to the first space, which is the digest when a tool prints it ahead of the
// file name. A tool that cannot be started yields an empty array, which main counts as a mismatch.
QByteArray runTool(const QString &program, QStringList args, const QString &path)
{
    QProcess p;
    p.start(program, args << path);
    // No time limit: the default of 30 seconds could cut a tool short on a large file.
    p.waitForFinished(-1);
    return p.readAllStandardOutput().split(' ').value(0).trimmed();
}

QByteArray zlibAdler(const QString &path)
{
    const int fd = open(QFile::encodeName(path).constData(), O_RDONLY);
    QByteArray buf(512000, Qt::Uninitialized);
    // With a null buffer zlib returns the checksum's start value, 1, so an empty file gives "1".
    uLong a = adler32(0L, Z_NULL, 0);
    ssize_t n;
    // A read may return less than the buffer holds, so only the n bytes just read go into the sum.
    while ((n = read(fd, buf.data(), static_cast<size_t>(buf.size()))) > 0)
        a = adler32(a, reinterpret_cast<const Bytef *>(buf.constData()), static_cast<uInt>(n));
    close(fd);
    // Hex text without leading zeros; main compares it byte for byte with our digest.
    return QByteArray::number(static_cast<quint32>(a), 16);
}

}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("data.bin"));
    if (!writeTestFile(path, mib)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return 1;
    }
    zlibAdler(path); // into the page cache

    struct Tool
    {
        // Serves both as the row's label and as the checksum type passed to computeNowOnFile.
        const char *type;
        QString program;
        QStringList args;
    };
    // openssl needs -r to print the digest first, as runTool expects.
    const QList<Tool> tools{
        {"MD5", QStringLiteral("md5sum"), {}},
        {"SHA1", QStringLiteral("sha1sum"), {}},
        {"SHA256", QStringLiteral("sha256sum"), {}},
        {"SHA3-256", QStringLiteral("openssl"), {QStringLiteral("dgst"), QStringLiteral("-sha3-256"), QStringLiteral("-r")}},
    };

    std::printf("checksum throughput on %lld MiB (best of %d runs)\n", static_cast<long long>(mib), runs);
    std::printf("%-9s %12s %12s %12s  %s\n", "type", "ours MiB/s", "ref MiB/s", "ours/ref", "reference");
    bool allMatch = true;
    // Takes seconds and prints speeds. For 1024 MiB, ours at 0.5 s and ref at 1.0 s give 2048 and
    // 1024 MiB/s and a ratio of 2.00, so above 1 ours is faster.
    auto report = [&](const char *type, double ours, double ref, const QString &refName, bool match) {
        std::printf("%-9s %12.1f %12.1f %12.2f  %s%s\n", type, mib / ours, mib / ref, ref / ours, qPrintable(refName),
            match ? "" : "  DIGESTS DIFFER");
        allMatch = allMatch && match;
    };

    for (const Tool &tool : tools) {
        QByteArray ourDigest, toolDigest;
        // The tool's time includes starting its process, while ours runs in this one.
        const double ref = bestOf([&] { toolDigest = runTool(tool.program, tool.args, path); });
        const double ours = bestOf([&] { ourDigest = ComputeChecksum::computeNowOnFile(path, tool.type); });
        // Without the empty check, two failed computations would pass as equal digests.
        report(tool.type, ours, ref, tool.program, !ourDigest.isEmpty() && ourDigest == toolDigest);
    }
    {
        QByteArray ourDigest, refDigest;
        const double ref = bestOf([&] { refDigest = zlibAdler(path); });
        const double ours = bestOf([&] { ourDigest = ComputeChecksum::computeNowOnFile(path, "Adler32"); });
        report("Adler32", ours, ref, QStringLiteral("zlib loop"), ourDigest == refDigest);
    }
    // The exit code depends on the digests alone, not on the speeds.
    return allMatch ? 0 : 1;
}
