/*
 * Offers task bookkeeping as a thin layer over a shared ConfigDocument, with the task name as the
 * key of every call. The object holds no data besides a reference to the document, so several
 * instances over one document see the same records. Setters persist their change before returning,
 * and no separate save call is needed.
 */
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "services/config/config_document.h"
#include "services/model/task_progress.h"
#include "support/json_io.h"

namespace chenglan {

// Task bookkeeping, by the workbook's file name: progress, daily counts, the last error and
// the batches a window run made.
class TaskBook {
  public:
    // The document is borrowed, not owned, and must outlive this object.
    explicit TaskBook(ConfigDocument& doc) : doc_(doc) {}

    // Rows at or beyond total are left out, so pass the real row count to get finished rows back.
    TaskProgress task_progress(const QString& task, int total = 0) const;
    // Takes the total from the stored entry, raised to the number of finished rows if that is
    // larger.
    TaskProgress task_progress_snapshot(const QString& task) const;
    void set_task_progress(const QString& task, const QList<int>& completed, int total);
    void reset_task_progress(const QString& task, int total);
    void delete_task_progress(const QString& task);
    int task_daily_published(const QString& task, int seed_if_missing = 0,
                             const QString& account_name = QString());
    // Today's count without writing anything: 0 when there is no entry for today.
    int published_today(const QString& task, const QString& account_name = QString()) const;
    int add_task_daily_published(const QString& task, int increment = 1,
                                 const QString& account_name = QString());
    void reset_task_daily_published(const QString& task, const QString& account_name = QString());
    Json task_error(const QString& task) const;
    void set_task_error(const QString& task, const Json& error);
    void clear_task_error(const QString& task);
    void register_task_batch(const QString& batch_name, const QStringList& task_names,
                             const QString& mode, int switch_count,
                             const Json& settings = Json::object(),
                             const QStringList& account_names = QStringList());
    // Returns a copy, or an empty object if there is none; changing it does not alter the
    // document.
    Json task_batch(const QString& task) const;
    void delete_task_batch_member(const QString& task);
    // Returns the names of the tasks whose entries were changed or created.
    QStringList update_task_batch_settings(const QString& task, const Json& settings,
                                           const QString& mode, int switch_count,
                                           const std::optional<QString>& batch_name = std::nullopt);

  private:
    ConfigDocument& doc_;
};

}  // namespace chenglan
