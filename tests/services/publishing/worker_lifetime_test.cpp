// How an account worker's end leaves the world: a worker killed right after a verified
// submission, before the window could save its progress, and a worker ended by a signal while
// its Chrome runs. Real worker processes, real headless Chromium, the simulated creator site.
#include <gtest/gtest.h>

#include <signal.h>
#include <QFileInfo>
#include <QSet>

#include "platform/browser_host.h"
#include "services/browser/chrome_launch.h"
#include "services/browser/profile_browser.h"
#include "worker_process.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

using namespace chenglan;
using chenglan::testing::wait_until;
using chenglan::testing::Worker;
using chenglan::testing::WorkerSiteTest;

namespace {

class WorkerLifetime : public WorkerSiteTest {};

bool message_contains(const Json& event, const QString& text) {
    return json::get_string(event, "message").contains(text);
}

// The success record is the one trace of a verified row when the worker dies before the
// window stored its progress; the next run with the same (stale) progress must find it.
TEST_F(WorkerLifetime, AVerifiedRowIsNeverPublishedAgainAfterTheWorkerWasKilled) {
    Json settings = Json::object();
    settings["interval"] = "60-60";
    const WorkerArguments args = arguments(QStringLiteral("恢复号"), 2, settings);
    {
        Worker first;
        first.send(json::dump_compact(args.to_json()));
        // Row 1 is verified and recorded; the run waits before row 2.
        ASSERT_TRUE(
            first
                .wait_for(
                    [](const Json& e) { return message_contains(e, QStringLiteral("等待 60 秒")); },
                    120000)
                .is_object())
            << first.logs().join('\n').toStdString();
        first.signal(SIGKILL);
        ASSERT_TRUE(first.finished(10000));
    }
    ASSERT_EQ(site_->submissions().size(), 1u);

    // The window never saved the progress: the new run gets the same arguments.
    Worker second;
    second.send(json::dump_compact(args.to_json()));
    const Json finished = second.wait_type("finished", 120000);
    ASSERT_TRUE(finished.is_object()) << second.logs().join('\n').toStdString();
    EXPECT_EQ(finished["result"][0]["success"], 1);

    QStringList titles;
    for (const Json& s : site_->submissions()) titles.append(json::get_string(s, "title"));
    EXPECT_EQ(titles, (QStringList{QStringLiteral("恢复号-1"), QStringLiteral("恢复号-2")}));
    EXPECT_TRUE(second.logs().contains(QStringLiteral(
        "【恢复号】第 1 条在发布记录中已有成功记录，已补记进度并跳过，不会重复发布")))
        << second.logs().join('\n').toStdString();
    // The window learns the repaired row from the progress events, as any published row.
    const std::vector<Json> progress = second.of_type("progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back()["completed"], Json::array({0, 1}));
    int successes = 0;
    for (const Json& r : records()) {
        if (json::get_string(r, "status") == QStringLiteral("成功")) ++successes;
    }
    EXPECT_EQ(successes, 2);
}

// The window's last word to a worker that does not end is SIGTERM (and the kernel sends the
// same when the window dies). The worker's Chrome must go with it: left running, it keeps its
// DevTools port open and its proxy pointing at a bridge port that anyone may take next.
TEST_F(WorkerLifetime, ATerminatedWorkerLeavesNoChrome) {
    const WorkerArguments args = arguments(QStringLiteral("终止号"), 1, Json::object());
    Worker worker;
    worker.send(json::dump_compact(args.to_json()));
    worker.send("pause");
    // Chrome is up and logged in; the paused run holds before its row.
    ASSERT_TRUE(worker.wait_type("account_update", 60000).is_object())
        << worker.logs().join('\n').toStdString();
    const QList<qint64> chrome = platform::profile_processes(args.account.profile_dir);
    ASSERT_FALSE(chrome.isEmpty());

    worker.signal(SIGTERM);
    ASSERT_TRUE(worker.finished(15000));
    // Everything of the profile has gone by the time the worker has.
    QList<qint64> left;
    for (qint64 pid : chrome) {
        if (platform::process_exists(pid)) left.append(pid);
    }
    EXPECT_TRUE(left.isEmpty()) << left.size() << " Chrome processes outlived the worker";
    EXPECT_TRUE(platform::profile_processes(args.account.profile_dir).isEmpty());
    EXPECT_TRUE(site_->submissions().empty());
}

// A worker killed outright (SIGKILL cannot be caught) leaves its Chrome, whose proxy names a
// bridge port that died with the worker. The next window closes such a browser before anything
// attaches to it, and leaves one whose loopback proxy is a proxy's own address alone.
TEST_F(WorkerLifetime, ABrowserBehindAGoneBridgeIsClosedAtTheWindowsStart) {
    const QString orphan = dir_.file(QStringLiteral("profiles/孤儿"));
    const QString direct = dir_.file(QStringLiteral("profiles/直连"));
    profiles_ << orphan << direct;
    const QString gone =
        QStringLiteral("http://127.0.0.1:%1").arg(AccountService::free_port(20000, 30000));
    const QString own =
        QStringLiteral("http://127.0.0.1:%1").arg(AccountService::free_port(30001, 40000));
    QSet<int> taken;
    for (const auto& [profile, server] :
         {std::make_pair(orphan, gone), std::make_pair(direct, own)}) {
        ChromeLaunch launch;
        launch.kind = ChromeLaunchKind::Publish;
        launch.proxy_args = QStringList{QStringLiteral("--proxy-server=") + server};
        launch.profile_dir = profile;
        launch.port = AccountService::free_account_port(taken);
        taken.insert(launch.port);
        launch.headless = true;
        launch.as_root = browser_host::running_as_root();
        const StartedChrome chrome =
            start_chrome(chenglan::testing::chromium_binary(), chrome_launch_arguments(launch),
                         profile, launch.port);
        ASSERT_EQ(wait_for_started_chrome(chrome, Clock::real()), EndpointState::Ours);
    }

    const QStringList closed = profile_browser::close_browsers_behind_dead_proxies(
        {orphan, direct}, [&](const QString& server) { return server == own; });
    EXPECT_EQ(closed, QStringList{orphan});
    EXPECT_TRUE(platform::profile_processes(orphan).isEmpty());
    EXPECT_FALSE(platform::profile_processes(direct).isEmpty());
}

}  // namespace
