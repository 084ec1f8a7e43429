/*
 * Checks when LockWatcher reports a file as unlocked: not while another process holds a lock on
 * it, but once the lock is released or if the file does not exist. The first test invokes the
 * checkFiles slot itself and so does not depend on timing, while the second relies on the
 * watcher's own interval.
 */
#include "lockwatcher.h"

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace VYC;

class TestLockWatcher : public QObject
{
    Q_OBJECT

private slots:
    // A lock held by another process (util-linux flock) keeps the file
    // watched; once the process lets go, the next check reports it once.
    void fileHeldByAnotherProcessIsReportedOnceReleased()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("held.txt"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("x");
        file.close();
        const QString released = dir.filePath(QStringLiteral("release"));

        QProcess holder;
        // flock keeps the lock on the file while the shell command runs. The shell prints only
        // after the lock is taken, so the first output means it is held.
        holder.start(QStringLiteral("flock"),
            { path, QStringLiteral("sh"), QStringLiteral("-c"),
                QStringLiteral("echo locked; while [ ! -e '%1' ]; do sleep 0.05; done").arg(released) });
        QVERIFY(holder.waitForReadyRead());

        // An interval of one hour keeps the watcher's own timer out of the test.
        LockWatcher watcher(nullptr, std::chrono::hours(1));
        QSignalSpy spy(&watcher, &LockWatcher::fileUnlocked);
        watcher.addFile(path);
        watcher.addFile(path);
        QCOMPARE(watcher.watchedFiles().size(), 1);

        // Checks while the lock is held find it locked.
        for (int i = 0; i < 3; ++i)
            QVERIFY(QMetaObject::invokeMethod(&watcher, "checkFiles"));
        QCOMPARE(spy.count(), 0);
        QCOMPARE(watcher.watchedFiles().size(), 1);

        // Creating this file ends the shell's loop; the lock is gone once the process has
        // finished.
        QFile(released).open(QIODevice::WriteOnly);
        QVERIFY(holder.waitForFinished());
        QVERIFY(QMetaObject::invokeMethod(&watcher, "checkFiles"));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), path);
        QVERIFY(watcher.watchedFiles().isEmpty());
        QVERIFY(QMetaObject::invokeMethod(&watcher, "checkFiles"));
        QCOMPARE(spy.count(), 1);
    }

    void vanishedFileCountsAsReleased()
    {
        QTemporaryDir dir;
        LockWatcher watcher(nullptr, std::chrono::milliseconds(20));
        QSignalSpy spy(&watcher, &LockWatcher::fileUnlocked);
        // The file is never created.
        watcher.addFile(dir.filePath(QStringLiteral("gone")));
        QTRY_COMPARE(spy.count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestLockWatcher)
#include "testlockwatcher.moc"
