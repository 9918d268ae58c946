#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <map>
#include <memory>
#include <optional>

#include "services/alerts/alert_sink.h"
#include "services/model/account.h"
#include "services/model/task_modes.h"
#include "services/publishing/process_task_controller.h"
#include "services/publishing/profile_chrome_closer.h"
#include "services/publishing/task_queue_plan.h"
#include "services/publishing/task_queue_ui.h"
#include "services/tasks/publish_timing.h"
#include "support/json_io.h"

namespace chenglan {

class AccountProxyGate;
class JsonStore;
class TaskService;

// The window polls the workers this often (its timer calls poll_account_workers).
constexpr int ACCOUNT_WORKER_POLL_INTERVAL_MS = 250;
// One poll applies events for at most this long, so the window's thread stays responsive
// however fast the workers write; what is left waits for the next poll.
constexpr int ACCOUNT_WORKER_POLL_BUDGET_MS = 25;

// One account's share of one task workbook: "{task path}\x1F{account name stripped}".
QString account_task_key(const QString& task_path, const QString& account_name);

struct AccountTaskParts {
    QString task_path;
    QString account_name;
};
// Splits at the last 0x1F; a key without one is a path named after its account.
AccountTaskParts account_task_parts(const QString& key);

struct AccountTaskContext {
    Account account;
    QString task_path;
    bool headless = true;
    bool dry_run = true;
    int daily_limit = 5;
    int published_today = 0;
    QString logical_task_id;  // account tasks with the same id never run side by side
    QString task_name;
    std::optional<int> turn_size;  // interval publishing only
    QList<TaskRow> rows;
    Json settings = Json::object();
};

struct RunningAccountTask {
    std::unique_ptr<ProcessTaskController> controller;  // owns the worker process
    AccountTaskContext context;
    bool terminal_received = false;
    QList<QByteArray> pending_lines;  // read from the worker, not yet applied
};

// How a worker is started. The program passes its own executable and ACCOUNT_WORKER_ARG.
struct WorkerLaunch {
    QString program;
    QStringList arguments;
    QString stderr_path;  // empty: the worker's diagnostics go to this process's stderr
};

// The window's queue of account tasks: which may run side by side (at most max_workers, never two
// of one logical task, never one account twice), their worker processes, the polling that turns
// worker events into log lines, progress, account updates and run states, and pause, resume and
// stop. Lives on the window thread; nothing here is thread-safe. A stop only sends the stop line
// and hands the account's Chrome to a closer that works off this thread; the stopped workers
// end on their own and the polls see them go. An account whose browser is still being closed
// starts no new worker.
class AccountTaskQueue {
  public:
    AccountTaskQueue(JsonStore& store, TaskService& tasks, const AccountProxyGate& proxies,
                     TaskQueueUi& ui, QString app_dir, WorkerLaunch worker,
                     CloseProfileChrome close_chrome, ControllerWaits waits = {});
    // Every worker process is killed; closes of browsers under way are waited for.
    ~AccountTaskQueue();
    AccountTaskQueue(const AccountTaskQueue&) = delete;
    AccountTaskQueue& operator=(const AccountTaskQueue&) = delete;

    const QHash<QString, RunState>& task_run_states() const { return run_states_; }
    const QStringList& task_queue() const { return queue_; }
    const QHash<QString, AccountTaskContext>& task_context() const { return contexts_; }
    const std::map<QString, RunningAccountTask>& running_tasks() const { return running_; }

    int max_concurrent_accounts() const;
    RunState task_state(const QString& task_path) const;
    QStringList cached_task_account_names(const QString& task_path) const;
    QStringList task_worker_keys(const QString& task_path) const;

    // "开始任务" of the task list. A real run asks first.
    QueueDecision execute_task_file(const QString& task_path, Consent consent = Consent::NotAsked);
    // True when queued. `rows` absent: read afresh. `retry_row_indices`: a retry of exactly
    // these rows.
    bool enqueue_account_task(const QString& task_path, const Account& account, bool headless,
                              bool dry_run, const QString& logical_task_id,
                              std::optional<int> turn_size,
                              const std::optional<QList<TaskRow>>& rows = std::nullopt,
                              const std::optional<QList<int>>& retry_row_indices = std::nullopt);
    void pump_task_queue();
    // Every ACCOUNT_WORKER_POLL_INTERVAL_MS.
    void poll_account_workers();
    // Events were left for the next poll: the window polls again as soon as it is free.
    bool has_pending_events() const;
    void queued_task_finished(const QString& key, const Json& results);
    void queued_task_failed(const QString& key, const QString& error_text);

    void pause_task(const QString& task_path);
    void resume_task(const QString& task_path);
    // Asks first while an account task of the workbook runs or waits.
    QueueDecision stop_task(const QString& task_path, Consent consent = Consent::NotAsked);
    // The settings page's "开始运行选中账号" (a real run asks first) and "停止任务".
    QueueDecision start_publish(Consent consent = Consent::NotAsked);
    void stop_all_tasks();
    // After an edit of the task's settings: its account task shows "已停止" again, unless it
    // is queued or running.
    void mark_task_stopped(const QString& task_path, const QString& account_name);
    // Whether an account task of the workbook has a worker running now.
    bool task_running(const QString& task_path) const;
    // Running, or waiting in the queue.
    bool task_active(const QString& task_path) const;
    // Before the workbook is deleted: its queued account tasks leave the queue, and their
    // contexts and states are dropped. Running ones are left alone.
    void forget_task(const QString& task_path);
    // Picture seam: every account task of the workbook shows `state`, with no worker behind it.
    void _show_task_state(const QString& task_path, RunState state);
    // With the window: drops the queue and ends every worker and its Chrome.
    void shutdown();
    // Waits up to `timeout_ms` for the browsers that stops handed over to be closed; true when
    // none is left. The window never calls it; its polls notice the closes.
    bool wait_for_browser_closes(int timeout_ms) { return closer_.wait(timeout_ms); }
    // Where account tasks that end "异常" are reported; none by default.
    void set_alerts(AlertSink* alerts) { alerts_ = alerts; }

  private:
    TaskBatchInfo batch_info(const QString& task_path) const;
    QStringList known_task_keys(const QString& task_path) const;
    bool is_active(const QString& key) const;
    // The task's running account tasks that pause and resume apply to.
    QStringList pausable_keys(const QString& task_path) const;
    void set_state(const QString& key, RunState state) { run_states_[key] = state; }
    RunState state_of(const QString& key) const;
    // The state, log line and refresh a refusal leaves behind.
    void apply_refusal(const QString& key, const QueueRefusal& refusal);
    // Stores the run choice as the new defaults of the settings page.
    void store_run_choice(const RunChoice& run);
    bool start_worker(const QString& key, AccountTaskContext context);
    // Progress events of one poll, saved once per workbook at its end.
    struct ProgressBatch {
        struct Workbook {
            int total = 0;
            QList<int> completed;
            QHash<QString, int> daily_increments;  // by account
        };
        QHash<QString, Workbook> workbooks;  // by file name
    };
    void apply_event(const QString& key, RunningAccountTask& task, const Json& event,
                     ProgressBatch& progress);
    void save_progress(const ProgressBatch& progress);
    struct WorkerTerminal {
        QString key;
        bool finished = false;
        Json results;
        QString error;
    };
    // Applies the task's lines read so far, in order, up to its terminal event (returned) or,
    // given a budget, until that is spent.
    std::optional<WorkerTerminal> apply_pending(const QString& key, RunningAccountTask& task,
                                                ProgressBatch& progress,
                                                const QElapsedTimer* budget);
    RunningAccountTask take_running(const QString& key);
    void log(const QString& message) { ui_.log(message); }

    JsonStore& store_;
    TaskService& tasks_;
    const AccountProxyGate& proxies_;
    TaskQueueUi& ui_;
    QString app_dir_;
    WorkerLaunch worker_;
    ControllerWaits waits_;
    // Before the workers (declared later, ended first), whose stops hand it their browsers.
    ProfileChromeCloser closer_;

    QHash<QString, RunState> run_states_;
    QStringList queue_;
    QHash<QString, AccountTaskContext> contexts_;
    std::map<QString, RunningAccountTask> running_;
    QStringList running_order_;  // start order, for a stable polling order
    QList<WorkerTerminal> waiting_terminals_;  // read, not yet handled
    int poll_start_ = 0;         // the worker read first rotates, so none waits behind the rest
    bool polling_ = false;
    AlertSink* alerts_ = nullptr;
};

}  // namespace chenglan
