#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <mutex>
#include <vector>

#include "support/error.h"
#include "support/json_io.h"

namespace chenglan {

// Another connection held the database's lock for the whole wait of an operation, which
// therefore changed nothing.
class PublishRecordStoreBusy : public Error {
  public:
    using Error::Error;
};

// The publish records in the SQLite table "publish_records". Written by every account worker and
// read and pruned by the window at the same time: each operation opens its own connection in
// write-ahead-log mode and waits up to 20 s for the others (a caller that must not stall, such as
// a page of the window, passes a shorter wait). A record is an object keyed by the column names,
// in table order, with "id" and "row_index" as integers.
class PublishRecordStore {
  public:
    static constexpr int BUSY_TIMEOUT_MS = 20000;

    // Creates the parent folder, the table and its indexes when missing, and brings the search
    // aids of a database written by an earlier version up to date.
    explicit PublishRecordStore(const QString& database_path);

    const QString& database_path() const { return database_path_; }

    // The id of the new record. An empty `created_at` means now, as local "yyyy-MM-dd HH:mm:ss".
    qint64 add(const QString& task_name, const QString& task_path, const QString& account_name,
               int row_index, const QString& media_path, const QString& publish_type,
               const QString& status, const QString& failure_stage = QString(),
               const QString& failure_reason = QString(), const QString& failure_advice = QString(),
               const QString& created_at = QString());

    // An operation waits up to `busy_timeout_ms` (else BUSY_TIMEOUT_MS) for a lock another
    // connection holds, then fails with PublishRecordStoreBusy.

    // Newest first. The keyword (trimmed) is a LIKE pattern, "%" and "_" included, matched
    // against account, task, media and failure reason; a status of "全部状态" or blank is no
    // filter. The limit is clamped to 1..10000.
    std::vector<Json> list_records(const QString& keyword = QString(),
                                   const QString& status = QString(), int limit = 1000,
                                   int busy_timeout_ms = BUSY_TIMEOUT_MS);
    // The search index's query for a keyword (trimmed); empty when the index cannot answer it
    // and the search tests every record instead.
    static QString search_index_query(const QString& keyword);
    // The latest record of every account and row of the task (path resolved first), ordered by
    // row index, then id.
    std::vector<Json> latest_for_task(const QString& task_path,
                                      int busy_timeout_ms = BUSY_TIMEOUT_MS);
    // Whether any record of this row of the task (path resolved first) says "成功" for one of
    // these media paths, whoever published it and whatever came after.
    bool has_success(const QString& task_path, int row_index, const QStringList& media_paths,
                     int busy_timeout_ms = BUSY_TIMEOUT_MS);
    // Failures that are still the latest record of their row, by id; limited to `ids` when given.
    std::vector<Json> retryable_failures(const std::vector<qint64>& ids = {},
                                         int busy_timeout_ms = BUSY_TIMEOUT_MS);
    // The ids of all retryable failures, ascending.
    std::vector<qint64> retryable_failure_ids(int busy_timeout_ms = BUSY_TIMEOUT_MS);
    // Number of records deleted.
    int delete_records(const std::vector<qint64>& ids, int busy_timeout_ms = BUSY_TIMEOUT_MS);
    int clear(int busy_timeout_ms = BUSY_TIMEOUT_MS);

    // The form under which a task's records are stored and looked up: absolute, cleaned, links
    // resolved as far as the path exists.
    static QString resolve_task_path(const QString& path);

  private:
    QString database_path_;
    bool searchable_ = false;  // the search index is there and this SQLite can read it
    std::recursive_mutex mutex_;
};

}  // namespace chenglan
