/*
 * Runs one worker process through one publishing job and measures its memory and processor time
 * together with its Chrome's. The job is built first as a temporary installation folder with one
 * video and one filled row, and is sent to the worker as a single JSON line. A loop then reads the
 * worker's JSON events, which move a phase from starting to row to done, while samples from /proc
 * update peaks and sums. Processor totals come from the kernel's count for reaped children, so the
 * order matters: baseline before the start, worker figure once the worker has ended, account
 * figure once its Chrome is reaped.
 */
#include "account_run.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/processes.h"
#include "product/app_constants.h"
#include "services/accounts/account_service.h"
#include "services/publishing/account_worker.h"
#include "services/tasks/task_service.h"

namespace chenglan::bench {

namespace {

// Reading a Chrome process's totals takes a few milliseconds (its address space is large).
constexpr int SAMPLE_INTERVAL_MS = 250;
constexpr int VIDEO_BYTES = 20 * 1024 * 1024;  // a short clip as operators upload them

// Adding pss over several processes counts a shared page once: a 4 kB page mapped by four
// processes gives 1 kB to each. Adding rss would count the same page four times, 16 kB.
struct Memory {
    qint64 rss_kb = 0;
    qint64 pss_kb = 0;
    qint64 uss_kb = 0;  // pages no other process maps
};

// The kernel's totals over every mapping; a process that ended reads as nothing.
Memory memory_of(qint64 pid) {
    Memory m;
    QFile f(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return m;
    for (const QByteArray& line : f.readAll().split('\n')) {
        // The colon is part of the match, so that lines such as "Pss_Anon:" are not taken for the
        // total.
        if (line.startsWith("Rss:"))
            m.rss_kb = line.mid(4).trimmed().split(' ').value(0).toLongLong();
        if (line.startsWith("Pss:"))
            m.pss_kb = line.mid(4).trimmed().split(' ').value(0).toLongLong();
        // Several lines begin this way and are added up: Private_Clean 1200 kB and Private_Dirty
        // 3400 kB make 4600.
        if (line.startsWith("Private_")) {
            m.uss_kb += line.mid(line.indexOf(':') + 1).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return m;
}

// utime + stime + cutime + cstime in seconds: a live process with the children it reaped.
double cpu_with_reaped_children_s(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QByteArray text = f.readAll();
    // The command name stands in parentheses and may itself hold spaces or a ")", so the fields
    // are counted from the last one.
    const int close = text.lastIndexOf(')');
    if (close < 0) return 0;
    // Fields after the command name, from field 3 (state) on: utime is field 14.
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    if (fields.size() < 15) return 0;
    qint64 ticks = 0;
    // Index 0 is field 3, so indexes 11 to 14 are fields 14 to 17. With 100 ticks a second, a sum
    // of 250 gives 2.5 s.
    for (int i = 11; i <= 14; ++i) ticks += fields[i].toLongLong();
    return double(ticks) / double(::sysconf(_SC_CLK_TCK));
}

// Covers only descendants that have ended and been waited for. The count runs over the whole life
// of this process, so it means something only as a difference from an earlier reading.
double reaped_children_cpu_s() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Rss and Pss of each mapped file (anonymous kinds by their bracketed name), largest Pss first.
std::vector<MappingShare> mappings_of(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/smaps").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return {};
    QHash<QString, MappingShare> by_name;
    QString current;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.isEmpty()) continue;
        const QList<QByteArray> words = line.simplified().split(' ');
        // Header lines start with an address range such as "7f10-7f20", the lines after them with
        // a name and a colon. The figures that follow belong to this header until the next one.
        if (words[0].contains('-') && !words[0].endsWith(':')) {  // a mapping's header line
            current = words.size() >= 6 ? QString::fromUtf8(words.mid(5).join(' '))
                                        : QStringLiteral("[anon]");
            // Only the file name is kept, and the mappings of one file (code, data and so on) add
            // up under it.
            if (current.startsWith(QLatin1Char('/')))
                current = current.section(QLatin1Char('/'), -1);
            by_name[current].name = current;
        } else if (words[0] == "Rss:") {
            by_name[current].rss_mb += words.value(1).toDouble() / 1024;
        } else if (words[0] == "Pss:") {
            by_name[current].pss_mb += words.value(1).toDouble() / 1024;
        }
    }
    std::vector<MappingShare> out(by_name.begin(), by_name.end());
    std::sort(out.begin(), out.end(),
              [](const MappingShare& a, const MappingShare& b) { return a.pss_mb > b.pss_mb; });
    return out;
}

// One task row with every column the publish page has a control for.
TaskRow filled_row(const TaskRow& generated) {
    // Works on a copy: columns not set below keep what the generated row holds.
    TaskRow row = generated;
    const auto set = [&row](const QString& header, const QString& value) {
        row.set_text(header, value);
    };
    set(TITLE_HEADER, QStringLiteral("春日野餐记录"));
    set(CAPTION_HEADER, QStringLiteral("阳光正好，出门走走，记录周末的好心情"));
    set(TOPIC_HEADER, QStringLiteral("#野餐 #春天 #周末"));
    set(PK_COVER_HEADER, QStringLiteral("打开"));
    set(COLLECTION_HEADER, QStringLiteral("旅行合集"));
    set(LOCATION_HEADER, QStringLiteral("上海外滩"));
    set(GROUP_CHAT_HEADER, QStringLiteral("粉丝交流群"));
    set(DECLARATION_HEADER, QStringLiteral("声明原创"));
    set(PUBLISH_TIME_HEADER, QStringLiteral("2030-01-02 08:30"));
    return row;
}

// Builds the job on disk and in memory. Throws when the video cannot be written, which
// run_account_row turns into the error of the run.
WorkerArguments arguments(const QString& app_dir, const QString& profile) {
    WorkerArguments a;
    a.app_dir = app_dir;
    const QString name = QStringLiteral("春日种草号");
    // Does nothing to a folder that exists, so the profile of an earlier run is used again.
    QDir().mkpath(profile);
    // From the top of the debug range: test suites running beside the benchmark search from
    // its start and its middle.
    a.account = Account::make(name, DEFAULT_GROUP, profile,
                              AccountService::free_port(XHS_DEBUG_PORT_END - 100));
    a.account.status = QStringLiteral("登录正常");
    a.account.xhs_id = QStringLiteral("cl_10086");  // the simulated site's creator
    const QString media_dir = QDir(app_dir).filePath(QStringLiteral("素材"));
    QDir().mkpath(media_dir);
    const QString video = QDir(media_dir).filePath(QStringLiteral("野餐vlog.mp4"));
    QFile f(video);
    if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray(VIDEO_BYTES, 'v')) != VIDEO_BYTES)
        throw std::runtime_error("cannot write the video");
    // Flushes what QFile still buffers before the file is handed to the task generator.
    f.close();
    const TaskService tasks(app_dir);
    a.task_path = tasks
                      .generate(media_dir, {name}, {}, QStringLiteral("春季种草"), Json::object(),
                                QStringList{video})
                      .path;
    // The rows are filled only in memory; the task file stays as it was generated. The total below
    // is taken from the filled rows.
    for (const TaskRow& row : tasks.read_task(a.task_path)) a.task_rows.append(filled_row(row));
    a.total = task_rows_total(a.task_rows);
    a.headless = true;
    a.dry_run = false;
    a.daily_limit = 24;
    return a;
}

// Looked up afresh at each call, because Chrome starts and ends processes during the run. The
// worker is taken out since callers add its figures separately.
QList<qint64> chrome_processes(const QString& profile, qint64 worker) {
    QList<qint64> pids = platform::profile_processes(profile);
    pids.removeAll(worker);
    return pids;
}

}  // namespace

// Each early return leaves ok false and error set. The caller must have no other child process it
// wants to wait for, as the loop at the end reaps any child.
AccountRunFigures run_account_row(sim::CreatorSite& site, const QString& worker_exe,
                                  const Json& site_config, const QString& profile_dir) {
    AccountRunFigures f;
    // Chrome leaves the worker's tree at its start (its launcher's middle process ends): as
    // the nearest reaper above it, this process reaps it, and with it its processor time.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    site.reset();
    site.configure(site_config);
    // Set before the worker starts, because it inherits the environment as it is at that moment.
    qputenv("CHENGLAN_XHS_CREATOR_ORIGIN", site.origin().toUtf8());
    qputenv("CHENGLAN_XHS_HOME_ORIGIN", site.origin().toUtf8());

    // Declared before the worker process object, so it is destroyed after it and the folder
    // outlives the worker.
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/account-bench-XXXXXX"));
    WorkerArguments args;
    try {
        args = arguments(dir.path(), profile_dir);
    } catch (const std::exception& e) {
        f.error = QString::fromUtf8(e.what());
        return f;
    }
    const QString profile = args.account.profile_dir;

    // Holds the time of earlier runs in this process: 12.0 s here and 19.5 s at the end make 7.5 s
    // for this run.
    const double reaped_before = reaped_children_cpu_s();
    QProcess worker;
    worker.setProgram(worker_exe);
    worker.setArguments({ACCOUNT_WORKER_ARG});
    // Standard output is parsed line by line as JSON, so standard error must not be mixed into it;
    // its tail goes into the error text.
    worker.setProcessChannelMode(QProcess::SeparateChannels);
    QElapsedTimer wall;
    wall.start();
    worker.start();
    if (!worker.waitForStarted(10000)) {
        f.error = QStringLiteral("the worker did not start");
        return f;
    }
    // Kept in a variable because QProcess reports 0 once the process has ended, and the pid is
    // still needed then.
    const qint64 pid = worker.processId();
    worker.write(json::dump_compact(args.to_json()) + '\n');

    enum class Phase { Starting, Row, Done } phase = Phase::Starting;
    double worker_rss_sum = 0, worker_pss_sum = 0, account_pss_sum = 0;
    Json finished;
    QElapsedTimer since_sample;
    since_sample.start();
    const auto sample = [&] {
        const Memory w = memory_of(pid);
        // The worker has ended: without this, Chrome alone would be counted as a sample of the
        // whole account.
        if (w.rss_kb == 0) return;
        Memory chrome;
        const QList<qint64> pids = chrome_processes(profile, pid);
        for (qint64 p : pids) {
            const Memory m = memory_of(p);
            chrome.rss_kb += m.rss_kb;
            chrome.pss_kb += m.pss_kb;
            chrome.uss_kb += m.uss_kb;
        }
        const double w_rss = double(w.rss_kb) / 1024, w_pss = double(w.pss_kb) / 1024;
        const double c_pss = double(chrome.pss_kb) / 1024;
        ++f.samples;
        f.worker_rss_peak_mb = std::max(f.worker_rss_peak_mb, w_rss);
        // The costly read of the single mappings is made only at a new peak, so the breakdown kept
        // belongs to the highest sample.
        if (w_pss > f.worker_pss_peak_mb) {
            f.worker_pss_peak_mb = w_pss;
            std::vector<MappingShare> mappings = mappings_of(pid);
            if (!mappings.empty()) f.worker_mappings = std::move(mappings);  // not while it ends
        }
        f.chrome_pss_peak_mb = std::max(f.chrome_pss_peak_mb, c_pss);
        // The peak of the sums, not the sum of the peaks: worker 80 and Chrome 400, then 60 and
        // 450, give 510 and not 530.
        f.account_pss_peak_mb = std::max(f.account_pss_peak_mb, w_pss + c_pss);
        f.account_uss_peak_mb =
            std::max(f.account_uss_peak_mb, double(w.uss_kb + chrome.uss_kb) / 1024);
        f.chrome_processes_peak = std::max(f.chrome_processes_peak, int(pids.size()));
        if (phase == Phase::Row) {
            ++f.row_samples;
            worker_rss_sum += w_rss;
            worker_pss_sum += w_pss;
            account_pss_sum += w_pss + c_pss;
        }
    };
    // Everything spent so far by the worker and its Chrome: the live processes with what they
    // reaped, and what this process reaped (the launcher's middle process).
    const auto cpu_so_far = [&] {
        // For example 1.2 s for the live worker, 12.3 - 12.0 = 0.3 s reaped here and 2.5 s for the
        // live Chrome make 4.0 s.
        double s = cpu_with_reaped_children_s(pid) + reaped_children_cpu_s() - reaped_before;
        for (qint64 p : chrome_processes(profile, pid)) s += cpu_with_reaped_children_s(p);
        return s;
    };

    while (phase != Phase::Done && wall.elapsed() < 300000) {
        // The short wait lets sampling go on while the worker is silent. It also sends the
        // buffered job line, as no event loop runs here.
        worker.waitForReadyRead(20);
        while (worker.canReadLine()) {
            const Json event = json::parse(worker.readLine().trimmed());
            const std::string type = event.value("type", "");
            if (type == "log" && phase == Phase::Starting &&
                json::get_string(event, "message").contains(QStringLiteral("准备第 1 条"))) {
                // Taken before the phase changes, so this sample is not part of the row's mean;
                // the one at the final event still is.
                sample();
                f.before_row_cpu_s = cpu_so_far();
                phase = Phase::Row;
            } else if (type == "finished" || type == "failed") {
                sample();
                finished = event;
                phase = Phase::Done;
            }
        }
        // A worker that ended without a final event stops the loop at once, but only after its
        // buffered lines are read, since the final event may be among them.
        if (worker.state() == QProcess::NotRunning && !worker.canReadLine()) break;
        if (since_sample.elapsed() >= SAMPLE_INTERVAL_MS) {
            since_sample.restart();
            sample();
        }
    }
    // Also false when the process had already ended; kill then does nothing.
    if (!worker.waitForFinished(30000)) {
        worker.kill();
        worker.waitForFinished(5000);
    }
    f.wall_s = double(wall.nsecsElapsed()) / 1e9;
    // Must be read before the loop below, which adds Chrome's time to the same counter.
    f.worker_cpu_s = reaped_children_cpu_s() - reaped_before;

    // The worker closes its Chrome as it ends; reap whatever of it came to this process.
    QElapsedTimer closing;
    closing.start();
    for (;;) {
        int status = 0;
        // Positive means one child was reaped and another may be ready, 0 that children exist but
        // none has ended, -1 with ECHILD that there are none. The worker itself was already waited
        // for through QProcess.
        const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
        if (reaped > 0) continue;
        if (chrome_processes(profile, pid).isEmpty() && (reaped < 0 && errno == ECHILD)) break;
        // Some other child may still be alive; after 2 s it no longer holds up the end.
        if (chrome_processes(profile, pid).isEmpty() && closing.elapsed() > 2000) break;
        // The list, once filled, keeps this step from being repeated on later turns.
        if (closing.elapsed() > 10000 && f.lingering.isEmpty()) {
            // Counted all the same once reaped; the run line says so.
            for (const platform::ProcessInfo& p : platform::list_processes()) {
                if (!chrome_processes(profile, pid).contains(p.pid)) continue;
                // Chrome's main process has no such switch. The value starts 7 characters on and
                // ends at a space or a zero byte: "--type=renderer --x" gives "renderer".
                const int type = p.command_line.indexOf(QLatin1String("--type="));
                f.lingering.append(type < 0 ? QStringLiteral("browser")
                                            : p.command_line.mid(type + 7)
                                                  .section(QLatin1Char(' '), 0, 0)
                                                  .section(QChar(0), 0, 0));
            }
            for (qint64 p : chrome_processes(profile, pid)) platform::terminate_process(p);
        }
        if (closing.elapsed() > 20000) {
            for (qint64 p : chrome_processes(profile, pid)) platform::kill_process(p);
        }
        QThread::msleep(20);
    }
    f.account_cpu_s = reaped_children_cpu_s() - reaped_before;
    // A worker that failed before its row has no row samples, and its means stay 0.
    if (f.row_samples > 0) {
        f.worker_rss_mean_mb = worker_rss_sum / f.row_samples;
        f.worker_pss_mean_mb = worker_pss_sum / f.row_samples;
        f.account_pss_mean_mb = account_pss_sum / f.row_samples;
    }

    // Without a final event, finished is null; this access makes it an object with a null result,
    // which value() on the next line needs.
    const Json& results = finished["result"];
    // A finished event alone is not enough: the first result must report success and the site must
    // hold exactly one submission.
    const bool published = finished.value("type", "") == "finished" && results.is_array() &&
                           !results.empty() && results[0].value("success", 0) == 1 &&
                           site.submissions().size() == 1;
    if (!published && f.error.isEmpty()) {
        f.error = QStringLiteral("the row was not published: ") +
                  QString::fromStdString(finished.dump()) + QLatin1Char('\n') +
                  QString::fromUtf8(worker.readAllStandardError().right(2000));
    }
    f.ok = published && f.error.isEmpty();
    return f;
}

namespace {

void print_figures(const char* job, int run, const AccountRunFigures& f) {
    if (!f.ok) {
        std::printf("%s run %d failed: %s\n", job, run, qPrintable(f.error));
        return;
    }
    std::printf(
        "%s run %d: %.1f s, %d samples (%d during the row); worker RSS peak %.1f MB mean %.1f MB, "
        "PSS peak %.1f MB mean %.1f MB; worker and Chrome (%d processes at most) PSS peak %.1f MB "
        "mean %.1f MB (Chrome alone peak %.1f MB), USS peak %.1f MB; processor time %.2f s (worker "
        "%.2f s; %.2f s "
        "before the row began)\n",
        job, run, f.wall_s, f.samples, f.row_samples, f.worker_rss_peak_mb, f.worker_rss_mean_mb,
        f.worker_pss_peak_mb, f.worker_pss_mean_mb, f.chrome_processes_peak, f.account_pss_peak_mb,
        f.account_pss_mean_mb, f.chrome_pss_peak_mb, f.account_uss_peak_mb, f.account_cpu_s,
        f.worker_cpu_s, f.before_row_cpu_s);
}

}  // namespace

void print_account_run(const char* job, int run, const AccountRunFigures& f) {
    print_figures(job, run, f);
    // Printed for failed runs too, as Chrome can outlast those as well.
    if (!f.lingering.isEmpty()) {
        std::printf(
            "%s run %d: Chrome (%s) was still running 10 s after the worker ended and was "
            "ended by the benchmark\n",
            job, run, qPrintable(f.lingering.join(QStringLiteral(", "))));
    }
}

}  // namespace chenglan::bench
