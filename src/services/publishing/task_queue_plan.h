#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

#include "services/model/account.h"
#include "services/model/task_modes.h"
#include "services/publishing/task_queue_ui.h"
#include "services/tasks/publish_timing.h"
#include "support/json_io.h"

// What the account-task queue decides, from plain values: which accounts a start offers, what it
// refuses and says, what it asks first, and which queued account task starts next. The queue
// gathers the values and carries the decisions out.
namespace chenglan {

// A task's state from its account tasks' states: the first of Running, Paused, Queued, Failed,
// DailyLimit present; else Completed when all are; else Stopped when one is; else NotStarted.
RunState combined_task_state(const QList<RunState>& states);

// The stable indices of one account's rows (name compared trimmed), in sheet order.
QList<int> account_row_indices(const QList<TaskRow>& rows, const QString& account_name);

// The run the operator chose: the settings page's controls, the stored settings for the ones the
// window could not read.
struct RunChoice {
    bool dry_run = true;
    bool headless = true;
    int workers = 1;  // 1..24
};
RunChoice run_choice(const RunControls& controls, bool stored_headless, int stored_workers);

// A task's batch entry as the queue uses it.
struct TaskBatchInfo {
    QString logical_task_id;
    QString task_name;
    AccountRotation rotation = AccountRotation::Sequential;
    int switch_count = 1;

    // Interval rotation hands each account this many rows per turn.
    std::optional<int> turn_size() const;
};

// Something the queue refuses to queue or start, and what it then records.
struct QueueRefusal {
    std::optional<RunState> state;  // the account task's state from now on; none: unchanged
    QString log;                    // empty: refused without a word
    bool refresh_task_list = false;
};

// Why a workbook could not be read.
struct WorkbookReadFailure {
    bool locked = false;  // another program holds it open
    QString message;
};

// "开始任务" of one workbook.
struct TaskStartFacts {
    QString file;  // the workbook's file name
    std::optional<WorkbookReadFailure> read_failure;
    QStringList names;        // the rows' accounts, in sheet order
    QList<Account> stored;    // every account the store knows
    bool any_active = false;  // an account task of this workbook runs or waits
    TaskBatchInfo batch;
    RunChoice run;
    Consent consent = Consent::NotAsked;
};

struct TaskStartPlan {
    std::optional<QueueNotice> refusal;     // nothing is stored or queued
    std::optional<QueueQuestion> question;  // the choice is stored, the rest waits for a yes
    QList<Account> accounts;                // offered to the queue, in sheet order
};
TaskStartPlan plan_task_start(const TaskStartFacts& facts);

// The word to the operator once every account was offered.
struct OfferSummary {
    QString log;  // empty: none
    std::optional<QueueNotice> notice;
};
OfferSummary task_start_summary(const TaskBatchInfo& batch, int queued);

// The settings page's "开始运行选中账号".
struct PublishStartPlan {
    std::optional<QueueNotice> refusal;
    std::optional<QueueQuestion> question;  // nothing is stored before the yes
    QString log;
};
PublishStartPlan plan_publish_start(int ticked, const RunChoice& run, Consent consent);
OfferSummary publish_start_summary(const QStringList& accounts_without_tasks, int queued);

// One account offered to the queue for one workbook.
struct EnqueueFacts {
    QString file;                         // the workbook's file name
    QString account_name;                 // trimmed
    Json batch;                           // the task's batch entry; its "settings" go to the worker
    std::optional<QString> read_failure;  // the workbook was read afresh and failed: why
    QList<TaskRow> rows;
    QSet<int> completed;  // stable indices published so far
    int published = 0;    // how many rows of the task are published
    std::optional<QList<int>> retry_row_indices;
    bool dry_run = true;
};

struct EnqueuePlan {
    std::optional<QueueRefusal> refusal;
    Json settings = Json::object();  // for the worker, with a retry's sorted row list
    bool timed = false;
    bool dry_run = true;
    int daily_limit = 5;
    int total = 0;
    int published = 0;
    QString file;
    QList<int> indices;       // the account's rows; a retry: those of them it names
    int done_by_account = 0;  // seeds the day's count when the store has none for today

    // A real run that is not timed waits for tomorrow once today's count reached the limit,
    // unless the whole task is published.
    std::optional<QueueRefusal> daily_limit_refusal(int published_today) const;
};
EnqueuePlan plan_enqueue(const EnqueueFacts& facts);

// A queued account task as the pump sees it.
struct QueuedEntry {
    QString account_name;  // from the key
    bool has_context = false;
    QString logical_task_id;
    QString profile_dir;
    bool workbook_exists = false;
};

// A running account task as the pump sees it.
struct RunningEntry {
    QString key_account;   // the account name of its key
    QString account_name;  // its account's name, trimmed
    QString logical_task_id;
    QString profile_dir;
};

// The queued entry that leaves the queue next: the first whose logical task does not run and
// whose account (name or profile) is not busy. `refusal` set: it cannot start at all.
struct NextStart {
    int index = -1;  // -1: the rest wait for a running account task to end
    std::optional<QueueRefusal> refusal;
};
NextStart plan_next_start(const QList<QueuedEntry>& queued, const QList<RunningEntry>& running);

}  // namespace chenglan
