/*
 * Checks that FileLock and a lock taken by another program exclude each other, in both directions.
 * A python3 child runs kHolder, which takes, holds or probes the lock depending on its mode
 * argument; the tests are skipped where python3 is not installed. A second process is essential,
 * since classic record locks belong to a process and never conflict within it.
 */
#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>

#include "platform/file_lock.h"
#include "test_support/temp_dir.h"

using chenglan::platform::FileLock;
using chenglan::testing::TempDir;

namespace {

// Another program holding a classic POSIX record lock: it must exclude us and we must exclude it.
const char* const kHolder = R"(
import fcntl, sys, time
f = open(sys.argv[1], "r+")
mode = sys.argv[2]
if mode == "probe":
    try:
        fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        print("free", flush=True)
    except OSError:
        print("busy", flush=True)
    sys.exit(0)
fcntl.lockf(f, fcntl.LOCK_EX)
print("locked", flush=True)
if mode == "hold":
    sys.stdin.read()
else:
    time.sleep(float(mode))
)";

QString python() {
    return QStandardPaths::findExecutable(QStringLiteral("python3"));
}

// Returns once the child has printed "locked", so the tests never race its start. The ASSERT
// macros need a void function, hence the process is passed in.
void start_holder(QProcess* p, const QString& path, const QString& mode) {
    p->start(python(), {QStringLiteral("-c"), QString::fromUtf8(kHolder), path, mode});
    ASSERT_TRUE(p->waitForStarted());
    ASSERT_TRUE(p->waitForReadyRead(10000));
    ASSERT_EQ(p->readLine().trimmed(), QByteArray("locked"));
}

}  // namespace

TEST(FileLockBetweenProcesses, ChildHoldingTheLockBlocksUsUntilItEnds) {
    if (python().isEmpty()) GTEST_SKIP() << "python3 not installed";
    TempDir dir;
    const QString path = dir.file("book.lock");
    FileLock lock(path);
    // The script opens the file with "r+", which fails if it does not exist yet.
    ASSERT_TRUE(lock.try_lock());  // creates the file for the child
    lock.unlock();

    QProcess holder;
    start_holder(&holder, path, QStringLiteral("hold"));
    EXPECT_FALSE(lock.try_lock());
    EXPECT_FALSE(lock.lock(200));

    // In "hold" mode the script waits for its input to end. Closing the channel lets it exit, and
    // the system drops its lock.
    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished(10000));
    EXPECT_TRUE(lock.try_lock()) << lock.error().toStdString();
}

TEST(FileLockBetweenProcesses, WaitingLockSucceedsWhenTheChildLetsGo) {
    if (python().isEmpty()) GTEST_SKIP() << "python3 not installed";
    TempDir dir;
    const QString path = dir.file("book.lock");
    FileLock lock(path);
    ASSERT_TRUE(lock.try_lock());
    lock.unlock();

    QProcess holder;
    // Any other mode is a time in seconds: the child keeps the lock for 0.3 s, well inside the 10
    // s wait below.
    start_holder(&holder, path, QStringLiteral("0.3"));
    EXPECT_FALSE(lock.try_lock());
    EXPECT_TRUE(lock.lock(10000)) << lock.error().toStdString();
    holder.waitForFinished(10000);
}

TEST(FileLockBetweenProcesses, OurLockKeepsAChildOut) {
    if (python().isEmpty()) GTEST_SKIP() << "python3 not installed";
    TempDir dir;
    const QString path = dir.file("book.lock");
    FileLock lock(path);
    ASSERT_TRUE(lock.try_lock());

    // Each call starts a new child that tries the lock without waiting and reports "busy" or
    // "free".
    const auto probe = [&] {
        QProcess p;
        p.start(python(),
                {QStringLiteral("-c"), QString::fromUtf8(kHolder), path, QStringLiteral("probe")});
        p.waitForFinished(10000);
        return p.readAllStandardOutput().trimmed();
    };
    EXPECT_EQ(probe(), QByteArray("busy"));
    lock.unlock();
    EXPECT_EQ(probe(), QByteArray("free"));
}
