#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

class QDir;
class QTimer;

namespace VYC {

class Folder;
class FolderWatcherPrivate;

// Turns the change notifications of one folder's whole tree into one
// pathChanged per changed path, tells when changes were lost or the tree is
// not fully covered, notices deleted office lock files and checks once that
// notifications arrive at all. Child of its Folder; lives on the GUI thread,
// the notifications come from a thread of its back-end.
class FolderWatcher : public QObject
{
    Q_OBJECT
public:
    explicit FolderWatcher(Folder *folder = nullptr);
    ~FolderWatcher() override;

    // Starts watching root (a new back-end replaces a previous one).
    void init(const QString &root);

    // False once a part of the tree could not be watched: runs must then
    // read the whole local tree.
    bool isReliable() const { return _isReliable; }

    // Touches path once the back-end is ready and expects to hear of it.
    void startNotificationTest(const QString &path);

    // Everything below dir (no hidden entries), depth first; symbolic links
    // are listed, never descended into.
    static void appendSubPaths(const QDir &dir, QStringList &subPaths);

    // The document that the deleted lock file at path belonged to, or empty.
    static QString possiblyAddUnlockedFilePath(const QString &path);
    static QString findMatchingUnlockedFileInDir(const QString &dirPath, const QString &lockFileName);

    // The timers of this class, for tests: the window within which an
    // identical batch is held back and reported once at its end, the retry
    // while the back-end is not ready, and how
    // long the self-test waits for its notification.
    struct Intervals
    {
        std::chrono::milliseconds duplicateBatch{ 1000 };
        std::chrono::milliseconds readyRetry{ 1000 };
        std::chrono::milliseconds notificationTest{ 5000 };
    };
    static void setIntervalsForTesting(const Intervals &intervals);

    // For tests: the back-end has armed the whole tree.
    bool isReady() const;

    // Milliseconds since an entry of the tree was last deleted or moved
    // away, as the back-end read it; -1 when none was since init().
    qint64 msecSinceLastRemoval() const;

signals:
    void pathChanged(const QString &path);
    void filesLockReleased(const QSet<QString> &files);
    void lostChanges();
    void becameUnreliable(const QString &message);

protected slots:
    void changeDetected(const QString &path);
    void changeDetected(const QStringList &paths);
    void folderAccountCapabilitiesChanged();

private slots:
    void startNotificationTestWhenReady();

private:
    friend class FolderWatcherPrivate;
    void setUnreliable(const QString &message);
    void reportBatch(const QStringList &paths);
    void reportRepeatedBatch();

    std::unique_ptr<FolderWatcherPrivate> _d;
    QElapsedTimer _timer;
    QSet<QString> _lastPaths;
    // The same paths again within the window: reported once when it ends.
    QStringList _repeatedPaths;
    QTimer *_repeatTimer = nullptr;
    Folder *_folder = nullptr;
    bool _isReliable = true;
    bool _shouldWatchForFileUnlocking = false;
    QString _testNotificationPath;
};

} // namespace VYC
