// Saving and loading the configuration store on a large installation (1,000 accounts, 200
// proxies, 500 tasks), beside Python's json module on the same document.
//
// Runs from the repository root (scripts/bench.sh does): python3 bench/config_bench_python.py.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "bench_common.h"
#include "services/config/json_store.h"
#include "support/error.h"
#include "support/json_io.h"

using namespace chenglan;

namespace {

// Builds one large configuration document from a seeded generator, writes the same bytes to two
// files, and times saves and loads of one by JsonStore and of the other by a Python child process.
// Every random value comes from one generator, so the order of the draws fixes the content. Each
// round runs our saves, our loads and then a Python batch; the samples, in seconds, add up over
// the rounds and are compared by their medians. The files must be written before the store is
// constructed, because construction is the load being measured.
constexpr int ACCOUNTS = 1000;
constexpr int PROXIES = 200;
constexpr int TASKS = 500;
// Cap on the completed rows listed per task. With up to 400 rows and about 70% drawn as done, a
// list would otherwise reach about 280 entries.
constexpr int MAX_COMPLETED = 200;
constexpr int GROUPS = 20;
constexpr int ROUNDS = 5;
// Five rounds of 8 runs give each median 40 samples.
constexpr int RUNS_PER_ROUND = 8;

std::string u8(const QString& s) {
    return s.toUtf8().toStdString();
}

// The engine is the only state, as each distribution serves a single draw. Within one build the
// same seed and calls repeat the same values; adding, removing or moving a draw changes what is
// drawn after it.
class Generator {
public:
    explicit Generator(std::uint32_t seed) : rng_(seed) {}

    // Both ends are included, so an index into n items needs between(0, n - 1).
    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

    std::string digits(int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s.push_back(char('0' + between(0, 9)));
        return s;
    }
    // A stored secret: the prefix and the Base64 of a blob of that many random bytes.
    std::string secret(int bytes) {
        // The bytes may start uninitialized only because the loop writes each one before the
        // encoding reads it. 40 bytes become 56 Base64 characters, 62 with the prefix.
        QByteArray blob(bytes, Qt::Uninitialized);
        for (char& c : blob) c = char(between(0, 255));
        return "dpapi:" + blob.toBase64().toStdString();
    }
    std::string hex(int n) {
        static const char* const HEX = "0123456789abcdef";
        std::string s;
        for (int i = 0; i < n; ++i) s.push_back(HEX[between(0, 15)]);
        return s;
    }

private:
    std::mt19937 rng_;
};

// Proxies come first, then accounts, bindings, tasks and batches, since later parts pick from the
// ids and names collected by earlier ones.
Json make_document(const QString& profiles_root) {
    Generator g(20250307);
    Json doc = Json::object();

    // One fixed name plus 分组1 to 分组19 makes exactly GROUPS entries, which the draw of an account's
    // group relies on.
    QStringList groups = {QStringLiteral("未分组")};
    for (int i = 1; i < GROUPS; ++i) groups.append(QStringLiteral("分组%1").arg(i));

    Json proxies = Json::array();
    std::vector<std::string> proxy_ids;
    for (int i = 0; i < PROXIES; ++i) {
        // Drawn once per proxy so that the mode, the user name and the password secret agree:
        // either both credentials are filled or both are empty.
        const bool with_password = g.chance(0.5);
        const std::string id = g.hex(32);
        proxy_ids.push_back(id);
        proxies.push_back({
            {"name", "代理" + std::to_string(i)},
            {"protocol", g.chance(0.7) ? "http" : "socks5"},
            {"host", "10." + std::to_string(g.between(0, 255)) + "." +
                         std::to_string(g.between(0, 255)) + "." +
                         std::to_string(g.between(1, 254))},
            {"port", g.between(1024, 65535)},
            {"auth_mode", with_password ? "username_password" : "ip_whitelist"},
            {"username", with_password ? "user" + g.digits(6) : ""},
            {"password_secret", with_password ? g.secret(40) : ""},
            {"expected_ip", ""},
            {"region", "广东省深圳市"},
            {"enabled", g.chance(0.9)},
            {"status", "连接正常"},
            {"status_detail", "出口IP 203.0.113." + std::to_string(g.between(1, 254))},
            {"last_ip", "203.0.113." + std::to_string(g.between(1, 254))},
            {"detected_city", "深圳"},
            {"detected_region", "广东"},
            {"detected_country", "中国"},
            {"expires_at", "2026-0" + std::to_string(g.between(1, 9)) + "-15T00:00:00Z"},
            {"latency_ms", g.between(40, 900)},
            {"last_checked", 1.74e9 + g.between(0, 1000000) + 0.25},
            {"local_public_ip", "198.51.100.7"},
            {"validated_fingerprint", g.hex(64)},
            {"proxy_id", id},
        });
    }

    Json accounts = Json::array();
    QStringList account_names;
    for (int i = 0; i < ACCOUNTS; ++i) {
        const QString label = QStringLiteral("账号%1").arg(i, 4, 10, QLatin1Char('0'));
        account_names.append(label);
        // One draw governs the account number, status, followers and cookie secret, so they cannot
        // contradict each other.
        const bool logged_in = g.chance(0.75);
        // A logged-in account keeps its whole cookie list as a protected backup (1-3 KB).
        accounts.push_back({
            {"name", u8(label)},
            {"group", u8(groups[g.between(0, GROUPS - 1)])},
            {"profile_dir", u8(profiles_root + QStringLiteral("/账号文件夹/") + label)},
            {"port", 12555 + i % 445},
            {"xhs_id", logged_in ? g.digits(10) : ""},
            {"status", logged_in ? "登录正常" : "等待登录"},
            {"created_at", 1.7e9 + g.between(0, 30000000) + 0.5},
            {"status_detail", ""},
            {"proxy_id", g.chance(0.8) ? proxy_ids[size_t(g.between(0, PROXIES - 1))] : ""},
            {"followers", logged_in ? std::to_string(g.between(0, 9999)) : ""},
            {"cookie_secret", logged_in ? g.secret(g.between(700, 2200)) : ""},
        });
    }

    // An unbound group still gets an entry in both objects: an empty id and false.
    Json bindings = Json::object(), enabled = Json::object();
    for (const QString& group : groups) {
        const bool bound = g.chance(0.6);
        bindings[u8(group)] = bound ? proxy_ids[size_t(g.between(0, PROXIES - 1))] : "";
        enabled[u8(group)] = bound;
    }

    Json progress = Json::object(), daily = Json::object(), errors = Json::object(),
         batches = Json::object();
    for (int t = 0; t < TASKS; ++t) {
        const std::string task = "任务" + std::to_string(t) + ".xlsx";
        const int total = g.between(20, 400);
        std::vector<int> done;
        // Rows are tried in ascending order from 0, so the list is sorted and free of duplicates.
        // The published count is taken from its size and therefore stops at 200 even when the
        // total is 400.
        for (int row = 0; row < total && int(done.size()) < MAX_COMPLETED; ++row) {
            if (g.chance(0.7)) done.push_back(row);
        }
        progress[task] = {{"published", done.size()}, {"total", total}, {"completed", done}};
        // Both draws can hit the same account; the second then overwrites the first under the same
        // key, so a task has one or two entries.
        for (int k = 0; k < 2; ++k) {
            daily[task + "::" + u8(account_names[g.between(0, ACCOUNTS - 1)])] = {
                {"date", "2025-03-07"}, {"published", g.between(0, 30)}};
        }
        // Tasks 0, 10, 20 and so on up to 490 get an error record, 50 in all.
        if (t % 10 == 0) {
            errors[task] = {{"stage", "上传视频"},
                            {"reason", "上传入口 45 秒内没有出现"},
                            {"advice", "检查网络后重试"},
                            {"row", g.between(1, total)},
                            {"media", "视频" + std::to_string(t) + ".mp4"},
                            {"updated_at", 1.74e9 + t}};
        }
    }
    // 40 batches of 4 members with the settings they share.
    for (int b = 0; b < 40; ++b) {
        Json members = Json::array(), accounts_of = Json::array();
        // Batch b owns tasks 4b to 4b + 3, so batch 39 ends with task 159. The names must be
        // spelled as in the task loop, or the batches would refer to tasks that have no progress.
        for (int m = 0; m < 4; ++m) members.push_back("任务" + std::to_string(b * 4 + m) + ".xlsx");
        for (int a = 0; a < 12; ++a)
            accounts_of.push_back(u8(account_names[g.between(0, ACCOUNTS - 1)]));
        const Json settings = {
            {"interval_min", 5},          {"interval_max", 15},   {"daily_limit", 20},
            {"publish_mode", "立即发布"}, {"schedule_time", ""},  {"add_location", true},
            {"location", "深圳市"},       {"collection", "日常"}, {"original", false},
            {"topics_per_post", 3},       {"retry", 2},           {"close_browser_after", true},
        };
        // Each member stores a full copy of the batch under its own file name, differing only in
        // position. The id is built from the first member, so all four share it.
        for (int m = 0; m < 4; ++m) {
            batches[members[size_t(m)].get<std::string>()] = {
                {"batch_id", "1741305600000-" + members[0].get<std::string>()},
                {"batch_name", "批次" + std::to_string(b)},
                {"members", members},
                {"mode", b % 2 ? "间隔发布" : "顺序发布"},
                {"switch_count", 1 + b % 3},
                {"position", m},
                {"accounts", accounts_of},
                {"settings", settings},
            };
        }
    }

    // The parts are moved into the document, so the local objects must not be read after this.
    doc["accounts"] = std::move(accounts);
    doc["proxy_profiles"] = std::move(proxies);
    Json group_list = Json::array();
    for (const QString& group : groups) group_list.push_back(u8(group));
    doc["groups"] = std::move(group_list);
    doc["group_proxy_bindings"] = std::move(bindings);
    doc["group_proxy_enabled"] = std::move(enabled);
    doc["settings"] = {{"max_workers", 8},
                       {"headless", true},
                       {"proxy_service_enabled", true},
                       {"proxy_service_url", "https://auth.example.org"},
                       {"managed_proxy_username", "relaypool7788"},
                       {"ai_copywriting", {{"provider", "qwen"}, {"providers", Json::object()}}}};
    doc["task_progress"] = std::move(progress);
    doc["task_daily_counts"] = std::move(daily);
    doc["task_errors"] = std::move(errors);
    doc["task_batches"] = std::move(batches);
    return doc;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool write_bytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Prefers the path relative to the working directory and falls back to the source folder compiled
// in as a string literal.
QString python_script() {
    const QString relative = QStringLiteral("bench/config_bench_python.py");
    if (QFileInfo::exists(relative)) return relative;
    return QStringLiteral(CHENGLAN_BENCH_SOURCE_DIR "/config_bench_python.py");
}

// One Python batch: RUNS_PER_ROUND loads and saves of the file; adds the samples.
bool run_python(const QString& file, std::vector<double>* loads, std::vector<double>* saves) {
    QProcess p;
    // The script's errors go straight to our stderr, which keeps them out of the JSON read from
    // its stdout.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral("python3"), {python_script(), file, QString::number(RUNS_PER_ROUND)});
    // Waits up to ten minutes. A process that could not start is caught here too, and a nonzero
    // exit is rejected before any output is parsed.
    if (!p.waitForFinished(600000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "python3 failed: %s\n", qPrintable(p.errorString()));
        return false;
    }
    const Json out = Json::parse(p.readAllStandardOutput().trimmed().toStdString());
    // The values are compared with ours without conversion, so the script has to report seconds.
    for (const Json& v : out["load"]) loads->push_back(v.get<double>());
    for (const Json& v : out["save"]) saves->push_back(v.get<double>());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/config-bench-XXXXXX"));
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    const QString ours_path = dir.filePath(QStringLiteral("ours/config.json"));
    const QString python_path = dir.filePath(QStringLiteral("python.json"));
    // QFile does not create missing folders, so this one has to exist before the write.
    QDir().mkpath(QFileInfo(ours_path).absolutePath());

    const Json doc = make_document(dir.path());
    const QByteArray bytes = json::dump_pretty(doc);
    // Identical bytes in separate files: our saves never change what Python loads.
    if (!write_bytes(ours_path, bytes) || !write_bytes(python_path, bytes)) {
        std::fprintf(stderr, "cannot write the document\n");
        return 1;
    }
    std::printf("document: %d accounts, %d proxies, %d tasks, %.2f MB\n", ACCOUNTS, PROXIES, TASKS,
                bytes.size() / 1e6);

    std::vector<double> our_saves, our_loads, py_saves, py_loads;
    try {
        auto store = std::make_unique<JsonStore>(ours_path);
        store->save();  // warm-up: page cache, allocator, the temporary file's first creation
        // Alternating the two sides in every round spreads a slow phase of the machine over both.
        for (int round = 0; round < ROUNDS; ++round) {
            for (int i = 0; i < RUNS_PER_ROUND; ++i) {
                const auto start = Clock::now();
                store->save();
                our_saves.push_back(seconds_since(start));
            }
            for (int i = 0; i < RUNS_PER_ROUND; ++i) {
                const auto start = Clock::now();
                JsonStore loaded(ours_path);
                // The time is read before the loaded store is destroyed at the end of the
                // iteration, so its destructor is not part of the sample.
                our_loads.push_back(seconds_since(start));
            }
            if (!run_python(python_path, &py_loads, &py_saves)) return 1;
        }
        // Without this check, a load that dropped accounts could pass for a fast one.
        if (store->account_book().accounts().size() != ACCOUNTS) {
            std::fprintf(stderr, "the store lost accounts\n");
            return 1;
        }
    } catch (const Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    const double save_ours = bench::median(our_saves), save_py = bench::median(py_saves);
    const double load_ours = bench::median(our_loads), load_py = bench::median(py_loads);
    std::printf("save (JsonStore::save, flushed to disk): median %.2f ms over %zu runs\n",
                save_ours * 1e3, our_saves.size());
    std::printf("save (python json.dump indent=2 + os.replace): median %.2f ms over %zu runs\n",
                save_py * 1e3, py_saves.size());
    std::printf("load (JsonStore construction): median %.2f ms over %zu runs\n", load_ours * 1e3,
                our_loads.size());
    std::printf("load (python json.load): median %.2f ms over %zu runs\n", load_py * 1e3,
                py_loads.size());
    // These take the medians in seconds, while the lines above show milliseconds.
    bench::print_result("config-save", save_ours, "python-json", save_py, "s", false, 6);
    bench::print_result("config-load", load_ours, "python-json", load_py, "s", false, 6);
    return 0;
}
