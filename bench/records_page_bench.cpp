// One refresh of the records page over a store of 1,000,000 publish records: the records of one
// account filtered by "失败" (list_records with a keyword and a status, limit 1000), the ids of
// every retryable failure and the table built from them, until the page has been laid out and
// painted. Target: under 150 ms.
//
// The records are those of a long-used installation (records_fixture.h), written the way an
// earlier version of the program left its database, so the store's first opening, which brings
// such a database up to date, is measured as well.

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QTableWidget>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_paths.h"
#include "app/app_services.h"
#include "app/records_page.h"
#include "bench_common.h"
#include "gui_bench_jobs.h"
#include "records_fixture.h"
#include "product/app_constants.h"
#include "product/style.h"
#include "services/config/json_store.h"
#include "services/publishing/task_queue_ui.h"

namespace chenglan::bench {

namespace {

constexpr int RECORDS = 1000000;
constexpr int RUNS = 7;
constexpr double TARGET_MS = 150;

const QString KEYWORD = QStringLiteral("矩阵账号07");
const QString STATUS = QStringLiteral("失败");

class SilentQueueUi : public TaskQueueUi {
  public:
    void log(const QString&) override {}
    void refresh_task_list() override {}
    void refresh_records() override {}
    void refresh_dashboard() override {}
    void show_account_center() override {}
    RunControls run_controls() override { return {}; }
    QList<Account> ticked_accounts() override { return {}; }
};

double ms_since(const QElapsedTimer& timer) {
    return double(timer.nsecsElapsed()) / 1e6;
}

}  // namespace

bool run_records_page_refresh() {
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/records-bench-XXXXXX"));
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return false;
    }
    const AppPaths paths = AppPaths::for_app_dir(dir.path());
    QDir().mkpath(paths.assets_dir);
    QFile update_config(paths.asset(UPDATE_CONFIG_FILE_NAME));
    if (!update_config.open(QIODevice::WriteOnly) ||
        update_config.write("{\"enabled\": false, \"auto_check\": false}\n") < 0) {
        std::fprintf(stderr, "cannot write the update configuration\n");
        return false;
    }
    update_config.close();

    QElapsedTimer timer;
    timer.start();
    if (!write_earlier_records(paths.asset(PUBLISH_RECORDS_DB_NAME), RECORDS)) {
        std::fprintf(stderr, "cannot write the records\n");
        return false;
    }
    std::printf("records-page: %d records written in %.1f s\n", RECORDS, ms_since(timer) / 1e3);

    JsonStore store(paths.config_file());
    SilentQueueUi ui;
    timer.restart();
    std::unique_ptr<AppServices> services;
    try {
        services = std::make_unique<AppServices>(store, paths, ui, WorkerLaunch{});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot open the services: %s\n", e.what());
        return false;
    }
    std::printf(
        "records-page: first opening of the earlier database (brought up to date): %.1f s\n",
        ms_since(timer) / 1e3);

    // As the program shows it: every widget under the program's style sheet.
    const QString previous_style = qApp->styleSheet();
    qApp->setStyleSheet(STYLE(paths.asset(COMBO_DOWN_ARROW_FILE_NAME)));
    PublishRecordsPage page(*services, {});
    page.resize(1440, 900);
    page.show();
    page.search_field()->setText(KEYWORD);
    page.status_filter()->setCurrentText(STATUS);  // refreshes once: not measured
    QApplication::processEvents();

    std::vector<double> samples;
    for (int i = 0; i < RUNS; ++i) {
        timer.restart();
        page.refresh_publish_records();
        QApplication::processEvents();  // the layout and paint the refresh causes
        samples.push_back(ms_since(timer));
    }
    const int rows = page.table()->rowCount();
    // Rows get their check box (and "重发") as they come into view.
    int built = 0;
    for (int r = 0; r < rows; ++r) built += page.table()->cellWidget(r, 0) ? 1 : 0;
    const double refresh_ms = median(samples);

    // Where the time goes, and the searches the figure does not cover.
    PublishRecordStore& records = services->publish_record_store;
    const auto time_ms = [&](const std::function<size_t()>& work, size_t& count) {
        QElapsedTimer t;
        t.start();
        count = work();
        return ms_since(t);
    };
    size_t count = 0;
    const double list_ms =
        time_ms([&] { return records.list_records(KEYWORD, STATUS, 1000).size(); }, count);
    std::printf("records-page: list_records(\"%s\", \"%s\"): %.1f ms, %zu records\n",
                KEYWORD.toUtf8().constData(), STATUS.toUtf8().constData(), list_ms, count);
    const double ids_ms = time_ms([&] { return records.retryable_failure_ids().size(); }, count);
    std::printf("records-page: retryable_failure_ids(): %.1f ms, %zu ids\n", ids_ms, count);
    struct Search {
        const char* keyword;
        const char* status;
    };
    for (const Search& s :
         {Search{"", ""}, Search{"", "失败"}, Search{"超时", "失败"}, Search{"第4321条", "失败"},
          Search{"矩阵账号07", "成功"}, Search{"矩阵账号07", ""}, Search{"第4321条", ""}}) {
        const double ms = time_ms(
            [&] {
                return records
                    .list_records(QString::fromUtf8(s.keyword), QString::fromUtf8(s.status), 1000)
                    .size();
            },
            count);
        std::printf("records-page: list_records(\"%s\", \"%s\"): %.1f ms, %zu records\n", s.keyword,
                    s.status, ms, count);
    }

    std::printf(
        "records-page: refresh with %d rows (%d with their widgets): median %.1f ms of %d, "
        "longest %.1f ms (target under %.0f ms: %s)\n",
        rows, built, refresh_ms, RUNS, *std::max_element(samples.begin(), samples.end()), TARGET_MS,
        refresh_ms < TARGET_MS ? "met" : "missed");
    print_result("records-page-refresh", refresh_ms / 1e3, "none", 0, "s", false, 4);
    page.hide();
    qApp->setStyleSheet(previous_style);
    return rows == 1000;
}

}  // namespace chenglan::bench
