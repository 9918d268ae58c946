// What the account-task queue decides, without processes or a window: a task's combined state,
// what a start offers, refuses, says and asks, and which queued account task starts next.
#include <gtest/gtest.h>

#include "services/publishing/task_queue_plan.h"
#include "services/tasks/task_service.h"
#include "support/text.h"

// Runs the account-task queue's planning functions on hand-built facts and compares what they
// return with literal expectations. Nearly every test is a table: each case supplies a few inputs,
// the loop fills in the remaining facts, calls one planning function and compares the returned
// plan field by field, with SCOPED_TRACE naming the case that failed. Notices and questions are
// flattened to one string by the box helpers, so kind, title and text are checked together and an
// absent box equals an empty string. PrintTo sits in Qt's namespace so that gtest finds it by
// argument-dependent lookup and prints QStrings as text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

using namespace chenglan;

namespace {

// In the single-account tests A owns the offered rows and B is the other account. Where order
// matters B comes first, so a plan that follows the stored accounts' order fails.
const QString A = QStringLiteral("甲");
const QString B = QStringLiteral("乙");

QList<TaskRow> rows_of(const QStringList& owners) {
    QList<TaskRow> rows;
    for (int i = 0; i < owners.size(); ++i) {
        Json row = Json::object();
        row[text::utf8(ACCOUNT_NAME_HEADER)] = json::str(owners[i]);
        row[TASK_ROW_INDEX_KEY] = i;
        rows.append(TaskRow::from_json(row));
    }
    return rows;
}

// The name is kept exactly as given, spaces included, while the profile path uses the trimmed
// name: " 甲 " gets /profiles/甲.
Account account(const QString& name) {
    Account a;
    a.name = name;
    a.profile_dir = QStringLiteral("/profiles/") + name.trimmed();
    return a;
}

// Keeps order and spacing, so a comparison checks both the sequence of the planned accounts and
// that the stored spelling came through.
QStringList names_of(const QList<Account>& accounts) {
    QStringList out;
    for (const Account& a : accounts) out.append(a.name);
    return out;
}

// "kind|title|text" of a box, or "" for none.
QString box(const std::optional<QueueNotice>& n) {
    if (!n) return QString();
    const char* kind = n->kind == QueueNotice::Kind::Information ? "information"
                       : n->kind == QueueNotice::Kind::Warning   ? "warning"
                                                                 : "critical";
    return QString::fromUtf8(kind) + QLatin1Char('|') + n->title + QLatin1Char('|') + n->text;
}
// Same format for questions, which have two kinds. A case that leaves its expected QString as {}
// thereby demands that nothing is asked.
QString box(const std::optional<QueueQuestion>& q) {
    if (!q) return QString();
    const char* kind = q->kind == QueueQuestion::Kind::Question ? "question" : "warning_question";
    return QString::fromUtf8(kind) + QLatin1Char('|') + q->title + QLatin1Char('|') + q->text;
}

}  // namespace

// Pins the precedence among the states of one task's accounts. Running wins over Completed and
// Failed, Paused over Queued, Queued over Failed, Failed over DailyLimit, and DailyLimit over
// Completed. Completed needs every account completed: one Stopped or NotStarted account beside it
// decides the result. A task with no account tasks is NotStarted.
TEST(TaskQueuePlan, TaskStateOfItsAccountTasks) {
    struct Case {
        QList<RunState> states;
        RunState expected;
    };
    using S = RunState;
    const Case cases[] = {
        {{}, S::NotStarted},
        {{S::NotStarted}, S::NotStarted},
        {{S::Completed, S::Running, S::Failed}, S::Running},
        {{S::Queued, S::Paused}, S::Paused},
        {{S::Failed, S::Queued}, S::Queued},
        {{S::DailyLimit, S::Failed}, S::Failed},
        {{S::Completed, S::DailyLimit}, S::DailyLimit},
        {{S::Completed, S::Completed}, S::Completed},
        {{S::Completed, S::Stopped}, S::Stopped},
        {{S::Completed, S::NotStarted}, S::NotStarted},
    };
    // States are turned into their texts for both the trace and the comparison, so a failure shows
    // readable words instead of enum numbers.
    for (const Case& c : cases) {
        QStringList texts;
        for (RunState s : c.states) texts.append(run_state_text(s));
        SCOPED_TRACE(texts.join(QLatin1Char(',')).toStdString());
        EXPECT_EQ(run_state_text(combined_task_state(c.states)), run_state_text(c.expected));
    }
}

// A control left empty takes the stored value passed to run_choice, here headless false and 7
// workers. The safety test has no stored value in the call and is on unless the controls turn it
// off. Worker counts are clamped to 1 through 24: 0 becomes 1 and 99 becomes 24.
TEST(TaskQueuePlan, RunChoiceFallsBackToTheStoredSettings) {
    struct Case {
        RunControls controls;
        bool dry_run;
        bool headless;
        int workers;
    };
    const Case cases[] = {
        {{}, true, false, 7},
        {{false, true, 3}, false, true, 3},
        {{true, std::nullopt, 0}, true, false, 1},
        {{std::nullopt, true, 99}, true, true, 24},
    };
    for (const Case& c : cases) {
        const RunChoice run = run_choice(c.controls, false, 7);
        EXPECT_EQ(run.dry_run, c.dry_run);
        EXPECT_EQ(run.headless, c.headless);
        EXPECT_EQ(run.workers, c.workers);
    }
}

// A workbook start ends in one of three ways: a refusal without accounts, a question with the
// accounts it would start, or the accounts alone. The question already carries the accounts in the
// order its text shows.
TEST(TaskQueuePlan, StartingAWorkbook) {
    struct Case {
        const char* name;
        // Edits the common facts set up in the loop below, so each case states only its difference
        // from a readable workbook with two known accounts and a real run.
        std::function<void(TaskStartFacts&)> change;
        QString refusal;
        QString question;
        QStringList accounts;
    };
    // The first five cases refuse, each with its own box, and the rest may start. Unknown names
    // are listed in the sheet's order, Z before Y, with the known account A left out. Only a real
    // run without consent asks, and its text depends on the rotation: sequential describes
    // finishing one account before the next, interval names the switch count, 3 in that case.
    const Case cases[] = {
        {"held open by another program",
         [](TaskStartFacts& f) {
             f.read_failure = WorkbookReadFailure{true, QStringLiteral("x")};
         },
         QStringLiteral("warning|任务表格正在使用|该任务表格正在 Excel 中打开或尚未完成保存。\n\n"
                        "请先在 Excel 中保存并关闭表格，再点击“开始”。"),
         {},
         {}},
        {"not a workbook",
         [](TaskStartFacts& f) {
             f.read_failure = WorkbookReadFailure{false, QStringLiteral("不是压缩包")};
         },
         QStringLiteral("critical|读取任务表格失败|无法读取“T.xlsx”：不是压缩包\n\n请确认它是"
                        "完整的 .xlsx 文件，且不是 Excel 临时文件。"),
         {},
         {}},
        {"unknown accounts",
         [](TaskStartFacts& f) {
             f.names = QStringList{A, QStringLiteral("Z"), QStringLiteral("Y")};
         },
         QStringLiteral("warning|找不到账号|任务表格中的以下账号不存在或已经改名，无法执行："
                        "\n• Z\n• Y"),
         {},
         {}},
        {"no account",
         [](TaskStartFacts& f) { f.names.clear(); },
         QStringLiteral("warning|任务没有账号|任务表格第一列没有可执行的小红书昵称，请检查任务"
                        "表格。"),
         {},
         {}},
        {"already running or queued",
         [](TaskStartFacts& f) { f.any_active = true; },
         QStringLiteral("information|任务已加入调度|该任务中的账号正在执行或已经进入任务队列。"),
         {},
         {}},
        {"safety test: the sheet's order, stored names trimmed",
         [](TaskStartFacts& f) { f.run.dry_run = true; },
         {},
         {},
         {B, QStringLiteral(" 甲 ")}},
        {"real sequential run asks",
         [](TaskStartFacts&) {},
         {},
         QStringLiteral("question|确认真实执行|即将真实执行任务“批次”\n任务表格：T.xlsx\n"
                        "账号顺序：乙 → 甲\n发布方式：顺序发布，前一个账号全部完成后再执行下一"
                        "个账号\n\n是否继续？"),
         {B, QStringLiteral(" 甲 ")}},
        {"real interval run asks",
         [](TaskStartFacts& f) {
             f.batch.rotation = AccountRotation::Interval;
             f.batch.switch_count = 3;
         },
         {},
         QStringLiteral("question|确认真实执行|即将真实执行任务“批次”\n任务表格：T.xlsx\n"
                        "账号顺序：乙 → 甲\n发布方式：间隔发布，每个账号发布 3 条后切换\n\n"
                        "是否继续？"),
         {B, QStringLiteral(" 甲 ")}},
        {"real run with consent",
         [](TaskStartFacts& f) { f.consent = Consent::Given; },
         {},
         {},
         {B, QStringLiteral(" 甲 ")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TaskStartFacts facts;
        facts.file = QStringLiteral("T.xlsx");
        // The sheet names B before A while the stored list below holds them the other way round,
        // so the expected order can only come from the sheet.
        facts.names = QStringList{B, A};
        // The padded " 甲 " must match the sheet's "甲" and come back with its stored spelling. The
        // third account is not in the sheet and must not appear in any plan.
        facts.stored = {account(QStringLiteral(" 甲 ")), account(B), account(QStringLiteral("丙"))};
        facts.batch.task_name = QStringLiteral("批次");
        // Real execution is the baseline and consent stays at its default, which is why the case
        // with an empty change function gets the question.
        facts.run.dry_run = false;
        c.change(facts);
        const TaskStartPlan plan = plan_task_start(facts);
        EXPECT_EQ(box(plan.refusal), c.refusal);
        EXPECT_EQ(box(plan.question), c.question);
        EXPECT_EQ(names_of(plan.accounts), c.accounts);
    }
}

// Checks the log line and the box produced once the number of queued account tasks is known. The
// two starts differ when nothing was queued: a workbook start shows a box and logs nothing, while
// a start from ticked accounts shows its box and still logs the accounts without tasks.
TEST(TaskQueuePlan, WhatTheOperatorHearsAfterTheOffers) {
    TaskBatchInfo sequential;
    sequential.task_name = QStringLiteral("批次");
    // Copied after the task name is set, so both batches share it and differ only in rotation and
    // switch count.
    TaskBatchInfo interval = sequential;
    interval.rotation = AccountRotation::Interval;
    interval.switch_count = 2;
    const QString nothing_to_do = QStringLiteral(
        "information|没有可执行内容|该任务的所有账号均已完成，或今天已达到本任务设置的发布上限。");
    const QString no_new =
        QStringLiteral("information|没有新增任务|所选账号没有可加入队列的新任务。");
    struct Case {
        const char* name;
        OfferSummary summary;
        QString log;
        QString notice;
    };
    // The summaries are computed while the table is built, so the loop only compares. With one of
    // the ticked accounts queued, the skipped ones are logged in the order given, 乙 then 甲, and no
    // box appears. With all three queued and none skipped, there is neither log nor box.
    const Case cases[] = {
        {"workbook, sequential",
         task_start_summary(sequential, 2),
         QStringLiteral("任务已加入账号队列：批次；2 个账号；顺序发布，按表格账号顺序执行"),
         {}},
        {"workbook, interval",
         task_start_summary(interval, 1),
         QStringLiteral("任务已加入账号队列：批次；1 个账号；间隔发布，每账号每轮 2 条"),
         {}},
        {"workbook, nothing queued", task_start_summary(interval, 0), {}, nothing_to_do},
        {"ticked accounts, all queued", publish_start_summary({}, 3), {}, {}},
        {"ticked accounts without tasks",
         publish_start_summary({B, A}, 1),
         QStringLiteral("未加入队列，所选账号没有任务：乙、甲"),
         {}},
        {"ticked accounts, nothing queued", publish_start_summary({B}, 0),
         QStringLiteral("未加入队列，所选账号没有任务：乙"), no_new},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.summary.log, c.log);
        EXPECT_EQ(box(c.summary.notice), c.notice);
    }
}

// With nothing ticked the start is refused even though consent was given, so the count is checked
// first. An unconfirmed real run returns a question of the warning kind and an empty log; the log
// line appears only once the run may go ahead.
TEST(TaskQueuePlan, StartingTheTickedAccounts) {
    struct Case {
        const char* name;
        int ticked;
        bool dry_run;
        Consent consent;
        QString refusal;
        QString question;
        QString log;
    };
    const Case cases[] = {
        {"nothing ticked",
         0,
         false,
         Consent::Given,
         QStringLiteral("warning|未选择账号|请在账号中心勾选要运行的账号。"),
         {},
         {}},
        {"real run asks",
         2,
         false,
         Consent::NotAsked,
         {},
         QStringLiteral("warning_question|确认真实发布|安全测试已经关闭。继续后会真实上传并提交"
                        "任务表中的内容。\n\n建议第一轮只选择一个测试账号和一条非重要素材。"
                        "\n\n确认继续真实发布吗？"),
         {}},
        {"real run with consent",
         2,
         false,
         Consent::Given,
         {},
         {},
         QStringLiteral("开始调度：账号 2 个，并发 4，模式 无窗口，真实发布")},
        {"safety test",
         1,
         true,
         Consent::NotAsked,
         {},
         {},
         QStringLiteral("开始调度：账号 1 个，并发 4，模式 无窗口，安全测试")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunChoice run;
        run.dry_run = c.dry_run;
        // Headless and 4 workers are the same for every case and reappear in the expected log as
        // 无窗口 and 并发 4.
        run.headless = true;
        run.workers = 4;
        const PublishStartPlan plan = plan_publish_start(c.ticked, run, c.consent);
        EXPECT_EQ(box(plan.refusal), c.refusal);
        EXPECT_EQ(box(plan.question), c.question);
        EXPECT_EQ(plan.log, c.log);
    }
}

// Covers what is decided for one account's share of a workbook before today's limit is considered:
// either a refusal, or the row indices, the count already done and the settings handed to the
// worker.
TEST(TaskQueuePlan, OfferingAnAccount) {
    struct Case {
        const char* name;
        QStringList owners;
        std::optional<QString> read_failure;
        QSet<int> completed;
        std::optional<QList<int>> retry;
        // Empty means the refusal names no new state, as for an unreadable workbook or an outdated
        // retry. A fully published share is refused with Completed and no log line.
        std::optional<RunState> refused_state;  // with a refusal
        QString refusal_log;
        bool refused;
        // Queued:
        QList<int> indices;
        int done_by_account;
        Json retry_list;  // in the worker's settings
    };
    // Already published rows stay in the indices and are counted separately. In "some published" A
    // owns rows 0 and 2 and rows 0 and 1 are completed, so the indices are {0, 2} and the count is
    // 1, because row 1 is B's. In the last retry case, the list {7, 3, 0, 3} yields indices {0,
    // 3}: 7 is no row of the sheet and 3 counts once. The worker's settings still receive the
    // whole list, sorted and without duplicates, as {0, 3, 7}. An account with no rows is not
    // refused but gets an empty index list.
    const Case cases[] = {
        {"workbook unreadable",
         {},
         QStringLiteral("坏了"),
         {},
         std::nullopt,
         std::nullopt,
         QStringLiteral("任务未加入队列：T.xlsx；坏了"),
         true,
         {},
         0,
         Json()},
        {"retry of rows no longer the account's",
         {A, B},
         std::nullopt,
         {},
         QList<int>{1},
         std::nullopt,
         QStringLiteral("失败重发未加入队列：T.xlsx / 甲；所选记录已不属于该账号或任务表已发生"
                        "变化"),
         true,
         {},
         0,
         Json()},
        {"everything published",
         {A, B, A},
         std::nullopt,
         {0, 2},
         std::nullopt,
         RunState::Completed,
         {},
         true,
         {},
         0,
         Json()},
        {"some published",
         {A, B, A},
         std::nullopt,
         {0, 1},
         std::nullopt,
         std::nullopt,
         {},
         false,
         {0, 2},
         1,
         Json()},
        {"no row of the account",
         {B},
         std::nullopt,
         {},
         std::nullopt,
         std::nullopt,
         {},
         false,
         {},
         0,
         Json()},
        {"retry: its own rows, the list sorted once",
         {A, A, B, A},
         std::nullopt,
         {3},
         QList<int>{7, 3, 0, 3},
         std::nullopt,
         {},
         false,
         {0, 3},
         1,
         Json::array({0, 3, 7})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnqueueFacts facts;
        facts.file = QStringLiteral("T.xlsx");
        facts.account_name = A;
        // The publish mode is looked up again in the plan's settings, to show that adding the
        // retry list keeps the batch's own settings.
        facts.batch = {{"settings", {{"publish_mode", "立即发布"}, {"daily_count", 3}}}};
        facts.read_failure = c.read_failure;
        facts.rows = rows_of(c.owners);
        facts.completed = c.completed;
        facts.retry_row_indices = c.retry;
        facts.dry_run = false;
        const EnqueuePlan plan = plan_enqueue(facts);
        EXPECT_EQ(plan.refusal.has_value(), c.refused);
        if (plan.refusal) {
            EXPECT_EQ(plan.refusal->state, c.refused_state);
            EXPECT_EQ(plan.refusal->log, c.refusal_log);
            EXPECT_FALSE(plan.refusal->refresh_task_list);
        }
        // The queued fields are expected only of a plan without a refusal.
        if (plan.refusal) continue;
        EXPECT_EQ(plan.indices, c.indices);
        EXPECT_EQ(plan.done_by_account, c.done_by_account);
        // A missing key reads as null here, so cases without a retry expect that no list was
        // passed on.
        EXPECT_EQ(plan.settings.value("retry_row_indices", Json()), c.retry_list);
        EXPECT_EQ(json::get_string(plan.settings, "publish_mode"), QStringLiteral("立即发布"));
    }
}

// The limit is a second step: plan_enqueue builds the plan, which is then asked with today's
// count. Reaching the limit refuses, so with a limit of 2 a count of 2 is refused and 1 is not.
// Timed publishing, safety tests and tasks whose rows are all published are let through at the
// same count.
TEST(TaskQueuePlan, TodaysLimitRefusesOnlyRealRunsThatAreNotTimed) {
    struct Case {
        const char* name;
        bool dry_run;
        Json settings;
        int published_today;
        int published;  // of the task's 3 rows
        int limit;      // as the refusal names it; 0: not refused
    };
    const Json immediate = {{"publish_mode", "立即发布"}, {"daily_count", 2}};
    // The last two cases derive the limit. Without daily_count it is five, so five published today
    // refuse, and a daily_count of 0 is raised to one, so a single published row refuses. The last
    // case also has no publish mode and is treated as not timed.
    const Case cases[] = {
        {"real, immediate, at the limit", false, immediate, 2, 1, 2},
        {"real, immediate, below the limit", false, immediate, 1, 1, 0},
        {"real, timed", false, {{"publish_mode", "定时发布"}, {"daily_count", 2}}, 2, 1, 0},
        {"safety test", true, immediate, 2, 1, 0},
        {"whole task published", false, immediate, 2, 3, 0},
        {"no limit set: five", false, {{"publish_mode", "立即发布"}}, 5, 0, 5},
        {"a limit below one counts as one", false, {{"daily_count", 0}}, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnqueueFacts facts;
        facts.file = QStringLiteral("T.xlsx");
        facts.account_name = A;
        facts.batch = {{"settings", c.settings}};
        // Three rows for A, so a published count of 3 means the whole task is done, while 0 and 1
        // leave rows to publish.
        facts.rows = rows_of({A, A, A});
        facts.published = c.published;
        facts.dry_run = c.dry_run;
        const std::optional<QueueRefusal> refusal =
            plan_enqueue(facts).daily_limit_refusal(c.published_today);
        // Fatal on a mismatch, because the lines below read the refusal's fields.
        ASSERT_EQ(refusal.has_value(), c.limit > 0);
        if (!refusal) continue;
        EXPECT_EQ(refusal->state, RunState::DailyLimit);
        // This refusal asks for the task list to be refreshed, unlike the ones returned by
        // plan_enqueue itself in the previous test.
        EXPECT_TRUE(refusal->refresh_task_list);
        EXPECT_EQ(refusal->log,
                  QStringLiteral("任务未加入队列：T.xlsx；本任务今日已发布 %1 条，达到每天 %2 "
                                 "条上限，明天可继续本任务")
                      .arg(c.published_today)
                      .arg(c.limit));
    }
}

// The first queued entry that shares neither task, account nor profile with a running one starts
// next, so a later entry may overtake a blocked one. Index -1 means everything waits.
TEST(TaskQueuePlan, WhichQueuedAccountTaskStartsNext) {
    // Without context the task id and profile directory are emptied as well, leaving the account
    // name as the entry's only identity.
    const auto queued = [](const QString& account, const QString& id, bool context = true,
                           bool workbook = true) {
        QueuedEntry e;
        e.account_name = account;
        e.has_context = context;
        e.logical_task_id = context ? id : QString();
        e.profile_dir = context ? QStringLiteral("/profiles/") + account : QString();
        e.workbook_exists = workbook;
        return e;
    };
    // Uses the account for both the key and the account name; the two variants below change one
    // field each to separate the checks.
    const auto running = [](const QString& account, const QString& id) {
        return RunningEntry{account, account, id, QStringLiteral("/profiles/") + account};
    };
    // Its key, task and profile all differ from the queued entry's. Once the account name becomes
    // A, that name is the only thing left to block on.
    RunningEntry renamed = running(QStringLiteral("旧名"), QStringLiteral("t9"));
    renamed.account_name = A;  // the key still names the account as it was queued
    // A different account and task using A's profile directory, so the profile alone must hold
    // back A's entry while B's starts.
    RunningEntry same_profile = running(QStringLiteral("丙"), QStringLiteral("t9"));
    same_profile.profile_dir = QStringLiteral("/profiles/") + A;
    struct Case {
        const char* name;
        QList<QueuedEntry> queue;
        QList<RunningEntry> running;
        int index;
        bool refused;
    };
    // In "everything waits", A is held by its running account and task, and B by the shared task
    // t1 although its account is idle. An entry whose context or workbook is gone is not skipped:
    // its index, 0, comes back together with a refusal.
    const Case cases[] = {
        {"nothing runs", {queued(A, "t1"), queued(B, "t2")}, {}, 0, false},
        {"its task runs",
         {queued(A, "t1"), queued(B, "t2")},
         {running(QStringLiteral("丙"), "t1")},
         1,
         false},
        {"its account runs", {queued(A, "t1"), queued(B, "t2")}, {running(A, "t3")}, 1, false},
        {"its account runs under another key", {queued(A, "t1")}, {renamed}, -1, false},
        {"its profile is in use", {queued(A, "t1"), queued(B, "t2")}, {same_profile}, 1, false},
        {"everything waits", {queued(A, "t1"), queued(B, "t1")}, {running(A, "t1")}, -1, false},
        {"context lost", {queued(A, "t1", false)}, {}, 0, true},
        {"workbook gone", {queued(A, "t1", true, false)}, {}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NextStart next = plan_next_start(c.queue, c.running);
        EXPECT_EQ(next.index, c.index);
        ASSERT_EQ(next.refusal.has_value(), c.refused);
        // The index points at the entry the refusal concerns, and the refusal sets that entry to
        // Failed.
        if (next.refusal) {
            EXPECT_EQ(next.refusal->state, RunState::Failed);
            EXPECT_EQ(next.refusal->log,
                      QStringLiteral("排队任务无法启动，任务表格不存在或任务上下文已丢失。"));
            EXPECT_TRUE(next.refusal->refresh_task_list);
        }
    }
}
