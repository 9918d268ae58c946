#pragma once

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

#include "services/model/task_modes.h"
#include "services/tasks/publish_timing.h"

namespace chenglan {

// The creator site's limits a row is held to before anything is uploaded. Every figure is in
// this one table, with where it comes from; change them here when the site changes them.
struct CreatorLimits {
    // Video upload notes of the creator site ("支持常用视频格式，推荐使用 mp4、mov"): the common
    // containers its uploader takes; lower case, with the dot. Includes every VIDEO_EXTENSIONS
    // suffix a scanned folder can give.
    QStringList video_suffixes;
    // Same notes: "最大 20GB" per video file.
    qint64 video_max_bytes = 0;
    // The images the publish-page driver uploads from an image note's folder (.gif is not taken).
    QStringList note_image_suffixes;
    // Image note upload: at most 18 images per note.
    int note_max_images = 0;
    // Publish page: title input at most 20 characters, body at most 1,000, at most 10 topics.
    int title_max_chars = 0;
    int description_max_chars = 0;
    int max_topics = 0;
    // Timed publish: a time from now up to 14 days ahead (TIMED_HORIZON_DAYS).
    int timed_max_days = 0;
};
const CreatorLimits& creator_limits();

// What one task's pending rows are checked against.
struct TaskCheckInput {
    QList<TaskRow> rows;  // as read_task gives them, or as plan_rows will write them
    QSet<int> completed;  // stable indices already published: not checked
    std::optional<PublishMode> publish_mode;  // the task's mode; absent: unknown text
    // Media of a cloud task are downloaded by the run, so nothing is on disk to look at yet.
    bool media_downloaded_by_run = false;
    QStringList batch_accounts;   // the task's accounts; empty: not known, so not checked
    QSet<QString> account_names;  // names (trimmed) of the stored account records
    QStringList only_accounts;    // rows of these accounts only; empty: every row
    QDateTime now;
};

struct RowProblems {
    int row_index = 0;  // stable index (sheet row − 2)
    int sheet_row = 0;  // what the operator sees in Excel
    QString account;
    QStringList problems;  // plain Chinese, one per problem
};

// The pending rows that have at least one problem, in row order; a clean row is left out. Each
// distinct media path is looked at once on disk. Safe to call from any thread.
QList<RowProblems> check_task_rows(const TaskCheckInput& input);

// Cells in TASK_HEADERS order (as plan_rows gives them) as a task row with stable index `index`.
TaskRow task_row_from_cells(const QStringList& cells, int index);

// One line per row, "第 {sheet row} 行（{account}）：{problem}；{problem}", for the first `limit`
// rows; then "……另有 {n} 行" when more are left out.
QStringList task_problem_lines(const QList<RowProblems>& rows, int limit);

}  // namespace chenglan
