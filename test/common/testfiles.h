#pragma once

// File helpers for tests that work on real folders.

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QtTest>

#include <sys/stat.h>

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

    // Everything a change could touch at and below root, one line per
    // entry: type and permission bits, modification time to the nanosecond,
    // and a file's content digest or a link's target. Links are listed, never
    // followed.
    inline QMap<QString, QString> entriesBelow(const QString &root)
    {
        QMap<QString, QString> out;
        const auto describe = [](const QString &path) {
            struct stat st;
            if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
                return QStringLiteral("<gone>");
            QString line = QString::number(st.st_mode, 8) + QLatin1Char(' ') + QString::number(st.st_mtim.tv_sec)
                + QLatin1Char('.') + QString::number(st.st_mtim.tv_nsec);
            if (S_ISREG(st.st_mode)) {
                QFile f(path);
                line += QLatin1Char(' ')
                    + QString::fromLatin1(f.open(QIODevice::ReadOnly)
                            ? QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex()
                            : QByteArray("<unreadable>"));
            } else if (S_ISLNK(st.st_mode)) {
                line += QStringLiteral(" -> ") + QFile::symLinkTarget(path);
            }
            return line;
        };
        out.insert(QStringLiteral("."), describe(root));
        QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            out.insert(QDir(root).relativeFilePath(it.filePath()), describe(it.filePath()));
        }
        return out;
    }

    // Five folders of 500 small files between them, and an edit of the same
    // size as the file it goes into: among files that all take new times,
    // neither size nor time tells it apart.
    struct SameSizeEdit
    {
        QMap<QString, QByteArray> contents; // by path below the folder
        QString edited;
        QByteArray edit;
    };

    inline SameSizeEdit sameSizeEditAmongManyFiles()
    {
        SameSizeEdit tree;
        for (int i = 0; i < 500; ++i)
            tree.contents.insert(QStringLiteral("d%1/f%2.txt").arg(i % 5).arg(i, 3, 10, QLatin1Char('0')), "file " + QByteArray::number(i));
        tree.edited = QStringLiteral("d0/f000.txt");
        tree.edit = tree.contents.value(tree.edited).toUpper();
        return tree;
    }

} // namespace TestFiles
} // namespace VYC
