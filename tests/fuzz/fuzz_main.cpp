// Runs one driver:
//
//   chenglan_fuzz DRIVER ITERATIONS [SEED]     the regression inputs, then ITERATIONS mutations
//   chenglan_fuzz DRIVER --dump N [SEED] FILE  writes input N of that run to FILE
//   chenglan_fuzz DRIVER --run FILE            judges that one input
//   chenglan_fuzz --list
//
// Regression inputs are the files of tests/fuzz/regressions/DRIVER/. A fault names the input's
// number, which --dump reproduces (the mutations depend on the seed alone, never on a verdict).
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "fuzz.h"
#include "support/error.h"

// Picks a driver by name, builds its seeds and puts inputs through one judging function, which
// sorts the outcomes into accepted, refused and fault and measures the time. Seeds come first,
// then regression inputs, then mutations drawn in sequence from one generator. The number of the
// current mutation is kept in a global, so that the signal handler and the sanitizer callback can
// name it when the process dies. The exit code is 0 for a good run, 1 for a fault or a slow input,
// and 2 when the run could not be carried out.
extern "C" void __sanitizer_set_death_callback(void (*)(void)) __attribute__((weak));

namespace chenglan::fuzz {

namespace {

// Of a type that a signal handler may read. It stays at -1 while seeds and regression inputs run,
// so a crash reported at -1 came from one of those.
volatile sig_atomic_t g_current = -1;
const char* g_driver = "";

void say_where() {
    char line[160];
    const int n = std::snprintf(line, sizeof line, "\nfault in driver %s at input %ld\n", g_driver,
                                long(g_current));
    // Writes straight to descriptor 2, past the buffers of stdio, because the process is about to
    // end.
    if (n > 0) (void)!write(2, line, std::size_t(n));
}

void on_fatal_signal(int sig) {
    say_where();
    // With the default action restored, raising the signal again ends the process with that
    // signal, so the caller still sees the real cause of death.
    signal(sig, SIG_DFL);
    raise(sig);
}

// Held at namespace scope so that its destructor removes the folder at normal exit and at
// std::exit alike.
std::unique_ptr<QTemporaryDir> g_scratch;

// Messages grouped with their numbers and quoted names blanked, so that the tally stays short.
std::string reason_of(const QString& message) {
    // A run of digits becomes a single #, so "row 12 of 3456" and "row 7 of 80" both count as "row
    // # of #". Only the first 90 characters are looked at.
    std::string out;
    bool in_digits = false;
    for (const QChar c : message.left(90)) {
        if (c.isDigit()) {
            if (!in_digits) out += '#';
            in_digits = true;
            continue;
        }
        in_digits = false;
        out += QString(c).toStdString();
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> regression_inputs(const std::string& driver) {
    std::vector<std::pair<std::string, std::string>> out;
    const QDir dir(QStringLiteral(CHENGLAN_FUZZ_REGRESSIONS "/") + QString::fromStdString(driver));
    // Sorted by name so that the order is the same on every run; a driver without a folder gets an
    // empty list.
    for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) {
        QFile f(dir.filePath(name));
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray bytes = f.readAll();
        out.emplace_back(name.toStdString(), bytes.toStdString());
    }
    return out;
}

}  // namespace

std::vector<Driver>& drivers() {
    // A static inside the function exists from the first call on, so Register objects in other
    // source files can add to it whatever the order of static initialisation.
    static std::vector<Driver> all;
    return all;
}

const QString& scratch_dir() {
    static const QString path = [] {
        // Files written and flushed a million times: in memory where the system offers it.
        const QFileInfo shm(QStringLiteral("/dev/shm"));
        const QString base = shm.isDir() && shm.isWritable() ? shm.filePath() : QDir::tempPath();
        g_scratch = std::make_unique<QTemporaryDir>(base + "/chenglan-fuzz-XXXXXX");
        // The lambda runs once, on the first call; later calls return the same path.
        return g_scratch->path();
    }();
    return path;
}

void write_bytes(const QString& path, const std::string& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        f.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size())) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        // A failed write says nothing about the reader under test, so it ends the run with 2
        // rather than counting as a fault.
        std::exit(2);
    }
}

int run(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const Driver& d : drivers()) std::printf("%s\n", d.name);
        return 0;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DRIVER ITERATIONS [SEED] | DRIVER --dump N [SEED] FILE\n",
                     argv[0]);
        return 2;
    }
    const Driver* driver = nullptr;
    for (const Driver& d : drivers()) {
        if (d.name == std::string(argv[1])) driver = &d;
    }
    if (!driver) {
        std::fprintf(stderr, "no driver %s (--list names them)\n", argv[1]);
        return 2;
    }
    g_driver = driver->name;
    const bool dump = std::strcmp(argv[2], "--dump") == 0;
    const long long iterations = std::atoll(dump ? argv[3] : argv[2]) + (dump ? 1 : 0);
    const int seed_arg = dump ? 4 : 3;
    const std::uint64_t seed =
        argc > seed_arg ? std::strtoull(argv[seed_arg], nullptr, 10) : 1;

    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) signal(sig, on_fatal_signal);
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(say_where);

    const std::vector<std::string> seeds = driver->seeds();
    long long accepted_count = 0, refused_count = 0, slow = 0;
    double slowest = 0;
    std::map<std::string, long long> reasons;
    const auto judge = [&](const std::string& input, const std::string& label) -> bool {
        const auto began = std::chrono::steady_clock::now();
        Verdict verdict;
        try {
            verdict = driver->run(input);
        } catch (const Error& e) {
            verdict = refused(e.message());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s: not a refusal: %.300s\n", driver->name, label.c_str(),
                         e.what());
            // Seeds written with the time (workbooks) make --dump give another input: the input
            // itself is kept.
            const QString kept = QDir::temp().filePath(
                QStringLiteral("chenglan-fuzz-%1-fault.bin").arg(QString::fromUtf8(driver->name)));
            write_bytes(kept, input);
            std::fprintf(stderr, "the input is kept in %s\n", qPrintable(kept));
            return false;
        }
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (seconds > 1.0) {
            // Once more, to tell an input that is slow from a machine that was busy.
            const auto again = std::chrono::steady_clock::now();
            try {
                driver->run(input);
            } catch (const std::exception&) {
            }
            seconds = std::min(seconds, std::chrono::duration<double>(
                                            std::chrono::steady_clock::now() - again)
                                            .count());
        }
        slowest = std::max(slowest, seconds);
        if (seconds > 1.0) {
            ++slow;
            std::fprintf(stderr, "%s: %s took %.2f s\n", driver->name, label.c_str(), seconds);
        }
        if (verdict.accepted) {
            ++accepted_count;
        } else {
            if (verdict.message.trimmed().isEmpty()) {
                std::fprintf(stderr, "%s: %s: refused without a message\n", driver->name,
                             label.c_str());
                return false;
            }
            ++refused_count;
            const std::string reason = reason_of(verdict.message);
            if (reasons.size() < 60 || reasons.count(reason)) {
                ++reasons[reason];
            } else {
                ++reasons["(others)"];
            }
        }
        return true;
    };

    if (std::strcmp(argv[2], "--run") == 0) {
        QFile f(QString::fromLocal8Bit(argv[3]));
        if (!f.open(QIODevice::ReadOnly)) return 2;
        const bool ok = judge(f.readAll().toStdString(), argv[3]);
        std::printf("%s: %s, %.3f s\n", argv[3],
                    !ok ? "fault" : accepted_count ? "accepted" : "refused", slowest);
        for (const auto& [reason, count] : reasons) std::printf("  %s\n", reason.c_str());
        return ok && slow == 0 ? 0 : 1;
    }
    for (const std::string& s : seeds) {
        if (!judge(s, "a seed")) return 1;
    }
    if (!dump) {
        for (const auto& [name, input] : regression_inputs(driver->name)) {
            if (!judge(input, "regression input " + name)) return 1;
        }
    }

    Mutator mutator(seed);
    const auto start = std::chrono::steady_clock::now();
    for (long long i = 0; i < iterations; ++i) {
        const std::string input = driver->mutate(mutator, seeds);
        if (dump) {
            if (i + 1 == iterations) {
                if (argc <= 5) return 2;
                write_bytes(QString::fromLocal8Bit(argv[5]), input);
                std::printf("input %lld written to %s\n", i, argv[5]);
            }
            continue;
        }
        g_current = sig_atomic_t(i);
        if (!judge(input, "input " + std::to_string(i))) {
            std::fprintf(stderr, "reproduce: %s %s --dump %lld %llu FILE\n", argv[0],
                         driver->name, i, static_cast<unsigned long long>(seed));
            return 1;
        }
    }
    if (dump) return 0;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %lld inputs (seed %llu): %lld accepted, %lld refused, %lld over 1 s "
                "(slowest %.3f s), %.1f s\n",
                driver->name, iterations, static_cast<unsigned long long>(seed), accepted_count,
                refused_count, slow, slowest, seconds);
    for (const auto& [reason, count] : reasons) std::printf("  %9lld  %s\n", count, reason.c_str());
    return slow > 0 ? 1 : 0;
}

}  // namespace chenglan::fuzz

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Has to exist before the drivers run, as they use Qt classes such as QProcess.
    QCoreApplication app(argc, argv);
    const int rc = chenglan::fuzz::run(argc, argv);
    return rc;
}
