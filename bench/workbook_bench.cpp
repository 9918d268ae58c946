// The task workbook jobs of a run beside openpyxl doing the same jobs in the same run.
//
// On a 10,000-row task: read every row, generate a new workbook, empty one row and save, each
// timed in this process. On a 100,000-row task: read, and empty one row, each in a fresh process
// of its own on both sides so that its peak memory (VmHWM; openpyxl: ru_maxrss) is the job's.
// Beside them the floor of reading a task: the sheet part inflated and parsed by pugixml, nothing
// else. Then the pre-flight of a start: a 10,000-row task whose every row names its own real
// media file or image folder, read and checked (target: under 200 ms; no outside tool does this).
//
// Runs from the repository root (scripts/bench.sh does): /usr/bin/python3
// bench/workbook_bench_python.py. Rounds alternate between the two sides; figures are medians.
//
//   bench_workbook              everything
//   bench_workbook preflight    the pre-flight alone
//   bench_workbook ours [N] [JOB]  our three 10,000-row jobs (or JOB: read, generate or clear)
//                               N times each, no openpyxl (profiling)
//   bench_workbook floor [N]    inflate and parse of the 10,000-row sheet N times
//   bench_workbook make N FILE  writes the benchmark's N-row task to FILE (for profiling "one")

#include <malloc.h>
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
#include <cstring>
#include <pugixml.hpp>
#include <random>
#include <string_view>
#include <vector>

#include "bench_common.h"
#include "services/tasks/task_preflight.h"
#include "services/tasks/task_service.h"
#include "services/tasks/task_settings.h"
#include "support/error.h"
#include "support/json_io.h"
#include "xlsx/workbook_file.h"
#include "xlsx/workbook_parts.h"
#include "xlsx/zip_package.h"

using namespace chenglan;

namespace {

// This is also the row count each read of the main workbook is checked against, so the fixture has
// to give exactly one item per row.
constexpr int ITEMS = 10000;
constexpr int BIG_ITEMS = 100000;
constexpr int ACCOUNTS = 20;
// The pool is far smaller than the task: 300 entries stand beside 10,000 or 100,000 items.
constexpr int POOL = 300;
constexpr int ROUNDS = 5;
// Keep this at 100 or below: the clear job picks row 100 * round + run, so more runs per round
// would reach rows that belong to the next round.
constexpr int OUR_RUNS = 5;     // per round and job
constexpr int PYTHON_RUNS = 2;  // per round and job; openpyxl takes seconds per run
constexpr int BIG_ROUNDS = 3;   // one fresh process per side, job and round

using Clock = std::chrono::steady_clock;

// The clock is monotonic, so a change of the system time during a run cannot bend a figure.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The process's peak resident memory so far, in kB (0 when unknown).
long peak_kb() {
    // Files under /proc report a size of zero, so the text is taken with readAll() instead of a
    // loop that stops at atEnd().
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // For "VmHWM:   123456 kB" the six characters of the label are dropped, the padding is
        // trimmed, and the part before the space, 123456, is converted. Text that is no number
        // gives 0, the same as unknown.
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

// Operator-like Chinese text from fixed phrases.
class Text {
  public:
    // The seed is given explicitly, so the same seed and the same order of calls give the same
    // text again and runs can be compared.
    explicit Text(std::uint32_t seed) : rng_(seed) {}

    // Both ends are included, and lo must not exceed hi. The distribution is built afresh on each
    // call, so the engine is the only state carried from one draw to the next.
    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    // The list must not be empty: the range would then be 0 to -1, which the distribution does not
    // allow.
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
        // Three parts come out as "A，B，C～": a comma after each part but the last, which gets the
        // closing mark. A phrase may occur twice, since each one is drawn on its own.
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
        // Words are drawn with replacement, so a topic line can hold the same tag twice and may
        // have fewer distinct tags than n.
        for (int i = 0; i < n; ++i) chosen.append(pick(words));
        return chosen.join(QLatin1Char(' '));
    }

  private:
    std::mt19937 rng_;
};

// The inputs of one generate() call, kept together so that the same task can be written again
// under other names or, as the pre-flight does, with other media paths.
struct Fixture {
    QStringList accounts;
    QStringList items;
    Json settings;
    QList<CopywritingItem> pool;
};

// Everything random comes from one generator with a fixed seed, so the order of the draws is part
// of the fixture: an extra draw changes all that follows it. Accounts draw nothing and items come
// first, so the 10,000 paths of the small fixture are also the first 10,000 of the large one.
Fixture make_fixture(int items) {
    Text t(20250601);
    Fixture f;
    static const QStringList names = {
        QStringLiteral("小鹿日记"), QStringLiteral("阿柚的厨房"), QStringLiteral("城市漫游者"),
        QStringLiteral("橘子汽水"), QStringLiteral("早睡早起"),   QStringLiteral("一只猫的日常"),
    };
    // Six base names serve twenty accounts, so the number appended keeps them distinct: account 1
    // and account 7 share a base name but end in 1 and 7.
    for (int i = 0; i < ACCOUNTS; ++i)
        f.accounts.append(names[i % names.size()] + QString::number(i + 1));
    for (int i = 0; i < items; ++i) {
        // One value in ten makes an image set, so about a tenth of the items have no file
        // extension; the exact share depends on the draws.
        const bool image_set = t.between(0, 9) == 0;
        // Item 42 as a video in group 7 becomes /data/运营素材/2025春季/分组07/视频_000042.mp4. The
        // six-digit index makes each path unique, which matters because the clear job names a row
        // by its media path. The paths are only text here; nothing is created on disk.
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
    // These draws come after the items, so the pool of a large fixture differs from that of a
    // small one although the seed is the same.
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
        // Items are spread over 40 folders by index. Every tenth item is an image folder, and
        // multiples of ten leave only 0, 10, 20 or 30 modulo 40, so those four groups hold image
        // folders alone and the other 36 hold videos alone.
        const QString folder =
            QStringLiteral("%1/分组%2").arg(root).arg(i % 40, 2, 10, QLatin1Char('0'));
        QDir().mkpath(folder);
        if (i % 10 == 0) {
            const QString note =
                QStringLiteral("%1/图集_%2").arg(folder).arg(i, 6, 10, QLatin1Char('0'));
            QDir().mkpath(note);
            for (int k = 0; k < 3; ++k) {
                QFile f(QStringLiteral("%1/%2.jpg").arg(note).arg(k));
                // A failed open or a short write gives an empty list, which the caller notices
                // because it expects ITEMS paths.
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
    // The path relative to the working directory wins; the source folder fixed at build time is
    // the fallback when the program is started from elsewhere.
    const QString relative = QStringLiteral("bench/workbook_bench_python.py");
    if (QFileInfo::exists(relative)) return relative;
    return QStringLiteral(CHENGLAN_BENCH_SOURCE_DIR "/workbook_bench_python.py");
}

// Runs a program to its end and gives its output's last line as JSON.
Json run_json(const QString& program, const QStringList& args) {
    QProcess p;
    // The child's error output goes straight to ours, so its messages stay visible and cannot mix
    // with the standard output that is parsed below.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    // The limit is one hour, given because the default of 30 seconds could cut off a slow job. A
    // program that never started also ends up here, since waitForFinished() then returns false.
    if (!p.waitForFinished(3600000) || p.exitStatus() != QProcess::NormalExit ||
        p.exitCode() != 0) {
        throw Error(QStringLiteral("%1 失败：%2").arg(program, p.errorString()));
    }
    // Splitting gives at least one element even for empty output, so back() is valid. Taking only
    // the last line lets the program print other lines before its result.
    const QList<QByteArray> lines = p.readAllStandardOutput().trimmed().split('\n');
    return Json::parse(lines.back().toStdString());
}

Json run_python(const QStringList& args) {
    return run_json(QStringLiteral("/usr/bin/python3"), QStringList{python_script()} + args);
}

// "one read FILE" or "one clear FILE INDEX ACCOUNT MEDIA": the job alone in this fresh process.
int run_one(const QStringList& args) {
    const QString job = args.value(0);
    const QString file = args.value(1);
    // The app folder is new for each process and is removed when the function returns, so no run
    // inherits state from an earlier one.
    QTemporaryDir app(QDir::tempPath() + QStringLiteral("/workbook-one-XXXXXX"));
    const TaskService service(app.path());
    // The clock starts after the service is built, so its construction is left out of the seconds.
    // The peak memory has no such start: it covers the whole life of the process.
    const auto start = Clock::now();
    long rows = 0;
    long held_kb = 0;  // heap still in use once the job is done: the rows a read hands back
    if (job == QLatin1String("read")) {
        const QList<TaskRow> read = service.read_task(file);
        rows = read.size();
        // This has to be taken while the list is still in scope, because the rows are freed at the
        // closing brace. The figure is all heap in use in the process, not the rows alone.
        // mallinfo2() counts in size_t, so large heaps do not wrap as they would in the int fields
        // of mallinfo().
        held_kb = long(mallinfo2().uordblks / 1024);
    } else if (job == QLatin1String("clear")) {
        rows = service.clear_task_row_contents(file, args.value(2).toInt(), args.value(3),
                                               args.value(4));
    } else {
        // An unknown job prints no JSON and exits with 2, which run_json() in the parent turns
        // into an error.
        return 2;
    }
    // For a read, the rows have been freed by now, so these seconds include releasing them; the
    // 10,000-row read job stops its clock before that.
    const double seconds = seconds_since(start);
    // This has to stay the last line printed, since run_json() parses only that one, and the key
    // names are those that Samples::add() looks up.
    std::printf("{\"seconds\":%.6f,\"peak_kb\":%ld,\"held_kb\":%ld,\"rows\":%ld}\n", seconds,
                peak_kb(), held_kb, rows);
    return 0;
}

Json run_ours_one(const QStringList& args) {
    // The program starts itself again, so the child runs the same build as the parent.
    return run_json(QCoreApplication::applicationFilePath(),
                    QStringList{QStringLiteral("one")} + args);
}

// The least any reader of the task must do: the sheet part and the shared strings inflated, then
// parsed in place by pugixml, the rows about a megabyte at a time as the reader parses them (one
// DOM of the whole sheet costs more in fresh memory than in parsing). Seconds of the inflate
// (file read and zip directory included) and of the parse, then of deflating the same text at
// the level the workbooks are saved with.
struct Floor {
    double inflate = 0;
    double parse = 0;
    double deflate = 0;
    double sheet_mb = 0;
};

// By default pugixml drops text made only of white space. The extra flag keeps it where it is an
// element's only child, so a cell text of a single space survives.
constexpr unsigned kParse = pugi::parse_default | pugi::parse_ws_pcdata_single;

// Parsing in place overwrites the buffer, so the vector must be filled again before it is parsed
// another time, and it has to outlive the document.
void parse_whole(std::vector<char>& xml) {
    pugi::xml_document doc;
    if (!doc.load_buffer_inplace(xml.data(), xml.size(), kParse, pugi::encoding_utf8))
        throw Error(QStringLiteral("XML 无法解析"));
}

void parse_rows_in_runs(std::vector<char>& xml) {
    const std::string_view text(xml.data(), xml.size());
    // Both ends are located before any parsing, because parsing in place alters the tags. Later
    // searches start a megabyte past the current position and so see only bytes not yet touched.
    const size_t open = text.find("<sheetData>");
    const size_t close = text.rfind("</sheetData>");
    if (open == std::string_view::npos || close == std::string_view::npos)
        throw Error(QStringLiteral("工作表没有 sheetData"));
    size_t start = open + std::strlen("<sheetData>");
    // A run is one megabyte plus the rest of the row it ends in, so no row is cut in two. With 2.5
    // MB of rows that makes two runs slightly over 1 MB and a last one with what remains. If no
    // row follows between the tags, the loop does not run at all.
    while (start < close) {
        size_t end = close;
        if (end - start > (size_t(1) << 20)) {
            const size_t row_close = text.find("</row>", start + (size_t(1) << 20));
            // When no further row end is found, npos is larger than close, the test fails and the
            // run reaches to the end of the rows.
            if (row_close < close) end = row_close + std::strlen("</row>");
        }
        // The document lives for one pass, so at most one run's tree is in memory at a time.
        pugi::xml_document doc;
        // parse_fragment accepts a piece without any element, such as white space alone, which
        // would otherwise be refused as a document with no root.
        if (!doc.load_buffer_inplace(xml.data() + start, end - start, kParse | pugi::parse_fragment,
                                     pugi::encoding_utf8)) {
            throw Error(QStringLiteral("工作表 XML 无法解析"));
        }
        start = end;
    }
}

// `xml` and `strings` are kept from run to run: fresh buffers of megabytes would be fresh pages
// to fault in each time, which no reader has to pay.
Floor measure_floor(const QString& workbook, std::vector<char>& xml, std::vector<char>& strings) {
    Floor f;
    const auto inflate = [](const xlsx::ZipPackage& zip, const std::string& part,
                            std::vector<char>& into) {
        // clear() empties the vector but keeps its capacity, and that is what lets the buffers be
        // reused from run to run.
        into.clear();
        zip.read_pieces(part, size_t(1) << 20, [&](const char* data, size_t size) {
            into.insert(into.end(), data, data + size);
            return true;
        });
    };
    auto start = Clock::now();
    const xlsx::ZipPackage zip(xlsx::read_workbook_file(workbook), workbook);
    const xlsx::WorkbookParts parts(zip, workbook);
    const std::string part = parts.sheet(QString()).part;
    inflate(zip, part, xml);
    // This happens even when the workbook has no shared strings; otherwise the bytes left from the
    // previous run, already altered by parsing, would be measured and parsed again.
    strings.clear();
    if (!parts.shared_strings.empty()) inflate(zip, parts.shared_strings, strings);
    f.inflate = seconds_since(start);
    f.sheet_mb = (xml.size() + strings.size()) / 1e6;
    // The sheet is copied before parsing changes it, because the deflate step needs the original
    // text. The copy is made between two clock readings, so it counts towards neither. Shared
    // strings are not copied, so deflate covers the sheet alone.
    const std::string text(xml.begin(), xml.end());

    start = Clock::now();
    if (!strings.empty()) parse_whole(strings);
    parse_rows_in_runs(xml);
    f.parse = seconds_since(start);

    start = Clock::now();
    xlsx::ZipPackage out;
    out.put(part, text, 1);
    if (out.finish().isEmpty()) throw Error(QStringLiteral("压缩失败"));
    f.deflate = seconds_since(start);
    return f;
}

// Gathers the figures of repeated runs and owns the buffers they share. The size is simply that of
// the last run, so one object should be fed one workbook only.
struct FloorSamples {
    std::vector<double> inflate, parse, deflate;
    double sheet_mb = 0;
    std::vector<char> xml, strings;
    void add(const QString& workbook) {
        const Floor f = measure_floor(workbook, xml, strings);
        inflate.push_back(f.inflate);
        parse.push_back(f.parse);
        deflate.push_back(f.deflate);
        sheet_mb = f.sheet_mb;
    }
    // The "together" figure is the sum of the two medians, not the median of each run's sum, so it
    // can differ slightly from any single run.
    void print(const char* what) const {
        std::printf(
            "floor of %s (%.1f MB sheet and shared strings): inflate median %.1f ms, pugixml parse "
            "in place "
            "%.1f ms, together %.1f ms; deflate at level 1 %.1f ms (%zu runs)\n",
            what, sheet_mb, bench::median(inflate) * 1e3, bench::median(parse) * 1e3,
            (bench::median(inflate) + bench::median(parse)) * 1e3, bench::median(deflate) * 1e3,
            inflate.size());
    }
};

// Figures of jobs run in processes of their own. Memory arrives in kB and is divided by 1024,
// while the file sizes printed elsewhere are divided by a million. held_mb stays empty for a side
// whose result has no held_kb.
struct Samples {
    std::vector<double> seconds;
    std::vector<double> peak_mb;
    std::vector<double> held_mb;  // ours: the heap the job's result holds
    void add(const Json& one) {
        seconds.push_back(one["seconds"].get<double>());
        peak_mb.push_back(one["peak_kb"].get<double>() / 1024.0);
        if (one.contains("held_kb")) held_mb.push_back(one["held_kb"].get<double>() / 1024.0);
    }
};

// The scale turns the stored unit into the printed one: 1e3 for seconds shown as ms, 1 for values
// already in MB.
void print_runs(const char* label, const std::vector<double>& v, double scale, const char* unit) {
    std::printf("  %s:", label);
    for (const double x : v) std::printf(" %.1f", x * scale);
    std::printf(" %s\n", unit);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString mode = args.value(0);
    try {
        // This comes before any fixture is built: a task generated in this process would raise its
        // peak memory, and the figure would no longer be the job's.
        if (mode == QLatin1String("one")) return run_one(args.mid(1));
        if (mode == QLatin1String("make")) {
            QTemporaryDir scratch(QDir::tempPath() + QStringLiteral("/workbook-make-XXXXXX"));
            // A missing or unreadable count converts to 0 and is raised to 1, so the task has at
            // least one row.
            const Fixture big = make_fixture(std::max(1, args.value(1).toInt()));
            const QString made =
                TaskService(scratch.path())
                    .generate(QString(), big.accounts, defaults_from_settings(big.settings),
                              QStringLiteral("任务"), big.settings, big.items, big.pool)
                    .path;
            // QFile::copy() refuses to overwrite, so an existing target is removed first. The
            // scratch folder goes away on return, which is why the workbook is copied out.
            QFile::remove(args.value(2));
            if (!QFile::copy(made, args.value(2))) throw Error(QStringLiteral("无法写入目标文件"));
            return 0;
        }

        QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/workbook-bench-XXXXXX"));
        if (!dir.isValid()) throw Error(QStringLiteral("无法创建临时目录"));
        const Fixture f = make_fixture(ITEMS);
        const TaskService service(dir.filePath(QStringLiteral("app")));
        const QMap<QString, QString> defaults = defaults_from_settings(f.settings);
        const auto generate = [&](const Fixture& fixture, const QString& name) {
            return service
                .generate(QString(), fixture.accounts, defaults, name, fixture.settings,
                          fixture.items, fixture.pool)
                .path;
        };

        // The task workbook of the run: ours reads it, openpyxl reads it and writes its rows again.
        const QString workbook = generate(f, QStringLiteral("任务"));
        // Clearing changes the file, so each side works on a copy of its own, and the original
        // keeps its 10,000 rows for the reads that check the count.
        const QString our_copy = dir.filePath(QStringLiteral("ours/清除.xlsx"));
        const QString python_copy = dir.filePath(QStringLiteral("python/清除.xlsx"));
        QDir().mkpath(QFileInfo(our_copy).absolutePath());
        QDir().mkpath(QFileInfo(python_copy).absolutePath());
        if (!QFile::copy(workbook, our_copy) || !QFile::copy(workbook, python_copy))
            throw Error(QStringLiteral("无法复制任务表格"));
        // A snapshot from before any clearing. The clear job takes its index, account and media
        // path from here, so the indices keep meaning the original positions while rows disappear
        // from the copy.
        const QList<TaskRow> rows = service.read_task(workbook);
        if (rows.size() != ITEMS)
            throw Error(QStringLiteral("读到 %1 行，写入 %2 行").arg(rows.size()).arg(ITEMS));
        std::printf("task workbook: %d rows x %d columns, %d accounts, %.2f MB\n", ITEMS,
                    int(TASK_HEADERS.size()), ACCOUNTS, QFileInfo(workbook).size() / 1e6);

        std::vector<double> ours_read, ours_generate, ours_clear;
        int cleared = 0;
        // Empty means all three jobs. A named job makes the conditions of the other two loops
        // false from the start, so they take no samples.
        const QString only = mode == QLatin1String("ours") ? args.value(2) : QString();
        const auto ours_round = [&](int round, int runs) {
            for (int i = 0; i < runs && (only.isEmpty() || only == QLatin1String("read")); ++i) {
                const auto start = Clock::now();
                const QList<TaskRow> read = service.read_task(workbook);
                ours_read.push_back(seconds_since(start));
                if (read.size() != ITEMS) throw Error(QStringLiteral("行数不对"));
            }
            for (int i = 0; i < runs && (only.isEmpty() || only == QLatin1String("generate"));
                 ++i) {
                // Round and run are both in the name, so no two runs write the same task name. The
                // file is removed after the clock has stopped, which keeps the folder from growing
                // without adding to the figure.
                const QString name = QStringLiteral("基准%1-%2").arg(round).arg(i);
                const auto start = Clock::now();
                const QString path = generate(f, name);
                ours_generate.push_back(seconds_since(start));
                QFile::remove(path);
            }
            for (int i = 0; i < runs && (only.isEmpty() || only == QLatin1String("clear")); ++i) {
                // Round 3, run 2 clears row 302. Each row is cleared once only, which the final
                // count relies on.
                const int index = 100 * round + i;
                const TaskRow& row = rows[index];
                const auto start = Clock::now();
                service.clear_task_row_contents(our_copy, index,
                                                task_cell_text(row, ACCOUNT_NAME_HEADER),
                                                task_cell_text(row, MEDIA_PATH_HEADER));
                ours_clear.push_back(seconds_since(start));
                // Counts the warm-up clears too, since they also empty rows in the copy.
                ++cleared;
            }
        };

        if (mode == QLatin1String("ours") || mode == QLatin1String("floor")) {
            const int n = std::max(1, args.value(1).toInt());
            if (mode == QLatin1String("floor")) {
                FloorSamples floor;
                for (int i = 0; i < n; ++i) floor.add(workbook);
                floor.print("reading the 10,000-row task");
                return 0;
            }
            ours_round(0, n);
            std::printf("read %.1f ms, generate %.1f ms, clear %.1f ms (medians of %d)\n",
                        bench::median(ours_read) * 1e3, bench::median(ours_generate) * 1e3,
                        bench::median(ours_clear) * 1e3, n);
            return 0;
        }

        // The pre-flight of a start: read the task and check every pending row, media on disk
        // included. Each run reads and stats afresh; only the page cache is warm.
        std::vector<double> ours_preflight;
        {
            const QStringList media = make_real_media(dir.filePath(QStringLiteral("素材")));
            if (media.size() != ITEMS) throw Error(QStringLiteral("素材未能写入"));
            // A copy, so that the shared fixture keeps its invented paths for the later jobs.
            Fixture real = f;
            real.items = media;
            const QString checked = generate(real, QStringLiteral("检查"));
            TaskCheckInput input;
            input.publish_mode = PublishMode::Immediate;
            input.batch_accounts = f.accounts;
            for (const QString& a : f.accounts) input.account_names.insert(a);
            input.now = QDateTime::currentDateTime();
            // One uncounted run and 3 * 5 more give 15 samples.
            for (int i = 0; i < 1 + 3 * OUR_RUNS; ++i) {
                const auto start = Clock::now();
                // From the second run on, this assignment also releases the rows of the run
                // before, so that cost is part of the time.
                input.rows = service.read_task(checked);
                const QList<RowProblems> problems = check_task_rows(input);
                // The clock is read before the checks below. Those demand all rows and no problem
                // at all, so a run that found a missing file would stop the benchmark instead of
                // giving a figure.
                if (i > 0) ours_preflight.push_back(seconds_since(start));
                if (input.rows.size() != ITEMS || !problems.isEmpty())
                    throw Error(QStringLiteral("检查结果不对：%1 行有问题").arg(problems.size()));
            }
            std::printf(
                "preflight-10k: read_task + check_task_rows (10,000 distinct real media "
                "paths) median %.1f ms over %zu runs; target under 200 ms\n",
                bench::median(ours_preflight) * 1e3, ours_preflight.size());
            print_runs("runs", ours_preflight, 1e3, "ms");
            std::fflush(stdout);
        }
        // This mode ends here, before anything starts Python, so it works without openpyxl.
        if (mode == QLatin1String("preflight")) {
            bench::print_result("preflight-10k", bench::median(ours_preflight), "none", 0, "s",
                                false, 6);
            return 0;
        }

        std::vector<double> py_read, py_generate, py_clear;
        FloorSamples floor;
        // One Python process does all three jobs of the round and returns a list of seconds for
        // each. The last argument follows our row choice with an offset of 2: round 3 passes 302
        // where our side starts at index 300.
        const auto python_round = [&](int round) {
            const Json samples =
                run_python({workbook, python_copy, dir.path(), QString::number(PYTHON_RUNS),
                            QString::number(2 + 100 * round)});
            if (samples["rows"] != ITEMS) throw Error(QStringLiteral("openpyxl 行数不对"));
            for (const Json& v : samples["read"]) py_read.push_back(v.get<double>());
            for (const Json& v : samples["generate"]) py_generate.push_back(v.get<double>());
            for (const Json& v : samples["clear"]) py_clear.push_back(v.get<double>());
        };

        ours_round(0, OUR_RUNS);  // warm-up: page cache, allocator, the lock file's first creation
        // Only the timings of the warm-up are dropped. `cleared` must keep its value, because the
        // rows emptied in round 0 stay empty.
        ours_read.clear();
        ours_generate.clear();
        ours_clear.clear();
        for (int round = 1; round <= ROUNDS; ++round) {
            // Alternating which side goes first spreads drift over both.
            if (round % 2) {
                ours_round(round, OUR_RUNS);
                python_round(round);
            } else {
                python_round(round);
                ours_round(round, OUR_RUNS);
            }
            // The floor is sampled within each round, so it sees the same machine conditions as
            // both sides; five rounds give 25 samples.
            for (int i = 0; i < OUR_RUNS; ++i) floor.add(workbook);
            std::printf("round %d of %d done\n", round, ROUNDS);
            std::fflush(stdout);
        }
        // Round 0 and five counted rounds of five clears make 30, so 9,970 rows must be left. More
        // would mean a clear that did nothing, fewer a clear that took other rows with it.
        if (service.read_task(our_copy).size() != ITEMS - cleared)
            throw Error(QStringLiteral("清除丢失了行或清错了行"));

        // 100,000 rows: each job in a fresh process on both sides, for its peak memory.
        const Fixture big = make_fixture(BIG_ITEMS);
        const QString big_workbook = generate(big, QStringLiteral("十万行"));
        const QString big_ours = dir.filePath(QStringLiteral("ours/十万行.xlsx"));
        const QString big_python = dir.filePath(QStringLiteral("python/十万行.xlsx"));
        if (!QFile::copy(big_workbook, big_ours) || !QFile::copy(big_workbook, big_python))
            throw Error(QStringLiteral("无法复制任务表格"));
        std::printf("large task workbook: %d rows, %.2f MB\n", BIG_ITEMS,
                    QFileInfo(big_workbook).size() / 1e6);
        std::fflush(stdout);
        FloorSamples big_floor;
        Samples ours_big_read, ours_big_clear, py_big_read, py_big_clear;
        {
            // Read once in the parent only to name the rows to clear. The parent's memory does not
            // count in the children's peaks, and the rows are freed at the end of this block.
            const QList<TaskRow> big_rows = service.read_task(big_workbook);
            const auto ours_big = [&](int round) {
                const Json read = run_ours_one({QStringLiteral("read"), big_workbook});
                if (read["rows"] != BIG_ITEMS) throw Error(QStringLiteral("十万行读取行数不对"));
                ours_big_read.add(read);
                // Rounds 1 to 3 clear rows 1000, 2000 and 3000, so no round meets a row that is
                // already empty.
                const int index = 1000 * round;
                const TaskRow& row = big_rows[index];
                ours_big_clear.add(
                    run_ours_one({QStringLiteral("clear"), big_ours, QString::number(index),
                                  task_cell_text(row, ACCOUNT_NAME_HEADER),
                                  task_cell_text(row, MEDIA_PATH_HEADER)}));
            };
            const auto python_big = [&](int round) {
                const Json read =
                    run_python({QStringLiteral("one"), QStringLiteral("read"), big_workbook});
                if (read["rows"] != BIG_ITEMS) throw Error(QStringLiteral("openpyxl 行数不对"));
                py_big_read.add(read);
                py_big_clear.add(run_python({QStringLiteral("one"), QStringLiteral("clear"),
                                             big_python, QString::number(2 + 1000 * round)}));
            };
            for (int round = 1; round <= BIG_ROUNDS; ++round) {
                if (round % 2) {
                    ours_big(round);
                    python_big(round);
                } else {
                    python_big(round);
                    ours_big(round);
                }
                big_floor.add(big_workbook);
                std::printf("large round %d of %d done\n", round, BIG_ROUNDS);
                std::fflush(stdout);
            }
        }

        // The entries hold references to the sample vectors, not copies, so one table serves both
        // the readable report and the RESULT lines further down.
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
            // The last figure is openpyxl's median divided by ours: 500 ms against 100 ms prints
            // 5.0, and a value below 1 means that openpyxl was faster.
            std::printf(
                "%s: ours %s median %.1f ms over %zu runs; openpyxl %s median %.1f ms over "
                "%zu runs; %.1f times\n",
                j.job, j.ours_what, bench::median(j.ours) * 1e3, j.ours.size(), j.python_what,
                bench::median(j.python) * 1e3, j.python.size(),
                bench::median(j.python) / bench::median(j.ours));
            print_runs("ours", j.ours, 1e3, "ms");
            print_runs("openpyxl", j.python, 1e3, "ms");
        }
        floor.print("reading the 10,000-row task");
        const struct {
            const char* job;
            const Samples& ours;
            const Samples& python;
        } big_jobs[] = {
            {"workbook-read-100k", ours_big_read, py_big_read},
            {"workbook-clear-100k", ours_big_clear, py_big_clear},
        };
        for (const auto& j : big_jobs) {
            std::printf(
                "%s (fresh process per run): ours median %.1f ms, peak %.1f MB; openpyxl median "
                "%.1f ms, peak %.1f MB; time %.1f times, memory %.1f times\n",
                j.job, bench::median(j.ours.seconds) * 1e3, bench::median(j.ours.peak_mb),
                bench::median(j.python.seconds) * 1e3, bench::median(j.python.peak_mb),
                bench::median(j.python.seconds) / bench::median(j.ours.seconds),
                bench::median(j.python.peak_mb) / bench::median(j.ours.peak_mb));
            print_runs("ours", j.ours.seconds, 1e3, "ms");
            print_runs("ours peak", j.ours.peak_mb, 1, "MB");
            // The clear job reports 0 for held memory, so this line appears for the read job only.
            if (!j.ours.held_mb.empty() && j.ours.held_mb.front() > 0)
                print_runs("ours rows held", j.ours.held_mb, 1, "MB");
            print_runs("openpyxl", j.python.seconds, 1e3, "ms");
            print_runs("openpyxl peak", j.python.peak_mb, 1, "MB");
        }
        big_floor.print("reading the 100,000-row task");

        for (const auto& j : jobs) {
            bench::print_result(j.job, bench::median(j.ours), "openpyxl", bench::median(j.python),
                                "s", false, 6);
        }
        // The large jobs' target is memory: their RESULT is the peak, their time a second line.
        for (const auto& j : big_jobs) {
            bench::print_result(j.job, bench::median(j.ours.peak_mb), "openpyxl",
                                bench::median(j.python.peak_mb), "MB", false, 1);
            // The joined string is a temporary that lives until the end of the full expression, so
            // the pointer from c_str() stays valid throughout the call.
            bench::print_result((std::string(j.job) + "-time").c_str(),
                                bench::median(j.ours.seconds), "openpyxl",
                                bench::median(j.python.seconds), "s", false, 6);
        }
        bench::print_result("preflight-10k", bench::median(ours_preflight), "none", 0, "s", false,
                            6);
    } catch (const Error& e) {
        // By the time a handler runs, leaving the try block has already removed the temporary
        // folders, so a failed run leaves no workbooks in them.
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
