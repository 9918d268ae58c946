/*
 * Fills a new SQLite database with a repeatable history of publish attempts. Task and account
 * names are prepared first; then each pass of the loop picks a row, draws its outcome and inserts
 * one record through a single prepared statement. Outcomes feed back into later picks: a row whose
 * latest attempt failed may be drawn again, giving a newer record with the same task, account and
 * row index. Once the database is open, one success flag runs through the steps, so the first
 * failure skips the remaining work while the statement and connection are still released.
 */
#include "records_fixture.h"

#include <sqlite3.h>

#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace chenglan::bench {

namespace {

constexpr int TASKS = RECORD_TASKS;
constexpr int ACCOUNTS = RECORD_ACCOUNTS;
constexpr int ACCOUNTS_PER_TASK = 5;

struct Failure {
    const char* stage;
    const char* reason;
    const char* advice;
};
// The loop picks an entry with random() % 5, so the number of entries and that divisor must change
// together.
const Failure FAILURES[] = {
    {"上传视频", "视频上传超时：等待 180 秒仍未完成", "请检查网络或代理速度后重发。"},
    {"发布页面操作", "未找到“发布”按钮，页面结构可能已变化", "请切换可视模式重试一次。"},
    {"登录检查", "账号登录已失效，需要重新扫码", "请在账号中心重新登录该账号。"},
    {"代理IP准备", "代理连接失败：Connection refused", "请进入代理IP管理点击“检测”。"},
    {"填写笔记", "话题“#春日穿搭”添加失败", "请检查话题是否存在后重发。"},
};

}  // namespace

bool write_earlier_records(const QString& path, int records) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.toUtf8().constData(), &db) != SQLITE_OK) return false;
    const auto exec = [db](const char* sql) {
        return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    // The switch to WAL has to come before BEGIN, because SQLite cannot change into that mode
    // inside a transaction.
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

    // The order of the draws is part of the data: adding, dropping or moving one changes the
    // records that follow.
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
    // SQLite copies the text at once, which the temporary strings passed below need: they are gone
    // before the statement is stepped.
    const auto bind = [&](int index, const std::string& value) {
        sqlite3_bind_text(insert, index, value.data(), int(value.size()), SQLITE_TRANSIENT);
    };
    const std::string video = "本地视频", picture = "本地图片", ok_status = "成功",
                      failed_status = "失败", none;
    const time_t start = 1672560000;  // 2023-01-01 08:00 UTC
    for (int i = 0; ok && i < records; ++i) {
        Row row;
        if (!failed.empty() && chance(5)) {
            // A failed row published again.
            const size_t pick = random() % failed.size();
            // The last entry fills the gap, so removal costs the same however long the list is.
            // The row returns to the list only if this attempt fails too.
            row = failed[pick];
            failed[pick] = failed.back();
            failed.pop_back();
        } else {
            const int task = int(random() % TASKS);
            const int index = next_row[size_t(task)]++;
            // A task's rows cycle through five neighbouring accounts: task 3, index 7 gives (21 +
            // 2) % 50 = 23. The account depends only on task and index.
            row = {task, index, (task * 7 + index % ACCOUNTS_PER_TASK) % ACCOUNTS};
        }
        const bool fails = chance(10);
        if (fails) failed.push_back(row);
        // Drawn for successes as well, so the outcome does not shift the random sequence.
        const Failure& failure = FAILURES[random() % 5];
        // Indexes 9, 19, 29 and so on are pictures; index 9 becomes "第10条.jpg", since the path
        // counts from 1.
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
        // Records are 45 seconds apart, so created_at rises with the id; a million of them span
        // about 520 days.
        const time_t when = start + time_t(i) * 45;
        struct tm parts;
        gmtime_r(&when, &parts);
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
        bind(11, text);
        // The reset readies the statement for the next record's bindings.
        ok = sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
    }
    sqlite3_finalize(insert);
    // Creating the indexes after the inserts spares updating them for each record.
    ok = ok &&
         exec(
             "CREATE INDEX idx_publish_records_latest "
             "ON publish_records (task_path, account_name, row_index, id DESC)") &&
         exec(
             "CREATE INDEX idx_publish_records_status ON publish_records (status, created_at "
             "DESC)") &&
         exec("COMMIT");
    // The message must be read before closing, which also rolls back a transaction left open by a
    // failure.
    if (!ok) std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return ok;
}

}  // namespace chenglan::bench
