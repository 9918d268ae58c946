/*
 * Runs publish tasks as one child process per workbook and account, and keeps queue, run states
 * and stored progress in step with them. A key of workbook path and account name moves from queue_
 * and contexts_ to running_ and running_order_, and returns to the queue's tail when an interval
 * turn leaves rows over. enqueue_account_task admits work, pump_task_queue starts what fits,
 * poll_account_workers applies the workers' JSON lines, and the queued_task handlers end a run and
 * pump again. Progress must be stored before an end is handled, because the remaining rows are
 * counted from the store.
 */
#include "services/publishing/account_task_queue.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QSet>
#include <algorithm>

#include "services/browser/proxy_gate.h"
#include "services/config/json_store.h"
#include "services/proxies/proxy_ops.h"
#include "services/publishing/creator_checks.h"
#include "services/tasks/task_service.h"
#include "support/error.h"
#include "xlsx/workbook_error.h"

namespace chenglan {

namespace {

// Joins path and account name in a key. account_task_parts splits at the last one, so an account
// name containing this character would be cut in the wrong place.
const QChar kKeySeparator(0x1F);

QString file_name_of(const QString& path) {
    return QFileInfo(path).fileName();
}

QString stem_of(const QString& path) {
    return QFileInfo(path).completeBaseName();
}

// Entries that are not whole numbers within 0..INT_MAX are dropped rather than failing the event:
// [3, -1, 7] gives [3, 7]. A value that is not an array gives an empty list.
QList<int> int_list(const Json& value) {
    QList<int> out;
    if (!value.is_array()) return out;
    for (const Json& v : value) {
        qint64 n = 0;
        if (json::as_whole_number(v, &n) && n >= 0 && n <= INT_MAX) out.append(int(n));
    }
    return out;
}

QString utf8_of(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

// Tells a workbook held open by another program from one that cannot be read for other reasons, so
// the callers can word their messages differently.
bool is_locked_workbook(const std::exception& e) {
    const auto* access = dynamic_cast<const xlsx::WorkbookAccessError*>(&e);
    return access && access->permission_denied();
}

// Everything the worker needs, as the worker protocol's argument line.
Json worker_arguments(const QString& app_dir, const AccountTaskContext& ctx,
                      const std::optional<ProxyEndpoint>& proxy, const QList<int>& completed,
                      int total) {
    Json args = Json::object();
    args["app_dir"] = json::str(app_dir);
    const Json full = ctx.account.to_json();
    Json account = Json::object();
    // Only the named fields reach the worker; a new account field the worker needs must be added
    // here. Fields absent from the record are left out rather than sent as null.
    for (const char* key : {"name", "group", "profile_dir", "port", "xhs_id", "status",
                            "created_at", "status_detail", "proxy_id"}) {
        if (full.contains(key)) account[key] = full[key];
    }
    args["account"] = account;
    // The key is present in both cases, with null standing for an account that runs without a
    // proxy.
    args["proxy"] = proxy ? proxy->to_json() : Json();
    args["task_path"] = json::str(ctx.task_path);
    Json done = Json::array();
    for (int i : completed) done.push_back(i);
    args["completed"] = done;
    args["total"] = total;
    args["headless"] = ctx.headless;
    args["dry_run"] = ctx.dry_run;
    args["max_items"] = ctx.turn_size ? Json(*ctx.turn_size) : Json();
    // Out-of-range counts are lifted here, so the worker receives a limit of at least 1 and a
    // published count of at least 0.
    args["daily_limit"] = std::max(1, ctx.daily_limit);
    args["published_today"] = std::max(0, ctx.published_today);
    args["task_rows"] = TaskRow::list_to_json(ctx.rows);
    args["task_settings"] = ctx.settings.is_object() ? ctx.settings : Json::object();
    return args;
}

}  // namespace

// The name is trimmed so that " A " and "A" share one key. Build keys through this function, or
// lookups in the queue's tables will miss.
QString account_task_key(const QString& task_path, const QString& account_name) {
    return task_path + kKeySeparator + account_name.trimmed();
}

// A key without a separator is taken as a bare path, and the account name then falls back to the
// file name without its extension.
AccountTaskParts account_task_parts(const QString& key) {
    const int at = key.lastIndexOf(kKeySeparator);
    if (at < 0) return {key, stem_of(key)};
    return {key.left(at), key.mid(at + 1)};
}

AccountTaskQueue::AccountTaskQueue(JsonStore& store, TaskService& tasks,
                                   const AccountProxyGate& proxies, TaskQueueUi& ui,
                                   QString app_dir, WorkerLaunch worker,
                                   CloseProfileChrome close_chrome, ControllerWaits waits)
    : store_(store),
      tasks_(tasks),
      proxies_(proxies),
      ui_(ui),
      app_dir_(std::move(app_dir)),
      worker_(std::move(worker)),
      waits_(waits),
      closer_(std::move(close_chrome)) {}

AccountTaskQueue::~AccountTaskQueue() {
    // The window calls shutdown() while its services still exist; what is left here only loses
    // its processes (each ChildProcess kills its child).
    running_.clear();
}

// A setting of 0 counts as 1 and one of 100 as 24. It is read on each call, so a changed setting
// takes effect at the next pump without stopping workers that already run.
int AccountTaskQueue::max_concurrent_accounts() const {
    return std::clamp(store_.settings().max_workers(), 1, 24);
}

RunState AccountTaskQueue::state_of(const QString& key) const {
    return run_states_.value(key, RunState::NotStarted);
}

// Acts on idle keys only. A queued or running one has to go through stop_task, which also removes
// the queue entry or tells the worker.
void AccountTaskQueue::mark_task_stopped(const QString& task_path, const QString& account_name) {
    const QString key = account_task_key(task_path, account_name);
    if (!is_active(key)) set_state(key, RunState::Stopped);
}

// Counts live workers only; task_active also counts keys that are still waiting in the queue.
bool AccountTaskQueue::task_running(const QString& task_path) const {
    for (const QString& key : known_task_keys(task_path)) {
        if (running_.count(key) > 0) return true;
    }
    return false;
}

bool AccountTaskQueue::task_active(const QString& task_path) const {
    for (const QString& key : known_task_keys(task_path)) {
        if (is_active(key)) return true;
    }
    return false;
}

// A key with a live worker is skipped, because its run state is still read when the worker ends.
// For the others the queue entry and its context go together, so neither is left without its
// counterpart.
void AccountTaskQueue::forget_task(const QString& task_path) {
    for (const QString& key : known_task_keys(task_path)) {
        if (running_.count(key) > 0) continue;
        queue_.removeAll(key);
        contexts_.remove(key);
        run_states_.remove(key);
    }
}

void AccountTaskQueue::_show_task_state(const QString& task_path, RunState state) {
    for (const QString& key : task_worker_keys(task_path)) set_state(key, state);
}

bool AccountTaskQueue::is_active(const QString& key) const {
    return queue_.contains(key) || running_.count(key) > 0;
}

// Names come back trimmed, without duplicates and in the batch's order. A workbook without a
// usable batch entry gives an empty list, which the callers treat as "accounts unknown".
QStringList AccountTaskQueue::cached_task_account_names(const QString& task_path) const {
    const Json batch = store_.task_book().task_batch(file_name_of(task_path));
    QStringList names;
    if (!batch.is_object() || !batch.contains("accounts") || !batch["accounts"].is_array()) {
        return names;
    }
    for (const Json& v : batch["accounts"]) {
        const QString name = json::to_qstring(v).trimmed();
        if (!name.isEmpty() && !names.contains(name)) names.append(name);
    }
    return names;
}

// The result is not empty: with no cached names, "may.xlsx" yields one key whose account part is
// "may", so that the workbook still has a key to carry a state.
QStringList AccountTaskQueue::task_worker_keys(const QString& task_path) const {
    QStringList keys;
    for (const QString& name : cached_task_account_names(task_path)) {
        keys.append(account_task_key(task_path, name));
    }
    if (keys.isEmpty()) keys.append(account_task_key(task_path, stem_of(task_path)));
    return keys;
}

// The cached keys do not know accounts of a workbook without a batch entry, or ticked accounts
// the batch does not list; the queue's own tables do. The stand-in key named after the file
// counts only when nothing else is known.
QStringList AccountTaskQueue::known_task_keys(const QString& task_path) const {
    QStringList keys;
    for (const QString& name : cached_task_account_names(task_path)) {
        keys.append(account_task_key(task_path, name));
    }
    // The queue's tables hold keys of several workbooks, so each key's path is compared before it
    // is taken. A key already found through the cached names is not added twice.
    const auto add = [&](const QString& key) {
        if (!keys.contains(key) && account_task_parts(key).task_path == task_path) {
            keys.append(key);
        }
    };
    for (auto it = run_states_.cbegin(); it != run_states_.cend(); ++it) add(it.key());
    for (const QString& key : queue_) add(key);
    for (const auto& entry : running_) add(entry.first);
    if (keys.isEmpty()) keys = task_worker_keys(task_path);
    return keys;
}

RunState AccountTaskQueue::task_state(const QString& task_path) const {
    QList<RunState> states;
    for (const QString& key : known_task_keys(task_path)) states.append(state_of(key));
    return combined_task_state(states);
}

// Fills in what the batch entry lacks. Without a batch id the file's path identifies the task, and
// the absolute path stands in because canonicalFilePath() is empty for a file that does not exist.
// A switch count of 0 is raised to 1.
TaskBatchInfo AccountTaskQueue::batch_info(const QString& task_path) const {
    const Json batch = store_.task_book().task_batch(file_name_of(task_path));
    TaskBatchInfo info;
    info.logical_task_id = json::get_string(batch, "batch_id");
    if (info.logical_task_id.isEmpty()) {
        const QFileInfo fi(task_path);
        const QString resolved = fi.canonicalFilePath();
        info.logical_task_id =
            QStringLiteral("task:") + (resolved.isEmpty() ? fi.absoluteFilePath() : resolved);
    }
    info.task_name = json::get_string(batch, "batch_name").trimmed();
    if (info.task_name.isEmpty()) info.task_name = stem_of(task_path);
    info.rotation = account_rotation_from_text(json::get_string(batch, "mode"));
    info.switch_count = std::max(1, json::whole_number_or(batch, "switch_count", 1));
    return info;
}

// The parts of a refusal are independent: one without a state leaves the key's run state as it
// was, and one without a log text stays silent.
void AccountTaskQueue::apply_refusal(const QString& key, const QueueRefusal& refusal) {
    if (refusal.state) set_state(key, *refusal.state);
    if (!refusal.log.isEmpty()) log(refusal.log);
    if (refusal.refresh_task_list) ui_.refresh_task_list();
}

void AccountTaskQueue::store_run_choice(const RunChoice& run) {
    store_.settings().set_run_options(run.workers, run.headless);
}

// Returning a question means that nothing was queued. Each call reads the workbook, the accounts
// and the controls again, so a call made with consent works on the facts as they are then. A read
// failure goes into the plan instead of being thrown.
QueueDecision AccountTaskQueue::execute_task_file(const QString& task_path, Consent consent) {
    TaskStartFacts facts;
    facts.file = file_name_of(task_path);
    facts.consent = consent;
    QList<TaskRow> rows;
    try {
        rows = tasks_.read_task(task_path);
    } catch (const std::exception& e) {
        facts.read_failure = WorkbookReadFailure{is_locked_workbook(e), utf8_of(e)};
    }
    if (!facts.read_failure) {
        facts.names = TaskService::account_names_from_rows(rows);
        facts.stored = store_.account_book().accounts();
        facts.batch = batch_info(task_path);
        // The batch entry may not list every account in the sheet, so keys built from the rows
        // just read are checked as well.
        QStringList keys = known_task_keys(task_path);
        for (const QString& name : facts.names) keys.append(account_task_key(task_path, name));
        facts.any_active =
            std::any_of(keys.begin(), keys.end(), [&](const QString& k) { return is_active(k); });
        facts.run = run_choice(ui_.run_controls(), store_.settings().headless(),
                               store_.settings().max_workers());
    }
    const TaskStartPlan plan = plan_task_start(facts);
    if (plan.refusal) return QueueDecision::show(*plan.refusal);
    // Stored before the first enqueue, because pumping reads the worker limit back from the
    // settings. It also comes before the question, so the choice is kept even when the operator
    // declines.
    store_run_choice(facts.run);
    if (plan.question) return QueueDecision::ask(*plan.question);

    int queued = 0;
    for (const Account& account : plan.accounts) {
        // The rows already read are handed on, which spares one workbook read per account and
        // gives the accounts the same view of the sheet.
        if (enqueue_account_task(task_path, account, facts.run.headless, facts.run.dry_run,
                                 facts.batch.logical_task_id, facts.batch.turn_size(), rows)) {
            ++queued;
        }
    }
    const OfferSummary summary = task_start_summary(facts.batch, queued);
    if (!summary.log.isEmpty()) log(summary.log);
    if (summary.notice) return QueueDecision::show(*summary.notice);
    return QueueDecision::done();
}

// True means the task was accepted, not that it runs: the pump at the end may start it, leave it
// waiting or refuse it before this returns. False means the key was already active or the plan
// refused it. Without `rows` the workbook is read here.
bool AccountTaskQueue::enqueue_account_task(const QString& task_path, const Account& account,
                                            bool headless, bool dry_run,
                                            const QString& logical_task_id,
                                            std::optional<int> turn_size,
                                            const std::optional<QList<TaskRow>>& rows,
                                            const std::optional<QList<int>>& retry_row_indices) {
    const QString key = account_task_key(task_path, account.name);
    if (is_active(key)) return false;

    EnqueueFacts facts;
    facts.file = file_name_of(task_path);
    facts.account_name = account.name.trimmed();
    facts.retry_row_indices = retry_row_indices;
    facts.dry_run = dry_run;
    // A task offered again starts without the error of its last run.
    store_.task_book().clear_task_error(facts.file);
    facts.batch = store_.task_book().task_batch(facts.file);
    if (rows) {
        facts.rows = *rows;
    } else {
        try {
            facts.rows = tasks_.read_task(task_path);
        } catch (const std::exception& e) {
            facts.read_failure = utf8_of(e);
        }
    }
    // After a failed read the completed set stays empty and the plan is left to judge by
    // read_failure; a total taken from empty rows would say nothing about the workbook.
    if (!facts.read_failure) {
        const TaskProgress progress =
            store_.task_book().task_progress(facts.file, task_rows_total(facts.rows));
        facts.completed = QSet<int>(progress.completed.begin(), progress.completed.end());
        facts.published = progress.published;
    }

    const EnqueuePlan plan = plan_enqueue(facts);
    if (plan.refusal) {
        apply_refusal(key, *plan.refusal);
        return false;
    }
    // The daily limit is a second check because the count lookup needs done_by_account from the
    // plan. Until both have passed, neither queue_ nor contexts_ has been touched.
    const int published_today = store_.task_book().task_daily_published(
        facts.file, plan.done_by_account, facts.account_name);
    if (const auto refusal = plan.daily_limit_refusal(published_today)) {
        apply_refusal(key, *refusal);
        return false;
    }

    AccountTaskContext ctx;
    ctx.account = account;
    ctx.task_path = task_path;
    ctx.headless = headless;
    ctx.dry_run = dry_run;
    ctx.daily_limit = plan.daily_limit;
    ctx.published_today = published_today;
    ctx.logical_task_id = logical_task_id;
    ctx.task_name = batch_info(task_path).task_name;
    ctx.turn_size = turn_size;
    ctx.rows = facts.rows;
    ctx.settings = plan.settings;
    // Context, queue entry and state are all set before the pump runs, since it may take this very
    // key and look up its context at once.
    contexts_.insert(key, ctx);
    queue_.append(key);
    set_state(key, RunState::Queued);
    log(QStringLiteral("任务已进入队列：%1；当前排队 %2 个；全局并发上限 %3")
            .arg(facts.file)
            .arg(queue_.size())
            .arg(max_concurrent_accounts()));
    ui_.refresh_task_list();
    pump_task_queue();
    return true;
}

// Starts as many queued tasks as the limit and the planner allow. Both lists are rebuilt on each
// pass, because a start adds to running_ and a start or refusal shortens queue_.
void AccountTaskQueue::pump_task_queue() {
    while (!queue_.isEmpty() && int(running_.size()) < max_concurrent_accounts()) {
        QList<RunningEntry> running;
        for (const auto& [key, task] : running_) {
            running.append({account_task_parts(key).account_name,
                            task.context.account.name.trimmed(), task.context.logical_task_id,
                            task.context.account.profile_dir});
        }
        // A browser still being closed blocks its profile as a running worker would.
        for (const QString& profile : closer_.closing()) {
            running.append({QString(), QString(), QString(), profile});
        }
        // Positions here must match those in queue_, as the planner's index is used with takeAt()
        // below. An entry without a context is therefore passed on with its flag unset, not
        // skipped.
        QList<QueuedEntry> queued;
        for (const QString& key : queue_) {
            QueuedEntry entry;
            entry.account_name = account_task_parts(key).account_name;
            const auto ctx = contexts_.constFind(key);
            entry.has_context = ctx != contexts_.constEnd();
            if (entry.has_context) {
                entry.logical_task_id = ctx->logical_task_id;
                entry.profile_dir = ctx->account.profile_dir;
                entry.workbook_exists = QFileInfo(ctx->task_path).isFile();
            }
            queued.append(entry);
        }
        const NextStart next = plan_next_start(queued, running);
        if (next.index < 0) return;  // the rest wait for a running account task to end

        const QString key = queue_.takeAt(next.index);
        const auto ctx = contexts_.find(key);
        // A refused entry uses no slot, so the loop goes on to the next one. Its context may be
        // absent, hence the check before erasing.
        if (next.refusal) {
            if (ctx != contexts_.end()) contexts_.erase(ctx);
            apply_refusal(key, *next.refusal);
            continue;
        }
        // Dereferencing relies on the planner refusing an entry without a context rather than
        // choosing it to start.
        AccountTaskContext context = *ctx;
        contexts_.erase(ctx);
        // The result is not needed: a failed start leaves no entry in running_, so the loop
        // condition offers the slot to the next queued task.
        start_worker(key, std::move(context));
    }
}

// Launches one worker for a key that has already left queue_ and contexts_. A failure therefore
// marks the key Failed and is not retried; the operator has to offer the task again. Nothing is
// pumped here, since the calling loop goes on by itself.
bool AccountTaskQueue::start_worker(const QString& key, AccountTaskContext ctx) {
    const QString file = file_name_of(ctx.task_path);
    const QString account = ctx.account.name.trimmed();
    const int total = task_rows_total(ctx.rows);
    const TaskProgress progress = store_.task_book().task_progress(file, total);

    // Proxies are decided here, from stored test results only: a proxy that is not ready stops
    // the account task before any process or browser exists.
    const ProxyServiceConfig service = store_.settings().proxy_service_config();
    const EffectiveProxy effective = proxies_.lookup(ctx.account);
    // Affects only the log lines; whether the account may start is decided by admit() below.
    const bool managed = service.enabled && effective.proxy &&
                         is_managed_proxy(&*effective.proxy, service.managed_username);
    if (managed) log(QStringLiteral("【%1】正在使用已保存并检测通过的代理配置").arg(account));
    std::optional<ProxyEndpoint> proxy;
    try {
        // A throw ends the start. An empty result goes on and reaches the worker as a null proxy.
        proxy = AccountProxyGate::admit(effective);
    } catch (const std::exception& e) {
        const QString reason = utf8_of(e);
        const QString advice = QStringLiteral(
            "请进入代理IP管理点击“检测”；检测会一次完成公网IP、白名单、代理出口、小红书创作服务平台"
            "和真实Chrome出口验证。代理恢复前系统不会使用本机直连。");
        set_state(key, RunState::Failed);
        Json report = Json::object();
        report["stage"] = json::str(QStringLiteral("代理IP准备"));
        report["reason"] = json::str(reason);
        report["advice"] = json::str(advice);
        store_.task_book().set_task_error(file, report);
        if (alerts_)
            alerts_->task_ended_abnormally(account, file, json::get_string(report, "stage"),
                                           reason);
        log(QStringLiteral("【%1】任务已阻止启动：%2").arg(account, reason));
        log(QStringLiteral("处理建议：%1").arg(advice));
        ui_.refresh_task_list();
        return false;
    }
    if (managed && proxy) {
        log(QStringLiteral("【%1】代理缓存验证通过：%2 (%3:%4)")
                .arg(account, proxy->name, proxy->host)
                .arg(proxy->port));
    }

    // The completed rows come from the store at the moment of starting, not from the time of
    // queueing, so a later interval turn sees what the earlier ones published.
    Json args = worker_arguments(app_dir_, ctx, proxy, progress.completed, total);
    args["failure_evidence"] = store_.settings().failure_evidence();
    args["identity_pinning"] = store_.settings().identity_pinning();
    const QString turn =
        ctx.turn_size ? QStringLiteral("；间隔发布每轮 %1 条").arg(*ctx.turn_size) : QString();
    // Copied out, like the turn text above, because ctx is moved into the entry before the log
    // line is written.
    const bool dry_run = ctx.dry_run;
    RunningAccountTask entry;
    // The callback captures `this`, so a controller must not outlive the queue object; running_
    // owns it for that reason.
    entry.controller = std::make_unique<ProcessTaskController>(
        std::make_unique<platform::ChildProcess>(), ctx.account.profile_dir,
        [this](const QString& profile) { closer_.close(profile); }, waits_);
    entry.context = std::move(ctx);
    // Stays valid when the entry is moved into the map, because the move hands over the pointer
    // and leaves the controller where it is on the heap.
    ProcessTaskController& controller = *entry.controller;
    // Registered before the process starts, so that the failure path below can undo it with
    // take_running. running_ and running_order_ must change together: one is for lookup, the other
    // keeps the order of starting.
    running_.emplace(key, std::move(entry));
    running_order_.append(key);
    set_state(key, RunState::Running);
    log(QStringLiteral("开始执行任务：%1；正在运行 账号 %2；全局正在运行 %3/%4 个任务；%5")
            .arg(file, account)
            .arg(running_.size())
            .arg(max_concurrent_accounts())
            .arg(dry_run ? QStringLiteral("安全测试") : QStringLiteral("真实发布")) +
        turn);
    ui_.refresh_task_list();

    try {
        platform::ChildProcessOptions options;
        options.stderr_path = worker_.stderr_path;
        controller.process().start(worker_.program, worker_.arguments, options);
        // The arguments travel on stdin: they hold the proxy's protected password and the rows.
        controller.process().write_line(json::dump_compact(args));
    } catch (const std::exception& e) {
        // Reached both when the program does not start and when its arguments cannot be written.
        // In the second case a process already exists, so the controller is closed and not just
        // dropped.
        RunningAccountTask failed = take_running(key);
        failed.controller->close(true);
        set_state(key, RunState::Failed);
        log(QStringLiteral("账号工作进程启动失败：%1；%2").arg(file, utf8_of(e)));
        ui_.refresh_task_list();
        return false;
    }
    return true;
}

// The key must be in running_: for a missing one the extracted node is empty and mapped() is
// undefined. The caller receives the controller, whose lifetime then ends with the returned task.
RunningAccountTask AccountTaskQueue::take_running(const QString& key) {
    auto node = running_.extract(key);
    running_order_.removeAll(key);
    return std::move(node.mapped());
}

// Log and account events take effect at once, while progress is only gathered in `progress` until
// save_progress writes it. An event of another type is ignored.
void AccountTaskQueue::apply_event(const QString& key, RunningAccountTask& task, const Json& event,
                                   ProgressBatch& progress) {
    const QString type = json::get_string(event, "type");
    if (type == QLatin1String("log")) {
        log(json::get_string(event, "message"));
    } else if (type == QLatin1String("account_update")) {
        try {
            // Checked before the upsert so that an incomplete record cannot overwrite a stored
            // account. The failure is caught here and logged, and the worker carries on.
            if (!event.contains("account") || !event["account"].is_object()) {
                throw Error(QStringLiteral("账号数据不是对象"));
            }
            const Account account = Account::from_json(event["account"]);
            if (account.name.trimmed().isEmpty() || account.profile_dir.isEmpty()) {
                throw Error(QStringLiteral("账号数据缺少名称或账号文件夹"));
            }
            store_.account_book().upsert_account(account, json::get_string(event, "previous_name"));
        } catch (const std::exception& e) {
            log(QStringLiteral("账号状态回传失败：%1").arg(utf8_of(e)));
        }
    } else if (type == QLatin1String("progress")) {
        // Accounts of one workbook run in separate workers, so their progress is pooled under the
        // file name. The last total received stands, and completed rows may repeat until the save
        // merges them.
        ProgressBatch::Workbook& workbook =
            progress.workbooks[file_name_of(task.context.task_path)];
        workbook.total = json::whole_number_or(event, "total", task_rows_total(task.context.rows));
        workbook.completed += int_list(event.value("completed", Json()));
        const int increment = json::whole_number_or(event, "daily_increment", 0);
        if (increment > 0) {
            QString account = json::get_string(event, "account_name").trimmed();
            if (account.isEmpty()) account = account_task_parts(key).account_name;
            workbook.daily_increments[account] += increment;
        }
    }
}

// Writes the progress of one poll in a single save, merged with what the store already holds. An
// empty batch returns at once, so a quiet poll neither saves nor refreshes the window.
void AccountTaskQueue::save_progress(const ProgressBatch& progress) {
    if (progress.workbooks.isEmpty()) return;
    try {
        store_.config_document().in_one_save([&] {
            for (auto it = progress.workbooks.begin(); it != progress.workbooks.end(); ++it) {
                const QString& file = it.key();
                const ProgressBatch::Workbook& workbook = it.value();
                // Stored rows 0, 2 and reported rows 5, 2 become 0, 2, 5. unique() removes
                // neighbouring repeats only, so the sort has to come first.
                QList<int> merged =
                    store_.task_book().task_progress(file, workbook.total).completed;
                merged += workbook.completed;
                std::sort(merged.begin(), merged.end());
                merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
                store_.task_book().set_task_progress(file, merged, workbook.total);
                for (auto inc = workbook.daily_increments.begin();
                     inc != workbook.daily_increments.end(); ++inc) {
                    const int today =
                        store_.task_book().add_task_daily_published(file, inc.value(), inc.key());
                    // Keeps the count in the running context current. When an interval turn ends,
                    // that context is queued again and its count goes into the next worker's
                    // arguments; a stale one would start the turn with too low a count.
                    for (auto& [key, task] : running_) {
                        if (file_name_of(task.context.task_path) == file &&
                            account_task_parts(key).account_name == inc.key()) {
                            task.context.published_today = today;
                        }
                    }
                }
            }
        });
    } catch (const std::exception& e) {
        // A store that cannot save keeps the change for its next save; the workers go on.
        log(utf8_of(e));
    }
    ui_.refresh_task_list();
    ui_.refresh_records();
    ui_.refresh_dashboard();
}

// True when a further poll has work that is already in memory: ends not yet handled, or lines read
// but not applied before the time budget ran out.
bool AccountTaskQueue::has_pending_events() const {
    if (!waiting_terminals_.isEmpty()) return true;
    for (const auto& [key, task] : running_) {
        if (!task.terminal_received && !task.pending_lines.isEmpty()) return true;
    }
    return false;
}

// Applies a worker's lines in order until its terminal event, the end of the lines or the end of
// the budget. An empty result covers the last two, so the caller looks at pending_lines to tell
// them apart. A null budget means the lines are drained however long it takes.
std::optional<AccountTaskQueue::WorkerTerminal> AccountTaskQueue::apply_pending(
    const QString& key, RunningAccountTask& task, ProgressBatch& progress,
    const QElapsedTimer* budget) {
    while (!task.pending_lines.isEmpty()) {
        // Checked before a line is taken, so that running out of time leaves the line in place for
        // the next poll.
        if (budget && budget->elapsed() >= ACCOUNT_WORKER_POLL_BUDGET_MS) return std::nullopt;
        const QByteArray line = task.pending_lines.takeFirst();
        Json event;
        try {
            event = json::parse(line);
        } catch (const std::exception&) {
            continue;  // not an event; diagnostics belong on stderr
        }
        if (!event.is_object()) continue;
        const QString type = json::get_string(event, "type");
        if (type == QLatin1String("finished") || type == QLatin1String("failed")) {
            // Later polls skip this worker from here on, though it stays in running_ and keeps its
            // slot until its end is handled.
            task.terminal_received = true;
            task.pending_lines.clear();  // the terminal event is the worker's last
            WorkerTerminal t;
            t.key = key;
            t.finished = type == QLatin1String("finished");
            t.results = event.value("result", Json::array());
            t.error = json::get_string(event, "error");
            return t;
        }
        // An event that fails is logged and the next line is read, so one bad event does not cost
        // the worker's later progress or its terminal event.
        try {
            apply_event(key, task, event, progress);
        } catch (const std::exception& e) {
            log(utf8_of(e));
        }
    }
    return std::nullopt;
}

void AccountTaskQueue::poll_account_workers() {
    // A message box opened by a refresh must not let the timer run a second poll inside this one.
    if (polling_) return;
    // Clears the flag on each way out, exceptions included; a flag left set would turn every later
    // poll into an immediate return.
    struct Guard {
        bool& flag;
        ~Guard() { flag = false; }
    } guard{polling_};
    polling_ = true;
    // A profile whose browser has closed meanwhile may be what a queued task waited for.
    if (closer_.reap() && !queue_.isEmpty()) pump_task_queue();
    // Lines held per worker: beyond this the worker waits on its full pipe.
    constexpr int kMaxPendingLines = 4000;
    // Read per worker and poll: a worker writing as fast as it can must not keep the poll
    // splitting lines for longer than its budget.
    constexpr qsizetype kMaxReadPerPoll = 128 * 1024;
    QElapsedTimer budget;
    budget.start();
    QList<WorkerTerminal> terminals;
    ProgressBatch progress;
    QStringList order = running_order_;
    if (!order.isEmpty()) {
        // A different worker goes first on each poll, so one with many lines cannot use up the
        // budget ahead of the same others each time. With workers A, B, C and a start of 1 the
        // order is B, C, A. The modulo is taken again because the list may have shrunk.
        poll_start_ = poll_start_ % int(order.size());
        std::rotate(order.begin(), order.begin() + poll_start_, order.end());
        ++poll_start_;
    }
    for (const QString& key : order) {
        const auto it = running_.find(key);
        if (it == running_.end() || it->second.terminal_received) continue;
        RunningAccountTask& task = it->second;
        platform::ChildProcess& process = task.controller->process();
        process.flush_stdin();
        if (task.pending_lines.size() < kMaxPendingLines) {
            task.pending_lines += process.read_lines(kMaxReadPerPoll);
        }
        if (auto t = apply_pending(key, task, progress, &budget)) {
            terminals.append(*t);
            continue;
        }
        // An ended process is judged only once its held lines are used up. Otherwise a worker that
        // reported "finished" and exited before the poll caught up would count as crashed.
        if (task.pending_lines.isEmpty() && !process.is_running()) {
            // What the worker wrote just before it ended still counts, whatever the budget.
            task.pending_lines += process.read_lines();
            if (auto t = apply_pending(key, task, progress, nullptr)) {
                terminals.append(*t);
                continue;
            }
            // The process ended without a terminal event, which is treated as a failure. An exit
            // code of -1 in the text means that none was available.
            WorkerTerminal t;
            t.key = key;
            t.error = QStringLiteral("账号工作进程异常退出，退出码：%1")
                          .arg(process.exit_code().value_or(-1));
            terminals.append(t);
        }
    }
    // Saved before the terminal events, which read the stored progress.
    save_progress(progress);
    // A worker that ended without a terminal event does not have terminal_received set, so it is
    // found again on each poll while its end waits. Comparing keys keeps one end per worker in the
    // list.
    for (const WorkerTerminal& t : terminals) {
        const bool known = std::any_of(waiting_terminals_.begin(), waiting_terminals_.end(),
                                       [&t](const WorkerTerminal& w) { return w.key == t.key; });
        if (!known) waiting_terminals_.append(t);
    }
    // A stop of 24 workers ends them all at once: their ends are handled while the poll's budget
    // lasts (one at the least), the rest on the polls that follow.
    int handled = 0;
    while (!waiting_terminals_.isEmpty() &&
           (handled == 0 || budget.elapsed() < ACCOUNT_WORKER_POLL_BUDGET_MS)) {
        const WorkerTerminal t = waiting_terminals_.takeFirst();
        // An end whose task has already left running_ is dropped without counting as handled, so
        // it does not use up the one end each poll guarantees.
        if (!running_.count(t.key)) continue;
        ++handled;
        if (t.finished) {
            queued_task_finished(t.key, t.results);
        } else {
            queued_task_failed(t.key, t.error);
        }
    }
}

// Handles an orderly end, which does not mean that every row succeeded: the results decide between
// another turn, Failed, DailyLimit and Completed. The task is taken out of running_ first, so the
// pump at the end can use its slot.
void AccountTaskQueue::queued_task_finished(const QString& key, const Json& results) {
    if (!running_.count(key)) return;
    RunningAccountTask task = take_running(key);
    task.controller->close(false);
    AccountTaskContext& ctx = task.context;
    const QString file = file_name_of(ctx.task_path);
    const QString account = account_task_parts(key).account_name;

    int failed = 0;
    Json detail;
    bool detail_taken = false;
    bool daily_limit_reached = false;
    if (results.is_array()) {
        for (const Json& r : results) {
            if (!r.is_object()) continue;
            const int n = json::whole_number_or(r, "failed", 0);
            failed += std::max(0, n);
            // Failures are added up, but only the first failing result supplies the error shown.
            // Counts of 0, 2 and 1 give 3 failures with the error of the second result.
            if (n > 0 && !detail_taken) {
                detail_taken = true;
                detail = r.value("error", Json());
            }
            if (json::get_bool(r, "daily_limit_reached", false)) daily_limit_reached = true;
        }
    }

    // Another turn is queued only for a real interval run without failures, below its daily limit
    // and not stopped. A safety test is left out because it publishes nothing: its remaining count
    // would not fall and it would be queued again without end.
    if (failed == 0 && !daily_limit_reached && ctx.turn_size && !ctx.dry_run &&
        state_of(key) != RunState::Stopped) {
        QList<TaskRow> rows = ctx.rows;
        if (rows.isEmpty()) {
            try {
                rows = tasks_.read_task(ctx.task_path);
            } catch (const std::exception&) {
                rows.clear();
            }
        }
        // Reads the store, which already includes this worker's last rows because the poll saves
        // progress before it handles ends.
        const TaskProgress progress = store_.task_book().task_progress(file, task_rows_total(rows));
        const QSet<int> done(progress.completed.begin(), progress.completed.end());
        const QList<int> mine = account_row_indices(rows, ctx.account.name);
        // With the account's rows at 0, 3, 6 and only 0 done, 2 rows remain.
        const int remaining =
            int(std::count_if(mine.begin(), mine.end(), [&](int i) { return !done.contains(i); }));
        if (remaining > 0) {
            // The context goes back with its updated published count, but with the rows read when
            // the task was first queued; edits made to the sheet since then do not enter the next
            // turn. Appending at the tail lets the other waiting tasks go first.
            contexts_.insert(key, ctx);
            queue_.append(key);
            set_state(key, RunState::Queued);
            log(QStringLiteral("间隔发布切换账号：%1 本轮完成；该账号剩余 %2 条，已排到任务队尾")
                    .arg(account)
                    .arg(remaining));
            ui_.refresh_task_list();
            ui_.refresh_dashboard();
            pump_task_queue();
            return;
        }
    }

    // A stop requested by the operator outranks what the worker reports, so no error is stored and
    // no alert raised for it. Otherwise a failure outranks the daily limit, which outranks
    // completion.
    if (state_of(key) != RunState::Stopped) {
        if (failed > 0) {
            set_state(key, RunState::Failed);
            Json error = detail;
            // A failed count without a usable error object still needs a stage, a reason and
            // advice for the task list, so general ones are filled in.
            if (!error.is_object() || error.empty()) {
                error = Json::object();
                error["stage"] = json::str(QStringLiteral("发布页面操作"));
                error["reason"] = json::str(QStringLiteral("发布流程没有返回成功结果"));
                error["advice"] =
                    json::str(QStringLiteral("请查看下方运行日志，并切换可视模式重试一次。"));
            }
            store_.task_book().set_task_error(file, error);
            if (alerts_)
                alerts_->task_ended_abnormally(account, file, json::get_string(error, "stage"),
                                               json::get_string(error, "reason"));
        } else if (daily_limit_reached) {
            set_state(key, RunState::DailyLimit);
        } else {
            set_state(key, RunState::Completed);
        }
    }
    log(QStringLiteral("账号任务结束：%1 / %2；结果：%3")
            .arg(file, account, QString::fromUtf8(json::dump_compact(results))));
    ui_.refresh_task_list();
    ui_.refresh_records();
    ui_.refresh_dashboard();
    // Pumped before the check below, so the closing log line appears only when no further task
    // could be started or is waiting.
    pump_task_queue();
    if (running_.empty() && queue_.isEmpty()) log(QStringLiteral("全部排队任务已经执行结束。"));
}

// Handles a worker that reported "failed" or ended without a terminal event. No further turn is
// queued, even when the account has rows left. The process may still be alive, so it is told to
// stop before it is closed.
void AccountTaskQueue::queued_task_failed(const QString& key, const QString& error_text) {
    if (!running_.count(key)) return;
    RunningAccountTask task = take_running(key);
    task.controller->stop();
    task.controller->close(true);
    const QString file = file_name_of(task.context.task_path);
    const QString account = account_task_parts(key).account_name;
    log(QStringLiteral("任务执行异常：%1 / %2").arg(file, account));
    if (state_of(key) != RunState::Stopped) {
        set_state(key, RunState::Failed);
        QString reason;
        const QStringList lines = error_text.split(QLatin1Char('\n'));
        // Searched from the end, because the last line that is not blank is taken as the actual
        // reason: "step A\ntimeout\n" gives "timeout". The full text is still logged below, also
        // for a stopped task.
        for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
            if (!it->trimmed().isEmpty()) {
                reason = it->trimmed();
                break;
            }
        }
        if (reason.isEmpty()) reason = QStringLiteral("账号工作进程异常退出");
        const Json explained = explain_publish_failure(reason, Json());
        store_.task_book().set_task_error(file, explained);
        if (alerts_)
            alerts_->task_ended_abnormally(account, file, json::get_string(explained, "stage"),
                                           json::get_string(explained, "reason"));
        log(QStringLiteral("失败阶段：%1").arg(json::get_string(explained, "stage")));
        log(QStringLiteral("原始原因：%1").arg(json::get_string(explained, "reason")));
        log(QStringLiteral("处理建议：%1").arg(json::get_string(explained, "advice")));
    }
    log(error_text);
    ui_.refresh_task_list();
    ui_.refresh_dashboard();
    pump_task_queue();
}

// Only workers that run now are returned, in their order of starting. Queued accounts of the same
// workbook are left out, so a pause does not hold them back and they may still start.
QStringList AccountTaskQueue::pausable_keys(const QString& task_path) const {
    QStringList keys;
    for (const QString& key : running_order_) {
        // A stopped worker stays stopped whatever is asked of it afterwards.
        if (account_task_parts(key).task_path == task_path && state_of(key) != RunState::Stopped) {
            keys.append(key);
        }
    }
    return keys;
}

void AccountTaskQueue::pause_task(const QString& task_path) {
    const QStringList keys = pausable_keys(task_path);
    if (keys.isEmpty()) return;
    for (const QString& key : keys) {
        // at() finds each key because these come from running_order_, which holds the same keys as
        // running_.
        running_.at(key).controller->pause();
        set_state(key, RunState::Paused);
    }
    log(QStringLiteral("任务已暂停：%1；当前账号发布步骤完成后进入等待。")
            .arg(file_name_of(task_path)));
    ui_.refresh_task_list();
}

void AccountTaskQueue::resume_task(const QString& task_path) {
    const QStringList keys = pausable_keys(task_path);
    if (keys.isEmpty()) return;
    // Covers each running worker of the workbook that was not stopped, including one that was not
    // paused; its state is simply set to Running again.
    for (const QString& key : keys) {
        running_.at(key).controller->resume();
        set_state(key, RunState::Running);
    }
    log(QStringLiteral("任务继续执行：%1").arg(file_name_of(task_path)));
    ui_.refresh_task_list();
}

// Without consent this either returns a question or, when nothing is active, settles the task on
// the spot by turning Failed keys into Stopped. With consent it removes queued accounts and asks
// running workers to stop.
QueueDecision AccountTaskQueue::stop_task(const QString& task_path, Consent consent) {
    const QString file = file_name_of(task_path);
    // A function rather than a stored list, so that each use sees the tables as they are at that
    // moment.
    const auto active_keys = [&] {
        QStringList keys;
        for (const QString& key : known_task_keys(task_path)) {
            if (is_active(key)) keys.append(key);
        }
        return keys;
    };
    if (consent != Consent::Given) {
        if (active_keys().isEmpty()) {
            bool confirmed = false;
            for (const QString& key : known_task_keys(task_path)) {
                if (state_of(key) == RunState::Failed) {
                    set_state(key, RunState::Stopped);
                    confirmed = true;
                }
            }
            if (confirmed) {
                log(QStringLiteral("异常任务已确认停止：%1；对应账号进程和浏览器会话已清理")
                        .arg(file));
                ui_.refresh_task_list();
            }
            return QueueDecision::done();
        }
        return QueueDecision::ask(
            {QueueQuestion::Kind::Question, QStringLiteral("停止任务"),
             QStringLiteral("确定停止“%1”吗？\n当前发布步骤结束后将不再执行剩余内容。").arg(file)});
    }
    // The window ran while the operator answered; the keys are taken as they are now.
    int removed = 0;
    int stopped = 0;
    for (const QString& key : active_keys()) {
        // A key is either queued or running, so a removal count of 0 means that a worker exists.
        // That worker stays in running_ until a poll handles its end; the Stopped state set below
        // keeps the handlers from overwriting it with another result.
        if (queue_.removeAll(key) > 0) {
            contexts_.remove(key);
            ++removed;
        } else {
            running_.at(key).controller->stop();
            ++stopped;
        }
        set_state(key, RunState::Stopped);
    }
    log(QStringLiteral("已请求停止任务：%1；移除排队账号 %2 个，停止运行账号 %3 个")
            .arg(file)
            .arg(removed)
            .arg(stopped));
    ui_.refresh_task_list();
    // Removing queued entries may let a task behind them start, so the rest of the queue is looked
    // at again.
    pump_task_queue();
    return QueueDecision::done();
}

// Offers each readable workbook to the ticked accounts that appear in it. An unreadable workbook
// is logged and skipped, so it does not hold back the others. Unlike in execute_task_file, the run
// choice is stored only after the question has been settled.
QueueDecision AccountTaskQueue::start_publish(Consent consent) {
    const QList<Account> ticked = ui_.ticked_accounts();
    const RunChoice run = run_choice(ui_.run_controls(), store_.settings().headless(),
                                     store_.settings().max_workers());
    const PublishStartPlan plan = plan_publish_start(int(ticked.size()), run, consent);
    if (plan.refusal) return QueueDecision::show(*plan.refusal);
    if (plan.question) return QueueDecision::ask(*plan.question);
    store_run_choice(run);
    log(plan.log);

    // The stored record is the fresher one when the account center's copy is stale.
    const QList<Account> stored = store_.account_book().accounts();
    // Matched by profile folder, not by name, so a record renamed in the store is still found. An
    // account without a stored match is used as ticked.
    const auto current = [&](const Account& a) {
        for (const Account& s : stored) {
            if (s.profile_dir == a.profile_dir) return s;
        }
        return a;
    };
    int queued = 0;
    QSet<QString> with_tasks;
    for (const QString& task_path : tasks_.task_files()) {
        const QString file = file_name_of(task_path);
        QList<TaskRow> rows;
        try {
            rows = tasks_.read_task(task_path);
        } catch (const std::exception& e) {
            if (is_locked_workbook(e)) {
                log(QStringLiteral("跳过任务：%1 正在 Excel 中打开，请保存并关闭后再启动")
                        .arg(file));
            } else {
                log(QStringLiteral("跳过无法读取的任务：%1；%2").arg(file, utf8_of(e)));
            }
            continue;
        }
        const TaskBatchInfo info = batch_info(task_path);
        for (const QString& name : TaskService::account_names_from_rows(rows)) {
            for (const Account& account : ticked) {
                if (account.name.trimmed() != name) continue;
                // Noted before the enqueue, so an account whose task is refused or already active
                // is not reported as having no tasks.
                with_tasks.insert(name);
                if (enqueue_account_task(task_path, current(account), run.headless, run.dry_run,
                                         info.logical_task_id, info.turn_size(), rows)) {
                    ++queued;
                }
            }
        }
    }
    ui_.show_account_center();
    QStringList without;
    for (const Account& account : ticked) {
        const QString name = account.name.trimmed();
        if (!with_tasks.contains(name) && !without.contains(name)) without.append(name);
    }
    const OfferSummary summary = publish_start_summary(without, queued);
    if (!summary.log.isEmpty()) log(summary.log);
    if (summary.notice) return QueueDecision::show(*summary.notice);
    return QueueDecision::done();
}

// Empties the queue before it tells the workers to stop, and does not pump, so nothing new takes a
// freed slot. The stopped workers stay in running_ until later polls handle their ends.
void AccountTaskQueue::stop_all_tasks() {
    const int queued = queue_.size();
    for (const QString& key : queue_) set_state(key, RunState::Stopped);
    queue_.clear();
    contexts_.clear();
    const QStringList running = running_order_;
    for (const QString& key : running) {
        running_.at(key).controller->stop();
        set_state(key, RunState::Stopped);
    }
    if (queued > 0 || !running.isEmpty()) {
        log(QStringLiteral("已请求停止全部任务：移除排队 %1 个，停止运行 %2 个。")
                .arg(queued)
                .arg(running.size()));
    }
    ui_.refresh_task_list();
}

// Ends the workers without the queued_task handlers, so neither run states nor task errors are
// written and only the progress is saved. The queue is emptied first, which leaves nothing to
// start in its place.
void AccountTaskQueue::shutdown() {
    const int queued = queue_.size();
    queue_.clear();
    contexts_.clear();
    const QStringList running = running_order_;
    waiting_terminals_.clear();
    // Everything the workers reported still counts: progress that never reached the store would
    // publish its row again. Lines read but not yet applied, and whatever the workers write while
    // they wind down, are applied first (their terminal events no longer matter).
    ProgressBatch progress;
    for (const QString& key : running) {
        RunningAccountTask& task = running_.at(key);
        if (!task.terminal_received) apply_pending(key, task, progress, nullptr);
    }
    // Side by side rather than one after another: 24 workers must not take 24 stop waits.
    std::vector<ProcessTaskController*> controllers;
    for (const QString& key : running) controllers.push_back(running_.at(key).controller.get());
    ProcessTaskController::end_all(
        controllers, [&](ProcessTaskController& controller, QList<QByteArray> lines) {
            // end_all hands back a controller, not a key, so the task is found by comparing
            // addresses. Workers whose terminal event was already read are passed over, since
            // nothing after that event counts.
            for (const QString& key : running) {
                RunningAccountTask& task = running_.at(key);
                if (task.controller.get() != &controller || task.terminal_received) continue;
                task.pending_lines += std::move(lines);
                apply_pending(key, task, progress, nullptr);
            }
        });
    // Saved once, after both rounds of lines have been gathered. running_ is cleared only
    // afterwards, because the loop above and the controller list still refer to its entries.
    save_progress(progress);
    running_.clear();
    running_order_.clear();
    // Each close is bounded by its own waits; this is the window's last word on them.
    closer_.wait(10000);
    if (queued > 0 || !running.isEmpty()) {
        log(QStringLiteral("软件关闭：已取消排队 %1 个，停止运行 %2 个账号任务。")
                .arg(queued)
                .arg(running.size()));
    }
}

}  // namespace chenglan
