// Encrypting and decrypting a large file (1 GiB unless a size in MiB is
// given) with the end-to-end encryption file functions, next to a plain
// read-and-write copy of the same file in the same run. Each figure is the
// best of a few runs on a file already in the page cache; the peak resident
// memory is printed to show that it does not grow with the file.
//   benchencryption [MiB] [directory]

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include "encryptionhelper.h"

#include <cstdio>
#include <functional>
#include <sys/resource.h>

using namespace VYC;

namespace {

constexpr int runs = 3;

bool writeTestFile(const QString &path, qint64 mib)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1 << 20, Qt::Uninitialized);
    quint64 x = 0x9E3779B97F4A7C15ull;
    for (qint64 i = 0; i < mib; ++i) {
        auto *p = reinterpret_cast<quint64 *>(block.data());
        for (int j = 0; j < block.size() / 8; ++j) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            p[j] = x;
        }
        if (f.write(block) != block.size())
            return false;
    }
    return true;
}

double bestOf(const std::function<bool()> &work)
{
    double best = 1e100;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        if (!work())
            return -1;
        best = qMin(best, t.nsecsElapsed() / 1e9);
    }
    return best;
}

// The reference: what any program must do to rewrite the file.
bool plainCopy(const QString &from, const QString &to)
{
    QFile in(from);
    QFile out(to);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
        return false;
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    qint64 n = 0;
    while ((n = in.read(buffer.data(), buffer.size())) > 0) {
        if (out.write(buffer.constData(), n) != n)
            return false;
    }
    return n == 0;
}

QByteArray sha256Of(const QString &path)
{
    QFile f(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    return f.open(QIODevice::ReadOnly) && hash.addData(&f) ? hash.result().toHex() : QByteArray();
}

long peakKiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    QTemporaryDir dir(argc > 2 ? QString::fromLocal8Bit(argv[2]) + QStringLiteral("/benchencryption-XXXXXX")
                               : QString());
    if (mib <= 0 || !dir.isValid()) {
        fprintf(stderr, "usage: benchencryption [MiB] [directory]\n");
        return 2;
    }
    const QString plain = dir.filePath(QStringLiteral("plain"));
    const QString copy = dir.filePath(QStringLiteral("copy"));
    const QString cipher = dir.filePath(QStringLiteral("cipher"));
    const QString decrypted = dir.filePath(QStringLiteral("decrypted"));
    if (!writeTestFile(plain, mib)) {
        fprintf(stderr, "cannot write the test file\n");
        return 1;
    }
    const QByteArray key = EncryptionHelper::generateRandom(16);
    const QByteArray iv = EncryptionHelper::generateRandom(12);
    const long peakBefore = peakKiB();

    const double copySeconds = bestOf([&] { return plainCopy(plain, copy); });
    const double encryptSeconds = bestOf([&] {
        QFile in(plain);
        QFile out(cipher);
        QByteArray tag;
        return EncryptionHelper::fileEncryption(key, iv, &in, &out, tag);
    });
    const double decryptSeconds = bestOf([&] {
        QFile in(cipher);
        QFile out(decrypted);
        return EncryptionHelper::fileDecryption(key, iv, &in, &out);
    });
    const long peakAfter = peakKiB();
    if (copySeconds < 0 || encryptSeconds < 0 || decryptSeconds < 0) {
        fprintf(stderr, "a run failed\n");
        return 1;
    }
    const bool roundTrip = QFile(cipher).size() == QFile(plain).size() + 16 && sha256Of(plain) == sha256Of(decrypted);

    printf("file: %lld MiB, best of %d runs\n", mib, runs);
    printf("plain copy     %8.3f s  %8.1f MiB/s\n", copySeconds, mib / copySeconds);
    printf("fileEncryption %8.3f s  %8.1f MiB/s  ratio to copy %.2f\n", encryptSeconds, mib / encryptSeconds,
        encryptSeconds / copySeconds);
    printf("fileDecryption %8.3f s  %8.1f MiB/s  ratio to copy %.2f\n", decryptSeconds, mib / decryptSeconds,
        decryptSeconds / copySeconds);
    printf("peak resident memory: %ld KiB before, %ld KiB after the runs\n", peakBefore, peakAfter);
    printf("decrypted copy identical: %s\n", roundTrip ? "yes" : "NO");
    return roundTrip ? 0 : 1;
}
