#include "publish_records/sqlite_connection.h"

#include <sqlite3.h>

#include <QFile>
#include <algorithm>
#include <cstring>

namespace chenglan {

namespace {

// Extended codes carry the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
// 0xff gives 5, SQLITE_BUSY. Without a handle the text comes from the code alone.
QString sqlite_reason(sqlite3* db, int code) {
    const int primary = code & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
        return QStringLiteral("数据库正被其他程序占用，等待超时");
    }
    QString text = QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
    // SQLite's own words ("disk I/O error") do not say that the disk is full or the file is
    // refused: the system's reason does.
    const int system = db ? sqlite3_system_errno(db) : 0;
    if (system != 0 &&
        (primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN)) {
        text += QStringLiteral("（%1）").arg(QString::fromLocal8Bit(std::strerror(system)));
    }
    return text;
}

}  // namespace

SqliteConnection::SqliteConnection(const QString& path, int busy_timeout_ms) : path_(path) {
    // Once, before SQLite's first use: without its memory statistics every allocation of a
    // connection's page cache skips a global mutex (a few percent of a large read).
    static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)configured;
    // SQLite would make a new database readable by every user, and its -wal and -shm files take
    // the database's permissions: made here first, the records stay the operator's.
    QFile created(path);
    if (!created.exists() && created.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        created.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        created.close();
    }
    const QByteArray file = path.toUtf8();
    const int rc =
        sqlite3_open_v2(file.constData(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const QString reason = sqlite_reason(db_, rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw Error(QStringLiteral("无法打开发布记录数据库：%1（%2）").arg(path, reason));
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, busy_timeout_ms);
}

SqliteConnection::~SqliteConnection() {
    if (db_) sqlite3_close_v2(db_);
}

void SqliteConnection::fail(int code) const {
    throw Error(QStringLiteral("发布记录数据库操作失败：%1").arg(sqlite_reason(db_, code)));
}

void SqliteConnection::exec(const char* sql) {
    SqliteStatement statement(*this, sql);
    while (statement.step()) {
    }
}

qint64 SqliteConnection::changes() const {
    return sqlite3_changes64(db_);
}

qint64 SqliteConnection::last_insert_id() const {
    return sqlite3_last_insert_rowid(db_);
}

void SqliteConnection::transaction(bool writes, const std::function<void()>& work) {
    // Stands outside the try: when BEGIN fails, as it does inside an open transaction, this call
    // has nothing to roll back.
    exec(writes ? "BEGIN IMMEDIATE" : "BEGIN");
    try {
        work();
        exec("COMMIT");
    } catch (...) {
        // Already rolled back when COMMIT itself failed; the original error is the one to report.
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

SqliteStatement::SqliteStatement(SqliteConnection& connection, const char* sql)
    : connection_(connection) {
    const int rc = sqlite3_prepare_v2(connection.handle(), sql, -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) connection_.fail(rc);
}

SqliteStatement::~SqliteStatement() {
    sqlite3_finalize(stmt_);
}

void SqliteStatement::bind(int index, const QString& value) {
    const QByteArray bytes = value.toUtf8();
    const int rc =
        sqlite3_bind_text(stmt_, index, bytes.constData(), bytes.size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) connection_.fail(rc);
}

void SqliteStatement::bind(int index, qint64 value) {
    const int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) connection_.fail(rc);
}

bool SqliteStatement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    connection_.fail(rc);
}

Json SqliteStatement::row() const {
    const int columns = sqlite3_column_count(stmt_);
    if (!names_) {
        std::vector<std::string> names;
        for (int i = 0; i < columns; ++i) names.emplace_back(sqlite3_column_name(stmt_, i));
        std::vector<std::string> sorted = names;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) names.clear();
        names_ = std::move(names);
    }
    const auto value = [this](int i) -> Json {
        switch (sqlite3_column_type(stmt_, i)) {
            case SQLITE_INTEGER:
                return qint64(sqlite3_column_int64(stmt_, i));
            case SQLITE_FLOAT:
                return sqlite3_column_double(stmt_, i);
            case SQLITE_NULL:
                return nullptr;
            default:
                break;
        }
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        const int size = sqlite3_column_bytes(stmt_, i);
        return std::string(text ? text : "", text ? size_t(size) : 0);
    };
    Json out = Json::object();
    if (names_->empty() && columns > 0) {
        // Two columns of one name: the later value wins, as it always did.
        for (int i = 0; i < columns; ++i) out[sqlite3_column_name(stmt_, i)] = value(i);
        return out;
    }
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(size_t(columns));
    for (int i = 0; i < columns; ++i) members.emplace_back((*names_)[size_t(i)], value(i));
    return out;
}

// Columns count from 0 here, while bind() counts from 1. SQLite reads NULL as 0.
qint64 SqliteStatement::integer(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

}  // namespace chenglan
