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

} // namespace TestFiles
} // namespace VYC
