#include "logger.h"

#include "utility.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMutex>
#include <QRegularExpression>
#include <QTextCodec>
#include <QTextStream>
#include <QThreadPool>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <zlib.h>

namespace VYC {

namespace {

Q_LOGGING_CATEGORY(lcLogger, "skarvelin.sync.logger", QtInfoMsg)

constexpr int crashLogSize = 20;
constexpr quint64 linesPerFile = 50000;
constexpr qint64 gzipBlockSize = 1048576;

const char *const messagePattern =
    "%{time yyyy-MM-dd hh:mm:ss:zzz} [ %{type} %{category} %{file}:%{line} ]"
    "%{if-debug}\t[ %{function} ]%{endif}:\t%{message}";

// The line as the message pattern above makes it. Debug lines, and any
// pattern the user sets through QT_MESSAGE_PATTERN, go through Qt's own
// formatter; all other lines are put together here, since Qt's formatter
// works out the local time zone afresh for every line (on Linux a stat of
// the zone file each time), which made logging a large share of a sync's
// time on the main thread. The local date and time of the current second
// is worked out once a second per thread; zone changes fall on whole
// seconds, so the text is the same as Qt's.
QString formatLine(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    static const bool customPattern = qEnvironmentVariableIsSet("QT_MESSAGE_PATTERN");
    if (type == QtDebugMsg || customPattern)
        return qFormatLogMessage(type, context, message);

    thread_local qint64 cachedSecond = std::numeric_limits<qint64>::min();
    thread_local QString cachedSecondText;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 second = now >= 0 ? now / 1000 : (now - 999) / 1000;
    if (second != cachedSecond) {
        cachedSecond = second;
        cachedSecondText = QDateTime::fromMSecsSinceEpoch(second * 1000).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss:"));
    }
    QLatin1String typeName;
    switch (type) {
    case QtInfoMsg:
        typeName = QLatin1String("info");
        break;
    case QtWarningMsg:
        typeName = QLatin1String("warning");
        break;
    case QtCriticalMsg:
        typeName = QLatin1String("critical");
        break;
    case QtFatalMsg:
        typeName = QLatin1String("fatal");
        break;
    case QtDebugMsg:
        break;
    }
    const int milliseconds = static_cast<int>(now - second * 1000);
    QString line;
    line.reserve(cachedSecondText.size() + 64 + message.size());
    line += cachedSecondText;
    line += QLatin1Char(char('0' + milliseconds / 100));
    line += QLatin1Char(char('0' + milliseconds / 10 % 10));
    line += QLatin1Char(char('0' + milliseconds % 10));
    line += QLatin1String(" [ ");
    line += typeName;
    line += QLatin1Char(' ');
    line += QLatin1String(context.category);
    line += QLatin1Char(' ');
    if (context.file)
        line += QLatin1String(context.file);
    else
        line += QLatin1String("unknown");
    line += QLatin1Char(':');
    line += QString::number(context.line);
    line += QLatin1String(" ]:\t");
    line += message;
    return line;
}

QString debugRule()
{
    return QStringLiteral("skarvelin.*.debug=true");
}

// Set while this thread runs inside the logger. Qt may emit a warning of its
// own from a file operation made under the mutex; since the mutex is not
// recursive, such a message must not enter doLog again.
thread_local bool insideLogger = false;

void loggerMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    Logger::instance()->doLog(type, context, message);
}

// Whether path is a real directory (no link) owned by this user. With
// narrow set, group and others must have no access either: a directory
// the user does not control alone could be swapped under the logger.
bool isOwnDirectory(const QString &path, bool narrow)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (!narrow || (st.st_mode & 0077) == 0);
}

// "brennova" inside the user's runtime directory: XDG_RUNTIME_DIR belongs
// to the user alone (mode 0700) and lives as long as the user's session.
// Empty when there is none or it is not private.
QString runtimeSubDir()
{
    const QString runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!QDir::isAbsolutePath(runtimeDir) || !isOwnDirectory(runtimeDir, true))
        return QString();
    const QString path = runtimeDir + QStringLiteral("/brennova");
    const QByteArray encoded = QFile::encodeName(path);
    if (::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST)
        return QString();
    if (!isOwnDirectory(path, false))
        return QString();
    if (!isOwnDirectory(path, true) && ::chmod(encoded.constData(), 0700) != 0)
        return QString();
    return path;
}

// The directory of the crash log and of the temporary log folder, private
// to the user (mode 0700): the runtime directory when it is usable, else a
// directory made afresh for this process in the temporary directory.
// A fixed name in the shared temporary directory would not do: another
// user could take the name first and so switch the crash log off, or plant
// a link there. The fresh directory is kept for the life of the process
// (and after it, since it holds the crash log of a crash).
QString privateTempDir()
{
    const QString runtime = runtimeSubDir();
    if (!runtime.isEmpty())
        return runtime;

    static QMutex mutex;
    static QString fresh;
    static bool warned = false;
    QMutexLocker lock(&mutex);
    const QString tempDir = QDir::tempPath();
    if (!fresh.isEmpty() && QFileInfo(fresh).absolutePath() == tempDir && isOwnDirectory(fresh, true))
        return fresh;
    // Qt gives an empty path when TMPDIR names no directory.
    QByteArray pattern = QFile::encodeName(tempDir + QStringLiteral("/brennova-XXXXXX"));
    if (QDir::isAbsolutePath(tempDir) && ::mkdtemp(pattern.data())) {
        fresh = QFile::decodeName(pattern);
        return fresh;
    }
    const int error = QDir::isAbsolutePath(tempDir) ? errno : ENOENT;
    fresh.clear();
    if (!warned) {
        warned = true;
        // Inside the logger this line goes straight to standard error.
        qCWarning(lcLogger) << "No private directory for the crash log and temporary logs: XDG_RUNTIME_DIR is"
                            << (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") ? "not set" : "not private")
                            << "and a directory in" << tempDir << "could not be made:" << std::strerror(error);
    }
    return QString();
}

// Creates a missing directory with its parents; the last level gets mode
// 0700, since it holds the user's logs.
bool makePrivatePath(const QString &path)
{
    QFileInfo info(path);
    if (info.isDir())
        return true;
    const QString absolute = info.absoluteFilePath();
    if (!QDir().mkpath(QFileInfo(absolute).absolutePath()))
        return false;
    return ::mkdir(QFile::encodeName(absolute).constData(), 0700) == 0 || errno == EEXIST;
}

// Opens a file for writing, emptied, readable by the user only, and never
// through a symbolic link.
int openPrivateForWriting(const QString &path)
{
    return ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Compresses file into file + ".gz" and removes the original once every
// block has been written. A file that is gone (for example compressed by an
// earlier rotation) is left alone, and so is an existing archive of it.
void compressLog(const QString &file)
{
    QFile source(file);
    if (!source.open(QIODevice::ReadOnly))
        return;
    const QString target = file + QStringLiteral(".gz");
    const int fd = openPrivateForWriting(target);
    if (fd < 0)
        return;
    gzFile gz = ::gzdopen(fd, "wb");
    if (!gz) {
        ::close(fd);
        QFile::remove(target);
        return;
    }
    bool complete = true;
    for (;;) {
        const QByteArray buffer = source.read(gzipBlockSize);
        if (buffer.isEmpty()) {
            // The end of the file, or a read error: then the archive is
            // incomplete and must not replace the file.
            complete = source.error() == QFileDevice::NoError;
            break;
        }
        const int written = ::gzwrite(gz, buffer.constData(), static_cast<unsigned>(buffer.size()));
        if (written != buffer.size()) {
            complete = false;
            break;
        }
    }
    if (::gzclose(gz) != Z_OK)
        complete = false;
    source.close();
    if (complete)
        QFile::remove(file);
    else
        QFile::remove(target);
}

} // namespace

Logger *Logger::instance()
{
    static Logger log;
    return &log;
}

Logger::Logger(QObject *parent)
    : QObject(parent)
    , _crashLog(crashLogSize)
    , _compressor(std::make_unique<QThreadPool>())
{
    _compressor->setMaxThreadCount(1);
    qSetMessagePattern(QString::fromLatin1(messagePattern));
    qInstallMessageHandler(loggerMessageHandler);
}

Logger::~Logger()
{
    qInstallMessageHandler(nullptr);
    // A file rotated out shortly before the end is still compressed.
    waitForCompression();
    QMutexLocker lock(&_mutex);
    _logstream.reset();
    _logFile.close();
}

void Logger::doLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString line = formatLine(type, context, message);
    if (insideLogger) {
        // Re-entered from inside the logger on this thread: the mutex is
        // ours already, so the line can only go to standard error.
        std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
        return;
    }
    insideLogger = true;
    {
        QMutexLocker lock(&_mutex);
        if (_linesCounter >= linesPerFile) {
            _linesCounter = 0;
            // Only dated files rotate. A file named on the command line, or
            // standard output, keeps receiving lines: closing it without a
            // successor would silently end the log.
            if (!_logDirectory.isEmpty()) {
                closeNoLock();
                enterNextLogFileNoLock();
            } else {
                dumpCrashLog();
            }
        }
        ++_linesCounter;

        _crashLogIndex = (_crashLogIndex + 1) % crashLogSize;
        _crashLog[_crashLogIndex] = line;

        if (_logstream) {
            (*_logstream) << line << Qt::endl;
            if (_doFileFlush)
                _logFile.flush();
        }
        if (type == QtFatalMsg) {
            closeNoLock();
            // Ends the process at once, with the line and the crash log on
            // disk. Nothing after this runs.
            Utility::crash();
        }
    }
    insideLogger = false;
    emitPendingGuiMessage();
    emit logWindowLog(line);
}

void Logger::closeNoLock()
{
    dumpCrashLog();
    if (_logstream) {
        _logstream->flush();
        _logFile.close();
        _logstream.reset();
    }
}

void Logger::dumpCrashLog()
{
    const QString path = crashLogPath();
    if (path.isEmpty())
        return;
    const int fd = openPrivateForWriting(path);
    if (fd < 0)
        return;
    QFile file;
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return;
    }
    QTextStream out(&file);
    for (int i = 1; i <= crashLogSize; ++i)
        out << _crashLog[(_crashLogIndex + i) % crashLogSize] << '\n';
}

void Logger::setLogFile(const QString &name)
{
    {
        QMutexLocker lock(&_mutex);
        insideLogger = true;
        setLogFileNoLock(name);
        insideLogger = false;
    }
    emitPendingGuiMessage();
}

void Logger::setLogFileNoLock(const QString &name)
{
    if (_logstream) {
        _logstream.reset();
        _logFile.close();
    }
    if (name.isEmpty())
        return;

    bool opened = false;
    _logFileName = name;
    if (name == QLatin1String("-")) {
        _logFile.setFileName(QString());
        opened = _logFile.open(stdout, QIODevice::WriteOnly);
    } else {
        _logFile.setFileName(QString());
        const int fd = openPrivateForWriting(name);
        if (fd >= 0) {
            opened = _logFile.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
            if (!opened)
                ::close(fd);
        }
    }

    if (!opened) {
        _pendingOpenFailure = name;
        return;
    }
    _logstream = std::make_unique<QTextStream>(&_logFile);
    _logstream->setCodec(QTextCodec::codecForName("UTF-8"));
}

void Logger::emitPendingGuiMessage()
{
    QString failed;
    {
        QMutexLocker lock(&_mutex);
        failed.swap(_pendingOpenFailure);
    }
    if (failed.isEmpty())
        return;
    emit guiMessage(tr("Error"),
        tr("<nobr>File \"%1\"<br/>cannot be opened for writing.<br/><br/>"
           "The log output <b>cannot</b> be saved!</nobr>")
            .arg(failed));
}

void Logger::setLogDir(const QString &dir)
{
    _logDirectory = dir;
}

QString Logger::logDir() const
{
    return _logDirectory;
}

void Logger::setLogExpire(int hours)
{
    _logExpire = hours;
}

void Logger::flush()
{
    QMutexLocker lock(&_mutex);
    if (_logstream)
        _logstream->flush();
    _logFile.flush();
}

void Logger::setLogFlush(bool flush)
{
    _doFileFlush = flush;
}

void Logger::setLogDebug(bool debug)
{
    const QSet<QString> rules { debugRule() };
    if (debug)
        addLogRule(rules);
    else
        removeLogRule(rules);
    _logDebug = debug;
}

bool Logger::logDebug() const
{
    return _logDebug;
}

bool Logger::isLoggingToFile() const
{
    QMutexLocker lock(&_mutex);
    return static_cast<bool>(_logstream);
}

QString Logger::logFile() const
{
    QMutexLocker lock(&_mutex);
    return _logFileName;
}

void Logger::setLogRules(const QSet<QString> &rules)
{
    _logRules = rules;
    QString text;
    for (const QString &rule : rules)
        text += rule + QLatin1Char('\n');
    qDebug().noquote() << text;
    QLoggingCategory::setFilterRules(text);
}

void Logger::addLogRule(const QSet<QString> &rules)
{
    setLogRules(_logRules + rules);
}

void Logger::removeLogRule(const QSet<QString> &rules)
{
    setLogRules(_logRules - rules);
}

QSet<QString> Logger::logRules() const
{
    return _logRules;
}

void Logger::enterNextLogFile()
{
    {
        QMutexLocker lock(&_mutex);
        insideLogger = true;
        enterNextLogFileNoLock();
        insideLogger = false;
    }
    emitPendingGuiMessage();
}

void Logger::enterNextLogFileNoLock()
{
    if (_logDirectory.isEmpty())
        return;

    makePrivatePath(_logDirectory);
    QDir dir(_logDirectory);

    const QDateTime now = QDateTime::currentDateTime();
    const QString newLogName = now.toString(QStringLiteral("yyyyMMdd_HHmm")) + QStringLiteral("_skarvelin.log");

    // Older clients named their files "…fernwold.log.N"; those expire like
    // ours but only count for the running number when they share the base.
    const QDir::Filters filters = QDir::Files | QDir::NoSymLinks;
    QStringList files = dir.entryList({ QStringLiteral("*fernwold.log.*") }, filters, QDir::Name);
    files += dir.entryList({ QStringLiteral("*skarvelin.log.*") }, filters, QDir::Name);

    static const QRegularExpression numberRx(
        QRegularExpression::anchoredPattern(QStringLiteral(".*(skarvelin|fernwold)\\.log\\.(\\d+).*")));
    qint64 maxNumber = -1;
    for (const QString &name : qAsConst(files)) {
        if (_logExpire > 0) {
            const QFileInfo info(dir.absoluteFilePath(name));
            if (info.lastModified().addSecs(qint64(_logExpire) * 3600) < now)
                dir.remove(name);
        }
        if (name.startsWith(newLogName)) {
            const auto match = numberRx.match(name);
            if (match.hasMatch())
                maxNumber = qMax(maxNumber, match.captured(2).toLongLong());
        }
    }
    const QString newLogFile = dir.filePath(newLogName + QLatin1Char('.') + QString::number(maxNumber + 1));

    const QString previousLog = _logFileName;
    setLogFileNoLock(newLogFile);

    QString toCompress = previousLog == QLatin1String("-") ? QString() : previousLog;
    if (previousLog.isEmpty() && !files.isEmpty() && !files.last().endsWith(QLatin1String(".gz")))
        toCompress = dir.absoluteFilePath(files.last());
    if (!toCompress.isEmpty() && QFileInfo(toCompress).absoluteFilePath() != QFileInfo(newLogFile).absoluteFilePath()) {
        // A file of 50 000 lines takes a while to compress: the thread that
        // logged the line which ended it (often the GUI's) does not wait.
        _compressor->start([toCompress] { compressLog(toCompress); });
    }
}

void Logger::waitForCompression()
{
    _compressor->waitForDone();
}

void Logger::setupTemporaryFolderLogDir()
{
    const QString dir = temporaryFolderLogDirPath();
    if (dir.isEmpty() || !makePrivatePath(dir))
        return;
    setLogDebug(true);
    setLogExpire(4);
    setLogDir(dir);
    _temporaryFolderLogDir = true;
}

void Logger::disableTemporaryFolderLogDir()
{
    if (!_temporaryFolderLogDir)
        return;
    enterNextLogFile();
    setLogDir(QString());
    setLogDebug(false);
    setLogFile(QString());
    _temporaryFolderLogDir = false;
}

QString Logger::temporaryFolderLogDirPath() const
{
    const QString base = privateTempDir();
    return base.isEmpty() ? QString() : base + QStringLiteral("/Brennova-logdir");
}

QString Logger::crashLogPath() const
{
    const QString base = privateTempDir();
    return base.isEmpty() ? QString() : base + QStringLiteral("/Brennova-crash.log");
}

void Logger::postGuiLog(const QString &title, const QString &message)
{
    emit guiLog(title, message);
}

void Logger::postOptionalGuiLog(const QString &title, const QString &message)
{
    emit optionalGuiLog(title, message);
}

void Logger::postGuiMessage(const QString &title, const QString &message)
{
    emit guiMessage(title, message);
}

}
