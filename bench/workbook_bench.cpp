// The three task workbook jobs of a run on a 10,000-row task, beside openpyxl doing the same jobs
// in the same run: read every row, generate a new workbook, empty one row and save. Then the
// pre-flight of a start: a 10,000-row task whose every row names its own real media file or image
// folder, read and checked (target: under 200 ms; no outside tool does this job).
//
// Runs from the repository root (scripts/bench.sh does): /usr/bin/python3
// bench/workbook_bench_python.py. Rounds alternate between the two sides; figures are medians.

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_common.h"
#include "services/tasks/task_preflight.h"
#include "services/tasks/task_service.h"
#include "services/tasks/task_settings.h"
#include "support/error.h"
#include "support/json_io.h"

using namespace chenglan;

namespace {

constexpr int ITEMS = 10000;
constexpr int ACCOUNTS = 20;
constexpr int POOL = 300;
constexpr int ROUNDS = 5;
constexpr int OUR_RUNS = 5;     // per round and job
constexpr int PYTHON_RUNS = 2;  // per round and job; openpyxl takes seconds per run

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Operator-like Chinese text from fixed phrases.
class Text {
  public:
    explicit Text(std::uint32_t seed) : rng_(seed) {}

    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    QString pick(const QStringList& list) { return list[between(0, int(list.size()) - 1)]; }

    QString caption() {
        static const QStringList phrases = {
            QStringLiteral("今天分享一个超级实用的小技巧"),
            QStringLiteral("姐妹们一定要收藏起来"),
            QStringLiteral("周末带娃去了城郊的露营地"),
            QStringLiteral("这家店的咖啡真的绝了"),
            QStringLiteral("通勤穿搭一周不重样"),
            QStringLiteral("平价好物第十二弹来啦"),
            QStringLiteral("厨房小白也能做的家常菜"),
            QStringLiteral("坚持早起三十天的变化"),
            QStringLiteral("拍照姿势跟着学就对了"),
            QStringLiteral("租房改造前后对比太明显"),
            QStringLiteral("秋冬护肤步骤整理好了"),
            QStringLiteral("打工人的午餐便当记录"),
            QStringLiteral("宝藏小众旅行地推荐"),
            QStringLiteral("一人食也要好好吃饭"),
            QStringLiteral("猫咪的日常实在太治愈"),
            QStringLiteral("读书笔记｜这本书改变了我"),
        };
        QString text;
        const int parts = between(3, 7);
        for (int i = 0; i < parts; ++i) {
            text += pick(phrases);
            text += i + 1 < parts ? QStringLiteral("，") : QStringLiteral("～");
        }
        return text;
    }
    QString topics() {
        static const QStringList words = {
            QStringLiteral("#生活记录"), QStringLiteral("#好物分享"), QStringLiteral("#穿搭"),
            QStringLiteral("#美食教程"), QStringLiteral("#旅行攻略"), QStringLiteral("#护肤"),
            QStringLiteral("#家居好物"), QStringLiteral("#宠物日常"), QStringLiteral("#读书"),
            QStringLiteral("#自律"),     QStringLiteral("#露营"),     QStringLiteral("#咖啡"),
        };
        QStringList chosen;
        const int n = between(2, 5);
        for (int i = 0; i < n; ++i) chosen.append(pick(words));
        return chosen.join(QLatin1Char(' '));
    }

  private:
    std::mt19937 rng_;
};

struct Fixture {
    QStringList accounts;
    QStringList items;
    Json settings;
    QList<CopywritingItem> pool;
};

Fixture make_fixture() {
    Text t(20250601);
    Fixture f;
    static const QStringList names = {
        QStringLiteral("小鹿日记"), QStringLiteral("阿柚的厨房"), QStringLiteral("城市漫游者"),
        QStringLiteral("橘子汽水"), QStringLiteral("早睡早起"),   QStringLiteral("一只猫的日常"),
    };
    for (int i = 0; i < ACCOUNTS; ++i)
        f.accounts.append(names[i % names.size()] + QString::number(i + 1));
    for (int i = 0; i < ITEMS; ++i) {
        const bool image_set = t.between(0, 9) == 0;
        f.items.append(QStringLiteral("/data/运营素材/2025春季/分组%1/%2_%3%4")
                           .arg(t.between(1, 40), 2, 10, QLatin1Char('0'))
                           .arg(image_set ? QStringLiteral("图集") : QStringLiteral("视频"))
                           .arg(i, 6, 10, QLatin1Char('0'))
                           .arg(image_set ? QString() : QStringLiteral(".mp4")));
    }
    f.settings = Json::object();
    f.settings["caption"] = text::utf8(t.caption());
    f.settings["title"] = "春季上新｜每天一个小惊喜";
    f.settings["topic"] = text::utf8(t.topics());
    f.settings["pk_cover"] = false;
    f.settings["collection_enabled"] = true;
    f.settings["collection_name"] = "春日生活合集";
    f.settings["location"] = "上海市静安区";
    f.settings["group_chat"] = "粉丝福利群";
    f.settings["declaration"] = "声明原创";
    f.settings["publish_mode"] = "立即发布";
    for (int i = 0; i < POOL; ++i) {
        CopywritingItem item;
        item.caption = t.caption();
        item.topic = t.topics();
        f.pool.append(item);
    }
    return f;
}

// 10,000 distinct real media paths: small videos, and every tenth item an image folder of three.
QStringList make_real_media(const QString& root) {
    QStringList items;
    for (int i = 0; i < ITEMS; ++i) {
        const QString folder =
            QStringLiteral("%1/分组%2").arg(root).arg(i % 40, 2, 10, QLatin1Char('0'));
        QDir().mkpath(folder);
        if (i % 10 == 0) {
            const QString note =
                QStringLiteral("%1/图集_%2").arg(folder).arg(i, 6, 10, QLatin1Char('0'));
            QDir().mkpath(note);
            for (int k = 0; k < 3; ++k) {
                QFile f(QStringLiteral("%1/%2.jpg").arg(note).arg(k));
                if (!f.open(QIODevice::WriteOnly) || f.write("jpg") != 3) return {};
            }
            items.append(note);
        } else {
            const QString video =
                QStringLiteral("%1/视频_%2.mp4").arg(folder).arg(i, 6, 10, QLatin1Char('0'));
            QFile f(video);
            if (!f.open(QIODevice::WriteOnly) || f.write("mp4 video") != 9) return {};
            items.append(video);
        }
    }
    return items;
}

QString python_script() {
    const QString relative = QStringLiteral("bench/workbook_bench_python.py");
    if (QFileInfo::exists(relative)) return relative;
    return QStringLiteral(CHENGLAN_BENCH_SOURCE_DIR "/workbook_bench_python.py");
}

bool run_python(const QStringList& args, QByteArray* out) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral("/usr/bin/python3"), QStringList{python_script()} + args);
    if (!p.waitForFinished(1800000) || p.exitStatus() != QProcess::NormalExit ||
        p.exitCode() != 0) {
        std::fprintf(stderr, "python3 failed: %s\n", qPrintable(p.errorString()));
        return false;
    }
    *out = p.readAllStandardOutput();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/workbook-bench-XXXXXX"));
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    try {
        const Fixture f = make_fixture();
        const TaskService service(dir.filePath(QStringLiteral("app")));
        const QMap<QString, QString> defaults = defaults_from_settings(f.settings);
        const auto generate = [&](const QString& name) {
            return service
                .generate(QString(), f.accounts, defaults, name, f.settings, f.items, f.pool)
                .path;
        };

        // The task workbook of the run: ours reads it, openpyxl reads it and writes its rows again.
        const QString workbook = generate(QStringLiteral("任务"));
        const QString our_copy = dir.filePath(QStringLiteral("ours/清除.xlsx"));
        const QString python_copy = dir.filePath(QStringLiteral("python/清除.xlsx"));
        QDir().mkpath(QFileInfo(our_copy).absolutePath());
        QDir().mkpath(QFileInfo(python_copy).absolutePath());
        if (!QFile::copy(workbook, our_copy) || !QFile::copy(workbook, python_copy)) {
            std::fprintf(stderr, "cannot copy the workbook\n");
            return 1;
        }
        const QList<TaskRow> rows = service.read_task(workbook);
        if (rows.size() != ITEMS) {
            std::fprintf(stderr, "read %d rows, wrote %d\n", int(rows.size()), ITEMS);
            return 1;
        }
        std::printf("task workbook: %d rows x %d columns, %d accounts, %.2f MB\n", ITEMS,
                    int(TASK_HEADERS.size()), ACCOUNTS, QFileInfo(workbook).size() / 1e6);

        // The pre-flight of a start: read the task and check every pending row, media on disk
        // included. Each run reads and stats afresh; only the page cache is warm.
        std::vector<double> ours_preflight;
        {
            const QStringList media = make_real_media(dir.filePath(QStringLiteral("素材")));
            if (media.size() != ITEMS) throw Error(QStringLiteral("素材未能写入"));
            const QString checked = service
                                        .generate(QString(), f.accounts, defaults,
                                                  QStringLiteral("检查"), f.settings, media, f.pool)
                                        .path;
            TaskCheckInput input;
            input.publish_mode = PublishMode::Immediate;
            input.batch_accounts = f.accounts;
            for (const QString& a : f.accounts) input.account_names.insert(a);
            input.now = QDateTime::currentDateTime();
            for (int i = 0; i < 1 + 3 * OUR_RUNS; ++i) {
                const auto start = Clock::now();
                input.rows = service.read_task(checked);
                const QList<RowProblems> problems = check_task_rows(input);
                if (i > 0) ours_preflight.push_back(seconds_since(start));
                if (input.rows.size() != ITEMS || !problems.isEmpty())
                    throw Error(QStringLiteral("检查结果不对：%1 行有问题").arg(problems.size()));
            }
            std::printf(
                "preflight-10k: read_task + check_task_rows (10,000 distinct real media "
                "paths) median %.1f ms over %zu runs; target under 200 ms\n",
                bench::median(ours_preflight) * 1e3, ours_preflight.size());
            std::fflush(stdout);
        }
        // "bench_workbook preflight" measures this job alone, without openpyxl's minutes.
        if (argc > 1 && QString::fromLocal8Bit(argv[1]) == QLatin1String("preflight")) {
            bench::print_result("preflight-10k", bench::median(ours_preflight), "none", 0, "s",
                                false, 6);
            return 0;
        }

        std::vector<double> ours_read, ours_generate, ours_clear;
        std::vector<double> py_read, py_generate, py_clear;
        const auto ours_round = [&](int round) {
            for (int i = 0; i < OUR_RUNS; ++i) {
                const auto start = Clock::now();
                const QList<TaskRow> read = service.read_task(workbook);
                ours_read.push_back(seconds_since(start));
                if (read.size() != ITEMS) throw Error(QStringLiteral("行数不对"));
            }
            for (int i = 0; i < OUR_RUNS; ++i) {
                const QString name = QStringLiteral("基准%1-%2").arg(round).arg(i);
                const auto start = Clock::now();
                const QString path = generate(name);
                ours_generate.push_back(seconds_since(start));
                QFile::remove(path);
            }
            for (int i = 0; i < OUR_RUNS; ++i) {
                const int index = 100 * round + i;
                const TaskRow& row = rows[index];
                const auto start = Clock::now();
                service.clear_task_row_contents(our_copy, index,
                                                task_cell_text(row, ACCOUNT_NAME_HEADER),
                                                task_cell_text(row, MEDIA_PATH_HEADER));
                ours_clear.push_back(seconds_since(start));
            }
        };
        const auto python_round = [&](int round) {
            QByteArray line;
            if (!run_python({workbook, python_copy, dir.path(), QString::number(PYTHON_RUNS),
                             QString::number(2 + 100 * round)},
                            &line)) {
                return false;
            }
            const Json samples = Json::parse(line.trimmed().toStdString());
            if (samples["rows"] != ITEMS) return false;
            for (const Json& v : samples["read"]) py_read.push_back(v.get<double>());
            for (const Json& v : samples["generate"]) py_generate.push_back(v.get<double>());
            for (const Json& v : samples["clear"]) py_clear.push_back(v.get<double>());
            return true;
        };

        ours_round(0);  // warm-up: page cache, allocator, the lock file's first creation
        ours_read.clear();
        ours_generate.clear();
        ours_clear.clear();
        for (int round = 1; round <= ROUNDS; ++round) {
            // Alternating which side goes first spreads drift over both.
            if (round % 2) {
                ours_round(round);
                if (!python_round(round)) return 1;
            } else {
                if (!python_round(round)) return 1;
                ours_round(round);
            }
            std::printf("round %d of %d done\n", round, ROUNDS);
            std::fflush(stdout);
        }
        if (service.read_task(our_copy).size() != ITEMS - int(ours_clear.size()) - OUR_RUNS) {
            std::fprintf(stderr, "clearing lost or emptied the wrong rows\n");
            return 1;
        }

        const struct {
            const char* job;
            const char* ours_what;
            const char* python_what;
            const std::vector<double>& ours;
            const std::vector<double>& python;
        } jobs[] = {
            {"workbook-read-10k", "read_task", "load_workbook(data_only) + a dict per row",
             ours_read, py_read},
            {"workbook-generate-10k", "generate (distribute, copywriting, dressing, save)",
             "Workbook + append + dressing + save", ours_generate, py_generate},
            {"workbook-clear-10k", "clear_task_row_contents (lock, match, save)",
             "load_workbook + clear the row + save + replace", ours_clear, py_clear},
        };
        for (const auto& j : jobs) {
            std::printf(
                "%s: ours %s median %.1f ms over %zu runs; openpyxl %s median %.1f ms over "
                "%zu runs\n",
                j.job, j.ours_what, bench::median(j.ours) * 1e3, j.ours.size(), j.python_what,
                bench::median(j.python) * 1e3, j.python.size());
        }
        for (const auto& j : jobs) bench::print_result(j.job, bench::median(j.ours), "openpyxl", bench::median(j.python), "s", false, 6);
        bench::print_result("preflight-10k", bench::median(ours_preflight), "none", 0, "s", false,
                            6);
    } catch (const Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
