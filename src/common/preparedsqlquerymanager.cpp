/*
 * Hands out cached statements by key, compiling one on first use and resetting it when its handle
 * is destroyed.
 */
#include "preparedsqlquerymanager.h"

#include "asserts.h"

#include <sqlite3.h>

namespace VYC {

PreparedSqlQuery::PreparedSqlQuery(SqlQuery *query, bool ok)
    : _query(query)
    , _ok(ok)
{
}

PreparedSqlQuery::~PreparedSqlQuery()
{
    _query->reset_and_clear_bindings();
}

PreparedSqlQuery PreparedSqlQueryManager::get(Key key)
{
    auto &query = _queries[key];
    ENFORCE(query._stmt);
    return PreparedSqlQuery(&query);
}

PreparedSqlQuery PreparedSqlQueryManager::get(Key key, const QByteArray &sql, SqlDatabase &db)
{
    auto &query = _queries[key];
    // A slot stays tied to the database object that first prepared it; another one fails this
    // check.
    ENFORCE(!query._sqldb || &db == query._sqldb);
    if (!query._stmt) {
        query._sqldb = &db;
        query._connection = db.sqliteDb();
        return PreparedSqlQuery(&query, query.prepare(sql) == SQLITE_OK);
    }
    return PreparedSqlQuery(&query);
}

} // namespace VYC
