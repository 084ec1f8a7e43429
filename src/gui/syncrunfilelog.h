#pragma once

#include <QElapsedTimer>
#include <QScopedPointer>
#include <QString>
#include <QTextStream>

class QFile;

namespace VYC {

class SyncFileItem;

// The plain-text log of one folder's sync runs, for support: a start line,
// lap lines, one line per completed item and a finish line per run, in a
// file named after the folder's directory in the per-user application data
// folder. Owned by its Folder; GUI thread only. Write failures are silent:
// the log must never get in the way of synchronisation.
class SyncRunFileLog
{
public:
    SyncRunFileLog();
    ~SyncRunFileLog();

    // Opens (or finds again) the folder's file and writes the start line.
    // folderPath is the folder's canonical local path with its trailing '/'.
    void start(const QString &folderPath);
    void logItem(const SyncFileItem &item);
    void logLap(const QString &name);
    // Writes the finish line and closes the file.
    void finish();

    // The file that start() chose for a folder path, without opening it.
    static QString logFilePathFor(const QString &folderPath);

    // Above this size the file is moved aside to "<name>.1" at the next start.
    static constexpr qint64 rotationSize = 10 * 1024 * 1024;

private:
    QString dateTimeStr() const;

    QScopedPointer<QFile> _file;
    QScopedPointer<QTextStream> _out;
    QElapsedTimer _totalDuration;
    QElapsedTimer _lapDuration;
};

} // namespace VYC
