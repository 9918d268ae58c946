// Several writers at once: real second processes and threads sharing one store.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "publish_records/publish_record_store.h"
#include "test_support/temp_dir.h"

using namespace chenglan;
using namespace chenglan::testing;

namespace {

// CHENGLAN_RECORDS_HELPER is a string literal defined by the build, naming the helper program. A
// failed start is recorded but the process is still returned, so the caller goes on. Destroying
// the result kills a helper that is still running.
std::unique_ptr<QProcess> start_helper(const QStringList& args) {
    auto process = std::make_unique<QProcess>();
    process->start(QStringLiteral(CHENGLAN_RECORDS_HELPER), args);
    EXPECT_TRUE(process->waitForStarted(10000)) << process->errorString().toStdString();
    return process;
}

// The ASSERT leaves only this function, not the calling test. The exit status is checked as well
// because the exit code means nothing after a crash.
void expect_clean_exit(QProcess& process) {
    ASSERT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
}

}  // namespace

TEST(PublishRecordWriters, TwoProcessesAndTheWindowAddingAtOnceLoseNothing) {
    TempDir dir;
    const QString db = dir.file(QStringLiteral("assets/publish_records.db"));
    PublishRecordStore window(db);
    // Both helpers receive this path, and the file is written only after both have started, so
    // that their writing can overlap instead of one finishing before the other begins.
    const QString go = dir.file(QStringLiteral("go"));
    constexpr int kEach = 120;
    auto first =
        start_helper({QStringLiteral("add"), db, QString::number(kEach), QStringLiteral("甲"), go});
    auto second =
        start_helper({QStringLiteral("add"), db, QString::number(kEach), QStringLiteral("乙"), go});
    write_file(go, "go");
    // The window prunes and reads while the workers write.
    for (int i = 0; i < 20; ++i) {
        const qint64 id = window.add(QStringLiteral("并发"), QStringLiteral("/任务/并发.xlsx"),
                                     QStringLiteral("丙"), i, QString(), QStringLiteral("本地视频"),
                                     QStringLiteral("失败"));
        window.list_records();
        // Deletes the record just added on odd turns, so of the window's 20 records the 10 with
        // even row numbers remain.
        if (i % 2) {
            EXPECT_EQ(window.delete_records({id}), 1);
        }
    }
    expect_clean_exit(*first);
    expect_clean_exit(*second);

    // The limit is given explicitly, far above the 2 * 120 + 10 = 250 records expected, so that
    // the list is not cut short.
    const std::vector<Json> all = window.list_records(QString(), QString(), 10000);
    ASSERT_EQ(all.size(), size_t(2 * kEach + 10));
    // Sets drop duplicates: an id handed out twice, or a row stored twice in place of another,
    // leaves a set smaller than the count checked below.
    std::set<qint64> ids;
    std::map<std::string, std::set<qint64>> rows_per_account;
    for (const Json& r : all) {
        ids.insert(r["id"].get<qint64>());
        rows_per_account[r["account_name"].get<std::string>()].insert(r["row_index"].get<qint64>());
    }
    EXPECT_EQ(ids.size(), all.size());
    EXPECT_EQ(rows_per_account["甲"].size(), size_t(kEach));
    EXPECT_EQ(rows_per_account["乙"].size(), size_t(kEach));
    EXPECT_EQ(rows_per_account["丙"].size(), size_t(10));
}

TEST(PublishRecordWriters, WriterWaitsForAnotherProcessHoldingTheLock) {
    TempDir dir;
    const QString db = dir.file(QStringLiteral("publish_records.db"));
    PublishRecordStore store(db);
    auto holder = start_helper({QStringLiteral("hold"), db, QStringLiteral("1500")});
    // The helper reports once it holds the lock. Adding earlier could get in first and measure no
    // wait at all.
    ASSERT_TRUE(holder->waitForReadyRead(10000));
    ASSERT_EQ(holder->readLine().trimmed(), QByteArray("locked"));

    QElapsedTimer timer;
    timer.start();
    const qint64 id =
        store.add(QStringLiteral("t"), QStringLiteral("/t.xlsx"), QStringLiteral("a"), 0,
                  QStringLiteral("m"), QStringLiteral("本地视频"), QStringLiteral("成功"));
    // Less than the 1500 ms the holder was given, because its time was already running when the
    // timer started.
    EXPECT_GE(timer.elapsed(), 1000);  // it waited for the holder instead of failing
    EXPECT_EQ(id, 1);
    expect_clean_exit(*holder);
}

TEST(PublishRecordWriters, ThreadsSharingOneStoreLoseNothing) {
    TempDir dir;
    PublishRecordStore store(dir.file(QStringLiteral("publish_records.db")));
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop goes on changing it; the store is shared by
        // reference and outlives the threads, which are joined before it is destroyed.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                store.add(QStringLiteral("t"), QStringLiteral("/t.xlsx"), QString::number(t), i,
                          QStringLiteral("m"), QStringLiteral("本地视频"), QStringLiteral("失败"));
            }
        });
    }
    for (auto& t : threads) t.join();
    // All 4 * 25 = 100 records are stored as failed, so the list of retryable failures counts them
    // all; a lost write would make it shorter.
    EXPECT_EQ(store.retryable_failures().size(), size_t(kThreads * kEach));
}

TEST(PublishRecordWriters, ShortWaitOnAHeldLockFailsAsBusyAndChangesNothing) {
    TempDir dir;
    const QString db = dir.file(QStringLiteral("publish_records.db"));
    PublishRecordStore store(db);
    // Stored before any lock is taken, so that there is a record for the blocked delete and clear
    // to leave alone.
    const qint64 id =
        store.add(QStringLiteral("t"), QStringLiteral("/t.xlsx"), QStringLiteral("a"), 0,
                  QStringLiteral("m"), QStringLiteral("本地视频"), QStringLiteral("失败"));
    constexpr int kWait = 300;

    struct Case {
        const char* holder;  // helper mode
        const char* operation;
        // The lambdas refer to `store` and `id` of this test, so the cases must not outlive it.
        std::function<void()> run;
        bool busy;
    };
    const std::vector<Case> cases = {
        {"hold-exclusive", "list", [&] { store.list_records({}, {}, 1000, kWait); }, true},
        {"hold-exclusive", "retryable ids", [&] { store.retryable_failure_ids(kWait); }, true},
        {"hold-exclusive", "retryable", [&] { store.retryable_failures({id}, kWait); }, true},
        // A writer shuts out writers only: the window still reads beside a worker's write.
        {"hold", "list", [&] { store.list_records({}, {}, 1000, kWait); }, false},
        {"hold", "delete", [&] { store.delete_records({id}, kWait); }, true},
        {"hold", "clear", [&] { store.clear(kWait); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.holder) + " / " + c.operation);
        // Each case gets its own holder, and the line it prints shows that the lock is held before
        // the timed call begins.
        auto holder = start_helper({QString::fromLatin1(c.holder), db, QStringLiteral("4000")});
        ASSERT_TRUE(holder->waitForReadyRead(10000));
        ASSERT_EQ(holder->readLine().trimmed(), QByteArray("locked"));
        QElapsedTimer timer;
        timer.start();
        bool busy = false;
        try {
            c.run();
        } catch (const PublishRecordStoreBusy& e) {
            busy = true;
            EXPECT_TRUE(e.message().contains(QStringLiteral("占用"))) << e.what();
        }
        EXPECT_EQ(busy, c.busy);
        // Lies well between the 300 ms wait and the 4000 ms hold, which leaves room for a slow
        // machine while still showing whose time was waited out.
        EXPECT_LT(timer.elapsed(), 2500);  // the short wait, not the holder's four seconds
        holder->kill();
        // `kill` does not wait for the end. The lock goes with the process, so it must be gone
        // before the next case starts its holder.
        holder->waitForFinished(5000);
    }
    // Delete and clear were both refused, so the one record is still there and still retryable.
    EXPECT_EQ(store.retryable_failure_ids(), std::vector<qint64>{id});
    EXPECT_EQ(store.list_records().size(), 1u);
}
