/*
 * Decides for the account-task queue from plain values and keeps no state between calls, so each
 * answer is only as fresh as the facts passed in. A start is checked first as a whole, then each
 * account is planned against the workbook's rows, and a separate step picks the queued entry that
 * may run beside those already running. Results carry optional refusals and questions next to
 * their data, so a caller must look at those before it uses the rest. Checks run in a fixed order
 * and the first that applies decides the message.
 */
#include "services/publishing/task_queue_plan.h"

#include <algorithm>

#include "services/tasks/task_service.h"

namespace chenglan {

namespace {

QueueNotice notice(QueueNotice::Kind kind, const QString& title, const QString& text) {
    return {kind, title, text};
}

}  // namespace

// The list order is the priority: Completed, Failed and Queued together give Queued. Completed
// needs every entry, so Completed with NotStarted falls through to NotStarted.
RunState combined_task_state(const QList<RunState>& states) {
    for (RunState state : {RunState::Running, RunState::Paused, RunState::Queued, RunState::Failed,
                           RunState::DailyLimit}) {
        if (states.contains(state)) return state;
    }
    // Without the empty check, no states at all would count as Completed, since 0 equals 0.
    if (!states.isEmpty() && states.count(RunState::Completed) == states.size()) {
        return RunState::Completed;
    }
    if (states.contains(RunState::Stopped)) return RunState::Stopped;
    return RunState::NotStarted;
}

// Returns what task_row_index gives for a row, not its position in `rows`, so the values are for
// comparing with completed and retry indices.
QList<int> account_row_indices(const QList<TaskRow>& rows, const QString& account_name) {
    const QString name = account_name.trimmed();
    QList<int> out;
    for (int i = 0; i < rows.size(); ++i) {
        if (task_cell_text(rows[i], ACCOUNT_NAME_HEADER).trimmed() == name) {
            out.append(task_row_index(rows[i], i));
        }
    }
    return out;
}

// A safety-test control that could not be read counts as on, so a real run needs an explicit
// false. Workers are forced into range: 0 becomes 1 and 40 becomes 24.
RunChoice run_choice(const RunControls& controls, bool stored_headless, int stored_workers) {
    RunChoice run;
    run.dry_run = controls.safety_test.value_or(true);
    run.headless = controls.headless.value_or(stored_headless);
    run.workers = std::clamp(controls.max_workers.value_or(stored_workers), 1, 24);
    return run;
}

std::optional<int> TaskBatchInfo::turn_size() const {
    if (rotation != AccountRotation::Interval) return std::nullopt;
    return switch_count;
}

// Refusals come before the question, so the operator is not asked to confirm a start that cannot
// happen. With a question, `accounts` stays filled; the caller must hold them back until it plans
// again with consent given.
TaskStartPlan plan_task_start(const TaskStartFacts& facts) {
    TaskStartPlan plan;
    if (facts.read_failure) {
        if (facts.read_failure->locked) {
            plan.refusal = notice(QueueNotice::Kind::Warning, QStringLiteral("任务表格正在使用"),
                                  QStringLiteral("该任务表格正在 Excel 中打开或尚未完成保存。\n\n"
                                                 "请先在 Excel 中保存并关闭表格，再点击“开始”。"));
        } else {
            plan.refusal =
                notice(QueueNotice::Kind::Critical, QStringLiteral("读取任务表格失败"),
                       QStringLiteral("无法读取“%1”：%2\n\n请确认它是完整的 .xlsx 文件，且不是 "
                                      "Excel 临时文件。")
                           .arg(facts.file, facts.read_failure->message));
        }
        return plan;
    }

    QStringList missing;
    for (const QString& name : facts.names) {
        // Only the stored name is trimmed here, so `names` must arrive trimmed. If two stored
        // accounts share a name, the first is taken.
        const auto it = std::find_if(facts.stored.begin(), facts.stored.end(),
                                     [&](const Account& a) { return a.name.trimmed() == name; });
        if (it == facts.stored.end()) {
            missing.append(QStringLiteral("• ") + name);
        } else {
            plan.accounts.append(*it);
        }
    }
    // One unknown account refuses the whole start; the accounts already found are cleared so that
    // none is offered.
    if (!missing.isEmpty()) {
        plan.accounts.clear();
        plan.refusal = notice(QueueNotice::Kind::Warning, QStringLiteral("找不到账号"),
                              QStringLiteral("任务表格中的以下账号不存在或已经改名，无法执行：\n") +
                                  missing.join(QLatin1Char('\n')));
        return plan;
    }
    if (plan.accounts.isEmpty()) {
        plan.refusal =
            notice(QueueNotice::Kind::Warning, QStringLiteral("任务没有账号"),
                   QStringLiteral("任务表格第一列没有可执行的小红书昵称，请检查任务表格。"));
        return plan;
    }
    if (facts.any_active) {
        plan.accounts.clear();
        plan.refusal = notice(QueueNotice::Kind::Information, QStringLiteral("任务已加入调度"),
                              QStringLiteral("该任务中的账号正在执行或已经进入任务队列。"));
        return plan;
    }

    if (!facts.run.dry_run && facts.consent != Consent::Given) {
        const TaskBatchInfo& info = facts.batch;
        const QString mode =
            info.rotation == AccountRotation::Interval
                ? QStringLiteral("间隔发布，每个账号发布 %1 条后切换").arg(info.switch_count)
                : QStringLiteral("顺序发布，前一个账号全部完成后再执行下一个账号");
        // The four texts go in through one arg call, which replaces in a single pass, so a "%1"
        // inside a task or file name stays as it is.
        plan.question = QueueQuestion{
            QueueQuestion::Kind::Question, QStringLiteral("确认真实执行"),
            QStringLiteral(
                "即将真实执行任务“%1”\n任务表格：%2\n账号顺序：%3\n发布方式：%4\n\n是否继续？")
                .arg(info.task_name, facts.file, facts.names.join(QStringLiteral(" → ")), mode)};
    }
    return plan;
}

OfferSummary task_start_summary(const TaskBatchInfo& batch, int queued) {
    OfferSummary summary;
    if (queued > 0) {
        summary.log =
            QStringLiteral("任务已加入账号队列：%1；%2 个账号；").arg(batch.task_name).arg(queued) +
            (batch.rotation == AccountRotation::Interval
                 ? QStringLiteral("间隔发布，每账号每轮 %1 条").arg(batch.switch_count)
                 : QStringLiteral("顺序发布，按表格账号顺序执行"));
    } else {
        summary.notice =
            notice(QueueNotice::Kind::Information, QStringLiteral("没有可执行内容"),
                   QStringLiteral("该任务的所有账号均已完成，或今天已达到本任务设置的发布上限。"));
    }
    return summary;
}

// The log line is filled only when the run may go ahead; a refusal or a question leaves it empty.
PublishStartPlan plan_publish_start(int ticked, const RunChoice& run, Consent consent) {
    PublishStartPlan plan;
    if (ticked <= 0) {
        plan.refusal = notice(QueueNotice::Kind::Warning, QStringLiteral("未选择账号"),
                              QStringLiteral("请在账号中心勾选要运行的账号。"));
        return plan;
    }
    if (!run.dry_run && consent != Consent::Given) {
        plan.question = QueueQuestion{
            QueueQuestion::Kind::Warning, QStringLiteral("确认真实发布"),
            QStringLiteral(
                "安全测试已经关闭。继续后会真实上传并提交任务表中的内容。\n\n建议第一轮只"
                "选择一个测试账号和一条非重要素材。\n\n确认继续真实发布吗？")};
        return plan;
    }
    plan.log = QStringLiteral("开始调度：账号 %1 个，并发 %2，模式 %3，%4")
                   .arg(ticked)
                   .arg(run.workers)
                   .arg(run.headless ? QStringLiteral("无窗口") : QStringLiteral("可视"),
                        run.dry_run ? QStringLiteral("安全测试") : QStringLiteral("真实发布"));
    return plan;
}

// Log and notice are independent here: if every ticked account lacked tasks, both are set.
OfferSummary publish_start_summary(const QStringList& accounts_without_tasks, int queued) {
    OfferSummary summary;
    if (!accounts_without_tasks.isEmpty()) {
        summary.log = QStringLiteral("未加入队列，所选账号没有任务：") +
                      accounts_without_tasks.join(QStringLiteral("、"));
    }
    if (queued == 0) {
        summary.notice = notice(QueueNotice::Kind::Information, QStringLiteral("没有新增任务"),
                                QStringLiteral("所选账号没有可加入队列的新任务。"));
    }
    return summary;
}

// File, mode, settings and limit are filled before the first refusal, so a plan refused for an
// unreadable workbook still carries them.
EnqueuePlan plan_enqueue(const EnqueueFacts& facts) {
    EnqueuePlan plan;
    plan.file = facts.file;
    plan.dry_run = facts.dry_run;
    const Json& batch = facts.batch;
    // Settings that are missing or not an object leave the default empty object, which the retry
    // branch can still write its key into.
    if (batch.is_object() && batch.contains("settings") && batch["settings"].is_object()) {
        plan.settings = batch["settings"];
    }
    plan.timed = publish_mode_from_text(json::get_string(plan.settings, "publish_mode")) ==
                 PublishMode::Scheduled;
    // At least 1, because a limit of 0 would already be reached with nothing published today.
    plan.daily_limit = std::max(1, json::whole_number_or(plan.settings, "daily_count", 5));

    if (facts.read_failure) {
        plan.refusal = QueueRefusal{
            std::nullopt,
            QStringLiteral("任务未加入队列：%1；%2").arg(facts.file, *facts.read_failure), false};
        return plan;
    }
    plan.total = task_rows_total(facts.rows);
    plan.published = facts.published;

    plan.indices = account_row_indices(facts.rows, facts.account_name);
    // The settings receive every requested index, while `indices` keeps just the account's own in
    // sheet order. With 7, 3, 3 requested and account rows 2, 3, 5, the settings hold 3, 7 and
    // `indices` holds 3.
    if (facts.retry_row_indices) {
        QList<int> requested = *facts.retry_row_indices;
        std::sort(requested.begin(), requested.end());
        requested.erase(std::unique(requested.begin(), requested.end()), requested.end());
        QList<int> kept;
        for (int i : plan.indices) {
            if (requested.contains(i)) kept.append(i);
        }
        Json list = Json::array();
        for (int i : requested) list.push_back(i);
        plan.settings["retry_row_indices"] = list;
        if (kept.isEmpty()) {
            plan.refusal = QueueRefusal{
                std::nullopt,
                QStringLiteral(
                    "失败重发未加入队列：%1 / %2；所选记录已不属于该账号或任务表已发生变化")
                    .arg(facts.file, facts.account_name),
                false};
            return plan;
        }
        plan.indices = kept;
    }

    // For a retry this counts within the narrowed rows, so a retry whose rows are all completed is
    // refused as Completed, without a log text.
    plan.done_by_account = int(std::count_if(plan.indices.begin(), plan.indices.end(),
                                             [&](int i) { return facts.completed.contains(i); }));
    // An account with no rows would otherwise pass as finished at 0 of 0.
    if (!plan.indices.isEmpty() && plan.done_by_account == plan.indices.size()) {
        plan.refusal = QueueRefusal{RunState::Completed, QString(), false};
    }
    return plan;
}

// With a limit of 5, a count of 4 passes and 5 refuses. Today's count is a parameter because the
// plan itself holds only totals and a seed for it.
std::optional<QueueRefusal> EnqueuePlan::daily_limit_refusal(int published_today) const {
    if (dry_run || timed || published_today < daily_limit || published >= total) {
        return std::nullopt;
    }
    return QueueRefusal{RunState::DailyLimit,
                        QStringLiteral("任务未加入队列：%1；本任务今日已发布 %2 条，达到每天 %3 "
                                       "条上限，明天可继续本任务")
                            .arg(file)
                            .arg(published_today)
                            .arg(daily_limit),
                        true};
}

// Picks one entry per call. The caller must add a started entry to `running` before calling again,
// or the same account could be chosen twice.
NextStart plan_next_start(const QList<QueuedEntry>& queued, const QList<RunningEntry>& running) {
    QSet<QString> busy_ids;
    QSet<QString> busy_names;
    QSet<QString> busy_profiles;
    for (const RunningEntry& r : running) {
        // An empty id is not recorded as busy, so tasks without one do not block each other.
        if (!r.logical_task_id.isEmpty()) busy_ids.insert(r.logical_task_id);
        busy_names.insert(r.key_account);
        busy_names.insert(r.account_name);
        busy_profiles.insert(r.profile_dir);
    }
    NextStart next;
    // Blocked entries are skipped, not waited for: if the first entry's account is busy and the
    // second's is free, the result is index 1.
    for (int i = 0; i < queued.size(); ++i) {
        const QueuedEntry& q = queued[i];
        if (!q.logical_task_id.isEmpty() && busy_ids.contains(q.logical_task_id)) continue;
        if (busy_names.contains(q.account_name)) continue;
        if (q.has_context && busy_profiles.contains(q.profile_dir)) continue;
        next.index = i;
        // The index stays set beside the refusal, so the caller knows which entry to take out;
        // left queued, it would be picked again and hold up those behind it.
        if (!q.has_context || !q.workbook_exists) {
            next.refusal = QueueRefusal{
                RunState::Failed,
                QStringLiteral("排队任务无法启动，任务表格不存在或任务上下文已丢失。"), true};
        }
        return next;
    }
    return next;
}

}  // namespace chenglan
