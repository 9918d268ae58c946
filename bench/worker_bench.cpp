// One tick of the window's poll of its account workers while 24 workers write bursts of events:
// every 250 ms each stand-in worker (the queue tests' fake worker) writes 20 log lines and a
// progress event that publishes one more row, all at once; the tick that follows applies what
// the 24 wrote (log lines, progress in the store, run states). The queue's own timer is not
// running: the benchmark calls poll_account_workers() once per interval, as the window's timer
// does, and times each call. Target: under 16 ms (one frame).
//
// Then the worker itself: the program's own executable publishes one fully filled row into the
// simulated creator site, three times; its memory without its Chrome is sampled every 250 ms.
// worker-rss and worker-pss are the peaks (medians of the runs). Target for PSS: under 20 MB.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "account_run.h"
#include "app/app_paths.h"
#include "app/app_services.h"
#include "bench_common.h"
#include "product/app_constants.h"
#include "services/config/json_store.h"
#include "services/publishing/task_queue_ui.h"
#include "services/tasks/task_service.h"
#include "support/json_io.h"

using namespace chenglan;

namespace {

constexpr int WORKERS = 24;
constexpr int BURSTS = 40;
constexpr int LINES_PER_BURST = 20;
constexpr int ROWS_PER_ACCOUNT = BURSTS;
constexpr double TARGET_MS = 16;
constexpr int WORKER_RUNS = 3;
constexpr double WORKER_PSS_TARGET_MB = 20;

class SilentQueueUi : public TaskQueueUi {
  public:
    int logged = 0;
    void log(const QString&) override { ++logged; }
    void refresh_task_list() override {}
    void refresh_records() override {}
    void refresh_dashboard() override {}
    void show_account_center() override {}
    RunControls run_controls() override {
        RunControls c;
        c.safety_test = true;
        c.max_workers = WORKERS;
        return c;
    }
    QList<Account> ticked_accounts() override { return {}; }
};

// 24 logged-in accounts, each with a workbook of its own whose settings carry the burst plan.
QStringList prepare(const AppPaths& paths, JsonStore& store) {
    QFile update_config(paths.asset(UPDATE_CONFIG_FILE_NAME));
    if (!update_config.open(QIODevice::WriteOnly) ||
        update_config.write("{\"enabled\": false, \"auto_check\": false}\n") < 0) {
        throw std::runtime_error("cannot write the update configuration");
    }
    update_config.close();
    store.settings().set_run_options(WORKERS, true);

    Json steps = Json::array();
    steps.push_back({{"sleep_ms", 500}});
    for (int b = 0; b < BURSTS; ++b) {
        for (int l = 0; l < LINES_PER_BURST; ++l) {
            steps.push_back(
                {{"emit",
                  {{"type", "log"},
                   {"message", "第" + std::to_string(b + 1) + "轮：上传视频中，已完成 " +
                                   std::to_string(l * 5) + "%，等待页面响应……"}}}});
        }
        steps.push_back({{"publish", true}});
        steps.push_back({{"sleep_ms", 250}});
    }
    steps.push_back({{"finish", true}});
    Json plan = Json::object();
    plan["steps"] = steps;
    Json settings = Json::object();
    settings["__fake_plan"] = plan;

    const TaskService tasks(paths.app_dir);
    QStringList files;
    for (int i = 0; i < WORKERS; ++i) {
        const QString name = QStringLiteral("矩阵账号%1").arg(i + 1, 2, 10, QLatin1Char('0'));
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
        const QString task_name = QStringLiteral("春季种草%1").arg(i + 1, 2, 10, QLatin1Char('0'));
        const GeneratedTask task = tasks.generate(folder, {name}, {}, task_name, settings, items);
        const QString file = QFileInfo(task.path).fileName();
        store.task_book().register_task_batch(task_name, {file}, QStringLiteral("顺序发布"), 1,
                                              settings, {name});
        files.append(task.path);
    }
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/worker-bench-XXXXXX"));
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    const AppPaths paths = AppPaths::for_app_dir(dir.path());
    QDir().mkpath(paths.assets_dir);
    JsonStore store(paths.config_file());
    SilentQueueUi ui;
    std::unique_ptr<AppServices> services;
    QStringList files;
    try {
        files = prepare(paths, store);
        services = std::make_unique<AppServices>(
            store, paths, ui,
            WorkerLaunch{QStringLiteral(CHENGLAN_FAKE_WORKER),
                         {ACCOUNT_WORKER_ARG},
                         dir.filePath(QStringLiteral("worker-stderr.log"))});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    AccountTaskQueue& queue = services->task_queue;
    for (const QString& file : files) queue.execute_task_file(file, Consent::Given);
    std::printf("worker-poll-tick: %d of %d workers running\n", int(queue.running_tasks().size()),
                WORKERS);

    std::vector<double> ticks;
    int logged_before = 0;
    std::vector<int> lines_per_tick;
    QElapsedTimer total;
    total.start();
    while (!queue.running_tasks().empty() && total.elapsed() < 120000) {
        QThread::msleep(ACCOUNT_WORKER_POLL_INTERVAL_MS);
        QCoreApplication::processEvents();
        QElapsedTimer t;
        t.start();
        queue.poll_account_workers();
        ticks.push_back(double(t.nsecsElapsed()) / 1e6);
        lines_per_tick.push_back(ui.logged - logged_before);
        logged_before = ui.logged;
        queue.pump_task_queue();
    }
    // Ticks that applied a burst: those with most of the 24 workers' lines.
    std::vector<double> burst_ticks;
    for (size_t i = 0; i < ticks.size(); ++i) {
        if (lines_per_tick[i] >= WORKERS * LINES_PER_BURST / 2) burst_ticks.push_back(ticks[i]);
    }
    int rows = 0;
    for (const QString& file : files) {
        rows +=
            store.task_book().task_progress(QFileInfo(file).fileName(), ROWS_PER_ACCOUNT).published;
    }
    const double median = bench::median(burst_ticks);
    const double longest =
        burst_ticks.empty() ? -1 : *std::max_element(burst_ticks.begin(), burst_ticks.end());
    std::printf(
        "worker-poll-tick: %zu ticks, %zu with a burst (at least %d log lines); %d log lines "
        "applied, %d of %d rows recorded as published\n",
        ticks.size(), burst_ticks.size(), WORKERS * LINES_PER_BURST / 2, ui.logged, rows,
        WORKERS * ROWS_PER_ACCOUNT);
    std::printf(
        "worker-poll-tick: a tick with a burst: median %.2f ms, longest %.2f ms (target "
        "under %.0f ms: %s)\n",
        median, longest, TARGET_MS, median >= 0 && median < TARGET_MS ? "met" : "missed");
    services->shut_down();
    services.reset();

    // The real worker's own memory while it publishes.
    sim::CreatorSite site;
    std::vector<double> rss, pss;
    bool worker_ok = site.running();
    const QString profile = dir.filePath(QStringLiteral("账号文件夹/春日种草号"));
    // The first run makes the Chrome profile and is not counted.
    for (int run = 0; worker_ok && run <= WORKER_RUNS; ++run) {
        const bench::AccountRunFigures f = bench::run_account_row(
            site, QStringLiteral(CHENGLAN_MAIN_EXE), sim::script_rendered_defaults(), profile);
        bench::print_account_run(run == 0 ? "worker warm-up" : "worker", run, f);
        worker_ok = f.ok;
        if (run == 0) continue;
        rss.push_back(f.worker_rss_peak_mb);
        pss.push_back(f.worker_pss_peak_mb);
        if (run == 1 && f.ok) {
            std::printf("worker: its largest shares at its PSS peak (RSS / PSS):\n");
            double heap_rss = 0, heap_pss = 0;
            for (size_t i = 0; i < f.worker_mappings.size(); ++i) {
                const bench::MappingShare& m = f.worker_mappings[i];
                if (m.name.startsWith(QLatin1Char('['))) {
                    heap_rss += m.rss_mb;
                    heap_pss += m.pss_mb;
                }
                if (i >= 12) continue;
                std::printf("  %-40s %6.1f MB / %6.1f MB\n", qPrintable(m.name), m.rss_mb,
                            m.pss_mb);
            }
            std::printf("  heap, stacks and other anonymous memory: %.1f MB / %.1f MB\n", heap_rss,
                        heap_pss);
        }
    }
    if (worker_ok) {
        std::printf(
            "worker (median of %d): RSS peak %.1f MB, PSS peak %.1f MB (target for PSS "
            "under %.0f MB: %s)\n",
            WORKER_RUNS, bench::median(rss), bench::median(pss), WORKER_PSS_TARGET_MB,
            bench::median(pss) < WORKER_PSS_TARGET_MB ? "met" : "missed");
    }

    bench::print_result("worker-poll-tick", median / 1e3, "none", 0, "s", false, 5);
    if (worker_ok) {
        std::printf(
            "RESULT {\"job\":\"worker-rss\",\"ours\":%.1f,\"unit\":\"MB\",\"better\":\"lower\"}\n",
            bench::median(rss));
        std::printf(
            "RESULT {\"job\":\"worker-pss\",\"ours\":%.1f,\"unit\":\"MB\",\"better\":\"lower\"}\n",
            bench::median(pss));
    }
    return burst_ticks.empty() || !worker_ok ? 1 : 0;
}
