// One refresh of the task list over 200 task workbooks of 1,000 rows each, with their batches,
// progress and some task errors in the store, in the real main window (offscreen). The page reads
// the store and the folder listing, never the workbooks, so the figure must not grow with the
// rows. Measured with the default page of 10 rows and with every workbook on one page ("全部").
// Target: under 200 ms.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTableWidget>
#include <QTemporaryDir>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <vector>

#include "app/app_paths.h"
#include "app/main_window.h"
#include "app/pagination_bar.h"
#include "app/task_list_page.h"
#include "bench_common.h"
#include "gui_bench_jobs.h"
#include "product/app_constants.h"
#include "services/config/json_store.h"
#include "services/tasks/task_service.h"

namespace chenglan::bench {

namespace {

constexpr int WORKBOOKS = 200;
constexpr int ROWS = 1000;
constexpr int ACCOUNTS = 20;
constexpr int RUNS = 15;
constexpr double TARGET_MS = 200;

// The timer covers only the call to refresh_task_page. Events are processed after the sample is
// stored, so their cost stays out of the figure. Nanoseconds divided by 1e6 give milliseconds.
double median_refresh_ms(TaskListPage& page) {
    std::vector<double> samples;
    for (int i = 0; i < RUNS; ++i) {
        QElapsedTimer timer;
        timer.start();
        page.refresh_task_page();
        samples.push_back(double(timer.nsecsElapsed()) / 1e6);
        QApplication::processEvents();  // the old rows' widgets go between two refreshes
    }
    return median(samples);
}

}  // namespace

// Returns false when the setup fails or the page with all workbooks lacks rows. A missed time
// target is only visible in the printed line and does not change the result.
bool run_task_list_refresh() {
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/task-list-bench-XXXXXX"));
    if (!dir.isValid()) return false;
    const AppPaths paths = AppPaths::for_app_dir(dir.path());
    QDir().mkpath(paths.assets_dir);
    // Written before the window is built, so the switched-off update settings are already on disk
    // when it starts.
    QFile update_config(paths.asset(UPDATE_CONFIG_FILE_NAME));
    if (!update_config.open(QIODevice::WriteOnly) ||
        update_config.write("{\"enabled\": false, \"auto_check\": false}\n") < 0) {
        return false;
    }
    // Closing flushes QFile's buffer; until then the text may not have reached the file.
    update_config.close();
    JsonStore store(paths.config_file());

    QStringList accounts;
    for (int a = 0; a < ACCOUNTS; ++a) {
        const QString name = QStringLiteral("矩阵账号%1").arg(a + 1, 2, 10, QLatin1Char('0'));
        Account account = Account::make(
            name, DEFAULT_GROUP, QDir(paths.app_dir).filePath(QStringLiteral("账号文件夹/") + name),
            XHS_DEBUG_PORT_START + a);
        account.status = QStringLiteral("登录正常");
        store.account_book().upsert_account(account);
        accounts << name;
    }

    QElapsedTimer making;
    making.start();
    const TaskService tasks(paths.app_dir);
    QStringList items;
    for (int r = 0; r < ROWS; ++r) {
        items << QDir(paths.app_dir).filePath(QStringLiteral("素材/%1.mp4").arg(r));
    }
    for (int w = 0; w < WORKBOOKS; ++w) {
        const QString name = QStringLiteral("任务%1").arg(w + 1, 3, 10, QLatin1Char('0'));
        // Neighbouring workbooks share an account and the modulo wraps around: w = 19 gets
        // accounts 19 and 0. Each account ends up owning 20 of the 200 workbooks.
        const QStringList owners = {accounts[w % ACCOUNTS], accounts[(w + 1) % ACCOUNTS]};
        const GeneratedTask task =
            tasks.generate(QString(), owners, {}, name, Json::object(), items);
        // The batch, the progress and the error calls below all take this bare file name, so they
        // have to agree on it to describe the same workbook.
        const QString file = QFileInfo(task.path).fileName();
        store.task_book().register_task_batch(name, {file}, QStringLiteral("顺序发布"), 1,
                                              Json::object(), owners);
        QList<int> done;
        // w = 0 has no finished rows, w = 142 has 994, and w = 143 wraps to 1 (1001 % 1000).
        // Progress varies over the list and no workbook is complete.
        for (int r = 0; r < (w * 7) % ROWS; ++r) done << r;
        store.task_book().set_task_progress(file, done, ROWS);
        if (w % 10 == 0) {
            store.task_book().set_task_error(
                file, Json{{"row", 3}, {"stage", "上传素材"}, {"reason", "上传超时"}});
        }
    }
    std::printf("task list: %d workbooks of %d rows made in %.1f s\n", WORKBOOKS, ROWS,
                double(making.elapsed()) / 1e3);

    WindowOptions options;
    options.auto_update_check_ms = INT_MAX;
    MainWindow window(store, paths, options);
    window.show();
    window.switch_page(MainWindow::TASKS);
    // Handles the events left by showing the window and switching pages, so the first sample does
    // not pay for them.
    QApplication::processEvents();
    TaskListPage& page = *window.task_list();

    const double page_ms = median_refresh_ms(page);
    // The ten-row figure has to be taken before this switch, because both measurements use the
    // same page object.
    page.pager()->select_size_index(4);  // "全部"
    QApplication::processEvents();
    const double all_ms = median_refresh_ms(page);
    const bool complete = page.table()->rowCount() == WORKBOOKS;
    std::printf(
        "task list refresh, median of %d: %.1f ms with 10 rows shown, %.1f ms with all %d "
        "(target under %.0f ms)%s\n",
        RUNS, page_ms, all_ms, WORKBOOKS, TARGET_MS,
        complete ? "" : "; the page did not show every workbook");
    // Reports the slower of the two medians, converted from milliseconds to seconds: 150 ms
    // becomes 0.15.
    print_result("task-list-refresh", std::max(page_ms, all_ms) / 1e3, "none", 0, "s", false, 4);
    return complete;
}

}  // namespace chenglan::bench
