#include "services/publishing/account_task_queue.h"

#include <QFileInfo>
#include <QSet>
#include <algorithm>
#include <climits>

#include "services/config/json_store.h"
#include "services/browser/proxy_gate.h"
#include "services/proxies/proxy_ops.h"
#include "services/publishing/creator_checks.h"
#include "services/tasks/task_service.h"
#include "support/error.h"
#include "xlsx/workbook_error.h"

namespace chenglan {

const QString RUN_STATE_NOT_STARTED = QStringLiteral("未开始");
const QString RUN_STATE_QUEUED = QStringLiteral("排队中");
const QString RUN_STATE_RUNNING = QStringLiteral("执行中");
const QString RUN_STATE_PAUSED = QStringLiteral("已暂停");
const QString RUN_STATE_STOPPED = QStringLiteral("已停止");
const QString RUN_STATE_COMPLETED = QStringLiteral("已完成");
const QString RUN_STATE_FAILED = QStringLiteral("异常");
const QString RUN_STATE_DAILY_LIMIT = QStringLiteral("今日已达上限");

namespace {

const QChar kKeySeparator(0x1F);
const QString kIntervalMode = QStringLiteral("间隔发布");
const QString kTimedMode = QStringLiteral("定时发布");

QString file_name_of(const QString& path) {
    return QFileInfo(path).fileName();
}

QString stem_of(const QString& path) {
    return QFileInfo(path).completeBaseName();
}

int whole_or(const Json& obj, const char* key, int fallback) {
    qint64 value = 0;
    if (obj.is_object() && obj.contains(key) && json::as_whole_number(obj[key], &value)) {
        return int(std::clamp<qint64>(value, INT_MIN, INT_MAX));
    }
    return fallback;
}

QList<int> int_list(const Json& value) {
    QList<int> out;
    if (!value.is_array()) return out;
    for (const Json& v : value) {
        qint64 n = 0;
        if (json::as_whole_number(v, &n) && n >= 0 && n <= INT_MAX) out.append(int(n));
    }
    return out;
}

QString row_account(const TaskRow& row) {
    return task_cell_text(row, ACCOUNT_NAME_HEADER).trimmed();
}

// The stable indices of one account's rows.
QList<int> account_indices(const QList<TaskRow>& rows, const QString& account_name) {
    const QString name = account_name.trimmed();
    QList<int> out;
    for (int i = 0; i < rows.size(); ++i) {
        if (row_account(rows[i]) == name) out.append(task_row_index(rows[i], i));
    }
    return out;
}

QString utf8_of(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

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
    for (const char* key : {"name", "group", "profile_dir", "port", "xhs_id", "status",
                            "created_at", "status_detail", "proxy_id"}) {
        if (full.contains(key)) account[key] = full[key];
    }
    args["account"] = account;
    args["proxy"] = proxy ? proxy->to_json() : Json();
    args["task_path"] = json::str(ctx.task_path);
    Json done = Json::array();
    for (int i : completed) done.push_back(i);
    args["completed"] = done;
    args["total"] = total;
    args["headless"] = ctx.headless;
    args["dry_run"] = ctx.dry_run;
    args["max_items"] = ctx.turn_size ? Json(*ctx.turn_size) : Json();
    args["daily_limit"] = std::max(1, ctx.daily_limit);
    args["published_today"] = std::max(0, ctx.published_today);
    Json rows = Json::array();
    for (const TaskRow& row : ctx.rows) rows.push_back(row);
    args["task_rows"] = rows;
    args["task_settings"] = ctx.settings.is_object() ? ctx.settings : Json::object();
    return args;
}

}  // namespace

QString account_task_key(const QString& task_path, const QString& account_name) {
    return task_path + kKeySeparator + account_name.trimmed();
}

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
      close_chrome_(std::move(close_chrome)),
      waits_(waits) {}

AccountTaskQueue::~AccountTaskQueue() {
    // The window calls shutdown() while its services still exist; what is left here only loses
    // its processes (each ChildProcess kills its child).
    running_.clear();
}

int AccountTaskQueue::max_concurrent_accounts() const {
    return std::clamp(store_.settings().max_workers(), 1, 24);
}

QString AccountTaskQueue::state_of(const QString& key) const {
    return run_states_.value(key, RUN_STATE_NOT_STARTED);
}

bool AccountTaskQueue::is_active(const QString& key) const {
    return queue_.contains(key) || running_.count(key) > 0;
}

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

QString AccountTaskQueue::task_state(const QString& task_path) const {
    QStringList states;
    for (const QString& key : known_task_keys(task_path)) states.append(state_of(key));
    return combined_task_state(states);
}

QString combined_task_state(const QStringList& states) {
    for (const QString& state : {RUN_STATE_RUNNING, RUN_STATE_PAUSED, RUN_STATE_QUEUED,
                                 RUN_STATE_FAILED, RUN_STATE_DAILY_LIMIT}) {
        if (states.contains(state)) return state;
    }
    if (!states.isEmpty() && states.count(RUN_STATE_COMPLETED) == states.size()) {
        return RUN_STATE_COMPLETED;
    }
    if (states.contains(RUN_STATE_STOPPED)) return RUN_STATE_STOPPED;
    return RUN_STATE_NOT_STARTED;
}

AccountTaskQueue::TaskBatchInfo AccountTaskQueue::batch_info(const QString& task_path) const {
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
    info.interval = json::get_string(batch, "mode") == kIntervalMode;
    info.switch_count = std::max(1, whole_or(batch, "switch_count", 1));
    return info;
}

void AccountTaskQueue::execute_task_file(const QString& task_path) {
    const QString file = file_name_of(task_path);
    QList<TaskRow> rows;
    try {
        rows = tasks_.read_task(task_path);
    } catch (const std::exception& e) {
        if (is_locked_workbook(e)) {
            ui_.warning(QStringLiteral("任务表格正在使用"),
                        QStringLiteral("该任务表格正在 Excel 中打开或尚未完成保存。\n\n"
                                       "请先在 Excel 中保存并关闭表格，再点击“开始”。"));
        } else {
            ui_.critical(QStringLiteral("读取任务表格失败"),
                         QStringLiteral("无法读取“%1”：%2\n\n请确认它是完整的 .xlsx 文件，且不是 "
                                        "Excel 临时文件。")
                             .arg(file, utf8_of(e)));
        }
        return;
    }

    const QStringList names = TaskService::account_names_from_rows(rows);
    const QList<Account> stored = store_.account_book().accounts();
    QList<Account> accounts;
    QStringList missing;
    for (const QString& name : names) {
        const auto it = std::find_if(stored.begin(), stored.end(),
                                     [&](const Account& a) { return a.name.trimmed() == name; });
        if (it == stored.end()) {
            missing.append(QStringLiteral("• ") + name);
        } else {
            accounts.append(*it);
        }
    }
    if (!missing.isEmpty()) {
        ui_.warning(QStringLiteral("找不到账号"),
                    QStringLiteral("任务表格中的以下账号不存在或已经改名，无法执行：\n") +
                        missing.join(QLatin1Char('\n')));
        return;
    }
    if (accounts.isEmpty()) {
        ui_.warning(QStringLiteral("任务没有账号"),
                    QStringLiteral("任务表格第一列没有可执行的小红书昵称，请检查任务表格。"));
        return;
    }

    const TaskBatchInfo info = batch_info(task_path);
    QStringList keys = known_task_keys(task_path);
    for (const QString& name : names) keys.append(account_task_key(task_path, name));
    if (std::any_of(keys.begin(), keys.end(), [&](const QString& k) { return is_active(k); })) {
        ui_.information(QStringLiteral("任务已加入调度"),
                        QStringLiteral("该任务中的账号正在执行或已经进入任务队列。"));
        return;
    }

    const RunControls controls = ui_.run_controls();
    const bool dry_run = controls.safety_test.value_or(true);
    const bool headless = controls.headless.value_or(store_.settings().headless());
    const int workers =
        std::clamp(controls.max_workers.value_or(store_.settings().max_workers()), 1, 24);
    store_.settings().set_run_options(workers, headless);

    if (!dry_run) {
        const QString mode =
            info.interval
                ? QStringLiteral("间隔发布，每个账号发布 %1 条后切换").arg(info.switch_count)
                : QStringLiteral("顺序发布，前一个账号全部完成后再执行下一个账号");
        const QString text =
            QStringLiteral(
                "即将真实执行任务“%1”\n任务表格：%2\n账号顺序：%3\n发布方式：%4\n\n是否继续？")
                .arg(info.task_name, file, names.join(QStringLiteral(" → ")), mode);
        if (!ui_.question(QStringLiteral("确认真实执行"), text)) return;
    }

    const std::optional<int> turn =
        info.interval ? std::optional<int>(info.switch_count) : std::nullopt;
    int queued = 0;
    for (const Account& account : accounts) {
        if (enqueue_account_task(task_path, account, headless, dry_run, info.logical_task_id, turn,
                                 rows)) {
            ++queued;
        }
    }
    if (queued > 0) {
        log(QStringLiteral("任务已加入账号队列：%1；%2 个账号；").arg(info.task_name).arg(queued) +
            (info.interval ? QStringLiteral("间隔发布，每账号每轮 %1 条").arg(info.switch_count)
                           : QStringLiteral("顺序发布，按表格账号顺序执行")));
    } else {
        ui_.information(
            QStringLiteral("没有可执行内容"),
            QStringLiteral("该任务的所有账号均已完成，或今天已达到本任务设置的发布上限。"));
    }
}

bool AccountTaskQueue::enqueue_account_task(const QString& task_path, const Account& account,
                                            bool headless, bool dry_run,
                                            const QString& logical_task_id,
                                            std::optional<int> turn_size,
                                            const std::optional<QList<TaskRow>>& rows,
                                            const std::optional<QList<int>>& retry_row_indices) {
    const QString key = account_task_key(task_path, account.name);
    if (is_active(key)) return false;
    const QString file = file_name_of(task_path);
    const QString name = account.name.trimmed();

    store_.task_book().clear_task_error(file);
    const Json batch = store_.task_book().task_batch(file);
    Json settings = batch.is_object() && batch.contains("settings") && batch["settings"].is_object()
                        ? batch["settings"]
                        : Json::object();
    const bool timed = json::get_string(settings, "publish_mode") == kTimedMode;
    const int daily_limit = std::max(1, whole_or(settings, "daily_count", 5));

    QList<TaskRow> task_rows;
    if (rows) {
        task_rows = *rows;
    } else {
        try {
            task_rows = tasks_.read_task(task_path);
        } catch (const std::exception& e) {
            log(QStringLiteral("任务未加入队列：%1；%2").arg(file, utf8_of(e)));
            return false;
        }
    }
    const int total = task_rows_total(task_rows);
    const TaskProgress progress = store_.task_book().task_progress(file, total);
    const QSet<int> completed(progress.completed.begin(), progress.completed.end());

    QList<int> indices = account_indices(task_rows, name);
    if (retry_row_indices) {
        QList<int> requested = *retry_row_indices;
        std::sort(requested.begin(), requested.end());
        requested.erase(std::unique(requested.begin(), requested.end()), requested.end());
        QList<int> kept;
        for (int i : indices) {
            if (requested.contains(i)) kept.append(i);
        }
        Json list = Json::array();
        for (int i : requested) list.push_back(i);
        settings["retry_row_indices"] = list;
        if (kept.isEmpty()) {
            log(QStringLiteral(
                    "失败重发未加入队列：%1 / %2；所选记录已不属于该账号或任务表已发生变化")
                    .arg(file, name));
            return false;
        }
        indices = kept;
    }

    if (!indices.isEmpty() &&
        std::all_of(indices.begin(), indices.end(), [&](int i) { return completed.contains(i); })) {
        set_state(key, RUN_STATE_COMPLETED);
        return false;
    }

    const int done_by_account = int(std::count_if(indices.begin(), indices.end(),
                                                  [&](int i) { return completed.contains(i); }));
    const int published_today =
        store_.task_book().task_daily_published(file, done_by_account, name);

    if (!dry_run && !timed && published_today >= daily_limit && progress.published < total) {
        set_state(key, RUN_STATE_DAILY_LIMIT);
        log(QStringLiteral("任务未加入队列：%1；本任务今日已发布 %2 条，达到每天 %3 "
                           "条上限，明天可继续本任务")
                .arg(file)
                .arg(published_today)
                .arg(daily_limit));
        ui_.refresh_task_list();
        return false;
    }

    AccountTaskContext ctx;
    ctx.account = account;
    ctx.task_path = task_path;
    ctx.headless = headless;
    ctx.dry_run = dry_run;
    ctx.daily_limit = daily_limit;
    ctx.published_today = published_today;
    ctx.logical_task_id = logical_task_id;
    ctx.task_name = batch_info(task_path).task_name;
    ctx.turn_size = turn_size;
    ctx.rows = task_rows;
    ctx.settings = settings;
    contexts_.insert(key, ctx);
    queue_.append(key);
    set_state(key, RUN_STATE_QUEUED);
    log(QStringLiteral("任务已进入队列：%1；当前排队 %2 个；全局并发上限 %3")
            .arg(file)
            .arg(queue_.size())
            .arg(max_concurrent_accounts()));
    ui_.refresh_task_list();
    pump_task_queue();
    return true;
}

void AccountTaskQueue::pump_task_queue() {
    while (!queue_.isEmpty() && int(running_.size()) < max_concurrent_accounts()) {
        QSet<QString> busy_ids;
        QSet<QString> busy_names;
        QSet<QString> busy_profiles;
        for (const auto& [key, task] : running_) {
            if (!task.context.logical_task_id.isEmpty()) {
                busy_ids.insert(task.context.logical_task_id);
            }
            busy_names.insert(account_task_parts(key).account_name);
            busy_names.insert(task.context.account.name.trimmed());
            busy_profiles.insert(task.context.account.profile_dir);
        }
        int pick = -1;
        for (int i = 0; i < queue_.size(); ++i) {
            const QString& key = queue_[i];
            const auto ctx = contexts_.constFind(key);
            const bool has_ctx = ctx != contexts_.constEnd();
            const QString id = has_ctx ? ctx->logical_task_id : QString();
            if (!id.isEmpty() && busy_ids.contains(id)) continue;
            if (busy_names.contains(account_task_parts(key).account_name)) continue;
            if (has_ctx && busy_profiles.contains(ctx->account.profile_dir)) continue;
            pick = i;
            break;
        }
        if (pick < 0) return;  // the rest wait for a running account task to end

        const QString key = queue_.takeAt(pick);
        const auto ctx = contexts_.find(key);
        if (ctx == contexts_.end() || !QFileInfo(ctx->task_path).isFile()) {
            if (ctx != contexts_.end()) contexts_.erase(ctx);
            set_state(key, RUN_STATE_FAILED);
            log(QStringLiteral("排队任务无法启动，任务表格不存在或任务上下文已丢失。"));
            ui_.refresh_task_list();
            continue;
        }
        AccountTaskContext context = *ctx;
        contexts_.erase(ctx);
        start_worker(key, std::move(context));
    }
}

bool AccountTaskQueue::start_worker(const QString& key, AccountTaskContext ctx) {
    const QString file = file_name_of(ctx.task_path);
    const QString account = ctx.account.name.trimmed();
    const int total = task_rows_total(ctx.rows);
    const TaskProgress progress = store_.task_book().task_progress(file, total);

    // Proxies are decided here, from stored test results only: a proxy that is not ready stops
    // the account task before any process or browser exists.
    const ProxyServiceConfig service = store_.settings().proxy_service_config();
    const EffectiveProxy effective = proxies_.lookup(ctx.account);
    const bool managed = service.enabled && effective.proxy &&
                         is_managed_proxy(&*effective.proxy, service.managed_username);
    if (managed) log(QStringLiteral("【%1】正在使用已保存并检测通过的代理配置").arg(account));
    std::optional<ProxyEndpoint> proxy;
    try {
        proxy = AccountProxyGate::admit(effective);
    } catch (const std::exception& e) {
        const QString reason = utf8_of(e);
        const QString advice = QStringLiteral(
            "请进入代理IP管理点击“检测”；检测会一次完成公网IP、白名单、代理出口、小红书创作服务平台"
            "和真实Chrome出口验证。代理恢复前系统不会使用本机直连。");
        set_state(key, RUN_STATE_FAILED);
        Json report = Json::object();
        report["stage"] = json::str(QStringLiteral("代理IP准备"));
        report["reason"] = json::str(reason);
        report["advice"] = json::str(advice);
        store_.task_book().set_task_error(file, report);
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

    const Json args = worker_arguments(app_dir_, ctx, proxy, progress.completed, total);
    const QString turn =
        ctx.turn_size ? QStringLiteral("；间隔发布每轮 %1 条").arg(*ctx.turn_size) : QString();
    const bool dry_run = ctx.dry_run;
    RunningAccountTask entry;
    entry.controller = std::make_unique<ProcessTaskController>(
        std::make_unique<platform::ChildProcess>(), ctx.account.profile_dir, close_chrome_, waits_);
    entry.context = std::move(ctx);
    ProcessTaskController& controller = *entry.controller;
    running_.emplace(key, std::move(entry));
    running_order_.append(key);
    set_state(key, RUN_STATE_RUNNING);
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
        RunningAccountTask failed = take_running(key);
        failed.controller->close(true);
        set_state(key, RUN_STATE_FAILED);
        log(QStringLiteral("账号工作进程启动失败：%1；%2").arg(file, utf8_of(e)));
        ui_.refresh_task_list();
        return false;
    }
    return true;
}

RunningAccountTask AccountTaskQueue::take_running(const QString& key) {
    auto node = running_.extract(key);
    running_order_.removeAll(key);
    return std::move(node.mapped());
}

void AccountTaskQueue::apply_event(const QString& key, RunningAccountTask& task,
                                   const Json& event) {
    const QString type = json::get_string(event, "type");
    const QString file = file_name_of(task.context.task_path);
    if (type == QLatin1String("log")) {
        log(json::get_string(event, "message"));
    } else if (type == QLatin1String("account_update")) {
        try {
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
        const int total = whole_or(event, "total", task_rows_total(task.context.rows));
        QList<int> merged = store_.task_book().task_progress(file, total).completed;
        merged += int_list(event.value("completed", Json()));
        std::sort(merged.begin(), merged.end());
        merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
        store_.task_book().set_task_progress(file, merged, total);
        const int increment = whole_or(event, "daily_increment", 0);
        if (increment > 0) {
            QString account = json::get_string(event, "account_name").trimmed();
            if (account.isEmpty()) account = account_task_parts(key).account_name;
            task.context.published_today =
                store_.task_book().add_task_daily_published(file, increment, account);
        }
        ui_.refresh_task_list();
        ui_.refresh_records();
        ui_.refresh_dashboard();
    }
}

void AccountTaskQueue::poll_account_workers() {
    // A message box opened by a refresh must not let the timer run a second poll inside this one.
    if (polling_) return;
    struct Guard {
        bool& flag;
        ~Guard() { flag = false; }
    } guard{polling_};
    polling_ = true;
    struct Terminal {
        QString key;
        bool finished = false;
        Json results;
        QString error;
    };
    QList<Terminal> terminals;
    const QStringList order = running_order_;
    for (const QString& key : order) {
        const auto it = running_.find(key);
        if (it == running_.end() || it->second.terminal_received) continue;
        RunningAccountTask& task = it->second;
        platform::ChildProcess& process = task.controller->process();
        process.flush_stdin();
        const auto drain = [&]() {
            for (const QByteArray& line : process.read_lines()) {
                Json event;
                try {
                    event = json::parse(line);
                } catch (const std::exception&) {
                    continue;  // not an event; diagnostics belong on stderr
                }
                if (!event.is_object()) continue;
                const QString type = json::get_string(event, "type");
                if (type == QLatin1String("finished") || type == QLatin1String("failed")) {
                    task.terminal_received = true;
                    Terminal t;
                    t.key = key;
                    t.finished = type == QLatin1String("finished");
                    t.results = event.value("result", Json::array());
                    t.error = json::get_string(event, "error");
                    terminals.append(t);
                    return;  // the terminal event is the worker's last
                }
                try {
                    apply_event(key, task, event);
                } catch (const std::exception& e) {
                    // A store that cannot save must not stop the other workers' events.
                    log(utf8_of(e));
                }
            }
        };
        drain();
        if (!task.terminal_received && !process.is_running()) {
            drain();
            if (!task.terminal_received) {
                Terminal t;
                t.key = key;
                t.error = QStringLiteral("账号工作进程异常退出，退出码：%1")
                              .arg(process.exit_code().value_or(-1));
                terminals.append(t);
            }
        }
    }
    for (const Terminal& t : terminals) {
        if (!running_.count(t.key)) continue;
        if (t.finished) {
            queued_task_finished(t.key, t.results);
        } else {
            queued_task_failed(t.key, t.error);
        }
    }
}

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
            const int n = whole_or(r, "failed", 0);
            failed += std::max(0, n);
            if (n > 0 && !detail_taken) {
                detail_taken = true;
                detail = r.value("error", Json());
            }
            if (json::get_bool(r, "daily_limit_reached", false)) daily_limit_reached = true;
        }
    }

    if (failed == 0 && !daily_limit_reached && ctx.turn_size && !ctx.dry_run &&
        state_of(key) != RUN_STATE_STOPPED) {
        QList<TaskRow> rows = ctx.rows;
        if (rows.isEmpty()) {
            try {
                rows = tasks_.read_task(ctx.task_path);
            } catch (const std::exception&) {
                rows.clear();
            }
        }
        const TaskProgress progress = store_.task_book().task_progress(file, task_rows_total(rows));
        const QSet<int> done(progress.completed.begin(), progress.completed.end());
        const QList<int> mine = account_indices(rows, ctx.account.name);
        const int remaining =
            int(std::count_if(mine.begin(), mine.end(), [&](int i) { return !done.contains(i); }));
        if (remaining > 0) {
            contexts_.insert(key, ctx);
            queue_.append(key);
            set_state(key, RUN_STATE_QUEUED);
            log(QStringLiteral("间隔发布切换账号：%1 本轮完成；该账号剩余 %2 条，已排到任务队尾")
                    .arg(account)
                    .arg(remaining));
            ui_.refresh_task_list();
            ui_.refresh_dashboard();
            pump_task_queue();
            return;
        }
    }

    if (state_of(key) != RUN_STATE_STOPPED) {
        if (failed > 0) {
            set_state(key, RUN_STATE_FAILED);
            Json error = detail;
            if (!error.is_object() || error.empty()) {
                error = Json::object();
                error["stage"] = json::str(QStringLiteral("发布页面操作"));
                error["reason"] = json::str(QStringLiteral("发布流程没有返回成功结果"));
                error["advice"] =
                    json::str(QStringLiteral("请查看下方运行日志，并切换可视模式重试一次。"));
            }
            store_.task_book().set_task_error(file, error);
        } else if (daily_limit_reached) {
            set_state(key, RUN_STATE_DAILY_LIMIT);
        } else {
            set_state(key, RUN_STATE_COMPLETED);
        }
    }
    log(QStringLiteral("账号任务结束：%1 / %2；结果：%3")
            .arg(file, account, QString::fromUtf8(json::dump_compact(results))));
    ui_.refresh_task_list();
    ui_.refresh_records();
    ui_.refresh_dashboard();
    pump_task_queue();
    if (running_.empty() && queue_.isEmpty()) log(QStringLiteral("全部排队任务已经执行结束。"));
}

void AccountTaskQueue::queued_task_failed(const QString& key, const QString& error_text) {
    if (!running_.count(key)) return;
    RunningAccountTask task = take_running(key);
    task.controller->stop();
    task.controller->close(true);
    const QString file = file_name_of(task.context.task_path);
    const QString account = account_task_parts(key).account_name;
    log(QStringLiteral("任务执行异常：%1 / %2").arg(file, account));
    if (state_of(key) != RUN_STATE_STOPPED) {
        set_state(key, RUN_STATE_FAILED);
        QString reason;
        const QStringList lines = error_text.split(QLatin1Char('\n'));
        for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
            if (!it->trimmed().isEmpty()) {
                reason = it->trimmed();
                break;
            }
        }
        if (reason.isEmpty()) reason = QStringLiteral("账号工作进程异常退出");
        const Json explained = explain_publish_failure(reason, Json());
        store_.task_book().set_task_error(file, explained);
        log(QStringLiteral("失败阶段：%1").arg(json::get_string(explained, "stage")));
        log(QStringLiteral("原始原因：%1").arg(json::get_string(explained, "reason")));
        log(QStringLiteral("处理建议：%1").arg(json::get_string(explained, "advice")));
    }
    log(error_text);
    ui_.refresh_task_list();
    ui_.refresh_dashboard();
    pump_task_queue();
}

QStringList AccountTaskQueue::pausable_keys(const QString& task_path) const {
    QStringList keys;
    for (const QString& key : running_order_) {
        // A stopped worker stays stopped whatever is asked of it afterwards.
        if (account_task_parts(key).task_path == task_path && state_of(key) != RUN_STATE_STOPPED) {
            keys.append(key);
        }
    }
    return keys;
}

void AccountTaskQueue::pause_task(const QString& task_path) {
    const QStringList keys = pausable_keys(task_path);
    if (keys.isEmpty()) return;
    for (const QString& key : keys) {
        running_.at(key).controller->pause();
        set_state(key, RUN_STATE_PAUSED);
    }
    log(QStringLiteral("任务已暂停：%1；当前账号发布步骤完成后进入等待。")
            .arg(file_name_of(task_path)));
    ui_.refresh_task_list();
}

void AccountTaskQueue::resume_task(const QString& task_path) {
    const QStringList keys = pausable_keys(task_path);
    if (keys.isEmpty()) return;
    for (const QString& key : keys) {
        running_.at(key).controller->resume();
        set_state(key, RUN_STATE_RUNNING);
    }
    log(QStringLiteral("任务继续执行：%1").arg(file_name_of(task_path)));
    ui_.refresh_task_list();
}

void AccountTaskQueue::stop_task(const QString& task_path) {
    const QString file = file_name_of(task_path);
    const auto active_keys = [&] {
        QStringList keys;
        for (const QString& key : known_task_keys(task_path)) {
            if (is_active(key)) keys.append(key);
        }
        return keys;
    };
    if (active_keys().isEmpty()) {
        bool confirmed = false;
        for (const QString& key : known_task_keys(task_path)) {
            if (state_of(key) == RUN_STATE_FAILED) {
                set_state(key, RUN_STATE_STOPPED);
                confirmed = true;
            }
        }
        if (confirmed) {
            log(QStringLiteral("异常任务已确认停止：%1；对应账号进程和浏览器会话已清理").arg(file));
            ui_.refresh_task_list();
        }
        return;
    }
    if (!ui_.question(
            QStringLiteral("停止任务"),
            QStringLiteral("确定停止“%1”吗？\n当前发布步骤结束后将不再执行剩余内容。").arg(file))) {
        return;
    }
    // The question let the window run meanwhile; take the keys as they are now.
    int removed = 0;
    int stopped = 0;
    for (const QString& key : active_keys()) {
        if (queue_.removeAll(key) > 0) {
            contexts_.remove(key);
            ++removed;
        } else {
            running_.at(key).controller->stop();
            ++stopped;
        }
        set_state(key, RUN_STATE_STOPPED);
    }
    log(QStringLiteral("已请求停止任务：%1；移除排队账号 %2 个，停止运行账号 %3 个")
            .arg(file)
            .arg(removed)
            .arg(stopped));
    ui_.refresh_task_list();
    pump_task_queue();
}

void AccountTaskQueue::start_publish() {
    const QList<Account> ticked = ui_.ticked_accounts();
    if (ticked.isEmpty()) {
        ui_.warning(QStringLiteral("未选择账号"), QStringLiteral("请在账号中心勾选要运行的账号。"));
        return;
    }
    const RunControls controls = ui_.run_controls();
    const bool dry_run = controls.safety_test.value_or(true);
    const bool headless = controls.headless.value_or(store_.settings().headless());
    const int workers =
        std::clamp(controls.max_workers.value_or(store_.settings().max_workers()), 1, 24);
    if (!dry_run &&
        !ui_.warning_question(
            QStringLiteral("确认真实发布"),
            QStringLiteral(
                "安全测试已经关闭。继续后会真实上传并提交任务表中的内容。\n\n建议第一轮只"
                "选择一个测试账号和一条非重要素材。\n\n确认继续真实发布吗？"))) {
        return;
    }
    store_.settings().set_run_options(workers, headless);
    log(QStringLiteral("开始调度：账号 %1 个，并发 %2，模式 %3，%4")
            .arg(ticked.size())
            .arg(workers)
            .arg(headless ? QStringLiteral("无窗口") : QStringLiteral("可视"),
                 dry_run ? QStringLiteral("安全测试") : QStringLiteral("真实发布")));

    // The stored record is the fresher one when the account center's copy is stale.
    const QList<Account> stored = store_.account_book().accounts();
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
        const std::optional<int> turn =
            info.interval ? std::optional<int>(info.switch_count) : std::nullopt;
        for (const QString& name : TaskService::account_names_from_rows(rows)) {
            for (const Account& account : ticked) {
                if (account.name.trimmed() != name) continue;
                with_tasks.insert(name);
                if (enqueue_account_task(task_path, current(account), headless, dry_run,
                                         info.logical_task_id, turn, rows)) {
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
    if (!without.isEmpty()) {
        log(QStringLiteral("未加入队列，所选账号没有任务：") + without.join(QStringLiteral("、")));
    }
    if (queued == 0) {
        ui_.information(QStringLiteral("没有新增任务"),
                        QStringLiteral("所选账号没有可加入队列的新任务。"));
    }
}

void AccountTaskQueue::stop_all_tasks() {
    const int queued = queue_.size();
    for (const QString& key : queue_) set_state(key, RUN_STATE_STOPPED);
    queue_.clear();
    contexts_.clear();
    const QStringList running = running_order_;
    for (const QString& key : running) {
        running_.at(key).controller->stop();
        set_state(key, RUN_STATE_STOPPED);
    }
    if (queued > 0 || !running.isEmpty()) {
        log(QStringLiteral("已请求停止全部任务：移除排队 %1 个，停止运行 %2 个。")
                .arg(queued)
                .arg(running.size()));
    }
    ui_.refresh_task_list();
}

void AccountTaskQueue::shutdown() {
    const int queued = queue_.size();
    queue_.clear();
    contexts_.clear();
    const QStringList running = running_order_;
    // Every worker is told first, so they wind down side by side rather than one after another.
    for (const QString& key : running) running_.at(key).controller->stop();
    for (const QString& key : running) running_.at(key).controller->close(true);
    running_.clear();
    running_order_.clear();
    if (queued > 0 || !running.isEmpty()) {
        log(QStringLiteral("软件关闭：已取消排队 %1 个，停止运行 %2 个账号任务。")
                .arg(queued)
                .arg(running.size()));
    }
}

}  // namespace chenglan
