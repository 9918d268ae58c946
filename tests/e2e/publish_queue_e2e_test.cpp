// Whole publishing flows: the window's account-task queue starts real worker processes of the
// program's own executable, each drives a real headless Chromium on its own profile and port,
// and publishes rows of real task workbooks into the simulated creator site. Afterwards the
// simulator's submissions, the record database, the configuration store and the workbook tell
// what happened.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThread>
#include <functional>
#include <memory>

#include "accounts_test_support.h"
#include "copywriting/copywriting_item.h"
#include "creator_site_test.h"
#include "platform/processes.h"
#include "product/app_constants.h"
#include "publish_records/publish_record_store.h"
#include "services/accounts/account_service.h"
#include "services/browser/profile_browser.h"
#include "services/config/json_store.h"
#include "services/proxies/proxy_bridge.h"
#include "services/browser/proxy_gate.h"
#include "services/publishing/account_task_queue.h"
#include "services/tasks/task_service.h"
#include "test_support/temp_dir.h"

using namespace chenglan;
using chenglan::sim::CreatorSite;
using chenglan::testing::ProfileCleanup;
using chenglan::testing::TempDir;
using chenglan::testing::wait_until;

namespace {

// The window as the queue sees it: every question answered Yes, real runs, logs kept.
class ScriptedWindow : public TaskQueueUi {
  public:
    void log(const QString& message) override { logs.append(message); }
    void refresh_task_list() override {}
    void refresh_records() override {}
    void refresh_dashboard() override {}
    void show_account_center() override {}
    RunControls run_controls() override {
        RunControls c;
        c.safety_test = false;
        c.headless = true;
        c.max_workers = max_workers;
        return c;
    }
    QList<Account> ticked_accounts() override { return {}; }

    // Shows the operation's notice; a question is answered Yes and the operation runs again.
    void settle(const std::function<QueueDecision(Consent)>& operation) {
        QueueDecision decision = operation(Consent::NotAsked);
        if (decision.needs_consent) decision = operation(Consent::Given);
        if (decision.notice) {
            boxes.append(decision.notice->title + QLatin1Char('|') + decision.notice->text);
        }
    }

    bool logged(const QString& part) const {
        for (const QString& l : logs) {
            if (l.contains(part)) return true;
        }
        return false;
    }

    QStringList logs;
    QStringList boxes;
    int max_workers = 24;
};

class PublishQueue : public sim::CreatorSiteTest {
  protected:
    void SetUp() override {
        CreatorSiteTest::SetUp();
        if (HasFatalFailure()) return;
        site_->set_late(QStringLiteral("upload"), 50);
        store_ = std::make_unique<JsonStore>(dir_.file(QStringLiteral("assets/config.json")));
        // Every account here is the simulated site's one creator; the check of the logged-in
        // account has tests of its own.
        store_->settings().set_identity_pinning(false);
        tasks_ = std::make_unique<TaskService>(dir_.path());
        gate_ = std::make_unique<AccountProxyGate>(*store_, bridges_);
        make_queue();
    }
    void TearDown() override { queue_.reset(); }

    void make_queue(const QStringList& worker_options = {}) {
        WorkerLaunch launch;
        launch.program = QStringLiteral(CHENGLAN_MAIN_EXE);
        launch.arguments = QStringList{ACCOUNT_WORKER_ARG} + worker_options;
        queue_ = std::make_unique<AccountTaskQueue>(
            *store_, *tasks_, *gate_, window_, dir_.path(), launch,
            [](const QString& profile) { profile_browser::close_profile_chrome(profile); });
    }

    Account add_account(const QString& name) {
        const QString profile = dir_.file(QStringLiteral("profiles/") + name);
        QDir().mkpath(profile);
        cleanup_.add(profile);
        const int port = AccountService::free_account_port(ports_);
        ports_.insert(port);
        Account a = Account::make(name, QStringLiteral("未分组"), profile, port);
        a.status = QStringLiteral("登录正常");
        store_->account_book().upsert_account(a);
        return a;
    }

    // A workbook of `per_account` rows for each account, every row with its own caption
    // "{account}-{n}" (the simulator names each work after it), registered as a task batch.
    QString add_task(const QString& name, const QStringList& accounts, int per_account,
                     const QString& mode, int switch_count, Json settings = Json::object()) {
        const QString folder = dir_.file(QStringLiteral("素材/") + name);
        QDir().mkpath(folder);
        QStringList items;
        QList<CopywritingItem> captions;
        for (const QString& account : accounts) {
            for (int n = 1; n <= per_account; ++n) {
                const QString path = QDir(folder).filePath(
                    QStringLiteral("%1-%2.mp4").arg(account).arg(n));
                QFile f(path);
                EXPECT_TRUE(f.open(QIODevice::WriteOnly));
                f.write(QByteArray(1024 + n, 'v'));
                items.append(path);
                CopywritingItem c;
                c.caption = QStringLiteral("%1-%2").arg(account).arg(n);
                captions.append(c);
            }
        }
        if (!settings.contains("interval")) settings["interval"] = "1-1";
        const GeneratedTask task = tasks_->generate(folder, accounts, {}, name, settings, items,
                                                    captions, CopywritingStrategy::Cycle);
        store_->task_book().register_task_batch(name, {QFileInfo(task.path).fileName()}, mode,
                                                switch_count, settings, accounts);
        return task.path;
    }

    void execute(const QString& task) {
        window_.settle([&](Consent c) { return queue_->execute_task_file(task, c); });
    }
    QString task_state(const QString& task) const {
        return run_state_text(queue_->task_state(task));
    }

    // Polls like the window's timer until nothing runs or is queued, or `extra` says stop.
    bool run_queue(int timeout_ms, const std::function<bool()>& extra = {}) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeout_ms) {
            queue_->poll_account_workers();
            if (extra && extra()) return true;
            if (queue_->running_tasks().empty() && queue_->task_queue().isEmpty()) return true;
            QThread::msleep(ACCOUNT_WORKER_POLL_INTERVAL_MS);
        }
        return false;
    }

    // The accounts of the works the simulator received, in arrival order.
    static QStringList submitted_captions() {
        QStringList out;
        for (const Json& s : site_->submissions()) out.append(json::get_string(s, "description"));
        return out;
    }
    static QStringList submitted_accounts() {
        QStringList out;
        for (const QString& c : submitted_captions()) out.append(c.section(QLatin1Char('-'), 0, 0));
        return out;
    }

    std::vector<Json> records(const QString& status = QString()) {
        return PublishRecordStore(dir_.file(QStringLiteral("assets/publish_records.db")))
            .list_records(QString(), status);
    }

    std::string diagnostics() const {
        return (window_.logs.join(QLatin1Char('\n')) + QLatin1Char('\n') +
                window_.boxes.join(QLatin1Char('\n')))
            .toStdString();
    }

    TempDir dir_;
    ProfileCleanup cleanup_;
    QSet<int> ports_;
    ProxyBridgeRegistry bridges_;
    std::unique_ptr<JsonStore> store_;
    std::unique_ptr<TaskService> tasks_;
    std::unique_ptr<AccountProxyGate> gate_;
    ScriptedWindow window_;
    std::unique_ptr<AccountTaskQueue> queue_;
};


TEST_F(PublishQueue, SequentialTaskPublishesEveryRowOnceAccountByAccount) {
    const QStringList names = {QStringLiteral("甲店"), QStringLiteral("乙店"), QStringLiteral("丙店")};
    for (const QString& n : names) add_account(n);
    const QString task = add_task(QStringLiteral("顺序任务"), names, 4, QStringLiteral("顺序发布"), 1);
    execute(task);
    ASSERT_TRUE(run_queue(300000)) << diagnostics();

    QStringList expected;
    for (const QString& n : names) {
        for (int i = 1; i <= 4; ++i) expected.append(QStringLiteral("%1-%2").arg(n).arg(i));
    }
    EXPECT_EQ(submitted_captions(), expected) << diagnostics();
    EXPECT_EQ(records(QStringLiteral("成功")).size(), 12u);
    EXPECT_TRUE(records(QStringLiteral("失败")).empty());
    const QString file = QFileInfo(task).fileName();
    EXPECT_EQ(store_->task_book().task_progress(file, 12).completed,
              QList<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    for (const QString& n : names) {
        EXPECT_EQ(store_->task_book().task_daily_published(file, 0, n), 4) << n.toStdString();
    }
    EXPECT_EQ(task_state(task), run_state_text(RunState::Completed));
    EXPECT_TRUE(window_.logged(QStringLiteral("全部排队任务已经执行结束。")));
}

TEST_F(PublishQueue, IntervalPublishingRotatesAccountsInTurns) {
    const Account a = add_account(QStringLiteral("轮A"));
    const Account b = add_account(QStringLiteral("轮B"));
    const QString task = add_task(QStringLiteral("间隔任务"), {a.name, b.name}, 4,
                                  QStringLiteral("间隔发布"), 2);
    execute(task);
    ASSERT_TRUE(run_queue(300000)) << diagnostics();
    EXPECT_EQ(submitted_accounts(), QStringList({a.name, a.name, b.name, b.name, a.name, a.name,
                                                 b.name, b.name}))
        << diagnostics();
    EXPECT_TRUE(window_.logged(QStringLiteral("间隔发布切换账号：轮A 本轮完成；该账号剩余 2 条，已排到任务队尾")));
    EXPECT_EQ(records(QStringLiteral("成功")).size(), 8u);
    EXPECT_EQ(task_state(task), run_state_text(RunState::Completed));
}

// Limit 1: two tasks of different accounts one after the other; and one account in two tasks
// never runs in both at once, even with room for more.
TEST_F(PublishQueue, LimitAndOneAccountAtATime) {
    const Account p = add_account(QStringLiteral("限一P"));
    const Account q = add_account(QStringLiteral("限一Q"));
    const QString x = add_task(QStringLiteral("任务X"), {p.name}, 2, QStringLiteral("顺序发布"), 1);
    const QString y = add_task(QStringLiteral("任务Y"), {q.name}, 2, QStringLiteral("顺序发布"), 1);
    window_.max_workers = 1;
    execute(x);
    execute(y);
    EXPECT_EQ(queue_->running_tasks().size(), 1u);
    ASSERT_TRUE(run_queue(300000)) << diagnostics();
    EXPECT_EQ(submitted_accounts(), QStringList({p.name, p.name, q.name, q.name}));

    site_->reset();
    site_->set_late(QStringLiteral("upload"), 50);
    const QString z1 = add_task(QStringLiteral("任务Z1"), {p.name}, 2, QStringLiteral("顺序发布"), 1);
    const QString z2 = add_task(QStringLiteral("任务Z2"), {p.name}, 2, QStringLiteral("顺序发布"), 1);
    window_.max_workers = 24;
    execute(z1);
    execute(z2);
    EXPECT_EQ(queue_->running_tasks().size(), 1u);
    EXPECT_EQ(task_state(z2), run_state_text(RunState::Queued));
    int overlap = 0;
    ASSERT_TRUE(run_queue(300000, [&] {
        if (queue_->running_tasks().size() > 1) ++overlap;
        return false;
    }));
    EXPECT_EQ(overlap, 0);
    EXPECT_EQ(submitted_accounts(), QStringList({p.name, p.name, p.name, p.name}));
}

// A submission the site accepts but never lists fails after two full verifications (shortened
// from the product's 45 s by the worker's option); a retry publishes only that row, a later
// start only what is still pending.
TEST_F(PublishQueue, UnlistedSubmissionFailsThenRetryAndRestartPublishOnlyWhatIsMissing) {
    make_queue({QStringLiteral("--verify-seconds=15")});
    const Account a = add_account(QStringLiteral("核验店"));
    Json settings = Json::object();
    settings["interval"] = "3-3";
    const QString task =
        add_task(QStringLiteral("核验任务"), {a.name}, 3, QStringLiteral("顺序发布"), 1, settings);
    execute(task);
    // The first row is listed; everything after it is accepted but never shown.
    ASSERT_TRUE(run_queue(120000, [&] {
        if (!window_.logged(QStringLiteral("【核验店】第 1 条发布成功"))) return false;
        site_->set_submissions_hidden(true);
        return true;
    }));
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(run_queue(200000)) << diagnostics();
    EXPECT_GE(timer.elapsed(), 29000);  // two verifications of 15 s each
    EXPECT_EQ(task_state(task), run_state_text(RunState::Failed));
    const Json error = store_->task_book().task_error(QFileInfo(task).fileName());
    EXPECT_EQ(json::get_string(error, "stage"), QStringLiteral("发布结果核验")) << error.dump();
    EXPECT_EQ(submitted_captions(), QStringList({QStringLiteral("核验店-1"), QStringLiteral("核验店-2")}));
    const std::vector<Json> failed = records(QStringLiteral("失败"));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["row_index"], 1);

    // Retry of that failed record.
    site_->set_submissions_hidden(false);
    ASSERT_TRUE(queue_->enqueue_account_task(task, a, true, false,
                                             QStringLiteral("retry:1:") + a.name, std::nullopt,
                                             std::nullopt, QList<int>({1})));
    ASSERT_TRUE(run_queue(120000)) << diagnostics();
    EXPECT_EQ(submitted_captions().mid(2), QStringList({QStringLiteral("核验店-2")}));

    // A later start publishes the one row still pending.
    execute(task);
    ASSERT_TRUE(run_queue(120000)) << diagnostics();
    EXPECT_EQ(submitted_captions().mid(3), QStringList({QStringLiteral("核验店-3")}));
    EXPECT_EQ(store_->task_book().task_progress(QFileInfo(task).fileName(), 3).completed,
              QList<int>({0, 1, 2}));
    EXPECT_EQ(task_state(task), run_state_text(RunState::Completed));
}

TEST_F(PublishQueue, AWorkerKilledMidRowIsReportedAndItsChromeClosed) {
    const Account a = add_account(QStringLiteral("被杀店"));
    site_->set_late(QStringLiteral("upload"), 3000);  // the kill lands while row 2 is in the page
    const QString task = add_task(QStringLiteral("被杀任务"), {a.name}, 3, QStringLiteral("顺序发布"), 1);
    execute(task);
    ASSERT_TRUE(run_queue(120000, [&] {
        return window_.logged(QStringLiteral("【被杀店】准备第 2 条"));
    }));
    ASSERT_EQ(queue_->running_tasks().size(), 1u);
    // The worker is the only child of this test that runs the program's executable.
    qint64 worker = 0;
    for (const platform::ProcessInfo& p : platform::list_processes()) {
        if (p.parent_pid == QCoreApplication::applicationPid() &&
            p.command_line.contains(ACCOUNT_WORKER_ARG)) {
            worker = p.pid;
        }
    }
    ASSERT_GT(worker, 0);
    ASSERT_TRUE(platform::kill_process(worker));
    ASSERT_TRUE(run_queue(30000));
    EXPECT_TRUE(window_.logged(QStringLiteral("账号工作进程异常退出，退出码：-9"))) << diagnostics();
    EXPECT_EQ(task_state(task), run_state_text(RunState::Failed));
    EXPECT_TRUE(wait_until([&] { return platform::profile_processes(a.profile_dir).isEmpty(); },
                           15000));
    // The row completed before the kill stays completed.
    EXPECT_TRUE(
        store_->task_book().task_progress(QFileInfo(task).fileName(), 3).completed.contains(0));
    EXPECT_EQ(records(QStringLiteral("成功")).size(), 1u);
}

}  // namespace
