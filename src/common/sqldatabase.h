#pragma once

#include <QByteArray>
#include <QLoggingCategory>
#include <QSet>
#include <QString>
#include <QVariant>

#include <type_traits>

#include "quarnexport.h"

struct sqlite3;
struct sqlite3_stmt;

namespace VYC {

QUARN_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcSql)

class SqlQuery;

// One SQLite connection. Opening checks the file's consistency and replaces
// a file SQLite calls damaged by an empty one; any other failure (I/O error,
// full disk, no memory, a lock) fails the open and keeps the file. The connection is opened without SQLite's
// own mutex: the owner (the journal) serialises every use of it and of its
// queries. Not copyable; nothing here throws.
class QUARN_EXPORT SqlDatabase
{
    Q_DISABLE_COPY(SqlDatabase)
public:
    enum class CheckDbResult {
        CheckPassed = 0,
        PrepareFailed = 1,
        // The check could not run to its answer; the recorded code says why.
        ExecFailed = 2,
        // The check ran and reported damage.
        CheckFailed = 3,
    };

    SqlDatabase();
    ~SqlDatabase();

    bool isOpen() const;
    bool openOrCreateReadWrite(const QString &filename);
    // As openOrCreateReadWrite, but a file that is not there is not made.
    bool openReadWrite(const QString &filename);
    bool openReadOnly(const QString &filename);
    // Whether the last read-write open found the file broken and made a
    // new one in its place: another file than the one there before.
    bool replacedBrokenFile() const { return _replacedBrokenFile; }
    bool transaction();
    bool commit();
    void close();
    QString error() const;
    int errorId() const;
    sqlite3 *sqliteDb();

private:
    bool openHelper(const QString &filename, int sqliteFlags);
    bool openReadWriteHelper(const QString &filename, int sqliteFlags);
    CheckDbResult checkDb();
    void closeKeepingError();
    void record(int code);

    sqlite3 *_connection = nullptr;
    QString _lastError;
    int _lastErrorCode = 0;
    bool _replacedBrokenFile = false;
    QSet<SqlQuery *> _liveQueries;

    friend class SqlQuery;
};

// One prepared statement on a SqlDatabase. Busy and locked results are
// retried a bounded number of times; every result code and message is kept
// for the caller's own error text.
class QUARN_EXPORT SqlQuery
{
    Q_DISABLE_COPY(SqlQuery)
public:
    struct NextResult
    {
        bool succeeded = false;
        bool hasRow = false;
    };

    SqlQuery() = default;
    explicit SqlQuery(SqlDatabase &db);
    SqlQuery(const QByteArray &sql, SqlDatabase &db);
    ~SqlQuery();

    // Returns the SQLite result code. Without allowFailure a statement text
    // that does not compile ends the process.
    int prepare(const QByteArray &sql, bool allowFailure = false);

    // Positions count from 1. Enumerations bind as their integer value.
    void bindValue(int pos, const QVariant &value);
    template <typename T, typename = std::enable_if_t<std::is_enum<T>::value>>
    void bindValue(int pos, T value)
    {
        bindValue(pos, QVariant::fromValue(static_cast<qint64>(value)));
    }

    bool exec();
    NextResult next();

    // Columns count from 0.
    int intValue(int index) const;
    quint64 int64Value(int index) const;
    QString stringValue(int index) const;
    QByteArray baValue(int index) const;
    bool nullValue(int index) const;

    int numRowsAffected() const;
    QByteArray lastQuery() const;
    QString error() const;
    int errorId() const;
    bool isSelect() const;
    bool isPragma() const;
    void reset_and_clear_bindings();

private:
    void finish();
    void recordError(int code);

    SqlDatabase *_sqldb = nullptr;
    sqlite3 *_connection = nullptr;
    sqlite3_stmt *_stmt = nullptr;
    QString _lastError;
    int _lastErrorCode = 0;
    QByteArray _sql;

    friend class SqlDatabase;
    friend class PreparedSqlQueryManager;
};

} // namespace VYC
