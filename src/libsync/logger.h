#pragma once

#include <QFile>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVector>

#include <memory>

#include "syncexport.h"

class QTextStream;
class QThreadPool;

namespace VYC {

// The process-wide sink of every log message. It installs itself as Qt's
// message handler on first use, so messages of every thread and every
// library of the process pass through doLog(). It writes dated, rotated log
// files in a private directory, keeps the last lines for a crash log, and
// carries the signals through which non-GUI code reaches the GUI.
// Any thread may log; configuration happens on the main thread.
class SYNC_EXPORT Logger : public QObject
{
    Q_OBJECT
public:
    static Logger *instance();

    void doLog(QtMsgType type, const QMessageLogContext &context, const QString &message);

    // "-" means standard output, an empty name closes the current file.
    void setLogFile(const QString &name);
    void setLogDir(const QString &dir);
    QString logDir() const;
    void setLogExpire(int hours);
    void setLogFlush(bool flush);
    // Writes what the log holds to its file now, for a program that ends
    // without its destructors.
    void flush();
    void setLogDebug(bool debug);
    bool logDebug() const;
    bool isLoggingToFile() const;
    QString logFile() const;

    void setLogRules(const QSet<QString> &rules);
    void addLogRule(const QSet<QString> &rules);
    void removeLogRule(const QSet<QString> &rules);
    QSet<QString> logRules() const;

    void setupTemporaryFolderLogDir();
    void disableTemporaryFolderLogDir();
    QString temporaryFolderLogDirPath() const;

    // Returns once the files rotated out until now are compressed: a
    // rotation hands the compression to a thread of the logger's own, so
    // that the thread whose line ended a file goes on at once.
    void waitForCompression();

    // Where the last lines are written at each rotation and before a fatal
    // message ends the process.
    QString crashLogPath() const;

    void postGuiLog(const QString &title, const QString &message);
    void postOptionalGuiLog(const QString &title, const QString &message);
    void postGuiMessage(const QString &title, const QString &message);

signals:
    void logWindowLog(const QString &line);
    void guiLog(const QString &title, const QString &message);
    void guiMessage(const QString &title, const QString &message);
    void optionalGuiLog(const QString &title, const QString &message);

public slots:
    void enterNextLogFile();

private:
    Logger(QObject *parent = nullptr);
    ~Logger() override;

    void closeNoLock();
    void dumpCrashLog();
    void enterNextLogFileNoLock();
    void setLogFileNoLock(const QString &name);
    void emitPendingGuiMessage();

    QFile _logFile;
    QString _logFileName;
    bool _doFileFlush = false;
    int _logExpire = 0;
    bool _logDebug = false;
    std::unique_ptr<QTextStream> _logstream;
    mutable QMutex _mutex;
    QString _logDirectory;
    bool _temporaryFolderLogDir = false;
    QSet<QString> _logRules;
    QVector<QString> _crashLog;
    int _crashLogIndex = 0;
    quint64 _linesCounter = 0;
    // A failed open is reported to the GUI only after the mutex is released,
    // so that a receiver that logs cannot dead-lock the logger.
    QString _pendingOpenFailure;
    // One thread: files are compressed in the order they were rotated out.
    std::unique_ptr<QThreadPool> _compressor;
};

}
