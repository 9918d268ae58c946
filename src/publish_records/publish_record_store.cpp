#include "publish_records/publish_record_store.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <memory>

#include "publish_records/sqlite_connection.h"

namespace chenglan {

namespace {

const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS publish_records ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "task_name TEXT NOT NULL, "
    "task_path TEXT NOT NULL, "
    "account_name TEXT NOT NULL, "
    "row_index INTEGER NOT NULL, "
    "media_path TEXT NOT NULL, "
    "publish_type TEXT NOT NULL, "
    "status TEXT NOT NULL, "
    "failure_stage TEXT NOT NULL DEFAULT '', "
    "failure_reason TEXT NOT NULL DEFAULT '', "
    "failure_advice TEXT NOT NULL DEFAULT '', "
    "created_at TEXT NOT NULL)";
const char* const kCreateLatestIndex =
    "CREATE INDEX IF NOT EXISTS idx_publish_records_latest "
    "ON publish_records (task_path, account_name, row_index, id DESC)";
const char* const kCreateStatusIndex =
    "CREATE INDEX IF NOT EXISTS idx_publish_records_status "
    "ON publish_records (status, created_at DESC)";

const QString kFailed = QStringLiteral("失败");
const QString kAllStatuses = QStringLiteral("全部状态");
constexpr int kMaxLimit = 10000;

// Ids travel as one JSON array parameter, so any number of them is one statement and one bound
// value rather than SQL assembled from the list.
QString id_array(const std::vector<qint64>& ids) {
    Json array = Json::array();
    for (qint64 id : ids) array.push_back(id);
    return QString::fromUtf8(json::dump_compact(array));
}

// Opens a connection configured as every operation needs it.
std::unique_ptr<SqliteConnection> open(const QString& path) {
    auto db = std::make_unique<SqliteConnection>(path, PublishRecordStore::BUSY_TIMEOUT_MS);
    db->exec("PRAGMA journal_mode=WAL");
    db->exec("PRAGMA busy_timeout=20000");
    return db;
}

std::vector<Json> all_rows(SqliteStatement& statement) {
    std::vector<Json> rows;
    while (statement.step()) rows.push_back(statement.row());
    return rows;
}

}  // namespace

PublishRecordStore::PublishRecordStore(const QString& database_path)
    : database_path_(database_path) {
    const QFileInfo info(database_path);
    const QString folder = info.absolutePath();
    if (!QDir().mkpath(folder)) {
        throw Error(QStringLiteral("无法创建发布记录目录：%1").arg(folder));
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto db = open(database_path_);
    db->transaction(true, [&] {
        db->exec(kCreateTable);
        db->exec(kCreateLatestIndex);
        db->exec(kCreateStatusIndex);
    });
}

QString PublishRecordStore::resolve_task_path(const QString& path) {
    const QFileInfo info(path);
    const QString absolute = QDir::cleanPath(info.absoluteFilePath());
    const QString canonical = QFileInfo(absolute).canonicalFilePath();
    if (!canonical.isEmpty()) return canonical;
    // A workbook that no longer exists: resolve the folder it was in, keep its name.
    const QFileInfo missing(absolute);
    const QString folder = QFileInfo(missing.absolutePath()).canonicalFilePath();
    return folder.isEmpty() ? absolute : QDir(folder).filePath(missing.fileName());
}

qint64 PublishRecordStore::add(const QString& task_name, const QString& task_path,
                               const QString& account_name, int row_index,
                               const QString& media_path, const QString& publish_type,
                               const QString& status, const QString& failure_stage,
                               const QString& failure_reason, const QString& failure_advice,
                               const QString& created_at) {
    const QString when =
        created_at.isEmpty()
            ? QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
            : created_at;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto db = open(database_path_);
    qint64 id = 0;
    db->transaction(true, [&] {
        SqliteStatement insert(*db,
                               "INSERT INTO publish_records (task_name, task_path, account_name, "
                               "row_index, media_path, publish_type, status, failure_stage, "
                               "failure_reason, failure_advice, created_at) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        insert.bind(1, task_name);
        insert.bind(2, task_path);
        insert.bind(3, account_name);
        insert.bind(4, qint64(row_index));
        insert.bind(5, media_path);
        insert.bind(6, publish_type);
        insert.bind(7, status);
        insert.bind(8, failure_stage);
        insert.bind(9, failure_reason);
        insert.bind(10, failure_advice);
        insert.bind(11, when);
        insert.step();
        id = db->last_insert_id();
    });
    return id;
}

std::vector<Json> PublishRecordStore::list_records(const QString& keyword, const QString& status,
                                                   int limit) {
    const QString word = keyword.trimmed();
    QString wanted_status = status.trimmed();
    if (wanted_status == kAllStatuses) wanted_status.clear();
    const qint64 clamped = std::clamp(limit, 1, kMaxLimit);

    // Absent filters are switched off by a flag parameter, so the SQL text never varies.
    const char* sql =
        "SELECT * FROM publish_records "
        "WHERE (?1 = '' OR account_name LIKE ?2 OR task_name LIKE ?2 OR media_path LIKE ?2 "
        "OR failure_reason LIKE ?2) "
        "AND (?3 = '' OR status = ?3) "
        "ORDER BY id DESC LIMIT ?4";
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto db = open(database_path_);
    std::vector<Json> rows;
    db->transaction(false, [&] {
        SqliteStatement select(*db, sql);
        select.bind(1, word);
        select.bind(2, QStringLiteral("%") + word + QStringLiteral("%"));
        select.bind(3, wanted_status);
        select.bind(4, clamped);
        rows = all_rows(select);
    });
    return rows;
}

std::vector<Json> PublishRecordStore::latest_for_task(const QString& task_path) {
    const QString path = resolve_task_path(task_path);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto db = open(database_path_);
    std::vector<Json> rows;
    db->transaction(false, [&] {
        SqliteStatement select(*db,
                               "SELECT * FROM publish_records WHERE id IN ("
                               "SELECT MAX(id) FROM publish_records WHERE task_path = ?1 "
                               "GROUP BY account_name, row_index) "
                               "ORDER BY row_index, id");
        select.bind(1, path);
        rows = all_rows(select);
    });
    return rows;
}

std::vector<Json> PublishRecordStore::retryable_failures(const std::vector<qint64>& ids) {
    const char* sql =
        "SELECT * FROM publish_records AS r "
        "WHERE r.status = ?1 "
        "AND r.id = (SELECT MAX(l.id) FROM publish_records AS l WHERE l.task_path = r.task_path "
        "AND l.account_name = r.account_name AND l.row_index = r.row_index) "
        "AND (?2 = 0 OR r.id IN (SELECT value FROM json_each(?3))) "
        "ORDER BY r.id";
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto db = open(database_path_);
    std::vector<Json> rows;
    db->transaction(false, [&] {
        SqliteStatement select(*db, sql);
        select.bind(1, kFailed);
        select.bind(2, qint64(ids.empty() ? 0 : 1));
        select.bind(3, id_array(ids));
        rows = all_rows(select);
    });
    return rows;
}

int PublishRecordStore::delete_records(const std::vector<qint64>& ids) {
    if (ids.empty()) return 0;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto db = open(database_path_);
    qint64 deleted = 0;
    db->transaction(true, [&] {
        SqliteStatement remove(
            *db, "DELETE FROM publish_records WHERE id IN (SELECT value FROM json_each(?1))");
        remove.bind(1, id_array(ids));
        remove.step();
        deleted = db->changes();
    });
    return int(deleted);
}

int PublishRecordStore::clear() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto db = open(database_path_);
    qint64 deleted = 0;
    db->transaction(true, [&] {
        db->exec("DELETE FROM publish_records");
        deleted = db->changes();
    });
    return int(deleted);
}

}  // namespace chenglan
