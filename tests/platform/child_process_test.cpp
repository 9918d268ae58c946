/*
 * Runs real programs through ChildProcess and checks line input and output, exit status, signals,
 * descriptors and lifetime. Most tests start a small shell script with sh() and collect its output
 * with all_lines(), which keeps pumping stdin and stdout until the child's output ends. The binary
 * has its own main because it also serves as a helper: started with --spawn-sleeper it launches a
 * sleeper and pauses, so that a test can kill it and see what becomes of the sleeper.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "platform/child_process.h"
#include "platform/processes.h"
#include "support/error.h"
#include "test_support/temp_dir.h"

using namespace chenglan::platform;
using chenglan::testing::TempDir;

namespace {

QString g_self;  // this test program, which doubles as a helper (see main)

// Calls done() at least once and then about every 5 ms. Returns false once the timeout has passed
// with done() still false, so callers can assert on the result.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms) return false;
        QThread::msleep(5);
    }
    return true;
}

// Polls until the child's stdout ends; every line it wrote.
QList<QByteArray> all_lines(ChildProcess& child, int timeout_ms = 10000) {
    QList<QByteArray> lines;
    // Flushing on each round moves queued input along; without it a child waiting for the rest of
    // its input would never finish. The result is ignored on purpose: after a timeout the lines
    // read so far are returned and the caller's comparison fails.
    wait_until(
        [&] {
            child.flush_stdin();
            lines += child.read_lines();
            return child.stdout_at_end();
        },
        timeout_ms);
    return lines;
}

// Returned by pointer so that the running child keeps one owner; destroying that owner ends the
// child.
std::unique_ptr<ChildProcess> sh(const QString& script, const ChildProcessOptions& options = {}) {
    auto child = std::make_unique<ChildProcess>();
    child->start(QStringLiteral("sh"), {QStringLiteral("-c"), script}, options);
    return child;
}

}  // namespace

TEST(ChildProcess, LinesGoInAndComeBackInOrder) {
    ChildProcess cat;
    cat.start(QStringLiteral("cat"), {});
    EXPECT_GT(cat.pid(), 0);
    EXPECT_TRUE(cat.is_running());
    EXPECT_TRUE(cat.write_line("一"));
    EXPECT_TRUE(cat.write_line(""));
    // The trailing carriage return is dropped on the way back, while the empty line before it is
    // kept as a line of its own.
    EXPECT_TRUE(cat.write_line("{\"type\":\"log\"}\r"));
    // cat ends when its input does, so without this call all_lines would poll until its timeout.
    cat.close_stdin();
    EXPECT_FALSE(cat.write_line("after close"));
    EXPECT_EQ(all_lines(cat), (QList<QByteArray>{"一", "", "{\"type\":\"log\"}"}));
    EXPECT_EQ(cat.wait(5000), 0);
    EXPECT_FALSE(cat.is_running());
    EXPECT_EQ(cat.exit_code(), 0);
}

TEST(ChildProcess, ArgumentsReachTheProgramVerbatimWithoutAShell) {
    const QStringList args = {QStringLiteral("a b"), QStringLiteral("$HOME;rm -rf x"),
                              QStringLiteral("\"q'"), QString(), QStringLiteral("视频 1.mp4")};
    ChildProcess printf_child;
    // printf repeats its format for each further argument, so the five arguments give five lines.
    // An argument split at its blank, expanded or dropped when empty would change the list.
    printf_child.start(QStringLiteral("printf"), QStringList{QStringLiteral("%s\\n")} + args);
    QList<QByteArray> expected;
    for (const QString& a : args) expected.append(a.toUtf8());
    EXPECT_EQ(all_lines(printf_child), expected);
}

TEST(ChildProcess, ExitCodesAndSignals) {
    struct Case {
        const char* script;
        int code;
    };
    // A normal exit gives its own code and a death by signal gives the negated signal number:
    // SIGTERM is 15, so -15, and SIGKILL is 9, so -9.
    const Case cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"kill -TERM $$", -15},
        {"kill -KILL $$", -9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        auto child = sh(QString::fromLatin1(c.script));
        EXPECT_EQ(child->wait(5000), c.code);
        // The status must remain available after wait has already collected it.
        EXPECT_EQ(child->try_wait(), c.code);
        EXPECT_FALSE(child->terminate());  // nothing left to signal
    }
}

TEST(ChildProcess, TerminateKillAndWaitTimeOut) {
    for (bool hard : {false, true}) {
        ChildProcess sleeper;
        sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        QElapsedTimer timer;
        timer.start();
        // An expired wait gives a false result and leaves the child alone; is_running below
        // confirms that it did not simply exit.
        EXPECT_FALSE(sleeper.wait(100));
        EXPECT_GE(timer.elapsed(), 100);
        EXPECT_TRUE(sleeper.is_running());
        EXPECT_TRUE(hard ? sleeper.kill() : sleeper.terminate());
        EXPECT_EQ(sleeper.wait(5000), hard ? -9 : -15);
    }
}

TEST(ChildProcess, ReadsNeverBlockAndKeepPartialLinesUntilComplete) {
    // The child writes "abc" at once and the rest a second later. The first read has to return
    // within 500 ms, which a blocking read for a whole line would miss.
    auto child = sh(QStringLiteral("printf abc; sleep 1; printf 'def\\nxyz'"));
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(child->read_lines().isEmpty());
    EXPECT_LT(timer.elapsed(), 500);
    // "abc" has arrived by now but is no line yet.
    QThread::msleep(150);
    EXPECT_TRUE(child->read_lines().isEmpty());
    // The unterminated tail counts as a line once the child's stdout has ended.
    EXPECT_EQ(all_lines(*child), (QList<QByteArray>{"abcdef", "xyz"}));
}

TEST(ChildProcess, BigWritesQueueInsteadOfBlocking) {
    // The child reads nothing for a while; a pipe holds far less than 4 MiB.
    auto child = sh(QStringLiteral("sleep 2; exec cat"));
    // 4 MiB is 4194304 bytes. Most of it can't fit in the pipe while the child sleeps, so a
    // blocking write would take about 2 seconds and break the 1000 ms limit below.
    const QByteArray big(4 * 1024 * 1024, 'x');
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(child->write_line(big));
    EXPECT_TRUE(child->write_line("tail"));
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_GT(child->pending_stdin_bytes(), 0);
    child->close_stdin();  // after what is queued
    // Here the queued bytes are sent, by the flush_stdin calls inside all_lines. The longer
    // timeout covers the child's 2 second sleep as well as the transfer.
    const QList<QByteArray> lines = all_lines(*child, 20000);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0].size(), big.size());
    EXPECT_EQ(lines[1], "tail");
    EXPECT_EQ(child->wait(5000), 0);
}

TEST(ChildProcess, WritingToAChildThatIsGoneFailsQuietly) {
    auto child = sh(QStringLiteral("exit 0"));
    // Waiting first makes sure the child has ended, and its end of the pipe with it, before the
    // writes are tried.
    ASSERT_EQ(child->wait(5000), 0);
    // Without care this raises SIGPIPE and ends the test program.
    EXPECT_FALSE(child->write_line("stop"));
    EXPECT_FALSE(child->write_line("stop"));
}

TEST(ChildProcess, StderrGoesToTheGivenFileAppending) {
    TempDir dir;
    ChildProcessOptions options;
    options.stderr_path = dir.file(QStringLiteral("worker.log"));
    // Both runs share one file, so truncating it at start would lose "first". The "out" line shows
    // that stdout still comes through the pipe.
    for (const char* word : {"first", "second"}) {
        auto child = sh(QStringLiteral("echo %1 >&2; echo out").arg(QLatin1String(word)), options);
        EXPECT_EQ(all_lines(*child), QList<QByteArray>{"out"});
        EXPECT_EQ(child->wait(5000), 0);
    }
    EXPECT_EQ(chenglan::testing::read_file(options.stderr_path), "first\nsecond\n");
}

TEST(ChildProcess, ChildSeesOnlyItsThreeStandardDescriptors) {
    // A descriptor opened elsewhere in the program without O_CLOEXEC must not reach the child.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    ChildProcess sleeper;
    sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    // The program's own loader opens and closes libraries just after the exec; a leaked
    // descriptor would stay.
    QStringList fds;
    // fds is declared outside the lambda so that a failure can print the last list seen.
    const bool only_standard = wait_until(
        [&] {
            fds = QDir(QStringLiteral("/proc/%1/fd").arg(sleeper.pid()))
                      .entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
            return fds == QStringList{"0", "1", "2"};
        },
        3000);
    ::close(stray);
    EXPECT_TRUE(only_standard) << fds.join(QLatin1Char(',')).toStdString();
}

TEST(ChildProcess, EnvironmentIsInherited) {
    ::setenv("CHENGLAN_CHILD_PROCESS_TEST", "继承", 1);
    // The child's shell expands the variable, so the value comes back only if the child received
    // this process's environment.
    auto child = sh(QStringLiteral("printf '%s\\n' \"$CHENGLAN_CHILD_PROCESS_TEST\""));
    EXPECT_EQ(all_lines(*child), QList<QByteArray>{"继承"});
}

TEST(ChildProcess, ProgramsThatCannotRunFailAtStart) {
    TempDir dir;
    const QString not_executable = dir.file(QStringLiteral("plain.txt"));
    chenglan::testing::write_file(not_executable, "#!/bin/sh\n");
    // Three ways to fail: a path that doesn't exist, a file that is not executable, and a bare
    // name that the search does not find. In each case start itself has to throw, naming the
    // program.
    for (const QString& program : {dir.file(QStringLiteral("missing")), not_executable,
                                   QStringLiteral("chenglan-no-such-program")}) {
        SCOPED_TRACE(program.toStdString());
        ChildProcess child;
        try {
            child.start(program, {});
            FAIL() << "started";
        } catch (const chenglan::Error& e) {
            EXPECT_TRUE(e.message().contains(program)) << e.what();
        }
        EXPECT_FALSE(child.started());
        EXPECT_FALSE(child.is_running());
    }
}

TEST(ChildProcess, DestroyingTheObjectEndsTheChild) {
    qint64 pid = 0;
    {
        ChildProcess sleeper;
        sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        pid = sleeper.pid();
        EXPECT_TRUE(process_exists(pid));
    }
    // Checked at once, without polling, so the destructor must have ended the child before it
    // returned.
    EXPECT_FALSE(process_exists(pid));
}

TEST(ChildProcess, ChildEndsWhenItsParentIsKilled) {
    for (bool tied : {true, false}) {
        SCOPED_TRACE(tied ? "tied" : "untied");
        // The middle process starts `sleep` and reports its pid; then the middle is killed.
        ChildProcess middle;
        // The same binary is started again, with arguments that main recognises before it sets up
        // the tests.
        middle.start(g_self, {QStringLiteral("--spawn-sleeper"),
                              tied ? QStringLiteral("tied") : QStringLiteral("untied")});
        QList<QByteArray> lines;
        ASSERT_TRUE(wait_until([&] {
            lines += middle.read_lines();
            return !lines.isEmpty();
        }));
        const qint64 sleeper = lines.first().toLongLong();
        ASSERT_GT(sleeper, 0);
        ASSERT_TRUE(process_exists(sleeper));
        middle.kill();
        EXPECT_EQ(middle.wait(5000), -9);
        if (tied) {
            // The sleeper is not this process's own child and ends a little after the middle one,
            // hence the polling.
            EXPECT_TRUE(wait_until([&] { return !process_exists(sleeper); }, 5000));
        } else {
            // Gives a wrongly tied sleeper time to die before it is checked. It is then killed by
            // hand, or it would run on for the rest of its 30 seconds.
            QThread::msleep(300);
            EXPECT_TRUE(process_exists(sleeper));
            kill_process(sleeper);
        }
    }
}

int main(int argc, char** argv) {
    g_self = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    if (argc == 3 && QByteArray(argv[1]) == "--spawn-sleeper") {
        ChildProcessOptions options;
        options.end_with_parent = QByteArray(argv[2]) == "tied";
        // Deliberately leaked: this process is killed, never returns from here.
        auto* sleeper = new ChildProcess;
        sleeper->start(QStringLiteral("sleep"), {QStringLiteral("30")}, options);
        std::printf("%lld\n", static_cast<long long>(sleeper->pid()));
        // stdout is a pipe here and so fully buffered; unflushed, the pid would stay in this
        // process, which pauses next and is then killed.
        std::fflush(stdout);
        ::pause();
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
