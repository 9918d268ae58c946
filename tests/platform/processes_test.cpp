/*
 * Runs the process functions against real process trees that the tests start themselves. Most
 * tests start `sh` through `Shell`, poll `process_tree` with `wait_until` until the expected
 * number of processes has appeared, and then compare what the library reports. That wait has to
 * come first, because `waitForStarted` returns as soon as the shell runs, before its script has
 * forked anything. The zombie test starts Python directly to get a child that has ended but was
 * not collected.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QUuid>
#include <functional>

#include "platform/processes.h"
#include "test_support/temp_dir.h"

using namespace chenglan::platform;
using chenglan::testing::TempDir;

namespace {

// Polls about every 20 ms on the calling thread. The condition is tested before the clock, so one
// that already holds returns true at once, even with a timeout of 0.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms) return false;
        QThread::msleep(20);
    }
    return true;
}

// A shell started by the test with `script`; `name` becomes its $0 and so part of its command
// line. Whatever is left of its tree is killed at the end.
class Shell {
  public:
    Shell(const QString& script, const QString& name) {
        process_.start(QStringLiteral("sh"), {QStringLiteral("-c"), script, name});
        EXPECT_TRUE(process_.waitForStarted());
    }
    ~Shell() {
        // The tree is read once, before the first kill, while the parent links still connect it.
        // The kills must precede `waitForFinished`, or it would sit waiting for a script that
        // itself waits for its sleeps.
        for (qint64 pid : process_tree(pid())) kill_process(pid);
        process_.waitForFinished();
    }
    qint64 pid() const { return process_.processId(); }
    QProcess& process() { return process_; }

  private:
    QProcess process_;
};

// Takes a fresh process list on each call. An unknown pid gives a value-initialised ProcessInfo
// instead of an error, so a process that has vanished shows up as a failed comparison in the
// caller.
ProcessInfo find(qint64 pid) {
    for (const ProcessInfo& p : list_processes()) {
        if (p.pid == pid) return p;
    }
    return {};
}

}  // namespace

TEST(Processes, ListsAChildWithItsRawCommandLine) {
    // The random id keeps this command line distinct from those of other runs on the same machine.
    const QString marker = QStringLiteral("marker-") + QUuid::createUuid().toString(QUuid::Id128);
    Shell shell(QStringLiteral("sleep 30 & wait"), marker);
    ASSERT_TRUE(wait_until([&] { return process_tree(shell.pid()).size() == 2; }));

    const ProcessInfo info = find(shell.pid());
    EXPECT_EQ(info.parent_pid, qint64(::getpid()));
    EXPECT_EQ(info.name, QStringLiteral("sh"));
    const QString nul(QChar(0));
    // Arguments are separated by NUL, not by spaces. The match begins at the NUL after argv[0], so
    // it does not matter under which path `sh` was started.
    EXPECT_TRUE(info.command_line.contains(nul + "-c" + nul + "sleep 30 & wait" + nul + marker))
        << info.command_line.toStdString();

    // The root stands at index 0, so in a tree of two, index 1 is the sleep.
    const ProcessInfo child = find(process_tree(shell.pid()).at(1));
    EXPECT_EQ(child.name, QStringLiteral("sleep"));
    EXPECT_EQ(child.parent_pid, shell.pid());
    EXPECT_EQ(child.command_line, "sleep" + nul + "30" + nul);
}

TEST(Processes, TerminateTreeEndsEveryDescendant) {
    const struct {
        const char* name;
        const char* script;
        // A tree that obeys may take up to five seconds to end. One that ignores SIGTERM uses up
        // its whole grace, so a short one keeps the test quick.
        int grace_ms;
    } cases[] = {
        {"obeys SIGTERM", "sleep 30 & sleep 31 & (sleep 32 & wait) & wait", 5000},
        // Ignored signals survive exec, so every process of this tree ignores SIGTERM.
        {"ignores SIGTERM", "trap '' TERM; sleep 30 & sleep 31 & (sleep 32 & wait) & wait", 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shell shell(QString::fromUtf8(c.script), QStringLiteral("tree-test"));
        // Assigned inside the polled lambda, so after the wait it holds the very snapshot that had
        // five entries.
        QList<qint64> tree;
        // sh, two sleeps, the subshell and its sleep
        ASSERT_TRUE(wait_until([&] { return (tree = process_tree(shell.pid())).size() == 5; }));
        EXPECT_EQ(tree.first(), shell.pid());
        // The parent of entry i must be among the i entries before it; for i = 1 that can only be
        // the shell itself.
        for (int i = 1; i < tree.size(); ++i) {
            EXPECT_TRUE(tree.mid(0, i).contains(find(tree[i]).parent_pid)) << "parents first";
        }

        EXPECT_TRUE(terminate_process_tree(shell.pid(), c.grace_ms));
        // The shell is a child of this test and may still be an uncollected zombie here, which
        // `process_exists` has to count as ended.
        for (qint64 pid : tree) EXPECT_FALSE(process_exists(pid)) << pid;
        EXPECT_TRUE(shell.process().waitForFinished(5000));
    }
}

TEST(Processes, ZombieCountsAsEnded) {
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty()) GTEST_SKIP() << "python3 not installed";
    // The parent never collects its ended child.
    QProcess parent;
    // The forked child exits at once, while the parent prints its pid and sleeps without waiting
    // for it. The flush matters: output to a pipe would otherwise stay buffered during the sleep.
    parent.start(python, {QStringLiteral("-c"), QStringLiteral("import os, time\n"
                                                               "pid = os.fork()\n"
                                                               "if pid == 0: os._exit(0)\n"
                                                               "print(pid, flush=True)\n"
                                                               "time.sleep(30)\n")});
    ASSERT_TRUE(parent.waitForReadyRead(10000));
    const qint64 zombie = parent.readLine().trimmed().toLongLong();
    ASSERT_GT(zombie, 0);
    // The pid can arrive before the child has exited, so poll until the state field, which follows
    // the name in parentheses, reads Z.
    ASSERT_TRUE(wait_until([&] {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(zombie));
        return stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") Z ");
    }));
    EXPECT_FALSE(process_exists(zombie));
    EXPECT_TRUE(process_exists(parent.processId()));
    EXPECT_EQ(process_tree(parent.processId()), QList<qint64>{parent.processId()});
    // Nothing was left to terminate, hence false; `terminate_process_tree` in contrast answers
    // true when there is no tree to end.
    EXPECT_FALSE(terminate_process(zombie));
    parent.kill();
    parent.waitForFinished();
}

TEST(Processes, ImpossibleIdsNeitherExistNorHaveTrees) {
    // To kill(), 0 means the caller's own process group and -1 every process it may signal, and 1
    // << 40 cut to 32 bits becomes 0. None of them may reach the system call as they are.
    for (qint64 pid : {qint64(0), qint64(-1), qint64(1) << 40}) {
        EXPECT_FALSE(process_exists(pid)) << pid;
        EXPECT_TRUE(process_tree(pid).isEmpty()) << pid;
        EXPECT_TRUE(terminate_process_tree(pid, 0)) << pid;
    }
    EXPECT_TRUE(process_exists(::getpid()));
}

TEST(Processes, ProfileProcessesFollowTheExactProfileFolder) {
    TempDir dir;
    // p1 is a prefix of p10, and the "p" asked for below is a prefix of both, so matching by
    // prefix or substring would return the wrong trees.
    const QString p1 = dir.file("p1");
    const QString p10 = dir.file("p10");
    // The argument stands where a browser keeps it; the sleep child plays a helper process.
    Shell browser(QStringLiteral("sleep 30 & wait"), QStringLiteral("--user-data-dir=") + p1);
    Shell other(QStringLiteral("sleep 30 & wait"), QStringLiteral("--user-data-dir=") + p10);
    ASSERT_TRUE(wait_until([&] { return process_tree(browser.pid()).size() == 2; }));
    ASSERT_TRUE(wait_until([&] { return process_tree(other.pid()).size() == 2; }));

    const QList<qint64> found = profile_processes(p1);
    // The sleep child carries no profile argument; it is found because it belongs to the tree of
    // the process that does.
    EXPECT_EQ(found, process_tree(browser.pid()));
    EXPECT_EQ(profile_processes(p10), process_tree(other.pid()));
    EXPECT_TRUE(profile_processes(dir.file("p")).isEmpty());
    EXPECT_TRUE(profile_processes(QString()).isEmpty());
}
