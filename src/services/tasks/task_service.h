#pragma once

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <array>
#include <memory>
#include <optional>

#include "copywriting/copywriting_item.h"
#include "platform/file_lock.h"
#include "product/app_constants.h"
#include "services/tasks/publish_timing.h"
#include "support/json_io.h"

namespace chenglan {

// TASK_DIR_NAME ("任务表格目录", beside the executable) is a product constant.
extern const QString TASK_SHEET_TITLE;  // "小红书发布任务"

extern const QString ACCOUNT_NAME_HEADER;  // A
extern const QString MEDIA_PATH_HEADER;    // B; a row without it is no task row
extern const QString CAPTION_HEADER;       // C
extern const QString TITLE_HEADER;         // D
extern const QString TOPIC_HEADER;         // E
extern const QString PK_COVER_HEADER;      // F
extern const QString COLLECTION_HEADER;    // G
extern const QString LOCATION_HEADER;      // H
extern const QString GROUP_CHAT_HEADER;    // I
extern const QString DECLARATION_HEADER;   // J
extern const QString PUBLISH_TIME_HEADER;  // K
extern const QString PUBLISH_TYPE_HEADER;  // L
extern const QStringList TASK_HEADERS;     // A..L in order

// Widths of columns A..M; M has no header but Excel shows it beside the table.
extern const std::array<double, 13> TASK_COLUMN_WIDTHS;
// Dropdowns cover the item rows up to this sheet row.
constexpr int TASK_DROPDOWN_LAST_ROW = 2000;

// With the leading dot, lower case.
extern const QStringList VIDEO_EXTENSIONS;
extern const QStringList IMAGE_EXTENSIONS;

constexpr int TASK_EDIT_LOCK_TIMEOUT_MS = 20000;
constexpr int TASK_EDIT_LOCK_MIN_TIMEOUT_MS = 1000;

// One account's share of the items, in the order the accounts were given.
struct AccountItems {
    QString account;
    QStringList items;
    bool operator==(const AccountItems& o) const {
        return account == o.account && items == o.items;
    }
};

struct GeneratedTask {
    QString name;  // the file-safe task name
    QString path;  // the saved workbook
};

// A row's stable index: TASK_ROW_INDEX_KEY as an integer, at least 0; the fallback (at least 0)
// when the key is absent or no integer. Callers pass the row's position in its list.
int task_row_index(const TaskRow& row, int fallback = 0);
// 0 for no rows, else 1 + the largest stable index, so emptied rows inside the span still count.
int task_rows_total(const QList<TaskRow>& rows);
// A cell of a task row as consumers read it: empty for an empty cell, whole numbers without a
// decimal point, date-times as "yyyy-MM-dd HH:mm:ss".
QString task_cell_text(const TaskRow& row, const QString& header);

// The name a task's workbook is saved under: characters Windows forbids in file names become
// "_", blanks and dots are stripped from both ends. Nothing left: error.
QString task_file_safe_name(const QString& name);

// Holds the cross-process edit lock of one workbook ("{workbook}.lock" beside it) until the
// returned object is destroyed. Waits at most timeout_ms (never less than 1 s), then fails with
// "等待任务表格写入锁超时：{workbook file name}".
std::unique_ptr<platform::FileLock> _workbook_edit_lock(const QString& workbook,
                                                        int timeout_ms = TASK_EDIT_LOCK_TIMEOUT_MS);

// Owns the task workbooks: lists them, builds new ones from a media folder, reads their rows and
// makes the few changes the system ever makes to them. Errors are chenglan::Error with the
// operator's message; a failed change leaves the workbook on disk as it was.
class TaskService {
  public:
    // Creates the task directory (with its parents) inside app_dir.
    explicit TaskService(const QString& app_dir,
                         int edit_lock_timeout_ms = TASK_EDIT_LOCK_TIMEOUT_MS);

    const QString& task_dir() const { return task_dir_; }
    void set_edit_lock_timeout_ms(int ms) { edit_lock_timeout_ms_ = ms; }
    int edit_lock_timeout_ms() const { return edit_lock_timeout_ms_; }

    // Full paths of the workbooks directly in the task directory, by file name ignoring case.
    QStringList task_files() const;

    // Top-level videos and images, then videos anywhere below each subfolder, then each subfolder
    // holding images directly (one image note). Safe to call from any thread.
    QStringList scan_videos(const QString& folder) const;

    // Contiguous blocks: the first (n mod k) accounts take one item more. A name given twice or
    // a blank name takes no share of its own.
    QList<AccountItems> distribute(const QStringList& items, const QStringList& accounts) const;

    // The rows generate writes for these items, cells in the order of TASK_HEADERS, without
    // writing anything; timed slots are counted from `now`. Schedule errors as generate's.
    QList<QStringList> plan_rows(const QStringList& items, const QStringList& accounts,
                                 const QMap<QString, QString>& defaults, const Json& settings,
                                 const QList<CopywritingItem>& copywriting_items,
                                 CopywritingStrategy copywriting_strategy,
                                 const QDateTime& now) const;

    // Builds and saves "{task directory}/{file-safe name}.xlsx", which must not exist yet.
    // scanned_items: the items to use; none given scans the folder.
    GeneratedTask generate(const QString& folder, const QStringList& accounts,
                           const QMap<QString, QString>& defaults, const QString& task_name,
                           const Json& settings,
                           const std::optional<QStringList>& scanned_items = std::nullopt,
                           const QList<CopywritingItem>& copywriting_items = {},
                           CopywritingStrategy copywriting_strategy = CopywritingStrategy::Cycle) const;

    static QStringList account_names_from_rows(const QList<TaskRow>& rows);
    QStringList task_account_names(const QString& workbook) const;

    // The task rows of the active sheet: header → value for every column, plus the stable index
    // (sheet row − 2) and the sheet row. Rows without a media path (column B) are left out.
    QList<TaskRow> read_task(const QString& workbook) const;

    // Empties the cells of one published row in place, under the edit lock; returns its sheet
    // row. The row at the stable index wins when it matches, else the first matching row.
    int clear_task_row_contents(const QString& workbook, int row_index,
                                const QString& expected_account = QString(),
                                const QString& expected_media = QString()) const;

    // After a settings edit: the unpublished rows take the defaults' controlled columns and the
    // copywriting assignment; completed rows stay as they are.
    void update_task_defaults(
        const QString& workbook, const QMap<QString, QString>& defaults, const QSet<int>& completed,
        const QList<CopywritingItem>& copywriting_items = {},
        CopywritingStrategy copywriting_strategy = CopywritingStrategy::Cycle) const;

    // After a settings edit: the unpublished rows' publish time, per account (timed: fresh slots).
    void update_task_publish_schedule(const QString& workbook, const Json& settings,
                                      const QSet<int>& completed) const;

  private:
    QString task_dir_;
    int edit_lock_timeout_ms_;
};

}  // namespace chenglan
