// Encrypting and decrypting a large file (1 GiB unless a size in MiB is
// given) with the end-to-end encryption file functions, next to a plain
// read-and-write copy of the same file in the same run. Each figure is the
// best of a few alternating rounds on a file already in the page cache; the
// peak resident memory is printed to show that it does not grow with the
// file. Outside the timed part, each output is written to disk and the
// previous one removed: neither the write-back of another round's output nor
// the truncation of a large file (which alone takes a good part of a copy's
// time) is what the figures show.
//   benchencryption [MiB] [directory]

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include "benchcommon.h"
#include "encryptionhelper.h"

#include <cstdio>
#include <functional>

#include <unistd.h>

using namespace VYC;
using namespace BenchCommon;

namespace {

constexpr int runs = 5;

// Seconds of one run; negative when it failed.
double timed(const std::function<bool()> &work)
{
    QElapsedTimer t;
    t.start();
    return work() ? t.nsecsElapsed() / 1e9 : -1;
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

// Writes what is cached of `path` to disk, untimed.
void settle(const QString &path)
{
    QFile f(path);
    if (f.open(QIODevice::ReadWrite))
        fsync(f.handle());
}

QByteArray sha256Of(const QString &path)
{
    QFile f(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    return f.open(QIODevice::ReadOnly) && hash.addData(&f) ? hash.result().toHex() : QByteArray();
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
    settle(plain);
    const QByteArray key = EncryptionHelper::generateRandom(16);
    const QByteArray iv = EncryptionHelper::generateRandom(12);
    const long peakBefore = peakRssKiB();

    // The three take turns, so a change in the machine's load hits all
    // of them alike; each keeps its best round.
    double copySeconds = 1e100;
    double encryptSeconds = 1e100;
    double decryptSeconds = 1e100;
    for (int i = 0; i < runs; ++i) {
        QFile::remove(copy);
        copySeconds = qMin(copySeconds, timed([&] { return plainCopy(plain, copy); }));
        settle(copy);
        QFile::remove(cipher);
        encryptSeconds = qMin(encryptSeconds, timed([&] {
            QFile in(plain);
            QFile out(cipher);
            QByteArray tag;
            return EncryptionHelper::fileEncryption(key, iv, &in, &out, tag);
        }));
        settle(cipher);
        QFile::remove(decrypted);
        decryptSeconds = qMin(decryptSeconds, timed([&] {
            QFile in(cipher);
            QFile out(decrypted);
            return EncryptionHelper::fileDecryption(key, iv, &in, &out);
        }));
        settle(decrypted);
    }
    const long peakAfter = peakRssKiB();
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
