#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/json_io.h"

struct sqlite3;
struct sqlite3_stmt;

namespace chenglan {

class SqliteConnection;

// One prepared statement; parameters are bound by position from 1, never spliced into the SQL.
class SqliteStatement {
  public:
    SqliteStatement(SqliteConnection& connection, const char* sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    void bind(int index, const QString& value);
    void bind(int index, qint64 value);
    // True while a row is available.
    bool step();
    // The current row as an object keyed by column name: integers stay integers.
    Json row() const;
    qint64 integer(int column) const;

  private:
    SqliteConnection& connection_;
    sqlite3_stmt* stmt_ = nullptr;
    // The columns' names, once per statement: rows are put together without looking their
    // names up in the object (nullopt until the first row; empty when two columns share a name).
    mutable std::optional<std::vector<std::string>> names_;
};

// One connection to one database file, closed on destruction. Every failure becomes a
// chenglan::Error that names what was being done and SQLite's own reason.
class SqliteConnection {
  public:
    SqliteConnection(const QString& path, int busy_timeout_ms);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    void exec(const char* sql);
    qint64 changes() const;
    qint64 last_insert_id() const;

    // Runs `work` in one transaction: committed when it returns, rolled back when it throws.
    // A writing transaction takes the write lock at its start, so two writers queue behind the
    // busy time-out instead of one failing on a lock upgrade.
    void transaction(bool writes, const std::function<void()>& work);

    [[noreturn]] void fail(int code) const;
    sqlite3* handle() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
    QString path_;
};

}  // namespace chenglan
