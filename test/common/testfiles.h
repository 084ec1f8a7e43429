#pragma once

// File helpers for tests that work on real folders.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

namespace VYC {
namespace TestFiles {

    // Writes content to path, making missing parent folders. A failure fails
    // the calling test, which stops when QTest::currentTestFailed().
    inline void makeFile(const QString &path, const QByteArray &content)
    {
        QVERIFY2(QDir().mkpath(QFileInfo(path).absolutePath()), qPrintable(path));
        QFile f(path);
        QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path + QStringLiteral(": ") + f.errorString()));
        QCOMPARE(f.write(content), qint64(content.size()));
    }

    // The bytes of the file; empty when it cannot be read.
    inline QByteArray readFile(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Bytes that differ from run to run of no test and compress poorly: the
    // same `seed` gives the same bytes.
    inline QByteArray pseudoRandom(int size, quint32 seed)
    {
        QByteArray out(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i) {
            seed = seed * 1664525u + 1013904223u;
            out[i] = char(seed >> 24);
        }
        return out;
    }

} // namespace TestFiles
} // namespace VYC
