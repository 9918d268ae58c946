// The account-task queue against real worker processes: a fake worker (fake_worker_main.cpp)
// speaks the worker protocol, follows a plan handed over in the task settings and records what
// it received, so these tests see exactly what the queue sent.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThread>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/processes.h"
#include "services/config/json_store.h"
#include "services/proxies/proxy_bridge.h"
#include "services/browser/proxy_gate.h"
#include "services/proxies/proxy_ops.h"
#include "services/publishing/account_task_queue.h"
#include "services/tasks/task_service.h"
#include "support/text.h"
#include "support/time_format.h"
#include "test_support/temp_dir.h"
#include "xlsx/workbook_writer.h"

// Opened so that gtest's argument-dependent lookup finds PrintTo for QString, with or without a Qt
// namespace. Being inline with external linkage, the function must stay identical to other
// definitions of it linked into the same program.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

using namespace chenglan;
using chenglan::testing::TempDir;

namespace {

// Marks a row with both cells empty. An empty account name is something else: make_task still
// gives such a row a media path.
const QString kBlankRow = QStringLiteral("<blank>");

// A dialog as the operator would have seen it. `kind` is "question" or "warning_question" for
// questions and "information", "warning" or "critical" for notices.
struct Box {
    QString kind;
    QString title;
    QString text;
};

// The queue's window without a window: it keeps the log lines and dialogs, counts the refreshes,
// and returns whatever `controls` and `ticked` hold at the time of the call. A test therefore has
// to set both before it starts an operation.
class ScriptedUi : public TaskQueueUi {
  public:
    QStringList logs;
    QList<Box> boxes;
    QList<bool> answers;  // for questions, in order; none left means No
    RunControls controls;
    QList<Account> ticked;
    int task_list_refreshes = 0;
    int records_refreshes = 0;
    int dashboard_refreshes = 0;
    int account_center_shown = 0;

    void log(const QString& message) override { logs.append(message); }
    void refresh_task_list() override { ++task_list_refreshes; }
    void refresh_records() override { ++records_refreshes; }
    void refresh_dashboard() override { ++dashboard_refreshes; }
    void show_account_center() override { ++account_center_shown; }
    RunControls run_controls() override { return controls; }
    QList<Account> ticked_accounts() override { return ticked; }

    // What the window does with a queue operation: shows its notice, or asks its question and
    // on Yes runs it again with the consent.
    void settle(const std::function<QueueDecision(Consent)>& operation) {
        // The first call is made without consent. If it comes back with a question, the operation
        // is expected to have done nothing yet, as a No ends here without a second call to undo
        // it.
        QueueDecision decision = operation(Consent::NotAsked);
        if (decision.needs_consent) {
            // `q` refers into `decision`, so its texts are stored in `boxes` before `decision` is
            // overwritten by the second call.
            const QueueQuestion& q = *decision.needs_consent;
            const bool warning = q.kind == QueueQuestion::Kind::Warning;
            boxes.append({warning ? QStringLiteral("warning_question") : QStringLiteral("question"),
                          q.title, q.text});
            // The empty check comes first because takeFirst needs an element. A No, or no answer
            // left, leaves the question as the only trace of the operation.
            if (answers.isEmpty() || !answers.takeFirst()) return;
            decision = operation(Consent::Given);
            // An operation that asks again although consent was given would keep the operator in a
            // loop of questions.
            EXPECT_FALSE(decision.needs_consent) << "asked twice";
        }
        // Looked at with or without a question before it, since the call made after a Yes can
        // still end in a notice.
        if (decision.notice) {
            const QueueNotice& n = *decision.notice;
            const QString kind =
                n.kind == QueueNotice::Kind::Information ? QStringLiteral("information")
                : n.kind == QueueNotice::Kind::Warning   ? QStringLiteral("warning")
                                                         : QStringLiteral("critical");
            boxes.append({kind, n.title, n.text});
        }
    }

    // Whether `expected` occur in the log in this order (other lines may lie between).
    bool logged_in_order(const QStringList& expected) const {
        // `at` counts the expected lines found so far and moves on by at most one per log line, so
        // a text expected twice must have been logged twice. For the log a, x, b and the
        // expectation a, b it goes 1, 1, 2 and the result is true. An empty expectation is met by
        // any log.
        int at = 0;
        for (const QString& line : logs) {
            if (at < expected.size() && line == expected[at]) ++at;
        }
        return at == expected.size();
    }
};

// Tests `done` before it looks at the clock, so a condition that already holds succeeds at once. A
// single long call of `done` is not cut short: the time-out takes effect between calls.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms) return false;
        QThread::msleep(10);
    }
    return true;
}

QList<int> ints(const Json& array) {
    QList<int> out;
    for (const Json& v : array) out.append(v.get<int>());
    return out;
}

// Everything one queue needs, on a fresh installation folder.
class World {
  public:
    // The waits and the worker program can be replaced, which lets tests shorten the shutdown or
    // name a program that does not exist. By default the fake worker is started and the queue uses
    // its own default waits.
    explicit World(ControllerWaits waits = {},
                   const QString& program = QStringLiteral(CHENGLAN_FAKE_WORKER))
        : store_(dir_.file(QStringLiteral("assets/config.json"))),
          tasks_(dir_.path()),
          gate_(store_, bridges_) {
        // Created in the body, once the members it is handed and those the close callback uses
        // have been constructed.
        queue_ = std::make_unique<AccountTaskQueue>(
            store_, tasks_, gate_, ui_, dir_.path(),
            WorkerLaunch{program, {QStringLiteral("--account-worker")}, QString()},
            [this](const QString& profile) {
                // The callback may run on another thread than the test, so the list it appends to
                // is shared and needs the lock.
                std::lock_guard<std::mutex> lock(closed_mutex_);
                closed_.append(profile);
            },
            waits);
    }
    // Ends the workers while the folder, the store and the list of closed profiles still exist. A
    // test that fails halfway thus leaves no worker behind, and a test that has already shut the
    // queue down goes through this a second time.
    ~World() { queue_->shutdown(); }

    AccountTaskQueue& queue() { return *queue_; }
    JsonStore& store() { return store_; }
    ScriptedUi& ui() { return ui_; }
    QString app_dir() const { return dir_.path(); }
    QString record_path() const { return dir_.file(QStringLiteral("record.jsonl")); }
    QString file(const QString& name) const { return dir_.file(name); }

    Account add_account(const QString& name, const QString& group = QStringLiteral("未分组"),
                        const QString& proxy_id = QString()) {
        // Each account gets a port of its own, counting up from 12555, and a profile folder named
        // after it. The returned value is the account as it was put into the store; later changes
        // have to be read back with account().
        Account a = Account::make(name, group, dir_.file(QStringLiteral("账号文件夹/") + name),
                                  next_port_++);
        a.proxy_id = proxy_id;
        store_.account_book().upsert_account(a);
        return a;
    }
    // Reads the current state from the store. For an unknown name it returns a default Account, so
    // comparisons fail on empty fields instead of crashing.
    Account account(const QString& name) const {
        for (const Account& a : store_.account_book().accounts()) {
            if (a.name == name) return a;
        }
        return {};
    }

    // One row per entry: the account's name in column A and a media path in column B; kBlankRow
    // is an empty row.
    QString make_task(const QString& name, const QStringList& row_accounts) {
        xlsx::WorkbookWriter writer(TASK_SHEET_TITLE);
        writer.set_header(TASK_HEADERS);
        // Counts the rows that are not blank, so the number in a media name is not the row's
        // position: for {甲, blank, 甲} the third row gets 视频2.
        int item = 0;
        for (const QString& account : row_accounts) {
            if (account == kBlankRow) {
                writer.add_text_row({QString(), QString()});
            } else {
                writer.add_text_row({account, QStringLiteral("/素材/视频%1.mp4").arg(++item)});
            }
        }
        // Saved in the folder the task service names as its task folder. The task book knows the
        // table by its file name alone, such as T.xlsx, which is why the tests use the full path
        // for the queue and the bare name for the store.
        const QString path = QDir(tasks_.task_dir()).filePath(name + QStringLiteral(".xlsx"));
        writer.save(path);
        return path;
    }

    // The script for the fake worker: `steps` for every account, `per_account` for steps that
    // differ by account. The record path goes with it so that the worker writes where records()
    // reads.
    Json plan(const Json& steps, const Json& per_account = Json::object()) const {
        Json p = Json::object();
        p["record"] = json::str(record_path());
        p["steps"] = steps;
        if (!per_account.empty()) p["accounts"] = per_account;
        return p;
    }

    // Has to run before the task is started, because the plan reaches the worker inside the batch
    // settings. `settings` is taken by value, so the caller's object does not gain the plan.
    // Without a batch name the file's base name is used: T.xlsx becomes T.
    void register_batch(const QString& task_path, const Json& plan, Json settings = Json::object(),
                        const QString& mode = QStringLiteral("顺序发布"), int switch_count = 1,
                        const QString& batch_name = QString(),
                        const QStringList& accounts = QStringList()) {
        settings["__fake_plan"] = plan;
        const QString file = QFileInfo(task_path).fileName();
        store_.task_book().register_task_batch(
            batch_name.isEmpty() ? QFileInfo(task_path).completeBaseName() : batch_name, {file},
            mode, switch_count, settings, accounts);
    }

    // What the fake workers recorded, of one kind ("args", "control", "end", ...).
    QList<Json> records(const QString& kind) const {
        QList<Json> out;
        QFile f(record_path());
        // No file yet means no worker has recorded anything. Tests that wait for a worker to come
        // up rely on getting an empty list here.
        if (!f.open(QIODevice::ReadOnly)) return out;
        for (const QByteArray& line : f.readAll().split('\n')) {
            // Splitting at line ends leaves an empty piece after the last one, which is not JSON
            // and would make parse throw.
            if (line.trimmed().isEmpty()) continue;
            Json entry = Json::parse(line.toStdString());
            if (json::get_string(entry, "kind") == kind) out.append(entry);
        }
        return out;
    }
    // The control lines an account's worker received, in order, so a test can tell a line that was
    // not sent from one that was sent and ignored.
    QStringList controls_of(const QString& account) const {
        QStringList out;
        for (const Json& r : records(QStringLiteral("control"))) {
            if (json::get_string(r, "account") == account) out.append(json::get_string(r, "line"));
        }
        return out;
    }

    // Polls like the window's timer until `done`; false on time-out.
    bool poll_until(const std::function<bool()>& done, int timeout_ms = 20000) {
        // Nothing else drives the queue here. Worker events, worker exits and the start of waiting
        // tasks are handled by polling, so each round polls first and then checks the condition
        // against the fresh state.
        return wait_until(
            [&] {
                queue_->poll_account_workers();
                return done();
            },
            timeout_ms);
    }
    // Both have to be empty: with no worker running there may still be an account task waiting for
    // its start. A worker that hangs or stays paused makes this return false after the time-out.
    bool run_to_end(int timeout_ms = 20000) {
        return poll_until(
            [&] { return queue_->running_tasks().empty() && queue_->task_queue().isEmpty(); },
            timeout_ms);
    }

    // Sorted, so that expectations do not depend on the order in which the container hands out its
    // entries.
    QStringList running_keys() const {
        QStringList keys;
        for (const auto& entry : queue_->running_tasks()) keys.append(entry.first);
        keys.sort();
        return keys;
    }
    // The key must belong to a running task, since `at` throws otherwise. Take the pid before a
    // shutdown or a finishing poll, which remove the entry.
    qint64 worker_pid(const QString& key) const {
        return queue_->running_tasks().at(key).controller->process().pid();
    }
    // A key the queue has no state for reads as not started, so this also answers for accounts
    // that were not queued at all.
    QString state(const QString& key) const {
        return run_state_text(queue_->task_run_states().value(key, RunState::NotStarted));
    }
    QString task_state(const QString& task_path) const {
        return run_state_text(queue_->task_state(task_path));
    }

    // The task list's "开始任务", stop and the settings page's start, answered by the script.
    void execute(const QString& task_path) {
        ui_.settle([&](Consent c) { return queue_->execute_task_file(task_path, c); });
    }
    void stop(const QString& task_path) {
        ui_.settle([&](Consent c) { return queue_->stop_task(task_path, c); });
    }
    void start_publish() {
        ui_.settle([&](Consent c) { return queue_->start_publish(c); });
    }

    // The profiles whose Chrome the queue closed; it closes them off its own thread.
    QStringList closed_profiles() {
        // Waiting comes before the lock: the closes run on another thread and need the same mutex
        // to add their entry. Reading without the wait could miss a close that has been requested
        // but not carried out.
        queue_->wait_for_browser_closes(10000);
        std::lock_guard<std::mutex> lock(closed_mutex_);
        return closed_;
    }

  private:
    // The order of these members matters. The store and the task service are built on the folder
    // and the gate on the store and the bridges, so each comes after what it uses. The queue
    // stands behind all of them and is destroyed before them.
    TempDir dir_;
    JsonStore store_;
    TaskService tasks_;
    ProxyBridgeRegistry bridges_;
    AccountProxyGate gate_;
    ScriptedUi ui_;
    std::mutex closed_mutex_;
    QStringList closed_;
    std::unique_ptr<AccountTaskQueue> queue_;
    int next_port_ = 12555;
};

QString key_of(const QString& path, const QString& account) {
    return account_task_key(path, account);
}

// A step is an object with one or more keys, written {{"finish", true}}. Pushing the steps one by
// one keeps the result an array even for a single step, where nested braces alone could be read by
// the JSON library as an object or as one more level of array.
Json steps(std::initializer_list<Json> list) {
    Json out = Json::array();
    for (const Json& step : list) out.push_back(step);
    return out;
}

// Root reads any file; for the length of one read this thread gives up that right, so a file
// without permissions is refused the way a workbook held open by Excel is.
class WithoutFileOverride {
  public:
    // Linux keeps capabilities per thread, so this affects the calling thread alone, and the read
    // to be refused has to happen on that thread.
    WithoutFileOverride() {
        // This version describes the capabilities in two 32-bit words, which is why the data
        // arrays have two elements. A pid of 0 means the calling thread.
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        ok_ = ::syscall(SYS_capget, &header_, saved_) == 0;
        if (!ok_) return;
        // A copy is lowered so that `saved_` keeps the state the destructor puts back.
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        // Both capabilities have numbers below 32 and so lie in the first word. They are cleared
        // from the effective set and left in the permitted set; without the latter the thread
        // could not raise them again.
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        // When either call fails `ok_` is false and the destructor restores nothing, as nothing
        // was changed.
        ok_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~WithoutFileOverride() {
        if (ok_) ::syscall(SYS_capset, &header_, saved_);
    }
    // Tells whether the right was really given up. A test running as root must check it, or the
    // file without permissions would simply be read.
    bool ok() const { return ok_; }

  private:
    __user_cap_header_struct header_ = {};
    __user_cap_data_struct saved_[2] = {};
    bool ok_ = false;
};

}  // namespace

TEST(AccountTaskQueue, KeysSplitAtTheLastSeparator) {
    // The spaces around the account name go when the key is built, so "  甲 " and 甲 lead to the
    // same key. The separator is the control character 0x1F.
    const QString key = account_task_key(QStringLiteral("/t/a.xlsx"), QStringLiteral("  甲 "));
    EXPECT_EQ(key, QStringLiteral("/t/a.xlsx") + QChar(0x1F) + QStringLiteral("甲"));
    EXPECT_EQ(account_task_parts(key).task_path, QStringLiteral("/t/a.xlsx"));
    EXPECT_EQ(account_task_parts(key).account_name, QStringLiteral("甲"));
    // Legacy per-account workbooks: the key is the path and the file names the account.
    EXPECT_EQ(account_task_parts(QStringLiteral("/t/乙.xlsx")).account_name, QStringLiteral("乙"));
    EXPECT_EQ(account_task_parts(QStringLiteral("/t/乙.xlsx")).task_path,
              QStringLiteral("/t/乙.xlsx"));
}

// Follows one real run from the operator's question to the last log line and compares what the
// worker received field by field, so a field added, dropped or reordered shows up here.
TEST(AccountTaskQueue, RealRunHandsTheWorkerExactlyItsArguments) {
    World w;
    ProxyEndpoint proxy;
    proxy.name = QStringLiteral("池1");
    proxy.protocol = QStringLiteral("http");
    proxy.host = QStringLiteral("10.0.0.1");
    proxy.port = 8000;
    proxy.auth_mode = QStringLiteral("username_password");
    proxy.username = QStringLiteral("relaypool7788");
    proxy.password_secret = QStringLiteral("dpapi:c2VjcmV0");
    proxy.status = QStringLiteral("连接正常");
    // A fresh time together with the good status and a matching fingerprint lets the start accept
    // the earlier check of the proxy, which the log line about the cached check confirms below.
    proxy.last_checked = timefmt::now_seconds();
    proxy.last_ip = QStringLiteral("1.2.3.4");
    // Taken after the connection fields are set: computed earlier, it would describe a different
    // endpoint from the one stored.
    proxy.validated_fingerprint = proxy_fingerprint(proxy);
    w.store().account_book().upsert_proxy(proxy);
    // A group without a binding: the account's own proxy applies.
    const Account a = w.add_account(QStringLiteral("甲"), QStringLiteral("自建"), proxy.proxy_id);

    // A blank row between published rows stays inside the span; index 2 stays completed.
    const QString path =
        w.make_task(QStringLiteral("T"),
                    {QStringLiteral("甲"), kBlankRow, QStringLiteral("甲"), QStringLiteral("甲 ")});
    // Rows 0 and 2 of four are done, row 1 is blank and row 3 is still to do. Its name is written
    // with a trailing space and must still count as the same account.
    w.store().task_book().set_task_progress(QStringLiteral("T.xlsx"), {0, 2}, 4);
    Json settings = {{"publish_mode", "立即发布"}, {"daily_count", 5}};
    w.register_batch(path, w.plan(steps({{{"finish", Json::object()}}})), settings,
                     QStringLiteral("顺序发布"), 1, QStringLiteral("批次一"),
                     {QStringLiteral("甲")});

    // In order: no safety test, a visible browser, at most 3 workers. Turning the safety test off
    // is what brings up the question answered below.
    w.ui().controls = {false, false, 3};
    w.ui().answers = {true};
    // Set here so that the value expected at the end of the arguments can be told from one that
    // was merely fixed in the code.
    w.store().settings().set_identity_pinning(false);
    w.execute(path);

    // Exactly one dialog: the question, with no notice following the Yes.
    ASSERT_EQ(w.ui().boxes.size(), 1);
    EXPECT_EQ(w.ui().boxes[0].kind, QStringLiteral("question"));
    EXPECT_EQ(w.ui().boxes[0].title, QStringLiteral("确认真实执行"));
    EXPECT_EQ(w.ui().boxes[0].text,
              QStringLiteral("即将真实执行任务“批次一”\n任务表格：T.xlsx\n账号顺序：甲\n发布方式："
                             "顺序发布，前一个账号全部完成后再执行下一个账号\n\n是否继续？"));
    // Starting a task also saves the controls in the settings, so they are checked before any
    // worker has finished.
    EXPECT_EQ(w.store().settings().max_workers(), 3);
    EXPECT_FALSE(w.store().settings().headless());
    ASSERT_TRUE(w.run_to_end());

    const QList<Json> received = w.records(QStringLiteral("args"));
    ASSERT_EQ(received.size(), 1);
    const Json& args = received[0]["args"];
    // Compared as a sequence, so the order of the arguments counts as well as their names.
    std::vector<std::string> keys;
    for (const auto& item : args.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "app_dir", "account", "proxy", "task_path", "completed", "total",
                        "headless", "dry_run", "max_items", "daily_limit", "published_today",
                        "task_rows", "task_settings", "failure_evidence", "identity_pinning"}));
    EXPECT_EQ(json::to_qstring(args["app_dir"]), w.app_dir());
    // The worker gets these nine fields of the account and no others. Comparing whole objects
    // makes an additional field fail the test.
    Json account = Json::object();
    const Json full = a.to_json();
    for (const char* k : {"name", "group", "profile_dir", "port", "xhs_id", "status", "created_at",
                          "status_detail", "proxy_id"}) {
        account[k] = full[k];
    }
    EXPECT_EQ(args["account"], account);
    EXPECT_EQ(args["proxy"], proxy.to_json());  // the password stays in its protected form
    EXPECT_EQ(json::to_qstring(args["task_path"]), path);
    EXPECT_EQ(ints(args["completed"]), (QList<int>{0, 2}));
    EXPECT_EQ(args["total"], 4);
    EXPECT_EQ(args["headless"], false);
    EXPECT_EQ(args["dry_run"], false);
    // Null stands for no limit per turn: in sequential publishing an account keeps going until its
    // rows are done.
    EXPECT_TRUE(args["max_items"].is_null());
    EXPECT_EQ(args["daily_limit"], 5);
    EXPECT_EQ(args["published_today"], 2);  // seeded with the account's completed rows
    // The blank row is left out but still counts in the numbering. The third entry therefore has
    // index 3, and sheet row 5: index 3 plus one for the header and one because sheet rows count
    // from 1.
    ASSERT_EQ(args["task_rows"].size(), 3u);
    EXPECT_EQ(args["task_rows"][2]["__task_row_index"], 3);
    EXPECT_EQ(args["task_rows"][2]["__task_excel_row"], 5);
    // Compared with the batch read back from the store, so what the worker gets is what was saved
    // there.
    EXPECT_EQ(args["task_settings"],
              w.store().task_book().task_batch(QStringLiteral("T.xlsx"))["settings"]);
    // The operator's safeguards, as the settings hold them.
    EXPECT_EQ(args["failure_evidence"], true);
    EXPECT_EQ(args["identity_pinning"], false);

    const QString key = key_of(path, QStringLiteral("甲"));
    // The finish step carried an empty object, so the result reports 0 successes and 0 failures.
    // That is still a completed run, as no failure was reported.
    EXPECT_EQ(w.state(key), run_state_text(RunState::Completed));
    EXPECT_EQ(w.task_state(path), run_state_text(RunState::Completed));
    EXPECT_TRUE(w.ui().logged_in_order({
        QStringLiteral("任务已进入队列：T.xlsx；当前排队 1 个；全局并发上限 3"),
        QStringLiteral("【甲】正在使用已保存并检测通过的代理配置"),
        QStringLiteral("【甲】代理缓存验证通过：池1 (10.0.0.1:8000)"),
        QStringLiteral("开始执行任务：T.xlsx；正在运行 账号 甲；全局正在运行 1/3 个任务；真实发布"),
        QStringLiteral("任务已加入账号队列：批次一；1 个账号；顺序发布，按表格账号顺序执行"),
        QStringLiteral("账号任务结束：T.xlsx / 甲；结果：[{\"account\":\"甲\",\"success\":0,"
                       "\"failed\":0}]"),
        QStringLiteral("全部排队任务已经执行结束。"),
    })) << w.ui().logs.join(QLatin1Char('\n')).toStdString();
}

// Checks two things in each case: which account tasks start at once, and that no later moment
// breaks a limit. The limits are the number of workers, one running account per task table in
// sequential mode, and one running task per account.
TEST(AccountTaskQueue, SchedulingNeverBreaksItsLimits) {
    struct Task {
        QString name;
        QStringList rows;
    };
    struct Case {
        const char* name;
        int limit;
        QList<Task> tasks;
        QStringList first_wave;  // "task/account"
    };
    const QString A = QStringLiteral("A");
    const QString B = QStringLiteral("B");
    // In the second case B waits although 24 workers are allowed, because A of the same table is
    // running. In the third, A is busy in T1, so T2 starts with B and its own A waits.
    const Case cases[] = {
        {"two tasks, limit 1", 1, {{"T1", {A}}, {"T2", {B}}}, {"T1/A"}},
        {"one task A then B, limit 24", 24, {{"T1", {A, A, B, B}}}, {"T1/A"}},
        {"one account in two tasks", 24, {{"T1", {A}}, {"T2", {A, B}}}, {"T1/A", "T2/B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.add_account(A);
        w.add_account(B);
        // The workers wait for this file to appear, so the first wave stands still while it is
        // compared.
        const QString gate = w.file(QStringLiteral("gate"));
        const Json plan = w.plan(steps({{{"wait_file", text::utf8(gate)}}, {{"finish", true}}}));
        // Repeated rows of an account fall on the same key, so {A, A, B, B} gives two entries. The
        // size of this map is also the number of workers expected in the end.
        QHash<QString, QString> names;  // key -> "task/account"
        QStringList paths;
        for (const Task& t : c.tasks) {
            paths.append(w.make_task(t.name, t.rows));
            w.register_batch(paths.last(), plan);
            for (const QString& account : t.rows) {
                names[key_of(paths.last(), account)] = t.name + QLatin1Char('/') + account;
            }
        }
        w.ui().controls.max_workers = c.limit;
        for (const QString& path : paths) w.execute(path);
        QStringList first;
        for (const QString& key : w.running_keys()) first.append(names.value(key));
        first.sort();
        EXPECT_EQ(first, c.first_wave);

        // Everything runs once the gate opens; at every poll the limits hold.
        bool ok = true;
        // Opening the file for writing creates it, which is all the workers wait for.
        ASSERT_TRUE(QFile(gate).open(QIODevice::WriteOnly));
        ASSERT_TRUE(w.poll_until([&] {
            QSet<QString> ids;
            QSet<QString> accounts;
            // Each running task is compared with those seen earlier in the same round: a repeated
            // table id or account name means two workers overlap where they must not.
            for (const auto& [key, task] : w.queue().running_tasks()) {
                ok = ok && !ids.contains(task.context.logical_task_id);
                ok = ok && !accounts.contains(task.context.account.name);
                ids.insert(task.context.logical_task_id);
                accounts.insert(task.context.account.name);
            }
            ok = ok && int(w.queue().running_tasks().size()) <= c.limit;
            return w.queue().running_tasks().empty() && w.queue().task_queue().isEmpty();
        }));
        EXPECT_TRUE(ok);
        for (auto it = names.cbegin(); it != names.cend(); ++it) {
            EXPECT_EQ(w.state(it.key()), run_state_text(RunState::Completed))
                << it.value().toStdString();
        }
        // One record per account task: nothing was started twice or left out.
        EXPECT_EQ(w.records(QStringLiteral("args")).size(), names.size());
    }
}

// Two accounts with four rows each and turns of two. After its turn an account goes to the end of
// the queue with the rows it has left, so the runs alternate until all eight rows are published.
TEST(AccountTaskQueue, IntervalPublishingRotatesAccountsInTurns) {
    World w;
    w.add_account(QStringLiteral("A"));
    w.add_account(QStringLiteral("B"));
    const QString A = QStringLiteral("A");
    const QString B = QStringLiteral("B");
    const QString path = w.make_task(QStringLiteral("轮换"), {A, A, A, A, B, B, B, B});
    w.register_batch(path, w.plan(steps({{{"publish", true}}, {{"finish", true}}})),
                     {{"publish_mode", "立即发布"}, {"daily_count", 10}},
                     QStringLiteral("间隔发布"), 2);
    // With 24 workers allowed, the alternation expected below comes from the publishing mode and
    // not from a lack of workers.
    w.ui().controls = {false, true, 24};
    w.ui().answers = {true};
    w.execute(path);
    EXPECT_EQ(w.ui().boxes.value(0).text,
              QStringLiteral("即将真实执行任务“轮换”\n任务表格：轮换.xlsx\n账号顺序：A → B\n"
                             "发布方式：间隔发布，每个账号发布 2 条后切换\n\n是否继续？"));
    ASSERT_TRUE(w.run_to_end());

    QStringList order;
    QList<QList<int>> handed;
    for (const Json& r : w.records(QStringLiteral("args"))) {
        order.append(json::get_string(r, "account"));
        handed.append(ints(r["args"]["completed"]));
        // The turn size of the batch arrives as the limit for this one run.
        EXPECT_EQ(r["args"]["max_items"], 2);
    }
    EXPECT_EQ(order, (QStringList{A, B, A, B}));
    // The completed rows handed over are those of the whole table, both accounts together. A
    // publishes 0 and 1, B 4 and 5, A 2 and 3, and B finally gets {0, 1, 2, 3, 4, 5} and is left
    // with 6 and 7.
    EXPECT_EQ(handed, (QList<QList<int>>{{}, {0, 1}, {0, 1, 4, 5}, {0, 1, 2, 3, 4, 5}}));
    EXPECT_EQ(w.store().task_book().task_progress(QStringLiteral("轮换.xlsx"), 8).published, 8);
    EXPECT_EQ(w.store().task_book().task_daily_published(QStringLiteral("轮换.xlsx"), 0, A), 4);
    EXPECT_EQ(w.store().task_book().task_daily_published(QStringLiteral("轮换.xlsx"), 0, B), 4);
    EXPECT_EQ(w.state(key_of(path, A)), run_state_text(RunState::Completed));
    EXPECT_EQ(w.state(key_of(path, B)), run_state_text(RunState::Completed));
    EXPECT_TRUE(w.ui().logged_in_order({
        QStringLiteral("任务已加入账号队列：轮换；2 个账号；间隔发布，每账号每轮 2 条"),
        QStringLiteral("间隔发布切换账号：A 本轮完成；该账号剩余 2 条，已排到任务队尾"),
        QStringLiteral("间隔发布切换账号：B 本轮完成；该账号剩余 2 条，已排到任务队尾"),
        QStringLiteral("全部排队任务已经执行结束。"),
    })) << w.ui().logs.join(QLatin1Char('\n')).toStdString();
}

TEST(AccountTaskQueue, KilledWorkerIsReportedOnTheNextPoll) {
    World w;
    const Account a = w.add_account(QStringLiteral("A"));
    const QString path = w.make_task(QStringLiteral("T"), {QStringLiteral("A")});
    // This step does not end by itself, so the kill is what ends the worker.
    w.register_batch(path, w.plan(steps({{{"hang", true}}})));
    w.execute(path);
    const QString key = key_of(path, QStringLiteral("A"));
    ASSERT_EQ(w.state(key), run_state_text(RunState::Running));
    const qint64 pid = w.worker_pid(key);
    ASSERT_TRUE(platform::kill_process(pid));
    // The single poll below has to find the process already gone, otherwise the test would depend
    // on how fast the system ends it.
    ASSERT_TRUE(wait_until([&] { return !platform::process_exists(pid); }));

    // Exactly one poll: a dead worker must be noticed without further rounds, taken off the
    // running tasks and have its browser closed.
    w.queue().poll_account_workers();
    EXPECT_EQ(w.state(key), run_state_text(RunState::Failed));
    EXPECT_TRUE(w.queue().running_tasks().empty());
    EXPECT_EQ(w.closed_profiles(), QStringList{a.profile_dir});
    // The worker was ended by signal 9, which is reported as the exit code -9.
    EXPECT_EQ(
        json::get_string(w.store().task_book().task_error(QStringLiteral("T.xlsx")), "reason"),
        QStringLiteral("账号工作进程异常退出，退出码：-9"));
    EXPECT_TRUE(w.ui().logged_in_order({
        QStringLiteral("任务执行异常：T.xlsx / A"),
        QStringLiteral("原始原因：账号工作进程异常退出，退出码：-9"),
        QStringLiteral("账号工作进程异常退出，退出码：-9"),
    }));
}

TEST(AccountTaskQueue, WorkerOutcomesBecomeRunStatesAndTaskErrors) {
    // `stage` and `reason` describe the error stored with the task. `chrome_closed` tells whether
    // the queue had to close the account's browser after the worker.
    struct Case {
        const char* name;
        Json steps;
        RunState state;
        QString stage;  // of the stored task error; empty: none stored
        QString reason;
        bool chrome_closed;
    };
    const Json error_map = {{"stage", "素材上传"},
                            {"reason", "上传超时"},
                            {"advice", "重试"},
                            {"row", 3},
                            {"media", "/素材/视频1.mp4"}};
    // A worker that reports its finish, even with failed rows, leaves no browser for the queue to
    // close; one that raised or vanished does. A failure without a report gets a general stage and
    // reason. For a raised run the reason is the last line of the traceback that is not blank,
    // here the one starting with CreatorLoginRequired, and not the empty lines after it.
    const Case cases[] = {
        {"success", steps({{{"finish", true}}}), RunState::Completed, {}, {}, false},
        {"failed row with its report", steps({{{"finish", {{"failed", 1}, {"error", error_map}}}}}),
         RunState::Failed, QStringLiteral("素材上传"), QStringLiteral("上传超时"), false},
        {"failed row without a report", steps({{{"finish", {{"failed", 2}}}}}), RunState::Failed,
         QStringLiteral("发布页面操作"), QStringLiteral("发布流程没有返回成功结果"), false},
        {"daily limit",
         steps({{{"finish", {{"daily_limit_reached", true}}}}}),
         RunState::DailyLimit,
         {},
         {},
         false},
        {"run raised",
         steps({{{"fail",
                  "Traceback\n  at run\nCreatorLoginRequired: "
                  "账号登录已失效，请重新扫码登录。\n\n"}}}),
         RunState::Failed, QStringLiteral("账号登录"),
         QStringLiteral("CreatorLoginRequired: 账号登录已失效，请重新扫码登录。"), true},
        {"exit without a terminal event", steps({{{"exit", 3}}}), RunState::Failed,
         QStringLiteral("发布页面操作"), QStringLiteral("账号工作进程异常退出，退出码：3"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.add_account(QStringLiteral("A"));
        const QString path = w.make_task(QStringLiteral("T"), {QStringLiteral("A")});
        w.register_batch(path, w.plan(c.steps));
        // A stale error goes when the task is offered again.
        w.store().task_book().set_task_error(QStringLiteral("T.xlsx"), {{"reason", "旧的"}});
        w.execute(path);
        ASSERT_TRUE(w.run_to_end());
        EXPECT_EQ(w.state(key_of(path, QStringLiteral("A"))), run_state_text(c.state));
        const Json error = w.store().task_book().task_error(QStringLiteral("T.xlsx"));
        // With no error stored both fields read as empty strings. The success and daily-limit
        // cases thereby also show that the old error set above is gone.
        EXPECT_EQ(json::get_string(error, "stage"), c.stage);
        EXPECT_EQ(json::get_string(error, "reason"), c.reason);
        EXPECT_EQ(!w.closed_profiles().isEmpty(), c.chrome_closed);
    }
}

// Mixes valid events with ones the queue cannot use: a line that is no event, an account update
// holding a number and an unknown type. The valid events after them must still be handled and the
// run must end normally.
TEST(AccountTaskQueue, ProgressAndAccountUpdatesReachTheStore) {
    World w;
    Account a = w.add_account(QStringLiteral("A"));
    a.followers = QStringLiteral("1.2万");
    w.store().account_book().upsert_account(a);
    const QString path = w.make_task(
        QStringLiteral("T"), {QStringLiteral("A"), QStringLiteral("A"), QStringLiteral("A")});
    // Row 2 is done before the run starts, so the events below have something to be merged with.
    w.store().task_book().set_task_progress(QStringLiteral("T.xlsx"), {2}, 3);
    Json update = a.to_json();
    update["status"] = "登录正常";
    update["followers"] = "";  // a worker never erases a stored value
    const Json plan = w.plan(steps({
        {{"raw", "not an event"}},
        {{"emit", {{"type", "log"}, {"message", "【A】准备第 1 条"}}}},
        {{"emit",
          {{"type", "progress"},
           {"task_name", "T.xlsx"},
           {"completed", {0}},
           {"total", 3},
           {"daily_increment", 1},
           {"account_name", "A"}}}},
        {{"emit", {{"type", "account_update"}, {"account", update}, {"previous_name", ""}}}},
        {{"emit", {{"type", "account_update"}, {"account", 5}}}},
        {{"emit",
          {{"type", "progress"},
           {"task_name", "T.xlsx"},
           {"completed", {1}},
           {"total", 3},
           {"daily_increment", 1},
           {"account_name", "A"}}}},
        {{"emit", {{"type", "mystery"}}}},
        {{"finish", true}},
    }));
    w.register_batch(path, plan);
    w.execute(path);
    ASSERT_TRUE(w.run_to_end());

    // Each progress event named a single row. The stored set is the union of {2}, {0} and {1}; an
    // event that replaced the set would leave just {1}.
    EXPECT_EQ(w.store().task_book().task_progress(QStringLiteral("T.xlsx"), 3).completed,
              (QList<int>{0, 1, 2}));
    // Seeded with the one row done before today's first count, then two more.
    EXPECT_EQ(w.store().task_book().task_daily_published(QStringLiteral("T.xlsx"), 0,
                                                         QStringLiteral("A")),
              3);
    const Account stored = w.account(QStringLiteral("A"));
    // The update changed the status and came with empty followers. The first is taken over, while
    // the second keeps the value stored before.
    EXPECT_EQ(stored.status, QStringLiteral("登录正常"));
    EXPECT_EQ(stored.followers, QStringLiteral("1.2万"));
    EXPECT_TRUE(w.ui().logs.contains(QStringLiteral("【A】准备第 1 条")));
    EXPECT_TRUE(w.ui().logs.contains(QStringLiteral("账号状态回传失败：账号数据不是对象")));
    // At least one refresh for each of the two progress events; other steps of the run may add
    // more.
    EXPECT_GE(w.ui().records_refreshes, 2);
    EXPECT_EQ(w.state(key_of(path, QStringLiteral("A"))), run_state_text(RunState::Completed));
}

TEST(AccountTaskQueue, PausedTaskThatIsStoppedEndsStopped) {
    World w;
    const Account a = w.add_account(QStringLiteral("A"));
    const QString path = w.make_task(QStringLiteral("T"), {QStringLiteral("A")});
    // Like a real worker: waits on the pause, ends its run after the stop with a success.
    w.register_batch(
        path,
        w.plan(steps({{{"wait_control", "pause"}}, {{"wait_stop", true}}, {{"finish", true}}})));
    w.execute(path);
    const QString key = key_of(path, QStringLiteral("A"));

    // The state changes with the request and does not wait for the worker to confirm it, so no
    // poll is needed before the checks.
    w.queue().pause_task(path);
    EXPECT_EQ(w.state(key), run_state_text(RunState::Paused));
    EXPECT_EQ(w.task_state(path), run_state_text(RunState::Paused));
    EXPECT_TRUE(w.ui().logs.contains(
        QStringLiteral("任务已暂停：T.xlsx；当前账号发布步骤完成后进入等待。")));

    // First a No: the question must leave the task paused and send the worker nothing.
    w.ui().answers = {false};
    w.stop(path);
    EXPECT_EQ(w.state(key), run_state_text(RunState::Paused));  // declined
    w.ui().answers = {true};
    w.stop(path);
    const Box& asked = w.ui().boxes.last();
    EXPECT_EQ(asked.title, QStringLiteral("停止任务"));
    EXPECT_EQ(asked.text,
              QStringLiteral("确定停止“T.xlsx”吗？\n当前发布步骤结束后将不再执行剩余内容。"));
    // Stopped as soon as the operator agrees, although the worker is still finishing its run;
    // run_to_end further down waits for that.
    EXPECT_EQ(w.state(key), run_state_text(RunState::Stopped));
    EXPECT_EQ(w.closed_profiles(), QStringList{a.profile_dir});
    EXPECT_TRUE(w.ui().logs.contains(
        QStringLiteral("已请求停止任务：T.xlsx；移除排队账号 0 个，停止运行账号 1 个")));

    // A stopped task ignores pause, and its success afterwards does not change the state.
    w.queue().pause_task(path);
    EXPECT_EQ(w.state(key), run_state_text(RunState::Stopped));
    ASSERT_TRUE(w.run_to_end());
    EXPECT_EQ(w.state(key), run_state_text(RunState::Stopped));
    // The complete list of lines sent: the pause asked for after the stop did not reach the
    // worker.
    EXPECT_EQ(w.controls_of(QStringLiteral("A")),
              (QStringList{QStringLiteral("pause"), QStringLiteral("stop")}));
    const QList<Json> ends = w.records(QStringLiteral("end"));
    ASSERT_EQ(ends.size(), 1);
    // The stop lifts the pause as well. A worker that stayed paused would not get to the end of
    // its run.
    EXPECT_EQ(ends[0]["paused"], false);
    EXPECT_EQ(ends[0]["stopped"], true);
}

// Pause and resume are sent without a poll between them. The worker waits for the second line
// before it finishes, so reaching the end proves that it arrived.
TEST(AccountTaskQueue, ResumeClearsThePause) {
    World w;
    w.add_account(QStringLiteral("A"));
    const QString path = w.make_task(QStringLiteral("T"), {QStringLiteral("A")});
    w.register_batch(path, w.plan(steps({{{"wait_control", "resume"}}, {{"finish", true}}})));
    w.execute(path);
    w.queue().pause_task(path);
    w.queue().resume_task(path);
    const QString key = key_of(path, QStringLiteral("A"));
    EXPECT_EQ(w.state(key), run_state_text(RunState::Running));
    EXPECT_TRUE(w.ui().logs.contains(QStringLiteral("任务继续执行：T.xlsx")));
    ASSERT_TRUE(w.run_to_end());
    EXPECT_EQ(w.controls_of(QStringLiteral("A")),
              (QStringList{QStringLiteral("pause"), QStringLiteral("resume")}));
    // With no end record `value` gives a null Json, which is not equal to false, so the check
    // fails instead of reading past the list.
    EXPECT_EQ(w.records(QStringLiteral("end")).value(0)["paused"], false);
    EXPECT_EQ(w.state(key), run_state_text(RunState::Completed));
}

// The start is refused during the execute call itself: no worker, a failed state, and the stored
// error carrying the same reason and advice as the log.
TEST(AccountTaskQueue, ProxyNotReadyBlocksTheStartAndStopConfirmsTheFailure) {
    World w;
    // An unbound group: the account's own proxy id, which no stored proxy has.
    w.add_account(QStringLiteral("A"), QStringLiteral("自建"), QStringLiteral("0123456789abcdef"));
    const QString path = w.make_task(QStringLiteral("T"), {QStringLiteral("A")});
    w.register_batch(path, w.plan(steps({{{"finish", true}}})));
    w.execute(path);

    const QString key = key_of(path, QStringLiteral("A"));
    const QString reason =
        QStringLiteral("账号分组绑定的代理IP已经不存在，已阻止使用本机直连启动。");
    const QString advice = QStringLiteral(
        "请进入代理IP管理点击“检测”；检测会一次完成公网IP、白名单、代理出口、小红书创作服务平台和"
        "真实Chrome出口验证。代理恢复前系统不会使用本机直连。");
    EXPECT_EQ(w.state(key), run_state_text(RunState::Failed));
    EXPECT_TRUE(w.queue().running_tasks().empty());
    EXPECT_FALSE(QFileInfo::exists(w.record_path()));  // no worker was started
    const Json error = w.store().task_book().task_error(QStringLiteral("T.xlsx"));
    EXPECT_EQ(json::get_string(error, "stage"), QStringLiteral("代理IP准备"));
    EXPECT_EQ(json::get_string(error, "reason"), reason);
    EXPECT_EQ(json::get_string(error, "advice"), advice);
    EXPECT_TRUE(w.ui().logged_in_order(
        {QStringLiteral("【A】任务已阻止启动：") + reason, QStringLiteral("处理建议：") + advice}));
    EXPECT_EQ(w.task_state(path), run_state_text(RunState::Failed));

    // Nothing runs or waits: the stop only confirms, without a question.
    const int boxes = w.ui().boxes.size();
    w.stop(path);
    EXPECT_EQ(w.ui().boxes.size(), boxes);
    // The failed state gives way to stopped once the operator has confirmed it, though there was
    // nothing left to end.
    EXPECT_EQ(w.state(key), run_state_text(RunState::Stopped));
    EXPECT_TRUE(w.ui().logs.contains(
        QStringLiteral("异常任务已确认停止：T.xlsx；对应账号进程和浏览器会话已清理")));
}

// The same numbers, 2 published today of 2 allowed, go through three kinds of run. A real
// immediate run is refused at the queue, while a timed one and a safety test are accepted.
TEST(AccountTaskQueue, DailyLimitRefusesOnlyRealImmediateRuns) {
    struct Case {
        const char* name;
        bool dry_run;
        const char* publish_mode;
        bool queued;
    };
    const Case cases[] = {
        {"real, immediate", false, "立即发布", false},
        {"real, timed", false, "定时发布", true},
        {"safety test", true, "立即发布", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        const Account a = w.add_account(QStringLiteral("A"));
        // Three rows with none marked as done, so it is the daily limit and not a completed table
        // that causes the refusal.
        const QString path = w.make_task(
            QStringLiteral("T"), {QStringLiteral("A"), QStringLiteral("A"), QStringLiteral("A")});
        w.register_batch(path, w.plan(steps({{{"finish", true}}})),
                         {{"publish_mode", c.publish_mode}, {"daily_count", 2}});
        w.store().task_book().add_task_daily_published(QStringLiteral("T.xlsx"), 2,
                                                       QStringLiteral("A"));
        const bool queued = w.queue().enqueue_account_task(path, a, true, c.dry_run,
                                                           QStringLiteral("id"), std::nullopt);
        EXPECT_EQ(queued, c.queued);
        const QString key = key_of(path, QStringLiteral("A"));
        if (c.queued) {
            // Already running without a poll: accepting the task starts its worker when there is
            // room.
            EXPECT_EQ(w.state(key), run_state_text(RunState::Running));
        } else {
            EXPECT_EQ(w.state(key), run_state_text(RunState::DailyLimit));
            EXPECT_EQ(w.ui().logs.last(),
                      QStringLiteral("任务未加入队列：T.xlsx；本任务今日已发布 2 条，达到每天 2 "
                                     "条上限，明天可继续本任务"));
        }
        // In the refused case nothing runs or waits, so this returns after the first poll.
        ASSERT_TRUE(w.run_to_end());
    }
}

// Each case makes a table that cannot be executed and expects one dialog, with nothing queued or
// running afterwards.
TEST(AccountTaskQueue, ExecuteTaskFileRefusesWithItsMessages) {
    struct Case {
        const char* name;
        // Takes the World because the table has to be created in its folder, after the account A
        // has been added.
        std::function<QString(World&)> make;  // returns the task path
        QString kind;
        QString title;
        QString text;
    };
    // Unknown accounts are listed in the order of the sheet, Z before Y. The table without
    // accounts still has media paths in its rows, so it is the empty first column that is refused.
    const Case cases[] = {
        {"unknown account",
         [](World& w) {
             return w.make_task(QStringLiteral("T"),
                                {QStringLiteral("A"), QStringLiteral("Z"), QStringLiteral("Y")});
         },
         QStringLiteral("warning"), QStringLiteral("找不到账号"),
         QStringLiteral("任务表格中的以下账号不存在或已经改名，无法执行：\n• Z\n• Y")},
        {"no account",
         [](World& w) {
             return w.make_task(QStringLiteral("T"), {QString(), QString()});
         },
         QStringLiteral("warning"), QStringLiteral("任务没有账号"),
         QStringLiteral("任务表格第一列没有可执行的小红书昵称，请检查任务表格。")},
        {"not a workbook",
         [](World& w) {
             const QString path = w.file(QStringLiteral("任务表格目录/坏.xlsx"));
             chenglan::testing::write_file(path, "not a zip");
             return path;
         },
         QStringLiteral("critical"), QStringLiteral("读取任务表格失败"), QString()},
        {"held open by another program",
         [](World& w) {
             // The workbook itself is valid; taking away its permissions afterwards is what makes
             // it unreadable.
             const QString path = w.make_task(QStringLiteral("T"), {QStringLiteral("A")});
             ::chmod(QFile::encodeName(path).constData(), 0);
             return path;
         },
         QStringLiteral("warning"), QStringLiteral("任务表格正在使用"),
         QStringLiteral("该任务表格正在 Excel 中打开或尚未完成保存。\n\n请先在 Excel "
                        "中保存并关闭表格，再点击“开始”。")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.add_account(QStringLiteral("A"));
        const QString path = c.make(w);
        {
            // The block keeps the lowered rights to the one call, so the checks after it and the
            // clean-up run with the original ones.
            WithoutFileOverride no_override;
            // An ordinary user is refused by the file's permissions anyway, so giving up the right
            // has to work for root alone.
            ASSERT_TRUE(no_override.ok() || ::geteuid() != 0);
            w.execute(path);
        }
        ASSERT_EQ(w.ui().boxes.size(), 1);
        EXPECT_EQ(w.ui().boxes[0].kind, c.kind);
        EXPECT_EQ(w.ui().boxes[0].title, c.title);
        // The unreadable workbook has no fixed text: the reader's own message stands in the
        // middle, so just the parts around it are compared.
        if (!c.text.isEmpty()) {
            EXPECT_EQ(w.ui().boxes[0].text, c.text);
        } else {
            const QString text = w.ui().boxes[0].text;
            EXPECT_TRUE(text.startsWith(QStringLiteral("无法读取“坏.xlsx”：")))
                << text.toStdString();
            EXPECT_TRUE(text.endsWith(
                QStringLiteral("\n\n请确认它是完整的 .xlsx 文件，且不是 Excel 临时文件。")));
        }
        EXPECT_TRUE(w.queue().task_queue().isEmpty());
        EXPECT_TRUE(w.queue().running_tasks().empty());
    }
}

TEST(AccountTaskQueue, ExecuteTaskFileDoesNotQueueTwiceOrWithoutConsent) {
    World w;
    w.add_account(QStringLiteral("A"));
    w.add_account(QStringLiteral("B"));
    const QString path =
        w.make_task(QStringLiteral("T"), {QStringLiteral("A"), QStringLiteral("B")});
    // The worker waits for a stop, which keeps A running and B waiting while the table is offered
    // again.
    w.register_batch(path, w.plan(steps({{{"wait_stop", true}}, {{"finish", true}}})));

    // A real run the operator declines queues nothing.
    w.ui().controls.safety_test = false;
    // No answer is scripted, and that counts as a No.
    w.execute(path);
    EXPECT_EQ(w.ui().boxes.last().title, QStringLiteral("确认真实执行"));
    EXPECT_TRUE(w.queue().task_queue().isEmpty());
    EXPECT_TRUE(w.queue().running_tasks().empty());

    w.ui().controls.safety_test = true;
    w.execute(path);
    // In sequential mode A starts and B waits behind it, even though the worker limit has room for
    // more.
    EXPECT_EQ(w.running_keys(), QStringList{key_of(path, QStringLiteral("A"))});
    EXPECT_EQ(w.queue().task_queue(), QStringList{key_of(path, QStringLiteral("B"))});
    EXPECT_TRUE(w.ui().logs.contains(QStringLiteral(
        "开始执行任务：T.xlsx；正在运行 账号 A；全局正在运行 1/5 个任务；安全测试")));
    // The second start must end in a notice and leave the queue as it is, which the counts of the
    // stop below confirm: one waiting, one running.
    w.execute(path);
    EXPECT_EQ(w.ui().boxes.last().kind, QStringLiteral("information"));
    EXPECT_EQ(w.ui().boxes.last().title, QStringLiteral("任务已加入调度"));
    EXPECT_EQ(w.ui().boxes.last().text,
              QStringLiteral("该任务中的账号正在执行或已经进入任务队列。"));

    w.queue().stop_all_tasks();
    EXPECT_TRUE(
        w.ui().logs.contains(QStringLiteral("已请求停止全部任务：移除排队 1 个，停止运行 1 个。")));
    // B is marked as stopped although it had no worker, so it does not look as if it were still to
    // come.
    EXPECT_EQ(w.state(key_of(path, QStringLiteral("B"))), run_state_text(RunState::Stopped));
    ASSERT_TRUE(w.run_to_end());
    EXPECT_EQ(w.task_state(path), run_state_text(RunState::Stopped));

    // Every row done: nothing to queue.
    w.store().task_book().set_task_progress(QStringLiteral("T.xlsx"), {0, 1}, 2);
    w.execute(path);
    EXPECT_EQ(w.ui().boxes.last().title, QStringLiteral("没有可执行内容"));
    EXPECT_EQ(w.ui().boxes.last().text,
              QStringLiteral("该任务的所有账号均已完成，或今天已达到本任务设置的发布上限。"));
    // The task as a whole was stopped a moment ago; once all its rows are done, offering it again
    // turns that into completed.
    EXPECT_EQ(w.task_state(path), run_state_text(RunState::Completed));
}

TEST(AccountTaskQueue, RetryQueuesOnlyTheAccountsOwnRows) {
    World w;
    const Account a = w.add_account(QStringLiteral("A"));
    w.add_account(QStringLiteral("B"));
    const QString path = w.make_task(
        QStringLiteral("T"), {QStringLiteral("A"), QStringLiteral("A"), QStringLiteral("B")});
    w.register_batch(path, w.plan(steps({{{"finish", true}}})));

    // Row 2 exists but belongs to B, so nothing of the selection is left for A and the call
    // returns false.
    EXPECT_FALSE(w.queue().enqueue_account_task(path, a, true, false, QStringLiteral("retry:1:A"),
                                                std::nullopt, std::nullopt, QList<int>{2}));
    EXPECT_EQ(
        w.ui().logs.last(),
        QStringLiteral("失败重发未加入队列：T.xlsx / A；所选记录已不属于该账号或任务表已发生变化"));

    // One row of the account is enough to accept the retry. The worker receives the selection
    // sorted, {1, 7}, with the index 7 that the sheet does not have still in it; the run's own
    // plan then passes over such an index.
    EXPECT_TRUE(w.queue().enqueue_account_task(path, a, true, false, QStringLiteral("retry:1:A"),
                                               std::nullopt, std::nullopt, QList<int>{7, 1}));
    ASSERT_TRUE(w.run_to_end());
    const QList<Json> received = w.records(QStringLiteral("args"));
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(ints(received[0]["args"]["task_settings"]["retry_row_indices"]), (QList<int>{1, 7}));
}

// Starts from the ticked accounts instead of from one table: every table is searched for rows of B
// and C, and whatever cannot be used is logged while the rest goes ahead.
TEST(AccountTaskQueue, StartPublishQueuesTickedAccountsOfEveryTask) {
    World w;
    w.add_account(QStringLiteral("A"));
    const Account b = w.add_account(QStringLiteral("B"));
    const Account c = w.add_account(QStringLiteral("C"));
    const QString t1 =
        w.make_task(QStringLiteral("T1"), {QStringLiteral("A"), QStringLiteral("B")});
    const QString t2 = w.make_task(QStringLiteral("T2"), {QStringLiteral("B")});
    // A broken table among the others must not stop the start. It is expected in the log as
    // skipped.
    chenglan::testing::write_file(w.file(QStringLiteral("任务表格目录/坏.xlsx")), "not a zip");
    const Json plan = w.plan(steps({{{"publish", true}}, {{"finish", true}}}));
    w.register_batch(t1, plan);
    w.register_batch(t2, plan);

    w.start_publish();
    EXPECT_EQ(w.ui().boxes.last().title, QStringLiteral("未选择账号"));
    EXPECT_EQ(w.ui().boxes.last().text, QStringLiteral("请在账号中心勾选要运行的账号。"));

    // A real run needs the operator's yes.
    w.ui().ticked = {b, c};
    w.ui().controls = {false, true, 2};
    w.start_publish();
    EXPECT_EQ(w.ui().boxes.last().kind, QStringLiteral("warning_question"));
    EXPECT_EQ(
        w.ui().boxes.last().text,
        QStringLiteral("安全测试已经关闭。继续后会真实上传并提交任务表中的内容。\n\n建议第一轮"
                       "只选择一个测试账号和一条非重要素材。\n\n确认继续真实发布吗？"));
    // The question stays unanswered here, so the scan of the tables must not have queued anything.
    EXPECT_TRUE(w.queue().task_queue().isEmpty());
    EXPECT_TRUE(w.queue().running_tasks().empty());

    w.ui().answers = {true};
    w.start_publish();
    EXPECT_EQ(w.store().settings().max_workers(), 2);
    EXPECT_EQ(w.ui().account_center_shown, 1);
    QStringList started = w.running_keys();
    // Two workers are allowed and B has rows in both tables. T1 runs first and T2 waits for the
    // account, not for a free worker.
    EXPECT_EQ(started, (QStringList{key_of(t1, QStringLiteral("B"))}));  // B never runs twice
    EXPECT_EQ(w.queue().task_queue(), QStringList{key_of(t2, QStringLiteral("B"))});
    EXPECT_TRUE(w.ui().logged_in_order({
        QStringLiteral("开始调度：账号 2 个，并发 2，模式 无窗口，真实发布"),
        QStringLiteral("未加入队列，所选账号没有任务：C"),
    }));
    // Matched by its beginning, since the reader's message follows after the file name.
    EXPECT_TRUE(std::any_of(w.ui().logs.begin(), w.ui().logs.end(), [](const QString& line) {
        return line.startsWith(QStringLiteral("跳过无法读取的任务：坏.xlsx；"));
    }));
    ASSERT_TRUE(w.run_to_end());
    // A has a row in T1 but was not ticked, so it was left out even though its table was used.
    EXPECT_EQ(w.state(key_of(t1, QStringLiteral("A"))), run_state_text(RunState::NotStarted));

    // Everything of B is done now; a second start adds nothing.
    w.ui().controls = {true, true, 2};
    w.start_publish();
    EXPECT_EQ(w.ui().boxes.last().title, QStringLiteral("没有新增任务"));
    EXPECT_EQ(w.ui().boxes.last().text, QStringLiteral("所选账号没有可加入队列的新任务。"));
}

TEST(AccountTaskQueue, WorkerThatCannotStartFailsItsAccountTask) {
    World w({}, QStringLiteral("/nonexistent/worker"));
    w.add_account(QStringLiteral("A"));
    const QString path = w.make_task(QStringLiteral("T"), {QStringLiteral("A")});
    w.execute(path);
    // No poll comes before this: the failed start is noticed within the execute call. The account
    // task must end as failed and not stay listed as running.
    EXPECT_EQ(w.state(key_of(path, QStringLiteral("A"))), run_state_text(RunState::Failed));
    EXPECT_TRUE(w.queue().running_tasks().empty());
    // The system's own error text follows the program name and differs between machines, so the
    // beginning is enough.
    EXPECT_TRUE(std::any_of(w.ui().logs.begin(), w.ui().logs.end(), [](const QString& line) {
        return line.startsWith(
            QStringLiteral("账号工作进程启动失败：T.xlsx；无法启动程序 /nonexistent/worker"));
    })) << w.ui().logs.join(QLatin1Char('\n')).toStdString();
}

TEST(AccountTaskQueue, ShutdownEndsEveryWorkerEvenAStubbornOne) {
    // Short waits, as B does not react: the shutdown has to wait out each of them before it can
    // end B by force, and the default times would only slow the test down.
    ControllerWaits waits;
    waits.close_terminating_ms = 300;
    waits.after_terminate_ms = 300;
    World w(waits);
    const Account a = w.add_account(QStringLiteral("A"));
    const Account b = w.add_account(QStringLiteral("B"));
    w.add_account(QStringLiteral("C"));
    const QString t1 =
        w.make_task(QStringLiteral("T1"), {QStringLiteral("A"), QStringLiteral("C")});
    const QString t2 = w.make_task(QStringLiteral("T2"), {QStringLiteral("B")});
    // A stops when told; B ignores its stdin and SIGTERM.
    const Json plan =
        w.plan(Json::array(), {{"A", steps({{{"wait_stop", true}}, {{"finish", true}}})},
                               {"B", steps({{{"hang", true}, {"ignore_term", true}}})}});
    w.register_batch(t1, plan);
    w.register_batch(t2, plan);
    w.execute(t1);
    w.execute(t2);
    // A and B run, one in each table, while C waits behind A in T1. These are the numbers of the
    // closing log line: 1 removed from the queue, 2 stopped.
    ASSERT_EQ(w.queue().running_tasks().size(), 2u);
    ASSERT_EQ(w.queue().task_queue().size(), 1);
    // Noted now, because the shutdown empties the running tasks and the pids could not be looked
    // up afterwards.
    const qint64 pid_a = w.worker_pid(key_of(t1, QStringLiteral("A")));
    const qint64 pid_b = w.worker_pid(key_of(t2, QStringLiteral("B")));
    // Both workers are up and listening before the window goes.
    ASSERT_TRUE(wait_until([&] { return w.records(QStringLiteral("args")).size() == 2; }));

    w.queue().shutdown();
    // Checked right after the call without any waiting: when shutdown returns, the processes must
    // be gone, not merely told to go.
    EXPECT_FALSE(platform::process_exists(pid_a));
    EXPECT_FALSE(platform::process_exists(pid_b));
    EXPECT_TRUE(w.queue().running_tasks().empty());
    EXPECT_TRUE(w.queue().task_queue().isEmpty());
    EXPECT_TRUE(w.queue().task_context().isEmpty());
    QStringList closed = w.closed_profiles();
    // The browsers are closed on another thread in no fixed order, so the list is sorted before it
    // is compared.
    closed.sort();
    EXPECT_EQ(closed, (QStringList{a.profile_dir, b.profile_dir}));
    EXPECT_EQ(w.ui().logs.last(),
              QStringLiteral("软件关闭：已取消排队 1 个，停止运行 2 个账号任务。"));
    EXPECT_EQ(w.controls_of(QStringLiteral("A")), QStringList{QStringLiteral("stop")});
    EXPECT_EQ(w.records(QStringLiteral("end")).size(), 1);  // A ended on its own
}

// The window closes before it read what a worker reported: that progress still reaches the
// store, or the rows would be published again.
TEST(AccountTaskQueue, ShutdownKeepsTheProgressWorkersReported) {
    World w;
    w.add_account(QStringLiteral("A"));
    const QString t = w.make_task(QStringLiteral("T"), {QStringLiteral("A"), QStringLiteral("A")});
    // The worker publishes its rows and then stays up until the stop. The progress event is thus
    // already waiting to be read when the queue shuts down.
    w.register_batch(
        t, w.plan(steps({{{"publish", true}}, {{"wait_stop", true}}, {{"finish", true}}})));
    w.execute(t);
    ASSERT_EQ(w.queue().running_tasks().size(), 1u);
    // Looks at the record file and does not use poll_until, because a poll would read the progress
    // event and take away what is being tested.
    ASSERT_TRUE(wait_until([&] { return w.records(QStringLiteral("args")).size() == 1; }));
    QThread::msleep(300);  // the progress event is written; nothing has polled it

    // This call has to read the waiting events itself, as no poll comes after it.
    w.queue().shutdown();
    EXPECT_EQ(w.store().task_book().task_progress(QStringLiteral("T.xlsx"), 2).completed,
              (QList<int>{0, 1}));
}
