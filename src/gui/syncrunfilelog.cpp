#include "syncrunfilelog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include "filesystembase.h"
#include "syncfileitem.h"

namespace VYC {

namespace {

const QString headerLine = QStringLiteral(
    "# timestamp | duration | file | instruction | dir | modtime | etag | size | fileId | status | errorString | "
    "http result code | other size | other modtime | X-Request-ID");

QString logDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

// The first line of an existing log names the folder that owns it.
QString firstLineOf(const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    QString line = QString::fromUtf8(file.readLine());
    if (line.endsWith(QLatin1Char('\n')))
        line.chop(1);
    return line;
}

// A server reply time such as an HTTP date is cut to its time of day.
QString shortTimeStamp(const QByteArray &stamp)
{
    static const QRegularExpression timeOfDay(QStringLiteral("(\\d\\d:\\d\\d:\\d\\d)"));
    QString text = QString::fromLatin1(stamp);
    if (text.size() > 6) {
        const auto match = timeOfDay.match(text);
        if (match.hasMatch())
            text = match.captured(1);
    }
    return text;
}

} // namespace

SyncRunFileLog::SyncRunFileLog() = default;

SyncRunFileLog::~SyncRunFileLog() = default;

QString SyncRunFileLog::dateTimeStr() const
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
}

QString SyncRunFileLog::logFilePathFor(const QString &folderPath)
{
    const QString dir = logDirectory();
    const QStringList parts = folderPath.split(QLatin1Char('/'));
    const int n = parts.size();
    QString name = n >= 2 ? parts.at(n - 2) : folderPath;
    auto fileNameOf = [&dir](const QString &base) -> QString { return dir + QLatin1Char('/') + base + QStringLiteral("_sync.log"); };

    // Another folder with the same directory name may own the file: then
    // the parent directories' names are prepended, and "_1" endings follow
    // once the path is used up.
    QString fileName = fileNameOf(name);
    int depth = 2;
    while (QFile::exists(fileName)) {
        if (firstLineOf(fileName) == folderPath)
            break;
        ++depth;
        if (depth <= n)
            name = parts.at(n - depth) + QLatin1Char('_') + name;
        else
            name += QStringLiteral("_1");
        fileName = fileNameOf(name);
    }
    return fileName;
}

void SyncRunFileLog::start(const QString &folderPath)
{
    const QString dir = logDirectory();
    // The parent may be missing too on a fresh account (~/.local/share).
    if (!QDir(dir).exists())
        QDir().mkpath(dir);

    const QString fileName = logFilePathFor(folderPath);

    // Only one older generation is kept.
    bool exists = QFile::exists(fileName);
    if (exists && QFileInfo(fileName).size() > rotationSize) {
        const QString rotated = fileName + QStringLiteral(".1");
        QFile::remove(rotated);
        QFile::rename(fileName, rotated);
        exists = QFile::exists(fileName);
    }

    _out.reset();
    _file.reset(new QFile(fileName));
    if (!_file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        // Writes go nowhere; synchronisation is not affected.
        _file.reset();
        return;
    }
    _out.reset(new QTextStream(_file.data()));
    // The first line is compared with the folder path at every start; in
    // the locale's encoding a path outside it would never match again.
    _out->setCodec("UTF-8");

    if (!exists) {
        *_out << folderPath << '\n';
        *_out << headerLine << '\n';
        FileSystem::setFileHidden(fileName, true);
    }

    _totalDuration.start();
    _lapDuration.start();
    *_out << "#=#=#=# Syncrun started " << dateTimeStr() << '\n';
    _out->flush();
}

void SyncRunFileLog::logItem(const SyncFileItem &item)
{
    // Directories that only passed through discovery, and ignored items,
    // are not worth a line.
    if (item._direction == SyncFileItem::None || item._instruction == QUARN_INSTRUCTION_IGNORE)
        return;
    if (!_out)
        return;

    const QChar sep(QLatin1Char('|'));
    const QString file = item._instruction == QUARN_INSTRUCTION_RENAME
        ? item._file + QStringLiteral(" -> ") + item._renameTarget
        : item.destination();

    QTextStream &out = *_out;
    out << shortTimeStamp(item._responseTimestamp) << sep;
    out << sep; // duration: not measured per item
    out << file << sep;
    out << static_cast<int>(item._instruction) << sep;
    out << static_cast<int>(item._direction) << sep;
    out << QString::number(item._modtime) << sep;
    out << QString::fromUtf8(item._etag) << sep;
    out << QString::number(item._size) << sep;
    out << QString::fromUtf8(item._fileId) << sep;
    out << static_cast<int>(item._status) << sep;
    out << item._errorString << sep;
    out << QString::number(item._httpErrorCode) << sep;
    out << QString::number(item._previousSize) << sep;
    out << QString::number(item._previousModtime) << sep;
    out << QString::fromUtf8(item._requestId) << sep;
    out << '\n';
    out.flush();
}

void SyncRunFileLog::logLap(const QString &name)
{
    if (!_out)
        return;
    *_out << "#=#=#=#=# " << name << " " << dateTimeStr() << " (last step: " << _lapDuration.restart()
          << " msec, total: " << _totalDuration.elapsed() << " msec)" << '\n';
    _out->flush();
}

void SyncRunFileLog::finish()
{
    if (!_out)
        return;
    *_out << "#=#=#=# Syncrun finished " << dateTimeStr() << " (last step: " << _lapDuration.elapsed()
          << " msec, total: " << _totalDuration.elapsed() << " msec)" << '\n';
    _out->flush();
    _out.reset();
    _file->close();
    _file.reset();
}

} // namespace VYC
