#include "sqldatabase.h"

#include "asserts.h"
#include "platform/systeminfo.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <QTime>

#include <sqlite3.h>

namespace VYC {

Q_LOGGING_CATEGORY(lcSql, "skarvelin.sync.database.sql", QtInfoMsg)

namespace {
constexpr int busyTimeoutMs = 5000;
constexpr int maxBusyAttempts = 20;
constexpr unsigned long busyRetryPauseUs = 100000;
constexpr qint64 lowDiskSpaceLimit = 1000000;

// The thread of a window's event loop never waits for a lock another
// connection holds: the window and the socket API would stop answering for
// as long as that one keeps it (another folder, another program). There the
// call fails at once as busy, and the caller tries again later; other
// threads wait as SQLite's busy timeout would.
bool onGuiThread()
{
    const auto *app = QCoreApplication::instance();
    return app && app->inherits("QGuiApplication") && QThread::currentThread() == app->thread();
}

bool mayWaitForLock()
{
    return !onGuiThread();
}

int waitForLock(void *, int count)
{
    constexpr int stepMs = 10;
    if (!mayWaitForLock() || count * stepMs >= busyTimeoutMs)
        return 0;
    sqlite3_sleep(stepMs);
    return 1;
}

void pauseBeforeRetry()
{
    QThread::usleep(busyRetryPauseUs);
}

int busyAttempts()
{
    return mayWaitForLock() ? maxBusyAttempts : 1;
}

bool isBusy(int code)
{
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

// Only these say that the file itself is broken. Every other failure (an
// I/O error, a full disk, no memory, a lock) says nothing about the file,
// and deleting it would lose a journal that may be intact.
bool saysFileIsBroken(int code)
{
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}
}

SqlDatabase::SqlDatabase() = default;

SqlDatabase::~SqlDatabase()
{
    close();
}

bool SqlDatabase::isOpen() const
{
    return _connection != nullptr;
}

void SqlDatabase::record(int code)
{
    _lastErrorCode = code;
    if (code != SQLITE_OK && code != SQLITE_ROW && code != SQLITE_DONE)
        _lastError = _connection ? QString::fromUtf8(sqlite3_errmsg(_connection)) : QString::fromUtf8(sqlite3_errstr(code));
}

bool SqlDatabase::openHelper(const QString &filename, int sqliteFlags)
{
    if (isOpen())
        return true;

    // A link in the place of the database, or of the files SQLite keeps
    // next to it, is never followed: through it SQLite would create and
    // write a database wherever it leads. The folder is taken by its real
    // path, so that only those files are held to that (SQLite refuses a
    // link anywhere in the name it is given).
    const QFileInfo info(filename);
    const QString folder = info.absoluteDir().canonicalPath();
    const QString realName = folder.isEmpty() ? filename : folder + QLatin1Char('/') + info.fileName();
    for (const char *suffix : { "", "-wal", "-shm", "-journal" }) {
        const QString companion = realName + QLatin1String(suffix);
        if (QFileInfo(companion).isSymLink()) {
            _lastErrorCode = SQLITE_CANTOPEN;
            _lastError = QCoreApplication::translate("SqlDatabase", "%1 is a symbolic link; a database is not opened through a link")
                             .arg(QDir::toNativeSeparators(companion));
            qCWarning(lcSql) << "Error:" << _lastError;
            return false;
        }
    }

    sqliteFlags |= SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    record(sqlite3_open_v2(realName.toUtf8().constData(), &_connection, sqliteFlags, nullptr));

    if (_lastErrorCode != SQLITE_OK) {
        qCWarning(lcSql) << "Error:" << _lastError << "for" << filename;
        if (_lastErrorCode == SQLITE_CANTOPEN) {
            qCWarning(lcSql) << "CANTOPEN extended errcode: " << sqlite3_extended_errcode(_connection);
            qCWarning(lcSql) << "CANTOPEN system errno: " << sqlite3_system_errno(_connection);
        }
        closeKeepingError();
        return false;
    }

    if (!_connection) {
        qCWarning(lcSql) << "Error: no database for" << filename;
        return false;
    }

    sqlite3_busy_handler(_connection, &waitForLock, nullptr);
    return true;
}

SqlDatabase::CheckDbResult SqlDatabase::checkDb()
{
    SqlQuery quickCheck(*this);
    if (quickCheck.prepare(QByteArrayLiteral("PRAGMA quick_check;"), /*allowFailure=*/true) != SQLITE_OK) {
        qCWarning(lcSql) << "Error preparing quick_check on database";
        _lastErrorCode = quickCheck.errorId();
        _lastError = quickCheck.error();
        return CheckDbResult::PrepareFailed;
    }
    if (!quickCheck.exec()) {
        qCWarning(lcSql) << "Error running quick_check on database";
        _lastErrorCode = quickCheck.errorId();
        _lastError = quickCheck.error();
        return CheckDbResult::ExecFailed;
    }

    // A broken page often surfaces only when the check's row is stepped, so
    // a failed step counts as a failed check, not as "ok"; its code tells a
    // damaged file from a failing disk.
    const auto row = quickCheck.next();
    if (!row.succeeded) {
        _lastErrorCode = quickCheck.errorId();
        _lastError = quickCheck.error();
        qCWarning(lcSql) << "quick_check could not run to its end:" << _lastError;
        return CheckDbResult::ExecFailed;
    }
    const QString result = row.hasRow ? quickCheck.stringValue(0) : QString();
    if (result != QLatin1String("ok")) {
        // The check reports pages it could not read with SQLite's code
        // ("unable to get the page. error code=266"): a failing disk or a
        // lack of memory there is no damage of the file.
        static const QRegularExpression readFailure(QStringLiteral("error code=(\\d+)"));
        auto it = readFailure.globalMatch(result);
        while (it.hasNext()) {
            const int code = it.next().captured(1).toInt();
            if (!saysFileIsBroken(code)) {
                qCWarning(lcSql) << "quick_check could not read the database:" << result;
                _lastErrorCode = code;
                _lastError = QString::fromUtf8(sqlite3_errstr(code));
                return CheckDbResult::ExecFailed;
            }
        }
        qCWarning(lcSql) << "quick_check returned failure:" << result;
        return CheckDbResult::CheckFailed;
    }
    return CheckDbResult::CheckPassed;
}

bool SqlDatabase::openOrCreateReadWrite(const QString &filename)
{
    return openReadWriteHelper(filename, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

bool SqlDatabase::openReadWrite(const QString &filename)
{
    return openReadWriteHelper(filename, SQLITE_OPEN_READWRITE);
}

bool SqlDatabase::openReadWriteHelper(const QString &filename, int sqliteFlags)
{
    if (isOpen())
        return true;

    _replacedBrokenFile = false;
    if (!openHelper(filename, sqliteFlags))
        return false;

    const auto checkResult = checkDb();
    if (checkResult == CheckDbResult::CheckPassed)
        return true;

    if (checkResult == CheckDbResult::PrepareFailed) {
        const qint64 freeSpace = Utility::freeDiskSpace(QFileInfo(filename).absolutePath());
        if (freeSpace != -1 && freeSpace < lowDiskSpaceLimit) {
            qCWarning(lcSql) << "Can't prepare consistency check and disk space is low:" << freeSpace;
            close();
            return false;
        }
        if (_lastErrorCode == SQLITE_CANTOPEN) {
            qCWarning(lcSql) << "Can't open db to prepare consistency check, aborting";
            close();
            return false;
        }
    }

    // Only a file that SQLite calls damaged or not a database, or whose
    // check reports damage, is given up. A file another process keeps
    // locked, a failing disk, a full one or a lack of memory leave it in
    // place: it is not known to be broken.
    if (checkResult != CheckDbResult::CheckFailed && !saysFileIsBroken(_lastErrorCode)) {
        qCWarning(lcSql) << "Can't check the database, keeping it:" << filename << _lastError;
        closeKeepingError();
        return false;
    }

    qCCritical(lcSql) << "Consistency check failed, removing broken db" << filename;
    close();
    // The companions go too: a write-ahead log or rollback journal left from
    // the broken file would be replayed into the new, empty database.
    for (const auto &suffix : { QString(), QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal") }) {
        QFile file(filename + suffix);
        if (file.exists() && !file.remove())
            qCWarning(lcSql) << "Could not remove" << file.fileName() << ":" << file.errorString();
    }

    _replacedBrokenFile = true;
    return openHelper(filename, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

bool SqlDatabase::openReadOnly(const QString &filename)
{
    if (isOpen())
        return true;

    if (!openHelper(filename, SQLITE_OPEN_READONLY))
        return false;

    if (checkDb() != CheckDbResult::CheckPassed) {
        qCWarning(lcSql) << "Consistency check failed in readonly mode, giving up" << filename;
        close();
        return false;
    }
    return true;
}

QString SqlDatabase::error() const
{
    return _lastError;
}

int SqlDatabase::errorId() const
{
    return _lastErrorCode;
}

void SqlDatabase::closeKeepingError()
{
    // Callers report why the open failed, not how closing went.
    const int code = _lastErrorCode;
    const QString message = _lastError;
    close();
    _lastErrorCode = code;
    _lastError = message;
}

void SqlDatabase::close()
{
    if (!_connection)
        return;
    // finish() removes the query from the set, so iterate over a copy.
    const auto queries = _liveQueries;
    for (auto *query : queries)
        query->finish();
    _liveQueries.clear();
    const int code = sqlite3_close(_connection);
    record(code);
    if (code != SQLITE_OK)
        qCWarning(lcSql) << "Closing database failed" << _lastError;
    _connection = nullptr;
}

bool SqlDatabase::transaction()
{
    if (!_connection)
        return false;
    record(sqlite3_exec(_connection, "BEGIN", nullptr, nullptr, nullptr));
    return _lastErrorCode == SQLITE_OK;
}

bool SqlDatabase::commit()
{
    if (!_connection)
        return false;
    record(sqlite3_exec(_connection, "COMMIT", nullptr, nullptr, nullptr));
    return _lastErrorCode == SQLITE_OK;
}

sqlite3 *SqlDatabase::sqliteDb()
{
    return _connection;
}

// ---------------------------------------------------------------------------

SqlQuery::SqlQuery(SqlDatabase &db)
    : _sqldb(&db)
    , _connection(db.sqliteDb())
{
}

SqlQuery::SqlQuery(const QByteArray &sql, SqlDatabase &db)
    : SqlQuery(db)
{
    prepare(sql);
}

SqlQuery::~SqlQuery()
{
    if (_stmt)
        finish();
}

void SqlQuery::recordError(int code)
{
    _lastErrorCode = code;
    if (code != SQLITE_OK && code != SQLITE_ROW && code != SQLITE_DONE)
        _lastError = _connection ? QString::fromUtf8(sqlite3_errmsg(_connection)) : QString::fromUtf8(sqlite3_errstr(code));
}

int SqlQuery::prepare(const QByteArray &sql, bool allowFailure)
{
    _sql = sql.trimmed();
    if (_stmt)
        finish();
    if (_sql.isEmpty())
        return _lastErrorCode;

    if (!_connection) {
        // The connection was closed after a failure: the caller fails now and
        // reconnects with its next operation, the process carries on.
        _lastErrorCode = SQLITE_MISUSE;
        _lastError = QStringLiteral("database is not open");
        qCWarning(lcSql) << "Sqlite prepare statement error:" << _lastError << "in" << _sql;
        return _lastErrorCode;
    }

    int code = SQLITE_OK;
    int attempts = 0;
    do {
        if (attempts > 0)
            pauseBeforeRetry();
        code = sqlite3_prepare_v2(_connection, _sql.constData(), -1, &_stmt, nullptr);
        ++attempts;
    } while (isBusy(code) && attempts < busyAttempts());

    _lastErrorCode = code;
    if (code != SQLITE_OK) {
        _lastError = QString::fromUtf8(sqlite3_errmsg(_connection));
        qCWarning(lcSql) << "Sqlite prepare statement error:" << _lastError << "in" << _sql;
        // A database that another process keeps locked is a passing state,
        // not a programming error: the caller fails and retries later.
        if (!isBusy(code))
            ENFORCE(allowFailure, "SQLITE Prepare error");
        return code;
    }

    ASSERT(_stmt);
    if (_sqldb)
        _sqldb->_liveQueries.insert(this);
    return SQLITE_OK;
}

void SqlQuery::bindValue(int pos, const QVariant &value)
{
    if (!_stmt) {
        ASSERT(false);
        return;
    }

    int res = -1;
    switch (value.userType()) {
    case QMetaType::Bool:
    case QMetaType::Int:
        res = sqlite3_bind_int(_stmt, pos, value.toInt());
        break;
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
        res = sqlite3_bind_int64(_stmt, pos, value.toLongLong());
        break;
    case QMetaType::Double:
    case QMetaType::Float:
        res = sqlite3_bind_double(_stmt, pos, value.toDouble());
        break;
    case QMetaType::QString: {
        const QString str = value.toString();
        if (str.isNull()) {
            res = sqlite3_bind_null(_stmt, pos);
        } else {
            res = sqlite3_bind_text16(_stmt, pos, str.utf16(), str.size() * int(sizeof(ushort)), SQLITE_TRANSIENT);
        }
        break;
    }
    case QMetaType::QByteArray: {
        // Bytes are text and never NULL: an empty array binds the empty text.
        const QByteArray ba = value.toByteArray();
        res = sqlite3_bind_text(_stmt, pos, ba.isNull() ? "" : ba.constData(), ba.size(), SQLITE_TRANSIENT);
        break;
    }
    case QMetaType::QTime: {
        const QByteArray text = value.toTime().toString(QStringLiteral("hh:mm:ss.zzz")).toUtf8();
        res = sqlite3_bind_text(_stmt, pos, text.constData(), text.size(), SQLITE_TRANSIENT);
        break;
    }
    case QMetaType::QDateTime: {
        const QByteArray text = value.toDateTime().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz")).toUtf8();
        res = sqlite3_bind_text(_stmt, pos, text.constData(), text.size(), SQLITE_TRANSIENT);
        break;
    }
    default: {
        const QString str = value.toString();
        res = sqlite3_bind_text16(_stmt, pos, str.utf16(), str.size() * int(sizeof(ushort)), SQLITE_TRANSIENT);
        break;
    }
    }
    if (res != SQLITE_OK) {
        qCWarning(lcSql) << "ERROR binding SQL value:" << value << "error:" << res;
    }
    ASSERT(res == 0);
}

bool SqlQuery::isSelect() const
{
    return _sql.left(6).toUpper() == "SELECT";
}

bool SqlQuery::isPragma() const
{
    return _sql.left(6).toUpper() == "PRAGMA";
}

bool SqlQuery::exec()
{
    if (!_stmt) {
        qCWarning(lcSql) << "Can't exec query, statement unprepared.";
        return false;
    }

    // Statements that produce rows are stepped by next().
    if (isSelect() || isPragma())
        return true;

    int code = SQLITE_OK;
    int attempts = 0;
    do {
        if (attempts > 0)
            pauseBeforeRetry();
        code = sqlite3_step(_stmt);
        ++attempts;
        if (code == SQLITE_LOCKED) {
            code = sqlite3_reset(_stmt);
            if (code == SQLITE_OK)
                code = SQLITE_LOCKED; // the reset succeeded; the statement is still to run
        } else if (code == SQLITE_BUSY) {
            sqlite3_reset(_stmt);
        }
    } while (isBusy(code) && attempts < busyAttempts());

    _lastErrorCode = code;
    if (code != SQLITE_DONE && code != SQLITE_ROW) {
        _lastError = QString::fromUtf8(sqlite3_errmsg(_connection));
        qCWarning(lcSql) << "Sqlite exec statement error:" << code << _lastError << "in" << _sql;
        if (code == SQLITE_IOERR) {
            qCWarning(lcSql) << "IOERR extended errcode: " << sqlite3_extended_errcode(_connection);
            qCWarning(lcSql) << "IOERR system errno: " << sqlite3_system_errno(_connection);
        }
    }
    return code == SQLITE_DONE;
}

SqlQuery::NextResult SqlQuery::next()
{
    NextResult result;
    if (!_stmt) {
        qCWarning(lcSql) << "Can't step query, statement unprepared.";
        return result;
    }

    // SQLite does not report a fresh statement as busy; only a statement at
    // its start can be retried without losing rows.
    const bool atStart = !sqlite3_stmt_busy(_stmt);
    int code = sqlite3_step(_stmt);
    if (atStart) {
        int retries = 0;
        while (isBusy(code) && mayWaitForLock() && retries < maxBusyAttempts) {
            sqlite3_reset(_stmt);
            pauseBeforeRetry();
            code = sqlite3_step(_stmt);
            ++retries;
        }
    }
    _lastErrorCode = code;

    if (code == SQLITE_ROW) {
        result.succeeded = true;
        result.hasRow = true;
    } else if (code == SQLITE_DONE) {
        result.succeeded = true;
    } else {
        _lastError = QString::fromUtf8(sqlite3_errmsg(_connection));
        qCWarning(lcSql) << "Sqlite step statement error:" << code << _lastError << "in" << _sql;
    }
    return result;
}

int SqlQuery::intValue(int index) const
{
    return sqlite3_column_int(_stmt, index);
}

quint64 SqlQuery::int64Value(int index) const
{
    return static_cast<quint64>(sqlite3_column_int64(_stmt, index));
}

QString SqlQuery::stringValue(int index) const
{
    const auto *text = static_cast<const ushort *>(sqlite3_column_text16(_stmt, index));
    const int bytes = sqlite3_column_bytes16(_stmt, index);
    if (!text)
        return QString();
    return QString::fromUtf16(text, bytes / int(sizeof(ushort)));
}

QByteArray SqlQuery::baValue(int index) const
{
    const auto *data = static_cast<const char *>(sqlite3_column_blob(_stmt, index));
    const int bytes = sqlite3_column_bytes(_stmt, index);
    return QByteArray(data, bytes);
}

bool SqlQuery::nullValue(int index) const
{
    return sqlite3_column_type(_stmt, index) == SQLITE_NULL;
}

int SqlQuery::numRowsAffected() const
{
    return _connection ? sqlite3_changes(_connection) : 0;
}

QByteArray SqlQuery::lastQuery() const
{
    return _sql;
}

QString SqlQuery::error() const
{
    return _lastError;
}

int SqlQuery::errorId() const
{
    return _lastErrorCode;
}

void SqlQuery::finish()
{
    if (!_stmt)
        return;
    recordError(sqlite3_finalize(_stmt));
    _stmt = nullptr;
    if (_sqldb)
        _sqldb->_liveQueries.remove(this);
}

void SqlQuery::reset_and_clear_bindings()
{
    if (!_stmt)
        return;
    int code = sqlite3_reset(_stmt);
    recordError(code);
    code = sqlite3_clear_bindings(_stmt);
    recordError(code);
}

} // namespace VYC
