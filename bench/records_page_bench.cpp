// One refresh of the records page over a store of 1,000,000 publish records: the records of one
// account filtered by "失败" (list_records with a keyword and a status, limit 1000), the ids of
// every retryable failure and the table built from them, until the page has been laid out and
// painted. Target: under 150 ms.
//
// The records are those of a long-used installation: 200 tasks over 50 accounts, about one in
// ten attempts failed, and some failed rows published again later. They are written the way an
// earlier version of the program left its database (the table and its two indexes), so the
// store's first opening, which brings such a database up to date, is measured as well.

#include <sqlite3.h>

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
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/app_paths.h"
#include "app/app_services.h"
#include "app/records_page.h"
#include "bench_common.h"
#include "gui_bench_jobs.h"
#include "product/app_constants.h"
#include "product/style.h"
#include "services/config/json_store.h"
#include "services/publishing/task_queue_ui.h"

namespace chenglan::bench {

namespace {

constexpr int RECORDS = 1000000;
constexpr int TASKS = 200;
constexpr int ACCOUNTS = 50;
constexpr int ACCOUNTS_PER_TASK = 5;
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

struct Failure {
    const char* stage;
    const char* reason;
    const char* advice;
};
const Failure FAILURES[] = {
    {"上传视频", "视频上传超时：等待 180 秒仍未完成", "请检查网络或代理速度后重发。"},
    {"发布页面操作", "未找到“发布”按钮，页面结构可能已变化", "请切换可视模式重试一次。"},
    {"登录检查", "账号登录已失效，需要重新扫码", "请在账号中心重新登录该账号。"},
    {"代理IP准备", "代理连接失败：Connection refused", "请进入代理IP管理点击“检测”。"},
    {"填写笔记", "话题“#春日穿搭”添加失败", "请检查话题是否存在后重发。"},
};

// The database as an earlier version leaves it, filled in one transaction through one prepared
// statement.
bool write_records(const QString& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.toUtf8().constData(), &db) != SQLITE_OK) return false;
    const auto exec = [db](const char* sql) {
        return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    bool ok = exec("PRAGMA journal_mode=WAL") &&
              exec(
                  "CREATE TABLE publish_records (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                  "task_name TEXT NOT NULL, task_path TEXT NOT NULL, account_name TEXT NOT NULL, "
                  "row_index INTEGER NOT NULL, media_path TEXT NOT NULL, "
                  "publish_type TEXT NOT NULL, status TEXT NOT NULL, "
                  "failure_stage TEXT NOT NULL DEFAULT '', "
                  "failure_reason TEXT NOT NULL DEFAULT '', "
                  "failure_advice TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL)") &&
              exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    ok = ok && sqlite3_prepare_v2(db,
                                  "INSERT INTO publish_records (task_name, task_path, "
                                  "account_name, row_index, media_path, publish_type, status, "
                                  "failure_stage, failure_reason, failure_advice, created_at) "
                                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                  -1, &insert, nullptr) == SQLITE_OK;

    std::mt19937 random(20240501);
    const auto chance = [&](unsigned percent) { return random() % 100 < percent; };
    struct Row {
        int task;
        int row;
        int account;
    };
    std::vector<Row> failed;  // rows whose latest attempt failed
    std::vector<int> next_row(TASKS, 0);
    std::vector<std::string> task_names, task_paths, accounts;
    char text[512];
    for (int t = 0; t < TASKS; ++t) {
        std::snprintf(text, sizeof text, "春季种草第%03d批", t + 1);
        task_names.emplace_back(text);
        task_paths.push_back("/home/运营/澄岚矩阵/任务表格目录/" + task_names.back() + ".xlsx");
    }
    for (int a = 0; a < ACCOUNTS; ++a) {
        std::snprintf(text, sizeof text, "矩阵账号%02d", a);
        accounts.emplace_back(text);
    }
    const auto bind = [&](int index, const std::string& value) {
        sqlite3_bind_text(insert, index, value.data(), int(value.size()), SQLITE_TRANSIENT);
    };
    const std::string video = "本地视频", picture = "本地图片", ok_status = "成功",
                      failed_status = "失败", none;
    const time_t start = 1672560000;  // 2023-01-01 08:00 UTC
    for (int i = 0; ok && i < RECORDS; ++i) {
        Row row;
        if (!failed.empty() && chance(5)) {
            // A failed row published again.
            const size_t pick = random() % failed.size();
            row = failed[pick];
            failed[pick] = failed.back();
            failed.pop_back();
        } else {
            const int task = int(random() % TASKS);
            const int index = next_row[size_t(task)]++;
            row = {task, index, (task * 7 + index % ACCOUNTS_PER_TASK) % ACCOUNTS};
        }
        const bool fails = chance(10);
        if (fails) failed.push_back(row);
        const Failure& failure = FAILURES[random() % 5];
        const bool image = row.row % 10 == 9;
        bind(1, task_names[size_t(row.task)]);
        bind(2, task_paths[size_t(row.task)]);
        bind(3, accounts[size_t(row.account)]);
        sqlite3_bind_int64(insert, 4, row.row);
        std::snprintf(text, sizeof text, "/home/运营/素材/%s/第%d条%s",
                      task_names[size_t(row.task)].c_str(), row.row + 1, image ? ".jpg" : ".mp4");
        bind(5, text);
        bind(6, image ? picture : video);
        bind(7, fails ? failed_status : ok_status);
        bind(8, fails ? std::string(failure.stage) : none);
        bind(9, fails ? std::string(failure.reason) : none);
        bind(10, fails ? std::string(failure.advice) : none);
        const time_t when = start + time_t(i) * 45;
        struct tm parts;
        gmtime_r(&when, &parts);
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
        bind(11, text);
        ok = sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
    }
    sqlite3_finalize(insert);
    ok = ok &&
         exec(
             "CREATE INDEX idx_publish_records_latest "
             "ON publish_records (task_path, account_name, row_index, id DESC)") &&
         exec(
             "CREATE INDEX idx_publish_records_status ON publish_records (status, created_at "
             "DESC)") &&
         exec("COMMIT");
    if (!ok) std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return ok;
}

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
    if (!write_records(paths.asset(PUBLISH_RECORDS_DB_NAME))) {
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
