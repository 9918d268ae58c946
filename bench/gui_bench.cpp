// The real main window while 24 account workers stream events as fast as the worker protocol
// lets them. Stand-in workers (the queue tests' fake worker) each send, without pause, a progress
// event that publishes one more row and a log line; the window's own timer polls them, its queue
// applies every event (log panes, runtime log, progress in the store) and the dashboard is
// refreshed every 250 ms besides the refreshes the queue asks for. A 1 ms timer sees the gaps
// between turns of the window's event loop for 10 s (longer when a turn outlasts them). Target:
// the longest gap under 50 ms.
//
// Offscreen unless QT_QPA_PLATFORM says otherwise; updates are switched off, so nothing reaches
// the network.

#include <signal.h>
#include <sys/types.h>
#include <QAbstractItemModel>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <vector>

#include "app/app_paths.h"
#include "app/app_services.h"
#include "app/main_window.h"
#include "app/settings_page.h"
#include "bench_common.h"
#include "gui_bench_jobs.h"
#include "platform/processes.h"
#include "product/app_constants.h"
#include "services/config/json_store.h"
#include "services/tasks/task_service.h"
#include "support/json_io.h"

using namespace chenglan;

namespace {

constexpr int WORKERS = 24;
constexpr int ROWS_PER_ACCOUNT = 10;
constexpr int MEASURE_MS = 10000;
// Longer than the measurement, so that the workers that start last still stream throughout.
constexpr int STREAM_MS = MEASURE_MS + 2000;
constexpr int DASHBOARD_REFRESH_MS = 250;
constexpr int TARGET_MS = 50;

struct Installation {
    QStringList task_files;
    QString record;  // the fake workers' record of their arguments, with their process ids
};

// 24 logged-in accounts, each with a workbook of its own (a batch of one account, so that no two
// share a logical task and all may run side by side) whose settings carry the streaming plan.
Installation prepare(const AppPaths& paths, JsonStore& store) {
    QFile update_config(paths.asset(UPDATE_CONFIG_FILE_NAME));
    if (!update_config.open(QIODevice::WriteOnly) ||
        update_config.write("{\"enabled\": false, \"auto_check\": false}\n") < 0) {
        throw std::runtime_error("cannot write the update configuration");
    }
    update_config.close();
    store.settings().set_run_options(WORKERS, true);

    Installation inst;
    inst.record = QDir(paths.app_dir).filePath(QStringLiteral("record.jsonl"));
    Json plan = Json::object();
    plan["record"] = json::str(inst.record);
    plan["steps"] = Json::array({Json{{"stream", {{"ms", STREAM_MS}}}}, Json{{"finish", true}}});
    Json settings = Json::object();
    settings["__fake_plan"] = plan;

    const TaskService tasks(paths.app_dir);
    for (int i = 0; i < WORKERS; ++i) {
        const QString name = QStringLiteral("流式账号%1").arg(i + 1, 2, 10, QLatin1Char('0'));
        Account account = Account::make(
            name, DEFAULT_GROUP, QDir(paths.app_dir).filePath(QStringLiteral("账号文件夹/") + name),
            XHS_DEBUG_PORT_START + i);
        account.status = QStringLiteral("登录正常");
        store.account_book().upsert_account(account);

        const QString folder = QDir(paths.app_dir).filePath(QStringLiteral("素材/") + name);
        QStringList items;
        for (int n = 1; n <= ROWS_PER_ACCOUNT; ++n) {
            items.append(QDir(folder).filePath(QStringLiteral("%1.mp4").arg(n)));
        }
        const QString task_name = QStringLiteral("流式任务%1").arg(i + 1, 2, 10, QLatin1Char('0'));
        const GeneratedTask task = tasks.generate(folder, {name}, {}, task_name, settings, items);
        const QString file = QFileInfo(task.path).fileName();
        store.task_book().register_task_batch(task_name, {file}, QStringLiteral("顺序发布"), 1,
                                              settings, {name});
        inst.task_files.append(file);
    }
    return inst;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const auto rank = std::size_t(std::ceil(p * double(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// Runs the window's event loop until `done` or the timeout; true when done.
bool run_until(const std::function<bool()>& done, int timeout_ms) {
    QEventLoop loop;
    QElapsedTimer timer;
    timer.start();
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done() || timer.elapsed() > timeout_ms) loop.quit();
    });
    check.start(50);
    loop.exec();
    return done();
}

QList<qint64> worker_pids(const QString& record) {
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

}  // namespace

int main(int argc, char** argv) {
    platform::keep_freed_memory_for_reuse();  // as the window's start does
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/gui-bench-XXXXXX"));
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("xdg")).toUtf8());
    QApplication app(argc, argv);

    const AppPaths paths = AppPaths::for_app_dir(dir.path());
    QDir().mkpath(paths.assets_dir);
    JsonStore store(paths.config_file());
    Installation inst;
    try {
        inst = prepare(paths, store);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    WindowOptions options;
    options.worker = WorkerLaunch{QStringLiteral(CHENGLAN_FAKE_WORKER),
                                  {ACCOUNT_WORKER_ARG},
                                  dir.filePath(QStringLiteral("worker-stderr.log"))};
    options.auto_update_check_ms = INT_MAX;
    MainWindow window(store, paths, options);
    window.show();
    QApplication::processEvents();  // the first paint of the window is no part of the run
    const AccountTaskQueue& queue = window.services().task_queue;

    // As the operator starts a run: safety test ticked (no consent question), then the button.
    window.settings_page()->safety_box()->setChecked(true);
    window.start_publish();
    window.switch_page(MainWindow::DASHBOARD);
    const int started = int(queue.running_tasks().size());
    std::printf("workers running: %d of %d\n", started, WORKERS);
    if (started != WORKERS) return 1;

    std::vector<double> gaps;  // ms between two turns of the event loop
    gaps.reserve(MEASURE_MS * 2);
    double longest_with_poll = 0, longest_without_poll = 0, longest_refresh = 0;
    int polls = 0, forced_refreshes = 0, refreshes = 0;
    bool polled = false;
    QElapsedTimer clock;
    qint64 last_ns = 0;

    // Ends the gap since the previous turn (or the start of the measurement).
    const auto end_gap = [&] {
        const qint64 now = clock.nsecsElapsed();
        const double gap = double(now - last_ns) / 1e6;
        gaps.push_back(gap);
        double& longest = polled ? longest_with_poll : longest_without_poll;
        longest = std::max(longest, gap);
        polled = false;
        last_ns = now;
    };
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, end_gap);
    // Connected after the window's own slot, so it runs once the poll is over.
    const auto poll_seen = QObject::connect(window.worker_timer(), &QTimer::timeout, [&] {
        polled = true;
        ++polls;
    });
    QTimer refresh;
    QObject::connect(&refresh, &QTimer::timeout, [&] {
        QElapsedTimer t;
        t.start();
        window.refresh_dashboard();
        longest_refresh = std::max(longest_refresh, double(t.nsecsElapsed()) / 1e6);
        ++forced_refreshes;
    });
    // Every refresh, the bench's and the queue's, writes the table's first cell afresh.
    const auto refresh_seen =
        QObject::connect(window.dashboard_table()->model(), &QAbstractItemModel::dataChanged,
                         [&](const QModelIndex& top_left) {
                             if (top_left.row() == 0 && top_left.column() == 0) ++refreshes;
                         });

    QEventLoop measure;
    QTimer::singleShot(MEASURE_MS, &measure, &QEventLoop::quit);
    clock.start();
    tick.start(1);
    refresh.start(DASHBOARD_REFRESH_MS);
    measure.exec();
    end_gap();  // a turn that outlasted the measurement is a gap too
    const double measured_s = double(clock.nsecsElapsed()) / 1e9;
    tick.stop();
    refresh.stop();
    QObject::disconnect(poll_seen);
    QObject::disconnect(refresh_seen);
    const int running_at_end = int(queue.running_tasks().size());

    // Each log line carries its worker's count of events sent up to it, the progress events
    // before it included; a progress event after a worker's last log line is not counted.
    QHash<QString, qint64> handled_by;
    static const QRegularExpression stream_line(QStringLiteral("stream (\\S+) (\\d+)$"),
                                                QRegularExpression::MultilineOption);
    const QString pane = window.log_panes().first()->toPlainText();
    for (auto it = stream_line.globalMatch(pane); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        handled_by[m.captured(1)] = m.captured(2).toLongLong();
    }
    qint64 handled = 0;
    for (const qint64 n : handled_by) handled += n;

    // The streams end on their own; the window reads the rest and sees every worker finish.
    const bool finished = run_until(
        [&] { return queue.running_tasks().empty() && queue.task_queue().isEmpty(); }, 120000);
    int rows_recorded = 0;
    for (const QString& file : inst.task_files) {
        rows_recorded += store.task_book().task_progress(file, ROWS_PER_ACCOUNT).published;
    }
    window.close();
    const QList<qint64> pids = worker_pids(inst.record);
    const int left = int(std::count_if(pids.begin(), pids.end(), [](qint64 pid) {
        return pid <= 0 || ::kill(pid_t(pid), 0) == 0;
    }));

    const double longest = gaps.empty() ? -1 : *std::max_element(gaps.begin(), gaps.end());
    std::printf(
        "measured %.2f s: %zu event-loop turns, %d worker polls; %d of %d workers still "
        "running at its end, %d seen in the log pane\n",
        measured_s, gaps.size(), polls, running_at_end, WORKERS, int(handled_by.size()));
    std::printf("longest gap: %.1f ms (target under %d ms: %s)\n", longest, TARGET_MS,
                longest >= 0 && longest < TARGET_MS ? "met" : "missed");
    std::printf("99th percentile gap: %.1f ms\n", percentile(gaps, 0.99));
    std::printf("longest gap with a worker poll: %.1f ms; without: %.1f ms\n", longest_with_poll,
                longest_without_poll);
    std::printf("events handled: %lld (progress and log, %.0f per second)\n",
                static_cast<long long>(handled), double(handled) / measured_s);
    std::printf("dashboard refreshes: %d (%d forced every %d ms, longest %.1f ms)\n", refreshes,
                forced_refreshes, DASHBOARD_REFRESH_MS, longest_refresh);
    std::printf(
        "afterwards: workers %s; %d of %d rows recorded as published; %d of %d worker "
        "processes left after the window closed\n",
        finished ? "all finished" : "still running after 120 s", rows_recorded,
        WORKERS * ROWS_PER_ACCOUNT, left, int(pids.size()));
    bench::print_result("window-stall-24-workers", longest / 1e3, "none", 0, "s", false, 4);
    const bool stall_ok = left == 0 && pids.size() == WORKERS && handled > 0;
    const bool records_ok = bench::run_records_page_refresh();
    const bool tasks_ok = bench::run_task_list_refresh();
    return stall_ok && records_ok && tasks_ok ? 0 : 1;
}
