#include "publish_records/publish_record_store.h"

#include <sqlite3.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>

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

// Failures are the records the window searches most (the records page filtered by "失败").
// This index holds them newest first together with the searched columns, so such a search
// reads only the failures and fetches a record only once it matches, however many successes
// the table holds.
const char* const kCreateFailedSearchIndex =
    "CREATE INDEX IF NOT EXISTS idx_publish_records_failed_search "
    "ON publish_records (id, account_name, task_name, media_path, failure_reason) "
    "WHERE status = '失败'";

// The ids of the failures that are still the latest record of their row. Working that out from
// the records means one look-up per failure, far too slow for every refresh of a store with a
// million records, so triggers keep this table up to date on every change of the records, also
// when an earlier version of the program writes them. A changed row is settled afresh: its
// records leave the table and its latest record comes back when it is a failure.
const char* const kCreateRetryable =
    "CREATE TABLE IF NOT EXISTS publish_record_retryable (id INTEGER PRIMARY KEY)";
const char* const kInsertTrigger = "publish_records_retryable_insert";
const char* const kDeleteTrigger = "publish_records_retryable_delete";
const char* const kUpdateTrigger = "publish_records_retryable_update";

std::string settle_row(const char* record) {
    const std::string r(record);
    const std::string row = "task_path = " + r + ".task_path AND account_name = " + r +
                            ".account_name AND row_index = " + r + ".row_index";
    return "DELETE FROM publish_record_retryable WHERE id IN "
           "(SELECT id FROM publish_records WHERE " +
           row +
           "); "
           "INSERT OR IGNORE INTO publish_record_retryable (id) SELECT id FROM "
           "(SELECT id, status FROM publish_records WHERE " +
           row + " ORDER BY id DESC LIMIT 1) WHERE status = '失败'; ";
}

std::string create_trigger(const char* name) {
    const std::string n(name);
    const std::string forget_old = "DELETE FROM publish_record_retryable WHERE id = OLD.id; ";
    if (n == kInsertTrigger) {
        return "CREATE TRIGGER IF NOT EXISTS " + n + " AFTER INSERT ON publish_records BEGIN " +
               settle_row("NEW") + "END";
    }
    if (n == kDeleteTrigger) {
        return "CREATE TRIGGER IF NOT EXISTS " + n + " AFTER DELETE ON publish_records BEGIN " +
               forget_old + settle_row("OLD") + "END";
    }
    return "CREATE TRIGGER IF NOT EXISTS " + n + " AFTER UPDATE ON publish_records BEGIN " +
           forget_old + settle_row("OLD") + settle_row("NEW") + "END";
}

// A substring index of the four searched columns (every three characters, case folded), kept by
// triggers like the table above, so that earlier versions writing the records keep it too. It
// holds no text of its own (the records are its content) and no positions, about a seventh of
// the records' size. A search for a rare keyword then reads a few hundred records instead of all
// of them; SQLite without FTS5 simply goes on without it.
const char* const kSearchTable = "publish_record_search";
const char* const kCreateSearch =
    "CREATE VIRTUAL TABLE IF NOT EXISTS publish_record_search USING fts5("
    "account_name, task_name, media_path, failure_reason, content='publish_records', "
    "content_rowid='id', tokenize='trigram', detail='none')";
const char* const kSearchInsertTrigger = "publish_records_search_insert";
const char* const kSearchDeleteTrigger = "publish_records_search_delete";
const char* const kSearchUpdateTrigger = "publish_records_search_update";

std::string create_search_trigger(const char* name) {
    const std::string n(name);
    const std::string add =
        "INSERT INTO publish_record_search (rowid, account_name, task_name, media_path, "
        "failure_reason) VALUES (NEW.id, NEW.account_name, NEW.task_name, NEW.media_path, "
        "NEW.failure_reason); ";
    const std::string remove =
        "INSERT INTO publish_record_search (publish_record_search, rowid, account_name, "
        "task_name, media_path, failure_reason) VALUES ('delete', OLD.id, OLD.account_name, "
        "OLD.task_name, OLD.media_path, OLD.failure_reason); ";
    if (n == kSearchInsertTrigger) {
        return "CREATE TRIGGER IF NOT EXISTS " + n + " AFTER INSERT ON publish_records BEGIN " +
               add + "END";
    }
    if (n == kSearchDeleteTrigger) {
        return "CREATE TRIGGER IF NOT EXISTS " + n + " AFTER DELETE ON publish_records BEGIN " +
               remove + "END";
    }
    return "CREATE TRIGGER IF NOT EXISTS " + n + " AFTER UPDATE ON publish_records BEGIN " +
           remove + add + "END";
}

// FTS5 with its trigram tokenizer (SQLite 3.34).
bool sqlite_has_fts5() {
    return sqlite3_libversion_number() >= 3034000 && sqlite3_compileoption_used("ENABLE_FTS5") != 0;
}

// The index's query for records holding `word`: each of its three-character pieces, all in one
// record. Each piece is one token of the index, so this is no phrase query (which the index
// without positions cannot answer); it finds a superset, which the search proper then narrows.
// Empty when the index cannot answer: fewer than three characters, or LIKE wildcards, which
// stand for other characters than themselves.
QString index_query_of(const QString& word) {
    const QVector<uint> points = word.toUcs4();
    if (points.size() < 3) return QString();
    for (const uint c : points) {
        if (c == '%' || c == '_' || c < 0x20) return QString();
    }
    QStringList pieces;
    for (int i = 0; i + 3 <= points.size(); ++i) {
        QString piece = QString::fromUcs4(points.constData() + i, 3);
        piece.replace(QLatin1Char('"'), QStringLiteral("\"\""));
        pieces << QLatin1Char('"') + piece + QLatin1Char('"');
    }
    pieces.removeDuplicates();
    return pieces.join(QStringLiteral(" AND "));
}

// Once, for a database from before the table: the failures no later record of their row follows.
const char* const kFillRetryable =
    "INSERT INTO publish_record_retryable (id) "
    "SELECT r.id FROM publish_records AS r WHERE r.status = '失败' AND NOT EXISTS ("
    "SELECT 1 FROM publish_records AS l WHERE l.task_path = r.task_path "
    "AND l.account_name = r.account_name AND l.row_index = r.row_index AND l.id > r.id)";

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

// Runs `work` on a connection of its own, configured as every operation needs it, in one
// transaction: committed when it returns, rolled back when it throws. A lock that another
// connection held for the whole wait becomes PublishRecordStoreBusy.
void run(const QString& path, int busy_timeout_ms, bool writes,
         const std::function<void(SqliteConnection&)>& work) {
    std::unique_ptr<SqliteConnection> db;
    try {
        // The connection waits out locks itself (sqlite3_busy_timeout). WAL mode is kept in the
        // file: a write makes sure of it, a read works in any mode.
        db = std::make_unique<SqliteConnection>(path, std::max(0, busy_timeout_ms));
        if (writes) db->exec("PRAGMA journal_mode=WAL");
        db->exec(writes ? "BEGIN IMMEDIATE" : "BEGIN");
        work(*db);
        db->exec("COMMIT");
    } catch (const Error& e) {
        // Read before the rollback, which resets it.
        const int code = db ? sqlite3_extended_errcode(db->handle()) & 0xff : SQLITE_OK;
        if (db && !sqlite3_get_autocommit(db->handle())) {
            sqlite3_exec(db->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        }
        if (code == SQLITE_BUSY || code == SQLITE_LOCKED) throw PublishRecordStoreBusy(e.message());
        throw;
    } catch (...) {
        if (db && !sqlite3_get_autocommit(db->handle())) {
            sqlite3_exec(db->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        }
        throw;
    }
}

std::vector<Json> all_rows(SqliteStatement& statement) {
    std::vector<Json> rows;
    while (statement.step()) rows.push_back(statement.row());
    return rows;
}

bool schema_has(SqliteConnection& db, const char* type, const char* name) {
    SqliteStatement find(db, "SELECT 1 FROM sqlite_master WHERE type = ?1 AND name = ?2");
    find.bind(1, QString::fromUtf8(type));
    find.bind(2, QString::fromUtf8(name));
    return find.step();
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
    run(database_path_, BUSY_TIMEOUT_MS, true, [](SqliteConnection& db) {
        db.exec(kCreateTable);
        db.exec(kCreateLatestIndex);
        db.exec(kCreateStatusIndex);
        db.exec(kCreateFailedSearchIndex);
        // A database from before the table, or one whose triggers were lost: the table is
        // worked out once from the records, and the triggers keep it from then on.
        const bool complete = schema_has(db, "table", "publish_record_retryable") &&
                              schema_has(db, "trigger", kInsertTrigger) &&
                              schema_has(db, "trigger", kDeleteTrigger) &&
                              schema_has(db, "trigger", kUpdateTrigger);
        if (!complete) {
            db.exec(kCreateRetryable);
            for (const char* trigger : {kInsertTrigger, kDeleteTrigger, kUpdateTrigger}) {
                db.exec(create_trigger(trigger).c_str());
            }
            db.exec("DELETE FROM publish_record_retryable");
            db.exec(kFillRetryable);
        }
        if (!sqlite_has_fts5()) return;
        // The same for the search index: built once from the records when it or one of its
        // triggers is missing (about ten seconds for a million records).
        const bool searchable = schema_has(db, "table", kSearchTable) &&
                                schema_has(db, "trigger", kSearchInsertTrigger) &&
                                schema_has(db, "trigger", kSearchDeleteTrigger) &&
                                schema_has(db, "trigger", kSearchUpdateTrigger);
        if (searchable) return;
        db.exec(kCreateSearch);
        for (const char* trigger :
             {kSearchInsertTrigger, kSearchDeleteTrigger, kSearchUpdateTrigger}) {
            db.exec(create_search_trigger(trigger).c_str());
        }
        db.exec("INSERT INTO publish_record_search (publish_record_search) VALUES ('rebuild')");
    });
    searchable_ = sqlite_has_fts5();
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
    qint64 id = 0;
    run(database_path_, BUSY_TIMEOUT_MS, true, [&](SqliteConnection& db) {
        SqliteStatement insert(db,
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
        id = db.last_insert_id();
    });
    return id;
}

std::vector<Json> PublishRecordStore::list_records(const QString& keyword, const QString& status,
                                                   int limit, int busy_timeout_ms) {
    const QString word = keyword.trimmed();
    QString wanted_status = status.trimmed();
    if (wanted_status == kAllStatuses) wanted_status.clear();
    const qint64 clamped = std::clamp(limit, 1, kMaxLimit);

    // An absent keyword or status is switched off by a flag parameter. Failures are read through
    // their own index, which the planner takes only when named and with the status written out.
    // A search tests the records one by one, and instr() costs a fifth to a quarter less than
    // LIKE; it finds the same records only for a keyword without wildcards and without ASCII
    // letters (the only ones LIKE matches regardless of case).
    // Any other search with a keyword of three characters or more walks the search index's
    // candidates newest first and tests only those, stopping at the limit like the scan: as
    // fast for a keyword in every record, far faster for a rare one. The failures' index stays
    // the faster way to a keyword among the failures.
    const bool failures = wanted_status == kFailed;
    const bool plain = std::none_of(word.begin(), word.end(), [](QChar c) {
        return c == QLatin1Char('%') || c == QLatin1Char('_') ||
               (c.unicode() < 0x80 && c.isLetter());
    });
    const QString index_query = searchable_ && !failures ? index_query_of(word) : QString();
    const auto match = [plain](const std::string& r) {
        return plain
                   ? "(?1 = '' OR instr(" + r + "account_name, ?1) OR instr(" + r +
                         "task_name, ?1) OR instr(" + r + "media_path, ?1) OR instr(" + r +
                         "failure_reason, ?1))"
                   : "(?1 = '' OR " + r + "account_name LIKE ?2 OR " + r + "task_name LIKE ?2 OR " +
                         r + "media_path LIKE ?2 OR " + r + "failure_reason LIKE ?2)";
    };
    const std::string sql =
        failures ? "SELECT * FROM publish_records INDEXED BY idx_publish_records_failed_search "
                   "WHERE " +
                       match("") + " AND status = '失败' ORDER BY id DESC LIMIT ?4"
        : !index_query.isEmpty()
            ? "SELECT r.* FROM publish_record_search AS s JOIN publish_records AS r "
              "ON r.id = s.rowid WHERE s.publish_record_search MATCH ?5 AND " +
                  match("r.") + " AND (?3 = '' OR r.status = ?3) ORDER BY s.rowid DESC LIMIT ?4"
            : "SELECT * FROM publish_records WHERE " + match("") +
                  " AND (?3 = '' OR status = ?3) ORDER BY id DESC LIMIT ?4";
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<Json> rows;
    run(database_path_, busy_timeout_ms, false, [&](SqliteConnection& db) {
        SqliteStatement select(db, sql.c_str());
        select.bind(1, word);
        select.bind(2, QStringLiteral("%") + word + QStringLiteral("%"));
        if (!failures) select.bind(3, wanted_status);
        select.bind(4, clamped);
        if (!index_query.isEmpty()) select.bind(5, index_query);
        rows = all_rows(select);
    });
    return rows;
}

QString PublishRecordStore::search_index_query(const QString& keyword) {
    return index_query_of(keyword.trimmed());
}

std::vector<Json> PublishRecordStore::latest_for_task(const QString& task_path,
                                                      int busy_timeout_ms) {
    const QString path = resolve_task_path(task_path);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<Json> rows;
    run(database_path_, busy_timeout_ms, false, [&](SqliteConnection& db) {
        SqliteStatement select(db,
                               "SELECT * FROM publish_records WHERE id IN ("
                               "SELECT MAX(id) FROM publish_records WHERE task_path = ?1 "
                               "GROUP BY account_name, row_index) "
                               "ORDER BY row_index, id");
        select.bind(1, path);
        rows = all_rows(select);
    });
    return rows;
}

bool PublishRecordStore::has_success(const QString& task_path, int row_index,
                                     const QStringList& media_paths, int busy_timeout_ms) {
    if (media_paths.isEmpty()) return false;
    Json paths = Json::array();
    for (const QString& media : media_paths) paths.push_back(json::str(media));
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    bool found = false;
    run(database_path_, busy_timeout_ms, false, [&](SqliteConnection& db) {
        SqliteStatement select(db,
                               "SELECT 1 FROM publish_records WHERE task_path = ?1 "
                               "AND row_index = ?2 AND status = ?3 "
                               "AND media_path IN (SELECT value FROM json_each(?4)) LIMIT 1");
        select.bind(1, resolve_task_path(task_path));
        select.bind(2, qint64(row_index));
        select.bind(3, QStringLiteral("成功"));
        select.bind(4, QString::fromUtf8(json::dump_compact(paths)));
        found = select.step();
    });
    return found;
}

std::vector<Json> PublishRecordStore::retryable_failures(const std::vector<qint64>& ids,
                                                         int busy_timeout_ms) {
    const char* sql =
        "SELECT r.* FROM publish_record_retryable AS f "
        "JOIN publish_records AS r ON r.id = f.id "
        "WHERE r.status = ?1 "
        "AND (?2 = 0 OR f.id IN (SELECT value FROM json_each(?3))) "
        "ORDER BY f.id";
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<Json> rows;
    run(database_path_, busy_timeout_ms, false, [&](SqliteConnection& db) {
        SqliteStatement select(db, sql);
        select.bind(1, kFailed);
        select.bind(2, qint64(ids.empty() ? 0 : 1));
        select.bind(3, id_array(ids));
        rows = all_rows(select);
    });
    return rows;
}

std::vector<qint64> PublishRecordStore::retryable_failure_ids(int busy_timeout_ms) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<qint64> ids;
    run(database_path_, busy_timeout_ms, false, [&](SqliteConnection& db) {
        SqliteStatement select(db, "SELECT id FROM publish_record_retryable ORDER BY id");
        while (select.step()) ids.push_back(select.integer(0));
    });
    return ids;
}

int PublishRecordStore::delete_records(const std::vector<qint64>& ids, int busy_timeout_ms) {
    if (ids.empty()) return 0;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    qint64 deleted = 0;
    run(database_path_, busy_timeout_ms, true, [&](SqliteConnection& db) {
        SqliteStatement remove(
            db, "DELETE FROM publish_records WHERE id IN (SELECT value FROM json_each(?1))");
        remove.bind(1, id_array(ids));
        remove.step();
        deleted = db.changes();
    });
    return int(deleted);
}

int PublishRecordStore::clear(int busy_timeout_ms) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    qint64 deleted = 0;
    run(database_path_, busy_timeout_ms, true, [&](SqliteConnection& db) {
        // Row by row through the delete trigger, a million records would take many seconds;
        // without it SQLite empties the table at once. The trigger is back before the commit, so
        // no other connection ever sees the table without it.
        db.exec((std::string("DROP TRIGGER IF EXISTS ") + kDeleteTrigger).c_str());
        const bool searchable = schema_has(db, "trigger", kSearchDeleteTrigger);
        db.exec((std::string("DROP TRIGGER IF EXISTS ") + kSearchDeleteTrigger).c_str());
        db.exec("DELETE FROM publish_records");
        deleted = db.changes();
        db.exec("DELETE FROM publish_record_retryable");
        db.exec(create_trigger(kDeleteTrigger).c_str());
        if (searchable) {
            db.exec(
                "INSERT INTO publish_record_search (publish_record_search) "
                "VALUES ('delete-all')");
            db.exec(create_search_trigger(kSearchDeleteTrigger).c_str());
        }
    });
    return int(deleted);
}

}  // namespace chenglan
