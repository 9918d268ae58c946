// The account worker as a real process of the program's own executable, driven over its
// protocol: arguments on stdin, control lines, events on stdout.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QThread>

#include "platform/processes.h"
#include "product/app_constants.h"
#include "publish_records/publish_record_store.h"
#include "services/accounts/account_service.h"
#include "services/publishing/account_worker.h"
#include "services/tasks/task_service.h"
#include "test_support/temp_dir.h"
#include "worker_process.h"

using namespace chenglan;
using chenglan::sim::CreatorSite;
using chenglan::testing::TempDir;
using chenglan::testing::wait_until;
using chenglan::testing::Worker;
using chenglan::testing::WorkerSiteTest;

namespace {

// Resident memory of a process in kB, from /proc.
qint64 resident_kb(qint64 pid) {
    // Gives -1 when the process has no readable status file or the file holds no VmRSS line, so a
    // negative number means unknown, not zero.
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        // From a line such as "VmRSS:   51234 kB", mid(6) drops the six characters of the label,
        // trimmed() the padding, and the first word left is 51234.
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

class AccountWorker : public WorkerSiteTest {};

// Runs two rows from the argument line to process exit and compares three views of the same run:
// the events on stdout, the submissions the site took and the publish records.
TEST_F(AccountWorker, PublishesItsRowsAndReportsEverythingAsEvents) {
    Json settings = Json::object();
    settings["interval"] = "1-1";
    const WorkerArguments args = arguments(QStringLiteral("工作号"), 2, settings);
    Worker worker;
    // The compact dump holds no line break, so the arguments stay one protocol line.
    worker.send(json::dump_compact(args.to_json()));

    // Its own memory, without its Chrome, while it runs.
    worker.wait_type("account_update", 60000);
    const qint64 rss = resident_kb(worker.pid());
    std::printf("account worker resident memory: %lld kB\n", static_cast<long long>(rss));

    const Json finished = worker.wait_type("finished", 120000);
    // An event that did not come in time shows up as something other than an object, so this check
    // must precede the indexing below; the worker's stderr and logs explain the failure.
    ASSERT_TRUE(finished.is_object()) << worker.stderr_text().toStdString()
                                      << worker.logs().join('\n').toStdString();
    EXPECT_TRUE(worker.finished(10000));
    EXPECT_EQ(worker.exit_code(), 0);
    ASSERT_EQ(finished["result"].size(), 1u);
    EXPECT_EQ(finished["result"][0]["success"], 2);
    EXPECT_EQ(json::get_string(finished["result"][0], "account"), QStringLiteral("工作号"));

    // Progress: the first report repeats the starting set, each success adds one index.
    const std::vector<Json> progress = worker.of_type("progress");
    // Two rows make three reports with increments 0, 1 and 1: their sum is 2, while "completed" is
    // cumulative and ends as [0, 1].
    ASSERT_EQ(progress.size(), 3u);
    int increments = 0;
    for (const Json& p : progress) increments += p["daily_increment"].get<int>();
    EXPECT_EQ(increments, 2);
    EXPECT_EQ(progress.back()["completed"], Json::array({0, 1}));
    EXPECT_EQ(json::get_string(progress.back(), "task_name"), QFileInfo(args.task_path).fileName());
    EXPECT_EQ(json::get_string(progress.back(), "account_name"), QStringLiteral("工作号"));
    const std::vector<Json> updates = worker.of_type("account_update");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(json::get_string(updates[0]["account"], "status"), QStringLiteral("登录正常"));
    EXPECT_EQ(json::get_string(updates[0]["account"], "profile_dir"), args.account.profile_dir);
    EXPECT_TRUE(worker.logs().join('\n').contains(
        QStringLiteral("【工作号】第 2 条发布成功；最新作品已更新为：工作号-2（")));
    EXPECT_EQ(site_->submissions().size(), 2u);
    EXPECT_EQ(records().size(), 2u);
    // Browser processes may outlive the worker for a moment, so the profile is polled for up to
    // ten seconds instead of being looked at once.
    EXPECT_TRUE(wait_until(
        [&] { return platform::profile_processes(args.account.profile_dir).isEmpty(); }, 10000));
    // The worker never writes the configuration file.
    EXPECT_FALSE(QFileInfo::exists(dir_.file(QStringLiteral("assets/config.json"))));
}

// Every line meant for the operator leaves the worker as a log event: the launcher's rebuild of
// a broken browser session, the system's own reason when a published video cannot be deleted,
// and a missing workbook named by its file name.
TEST_F(AccountWorker, OperatorLinesLeaveAsLogEvents) {
    // The first Chrome start answers on its port but refuses the DevTools connection; the
    // second is the real browser.
    const QString fake = dir_.file(QStringLiteral("broken_devtools.py"));
    // The script listens on the port given on its command line, announces DevTools on stderr and
    // answers /json/version with a WebSocket address, so it looks started. A request for that
    // address gets the 404 of the other paths, so the upgrade fails and no session comes about.
    chenglan::testing::write_script(fake, QStringLiteral(R"PY(import http.server, json, sys
port = next(int(a.split('=', 1)[1]) for a in sys.argv if a.startswith('--remote-debugging-port='))
url = 'ws://127.0.0.1:%d/devtools/browser/broken-session' % port
sys.stderr.write('DevTools listening on %s\n' % url)
sys.stderr.flush()
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if not self.path.startswith('/json/version'):
            self.send_response(404)
            self.end_headers()
            return
        body = json.dumps({'Browser': 'Broken/1', 'webSocketDebuggerUrl': url}).encode()
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.HTTPServer(('127.0.0.1', port), Handler).serve_forever()
)PY"));
    // Each browser start is a new process, so the marker file is what remembers that the first one
    // has happened.
    const QString marker = dir_.file(QStringLiteral("first-start-done"));
    const QString wrapper = dir_.file(QStringLiteral("chrome"));
    // %1 is the marker, %2 the Python script and %3 the real browser, filled in by one arg() call
    // so that a percent sign in a path is not taken for a place to fill. exec replaces the shell,
    // so the started process id is that of the browser, and "$@" hands on the arguments unchanged.
    chenglan::testing::write_script(
        wrapper, QStringLiteral("#!/bin/sh\nif [ ! -e '%1' ]; then touch '%1'; exec python3 '%2' "
                                "\"$@\"; fi\nexec '%3' \"$@\"\n")
                     .arg(marker, fake, chenglan::testing::chromium_binary()));
    const QByteArray chrome_before = qgetenv("CHENGLAN_CHROME");
    qputenv("CHENGLAN_CHROME", wrapper.toUtf8());

    Json settings = Json::object();
    settings["delete_after_publish"] = true;
    const WorkerArguments args = arguments(QStringLiteral("日志号"), 1, settings);
    WorkerArguments missing = arguments(QStringLiteral("无表号"), 1, Json::object());
    missing.task_path = dir_.file(QStringLiteral("任务表格目录/已删除的任务.xlsx"));
    const QString media_dir = dir_.file(QStringLiteral("素材"));
    // An immutable folder: even root cannot delete the published video in it.
    const bool immutable = QProcess::execute(QStringLiteral("chattr"),
                                             {QStringLiteral("+i"), media_dir}) == 0;
    // The destructor clears the flag on every way out, also when an ASSERT returns early;
    // otherwise the folder could not be emptied afterwards. The worker below is declared later and
    // so is destroyed before the flag goes.
    struct Mutable {
        QString dir;
        ~Mutable() { QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), dir}); }
    } restore{media_dir};

    Worker worker;
    worker.send(json::dump_compact(args.to_json()));
    const Json finished = worker.wait_type("finished", 120000);
    // Put back before the ASSERT, which may leave the test, so the wrapper does not reach the
    // second worker or later tests.
    qputenv("CHENGLAN_CHROME", chrome_before);
    ASSERT_TRUE(finished.is_object()) << worker.stderr_text().toStdString()
                                      << worker.logs().join('\n').toStdString();
    EXPECT_EQ(finished["result"][0]["success"], 1);
    const QStringList logs = worker.logs();
    EXPECT_TRUE(logs.contains(QStringLiteral("【日志号】浏览器调试会话无效，正在重建独立会话。")))
        << logs.join('\n').toStdString();
    EXPECT_FALSE(worker.stderr_text().contains(QStringLiteral("浏览器调试会话无效")));
    const QString video = task_cell_text(args.task_rows[0], MEDIA_PATH_HEADER);
    // chattr needs privileges and a file system that knows the flag. Without them only the
    // deletion check is skipped; the rest of the test still counts.
    if (immutable) {
        EXPECT_TRUE(logs.contains(QStringLiteral("【日志号】视频已发布，但删除源视频失败：%1；%2")
                                      .arg(video, QStringLiteral("Operation not permitted"))))
            << logs.join('\n').toStdString();
        EXPECT_TRUE(QFileInfo::exists(video));
    } else {
        std::printf("chattr is not available here: the deletion failure was not exercised\n");
    }

    // A workbook that is gone: its file name, not its whole path.
    Worker second;
    second.send(json::dump_compact(missing.to_json()));
    ASSERT_TRUE(second.wait_type("finished", 60000).is_object());
    EXPECT_TRUE(second.logs().contains(QStringLiteral("【无表号】未找到任务表：已删除的任务.xlsx")))
        << second.logs().join('\n').toStdString();
}

TEST_F(AccountWorker, StopDuringTheIntervalWaitEndsTheRunAtOnce) {
    Json settings = Json::object();
    settings["interval"] = "60-60";
    const WorkerArguments args = arguments(QStringLiteral("停止号"), 3, settings);
    Worker worker;
    worker.send(json::dump_compact(args.to_json()));
    // This log line comes between the first and the second row, so one submission is complete when
    // stop is sent and the counts below are exact.
    ASSERT_TRUE(worker
                    .wait_for(
                        [](const Json& e) {
                            return json::get_string(e, "message").contains(QStringLiteral("等待 60 秒"));
                        },
                        90000)
                    .is_object())
        << worker.logs().join('\n').toStdString();
    QElapsedTimer timer;
    timer.start();
    worker.send("stop");
    const Json finished = worker.wait_type("finished", 20000);
    ASSERT_TRUE(finished.is_object());
    // Five seconds is far below the sixty of the interval, so passing means that stop broke the
    // wait and did not sit it out.
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_EQ(finished["result"][0]["success"], 1);
    EXPECT_TRUE(worker.finished(10000));
    EXPECT_EQ(site_->submissions().size(), 1u);
    EXPECT_EQ(records().size(), 1u);  // nothing for the rows never submitted
}

TEST_F(AccountWorker, PauseHoldsTheFirstRowAndStopEndsAPausedRun) {
    const WorkerArguments args = arguments(QStringLiteral("暂停号"), 2, Json::object());
    Worker worker;
    worker.send(json::dump_compact(args.to_json()));
    // Sent straight after the arguments, without waiting for an event, so that it is there before
    // the first row can start.
    worker.send("pause");
    // The browser comes up and the login is checked; no row starts while paused.
    ASSERT_TRUE(worker.wait_type("account_update", 60000).is_object());
    // That nothing happens can only be watched for a while: 1.5 s after the login check, the site
    // must still have no submission.
    QThread::msleep(1500);
    EXPECT_TRUE(site_->submissions().empty());
    // No resume comes first: stop alone has to release the paused run, which still ends with a
    // "finished" event counting 0 successes.
    worker.send("stop");
    const Json finished = worker.wait_type("finished", 20000);
    ASSERT_TRUE(finished.is_object());
    EXPECT_EQ(finished["result"][0]["success"], 0);
    EXPECT_TRUE(worker.finished(10000));
    EXPECT_TRUE(records().empty());
}

TEST_F(AccountWorker, ProtocolFaultsAndAWindowThatGoesAway) {
    {  // A first line that is no argument object.
        Worker worker;
        // This is valid JSON with a number for app_dir, so the contents are what gets refused, not
        // the syntax.
        worker.send("{\"app_dir\": 3}");
        const Json failed = worker.wait_type("failed", 10000);
        ASSERT_TRUE(failed.is_object());
        EXPECT_TRUE(json::get_string(failed, "error").contains(QStringLiteral("账号工作进程参数无效")));
        EXPECT_TRUE(worker.finished(5000));
        // Exit code 2 is for unusable arguments; the expired login below also sends "failed" but
        // exits with 0.
        EXPECT_EQ(worker.exit_code(), 2);
    }
    {  // End of input after the arguments: the window is gone, the worker stops and ends.
        Json settings = Json::object();
        settings["interval"] = "60-60";
        const WorkerArguments args = arguments(QStringLiteral("孤儿号"), 2, settings);
        Worker worker;
        worker.send(json::dump_compact(args.to_json()));
        ASSERT_TRUE(worker
                        .wait_for(
                            [](const Json& e) {
                                return json::get_string(e, "message")
                                    .contains(QStringLiteral("等待 60 秒"));
                            },
                            90000)
                        .is_object());
        // Closing stdin takes the place of the stop line and must also cut the sixty-second wait
        // short: "finished" is due within 20 seconds.
        worker.close_input();
        EXPECT_TRUE(worker.wait_type("finished", 20000).is_object());
        EXPECT_TRUE(worker.finished(10000));
        EXPECT_TRUE(wait_until(
            [&] { return platform::profile_processes(args.account.profile_dir).isEmpty(); },
            10000));
    }
    {  // An expired login is a failed run whose last line carries the error.
        site_->set_login_expired(true);
        const WorkerArguments args = arguments(QStringLiteral("掉线号"), 1, Json::object());
        Worker worker;
        worker.send(json::dump_compact(args.to_json()));
        const Json failed = worker.wait_type("failed", 60000);
        ASSERT_TRUE(failed.is_object());
        // The error text may span several lines, so only the last is compared, in the form type,
        // colon, message.
        const QStringList lines = json::get_string(failed, "error").split('\n');
        EXPECT_EQ(lines.last(), QStringLiteral("CreatorLoginRequired: 账号登录已失效，请重新扫码登录。"));
        EXPECT_TRUE(worker.finished(10000));
        EXPECT_EQ(worker.exit_code(), 0);
        site_->set_login_expired(false);
    }
}

}  // namespace
