// A worker process of the program's own executable driven over its protocol, and a fixture
// that makes its arguments over real workbooks against the simulated creator site.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <functional>
#include <vector>

#include "accounts_test_support.h"
#include "creator_site_test.h"
#include "platform/processes.h"
#include "product/app_constants.h"
#include "publish_records/publish_record_store.h"
#include "services/accounts/account_service.h"
#include "services/publishing/account_worker.h"
#include "services/tasks/task_service.h"
#include "test_support/temp_dir.h"

namespace chenglan::testing {

// One worker process and the events it sent so far.
class Worker {
  public:
    // Standard error stays on its own channel, so text the worker writes there cannot mix with the
    // event lines that wait_for parses.
    Worker() {
        process_.setProgram(QStringLiteral(CHENGLAN_MAIN_EXE));
        process_.setArguments({ACCOUNT_WORKER_ARG});
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.start();
        EXPECT_TRUE(process_.waitForStarted(10000));
    }
    // A failed ASSERT leaves the test at once, so the process may still be running here; it is
    // killed and waited for rather than left behind.
    ~Worker() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    // The protocol is one message per line. Waiting for the bytes matters because no event loop
    // runs here to push them out.
    void send(const QByteArray& line) {
        process_.write(line + '\n');
        process_.waitForBytesWritten(5000);
    }
    void close_input() { process_.closeWriteChannel(); }
    // A signal from outside, as the window's escalation or a crash would end the worker.
    void signal(int sig) { ::kill(pid_t(process_.processId()), sig); }

    // Reads events until `done` holds for one of them or the time is up; returns that event.
    Json wait_for(const std::function<bool(const Json&)>& done, int timeout_ms) {
        QElapsedTimer timer;
        timer.start();
        // Lines already buffered are all handled before the state is looked at, and the 100 ms
        // wait below only sets how often the time is checked.
        while (timer.elapsed() < timeout_ms) {
            while (process_.canReadLine()) {
                const QByteArray line = process_.readLine().trimmed();
                if (line.isEmpty()) continue;
                const Json event = json::parse(line);
                // Stored before `done` is asked, so logs() and of_type() also see the matching
                // event. Lines after the match stay buffered for the next call.
                events_.push_back(event);
                if (done(event)) return event;
            }
            // A worker that has ended may still have unread output, so both conditions are needed
            // before giving up early.
            if (process_.state() == QProcess::NotRunning && !process_.canReadLine()) break;
            process_.waitForReadyRead(100);
        }
        // The null value is no object, which is how callers tell a timeout or an ended worker from
        // an event.
        return Json();
    }
    Json wait_type(const char* type, int timeout_ms) {
        return wait_for([type](const Json& e) { return e.value("type", "") == type; }, timeout_ms);
    }
    // QProcess also answers false when it already knows that the process has ended.
    bool finished(int timeout_ms) { return process_.waitForFinished(timeout_ms); }
    int exit_code() const { return process_.exitCode(); }
    qint64 pid() const { return process_.processId(); }
    // Looks only at events that wait_for has read; it takes nothing from the pipe itself.
    std::vector<Json> of_type(const char* type) const {
        std::vector<Json> out;
        for (const Json& e : events_) {
            if (e.value("type", "") == type) out.push_back(e);
        }
        return out;
    }
    QStringList logs() const {
        QStringList out;
        for (const Json& e : of_type("log")) out.append(json::get_string(e, "message"));
        return out;
    }
    // Takes the text out of the buffer, so a second call gives only what came since.
    QString stderr_text() { return QString::fromUtf8(process_.readAllStandardError()); }

  private:
    QProcess process_;
    std::vector<Json> events_;
};

class WorkerSiteTest : public sim::CreatorSiteTest {
  protected:
    void SetUp() override {
        CreatorSiteTest::SetUp();
        // A fatal failure in the base SetUp returns here as usual; without this check the test
        // would go on to use site_.
        if (HasFatalFailure()) return;
        site_->set_late(QStringLiteral("upload"), 50);
    }
    // A worker that was killed cannot close its Chrome, so the processes are found by profile
    // folder, for each profile a test has listed.
    void TearDown() override {
        for (const QString& p : profiles_) {
            for (qint64 pid : platform::profile_processes(p)) platform::kill_process(pid);
        }
    }

    // Arguments of one account task over a real workbook of `count` rows.
    WorkerArguments arguments(const QString& name, int count, const Json& settings) {
        WorkerArguments a;
        a.app_dir = dir_.path();
        const QString profile = dir_.file(QStringLiteral("profiles/") + name);
        QDir().mkpath(profile);
        profiles_.append(profile);
        a.account = Account::make(name, QStringLiteral("未分组"), profile,
                                  AccountService::free_account_port());
        a.account.xhs_id = QStringLiteral("cl_10086");  // the simulated site's creator
        QDir().mkpath(dir_.file(QStringLiteral("素材")));
        QStringList items;
        for (int i = 0; i < count; ++i) {
            const QString path = dir_.file(QStringLiteral("素材/%1-%2.mp4").arg(name).arg(i + 1));
            QFile f(path);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(1024, 'x'));
            items.append(path);
        }
        // Same root as app_dir, so the task workbook and the worker's records lie under one
        // temporary folder.
        TaskService service(dir_.path());
        a.task_path = service
                          .generate(dir_.file(QStringLiteral("素材")), {name}, {},
                                    name + QStringLiteral("任务"), settings, items)
                          .path;
        a.task_rows = service.read_task(a.task_path);
        int n = 0;
        // Titles run from 1, as in 恢复号-1 and 恢复号-2, and let a test recognise submissions. Only the
        // rows in memory change; the workbook is not saved again.
        for (TaskRow& row : a.task_rows) {
            row.set_text(TITLE_HEADER, QStringLiteral("%1-%2").arg(name).arg(++n));
        }
        a.total = task_rows_total(a.task_rows);
        a.headless = true;
        a.dry_run = false;
        a.daily_limit = 24;
        a.task_settings = settings;
        return a;
    }

    // Opens the store anew on each call, so it shows what the worker processes have written up to
    // then.
    std::vector<Json> records() {
        return PublishRecordStore(dir_.file(QStringLiteral("assets/publish_records.db")))
            .list_records();
    }

    TempDir dir_;
    QStringList profiles_;
};

}  // namespace chenglan::testing
