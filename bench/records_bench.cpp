// The record store's four reads on a store of 1,000,000 publish records, each beside Python's
// sqlite3 running the same SQL on the same file in the same run:
//   records-list       list_records("矩阵账号07", "失败", 1000): one account's failures
//   records-list-rare  list_records("第4321条", "", 1000): a keyword a few hundred records match,
//                      found through the search index
//   records-retryable  retryable_failure_ids()
//   records-latest     latest_for_task() of one task of about 5,000 records
// Targets: ours under 50 ms each and no slower than Python.
//
// Each result is also checked against the queries of the earlier version run directly on the
// file: a faster plan must return exactly the same records in the same order.
//
// Runs from the repository root (scripts/bench.sh does): /usr/bin/python3
// bench/records_bench_python.py. `bench_records DB` keeps the database at DB (and uses it when it
// exists); `bench_records DB ours JOB N` runs one job of ours alone N times, for profiling. Rounds
// alternate between the two sides; figures are medians.

#include <sqlite3.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_common.h"
#include "platform/processes.h"
#include "publish_records/publish_record_store.h"
#include "records_fixture.h"
#include "support/json_io.h"

using namespace chenglan;

namespace {

constexpr int RECORDS = 1000000;
constexpr int ROUNDS = 4;
constexpr int RUNS = 3;  // per round, side and job
constexpr double TARGET_MS = 50;

const QString KEYWORD = QStringLiteral("矩阵账号07");
const QString RARE_KEYWORD = QStringLiteral("第4321条");
const QString FAILED = QStringLiteral("失败");
const QString TASK_PATH = QStringLiteral("/home/运营/澄岚矩阵/任务表格目录/春季种草第001批.xlsx");

// The SQL the store runs today (publish_record_store.cpp), with the parameters it binds.
const char* const LIST_FAILED_SQL =
    "SELECT * FROM publish_records INDEXED BY idx_publish_records_failed_search "
    "WHERE (?1 = '' OR instr(account_name, ?1) OR instr(task_name, ?1) "
    "OR instr(media_path, ?1) OR instr(failure_reason, ?1)) "
    "AND status = '失败' ORDER BY id DESC LIMIT ?4";
const char* const LIST_SQL =
    "SELECT * FROM publish_records "
    "WHERE (?1 = '' OR instr(account_name, ?1) OR instr(task_name, ?1) "
    "OR instr(media_path, ?1) OR instr(failure_reason, ?1)) "
    "AND (?3 = '' OR status = ?3) ORDER BY id DESC LIMIT ?4";
// A keyword of three characters or more without wildcards, with or without a status other than
// the failures: the search index's candidates newest first, ?5 its query.
const char* const SEARCH_SQL =
    "SELECT r.* FROM publish_record_search AS s JOIN publish_records AS r "
    "ON r.id = s.rowid WHERE s.publish_record_search MATCH ?5 AND "
    "(?1 = '' OR instr(r.account_name, ?1) OR instr(r.task_name, ?1) "
    "OR instr(r.media_path, ?1) OR instr(r.failure_reason, ?1)) "
    "AND (?3 = '' OR r.status = ?3) ORDER BY s.rowid DESC LIMIT ?4";
const char* const RETRYABLE_SQL = "SELECT id FROM publish_record_retryable ORDER BY id";
const char* const LATEST_SQL =
    "SELECT * FROM publish_records WHERE id IN ("
    "SELECT MAX(id) FROM publish_records WHERE task_path = ?1 "
    "GROUP BY account_name, row_index) "
    "ORDER BY row_index, id";

// The same reads as the earlier version of the store wrote them (the retryable failures as they
// were worked out before the table kept them): the reference for the results.
const char* const EARLIER_LIST_FAILED_SQL =
    "SELECT * FROM publish_records INDEXED BY idx_publish_records_failed_search "
    "WHERE (?1 = '' OR account_name LIKE ?2 OR task_name LIKE ?2 OR media_path LIKE ?2 "
    "OR failure_reason LIKE ?2) "
    "AND status = '失败' "
    "ORDER BY id DESC LIMIT ?4";
const char* const EARLIER_LIST_SQL =
    "SELECT * FROM publish_records "
    "WHERE (?1 = '' OR account_name LIKE ?2 OR task_name LIKE ?2 OR media_path LIKE ?2 "
    "OR failure_reason LIKE ?2) "
    "AND (?3 = '' OR status = ?3) "
    "ORDER BY id DESC LIMIT ?4";
const char* const EARLIER_RETRYABLE_SQL =
    "SELECT r.id FROM publish_records AS r WHERE r.status = '失败' AND NOT EXISTS ("
    "SELECT 1 FROM publish_records AS l WHERE l.task_path = r.task_path "
    "AND l.account_name = r.account_name AND l.row_index = r.row_index AND l.id > r.id) "
    "ORDER BY r.id";
const char* const EARLIER_LATEST_SQL = LATEST_SQL;

struct Job {
    const char* name;
    const char* what;
    const char* sql;
    const char* earlier_sql;
    Json params;  // positional, ?1 upwards
    std::function<std::vector<qint64>(PublishRecordStore&)> ours;
};

struct Figures {
    std::vector<double> ours, python;
    std::vector<qint64> our_ids, python_ids;
};

std::vector<qint64> ids_of(const std::vector<Json>& records) {
    std::vector<qint64> ids;
    ids.reserve(records.size());
    for (const Json& r : records) ids.push_back(r["id"].get<qint64>());
    return ids;
}

// The first column of every row of `sql` on its own connection: the reference reader.
std::vector<qint64> direct_ids(const QString& path, const char* sql, const Json& params) {
    sqlite3* db = nullptr;
    std::vector<qint64> ids;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        return ids;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
        int index = 1;
        for (const Json& p : params) {
            if (p.is_string()) {
                const std::string text = p.get<std::string>();
                sqlite3_bind_text(stmt, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
            } else {
                sqlite3_bind_int64(stmt, index, p.get<qint64>());
            }
            ++index;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(stmt, 0));
    } else {
        std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return ids;
}

QString python_script() {
    const QString relative = QStringLiteral("bench/records_bench_python.py");
    if (QFileInfo::exists(relative)) return relative;
    return QStringLiteral(CHENGLAN_BENCH_SOURCE_DIR "/records_bench_python.py");
}

bool run_python(const QString& database, const std::vector<Job>& jobs,
                std::map<std::string, Figures>& figures) {
    Json queries = Json::array();
    for (const Job& j : jobs) {
        Json q = Json::object();
        q["job"] = j.name;
        q["sql"] = j.sql;
        q["params"] = j.params;
        queries.push_back(q);
    }
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral("/usr/bin/python3"), {python_script(), database, QString::number(RUNS),
                                                 QString::fromUtf8(json::dump_compact(queries))});
    if (!p.waitForFinished(600000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "python3 failed: %s\n", qPrintable(p.errorString()));
        return false;
    }
    const Json out = Json::parse(p.readAllStandardOutput().trimmed().toStdString());
    for (const Job& j : jobs) {
        const Json& r = out[j.name];
        Figures& f = figures[j.name];
        for (const Json& v : r["samples"]) f.python.push_back(v.get<double>());
        f.python_ids.clear();
        for (const Json& v : r["ids"]) f.python_ids.push_back(v.get<qint64>());
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The store's reads run in the window's process, which keeps freed memory this way.
    platform::keep_freed_memory_for_reuse();
    QCoreApplication app(argc, argv);
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/records-bench-XXXXXX"));
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    // A path given on the command line keeps the database for another look.
    const QString database = argc > 1 ? QString::fromLocal8Bit(argv[1])
                                      : dir.filePath(QStringLiteral("publish_records.db"));
    QElapsedTimer timer;
    timer.start();
    const bool reused = argc > 1 && QFileInfo::exists(database);
    if (!reused && !bench::write_earlier_records(database, RECORDS)) {
        std::fprintf(stderr, "cannot write the records\n");
        return 1;
    }
    std::printf("records: %d records %s in %.1f s, %.0f MB\n", RECORDS,
                reused ? "reused" : "written", double(timer.elapsed()) / 1e3,
                double(QFileInfo(database).size()) / 1e6);
    timer.restart();
    PublishRecordStore store(database);
    std::printf(
        "records: first opening (brings the earlier database up to date): %.1f s, %.0f MB\n",
        double(timer.elapsed()) / 1e3, double(QFileInfo(database).size()) / 1e6);

    const std::string keyword = KEYWORD.toStdString(), rare = RARE_KEYWORD.toStdString();
    const std::vector<Job> jobs = {
        {"records-list", "list_records(\"矩阵账号07\", \"失败\", 1000)", LIST_FAILED_SQL,
         EARLIER_LIST_FAILED_SQL, Json::array({keyword, "%" + keyword + "%", "", 1000}),
         [](PublishRecordStore& s) { return ids_of(s.list_records(KEYWORD, FAILED, 1000)); }},
        {"records-list-rare", "list_records(\"第4321条\", \"\", 1000)", SEARCH_SQL,
         EARLIER_LIST_SQL,
         Json::array({rare, "%" + rare + "%", "", 1000,
                      PublishRecordStore::search_index_query(RARE_KEYWORD).toStdString()}),
         [](PublishRecordStore& s) {
             return ids_of(s.list_records(RARE_KEYWORD, QString(), 1000));
         }},
        {"records-retryable", "retryable_failure_ids()", RETRYABLE_SQL, EARLIER_RETRYABLE_SQL,
         Json::array(), [](PublishRecordStore& s) { return s.retryable_failure_ids(); }},
        {"records-latest", "latest_for_task(\"春季种草第001批.xlsx\")", LATEST_SQL,
         EARLIER_LATEST_SQL, Json::array({TASK_PATH.toStdString()}),
         [](PublishRecordStore& s) { return ids_of(s.latest_for_task(TASK_PATH)); }},
    };

    // "bench_records DB ours JOB N": that job of ours alone N times, for profiling.
    if (argc > 4 && std::string(argv[2]) == "ours") {
        for (const Job& j : jobs) {
            if (j.name != std::string(argv[3])) continue;
            std::vector<double> times;
            for (int i = 0; i < std::max(1, std::atoi(argv[4])); ++i) {
                QElapsedTimer t;
                t.start();
                j.ours(store);
                times.push_back(double(t.nsecsElapsed()) / 1e9);
            }
            std::printf("%s: ours median %.2f ms over %zu runs\n", j.name,
                        bench::median(times) * 1e3, times.size());
        }
        return 0;
    }

    // The same records as the earlier queries, in the same order, before anything is timed.
    std::map<std::string, Figures> figures;
    bool identical = true;
    for (const Job& j : jobs) {
        Figures& f = figures[j.name];
        f.our_ids = j.ours(store);
        const std::vector<qint64> earlier = direct_ids(database, j.earlier_sql, j.params);
        const bool same = !earlier.empty() && earlier == f.our_ids;
        identical = identical && same;
        std::printf("%s: %zu records, %s the earlier queries' records\n", j.name, f.our_ids.size(),
                    same ? "exactly" : "NOT");
    }

    const auto ours_round = [&] {
        for (const Job& j : jobs) {
            Figures& f = figures[j.name];
            for (int i = 0; i < RUNS; ++i) {
                QElapsedTimer t;
                t.start();
                const std::vector<qint64> ids = j.ours(store);
                f.ours.push_back(double(t.nsecsElapsed()) / 1e9);
                if (ids != f.our_ids) identical = false;
            }
        }
    };
    ours_round();  // warm-up: page cache
    for (auto& f : figures) f.second.ours.clear();
    for (int round = 1; round <= ROUNDS; ++round) {
        // Alternating which side goes first spreads drift over both.
        if (round % 2) {
            ours_round();
            if (!run_python(database, jobs, figures)) return 1;
        } else {
            if (!run_python(database, jobs, figures)) return 1;
            ours_round();
        }
    }

    bool met = true;
    for (const Job& j : jobs) {
        const Figures& f = figures[j.name];
        const double ours = bench::median(f.ours), python = bench::median(f.python);
        const bool same = f.python_ids == f.our_ids;
        identical = identical && same;
        met = met && ours * 1e3 < TARGET_MS && ours <= python;
        std::printf(
            "%s: ours %s median %.2f ms over %zu runs; Python sqlite3 median %.2f ms over %zu "
            "runs; "
            "Python's records %s\n",
            j.name, j.what, ours * 1e3, f.ours.size(), python * 1e3, f.python.size(),
            same ? "the same" : "DIFFER");
    }
    std::printf("records: targets (under %.0f ms, no slower than Python) %s\n", TARGET_MS,
                met ? "met" : "missed");
    for (const Job& j : jobs) {
        const Figures& f = figures[j.name];
        bench::print_result(j.name, bench::median(f.ours), "python-sqlite3",
                            bench::median(f.python), "s", false, 6);
    }
    if (!identical) {
        std::fprintf(stderr, "the store returned other records than the earlier queries\n");
        return 1;
    }
    return 0;
}
