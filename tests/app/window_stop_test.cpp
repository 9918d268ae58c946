// The settings page's "停止任务" while 24 account workers run (stand-in worker processes behind the
// real window and its real Chrome-close callback): the window's event loop keeps turning while
// every worker is stopped.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <algorithm>

#include "app/app_services.h"
#include "app/settings_page.h"
#include "platform/processes.h"
#include "window_fixture.h"

namespace chenglan {
namespace {

using testing::pump_until;
using testing::WindowInstallation;

constexpr int WORKERS = 24;

class WindowStop : public ::testing::Test, public WindowInstallation {
  protected:
    void SetUp() override { dialogs::script_begin(); }
    void TearDown() override {
        window.reset();
        dialogs::script_end();
    }

    QList<qint64> worker_pids() const {
        QList<qint64> pids;
        QFile f(record);
        if (!f.open(QIODevice::ReadOnly)) return pids;
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (line.trimmed().isEmpty()) continue;
            const Json entry = json::parse(line);
            if (json::get_string(entry, "kind") == QLatin1String("args")) {
                pids.append(json::get_int(entry, "pid", 0));
            }
        }
        return pids;
    }

    QString record = dir.file(QStringLiteral("record.jsonl"));
    std::unique_ptr<MainWindow> window;
};

TEST_F(WindowStop, StoppingTwentyFourWorkersNeverStallsTheWindow) {
    store->settings().set_run_options(WORKERS, true);
    Json plan = Json::object();
    plan["record"] = json::str(record);
    plan["steps"] = Json::array({Json{{"wait_stop", true}}, Json{{"finish", true}}});
    Json settings = Json::object();
    settings["__fake_plan"] = plan;
    // One workbook per account: no two share a logical task, so all run side by side.
    for (int i = 0; i < WORKERS; ++i) {
        const QString name = QStringLiteral("停止号%1").arg(i + 1, 2, 10, QLatin1Char('0'));
        add_account(name);
        add_task(QStringLiteral("停止任务%1").arg(i + 1, 2, 10, QLatin1Char('0')), {name},
                 settings);
    }
    WindowOptions options;
    options.worker = WorkerLaunch{QStringLiteral(CHENGLAN_FAKE_WORKER), {}, {}};
    window = open_window(options);
    const AccountTaskQueue& queue = window->services().task_queue;
    window->settings_page()->safety_box()->setChecked(true);  // a safety test asks nothing
    window->start_publish();
    ASSERT_EQ(int(queue.running_tasks().size()), WORKERS);
    // Every worker is up and waiting for its stop.
    ASSERT_TRUE(pump_until([&] { return worker_pids().size() == WORKERS; }, 30000));
    const QList<qint64> pids = worker_pids();

    // A 1 ms timer sees every turn of the event loop; the longest gap between two is the
    // window's longest stall.
    QElapsedTimer clock;
    qint64 last_ns = 0;
    double longest_ms = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest_ms = std::max(longest_ms, double(now - last_ns) / 1e6);
        last_ns = now;
    });
    QElapsedTimer stopped_for;
    QTimer::singleShot(100, window.get(), [&] {
        stopped_for.start();
        window->stop_all_tasks();  // as the settings page's "停止任务"
    });
    QEventLoop loop;
    QTimer done;
    QObject::connect(&done, &QTimer::timeout, [&] {
        if ((stopped_for.isValid() && queue.running_tasks().empty()) || clock.elapsed() > 60000) {
            loop.quit();
        }
    });
    clock.start();
    tick.start(1);
    done.start(20);
    loop.exec();
    tick.stop();
    std::printf("24 workers stopped in %lld ms; longest event-loop stall %.1f ms\n",
                static_cast<long long>(stopped_for.elapsed()), longest_ms);

    EXPECT_TRUE(queue.running_tasks().empty());
    EXPECT_LT(longest_ms, 200.0);
    const QHash<QString, RunState>& states = queue.task_run_states();
    for (auto it = states.begin(); it != states.end(); ++it) {
        EXPECT_EQ(it.value(), RunState::Stopped) << it.key().toStdString();
    }
    EXPECT_TRUE(pump_until(
        [&] { return std::none_of(pids.begin(), pids.end(), platform::process_exists); }, 5000));
}

}  // namespace
}  // namespace chenglan
