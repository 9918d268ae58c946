// Two dozen worker processes adding records at once while another process lists them.

#include <QElapsedTimer>
#include <set>

#include "fault_support.h"
#include "publish_records/publish_record_store.h"
#include "test_support/temp_dir.h"

using namespace chenglan;
using namespace chenglan::testing;

// One process per account inserts its records through the helper program while a further helper
// keeps listing the same database, and the test process then reads the result itself. The go file
// is written after all of the helpers have been started, and the stop file after the last writer
// has finished, so the listing covers the writing. The checks compare three views: each writer's
// own count, the lister's output and the store read here.
TEST(RecordWriters, TwentyFourProcessesAddAThousandEachWhileAnotherLists) {
    constexpr int kWriters = 24;
    constexpr int kEach = 1000;
    ScratchDir dir;
    const QString db = dir.file(QStringLiteral("assets/publish_records.db"));
    PublishRecordStore store(db);
    const QString go = dir.file(QStringLiteral("go"));
    const QString stop = dir.file(QStringLiteral("stop"));
    QStringList accounts;
    // Pads the number to two digits with zeros, so 1 gives 账号01号 and 24 gives 账号24号.
    for (int i = 1; i <= kWriters; ++i)
        accounts.append(QStringLiteral("账号%1号").arg(i, 2, 10, QLatin1Char('0')));

    std::vector<std::unique_ptr<QProcess>> writers;
    for (const QString& account : accounts) {
        writers.push_back(
            start_helper({QStringLiteral("insert"), db, QString::number(kEach), account, go}));
    }
    auto lister = start_helper(QStringList{QStringLiteral("list"), db, go, stop} + accounts);
    QElapsedTimer timer;
    timer.start();
    write_file(go, "go");
    for (auto& writer : writers) {
        EXPECT_EQ(finish(*writer, 0, 90000).trimmed(), QStringLiteral("added %1").arg(kEach));
    }
    const qint64 writing = timer.elapsed();
    write_file(stop, "stop");
    const QStringList listed = finish(*lister, 0, 60000).split('\n', Qt::SkipEmptyParts);
    std::printf("24 x 1000 records in %lld ms; lister: %s\n", static_cast<long long>(writing),
                listed.value(0).toUtf8().constData());

    // One summary line plus a line per account makes 25; the assert stops the test before the
    // indexing below could run past a shorter list.
    ASSERT_EQ(listed.size(), kWriters + 1) << listed.join('\n').toStdString();
    // Drops the first seven characters of the summary line and reads the rest as a number; text
    // that is no number becomes 0 and fails here.
    EXPECT_GT(listed[0].mid(7).toInt(), 2) << "the lister ran beside the writers";
    for (int i = 0; i < kWriters; ++i) {
        EXPECT_EQ(listed[i + 1], QStringLiteral("final %1 %2").arg(accounts[i]).arg(kEach));
    }
    // And here, from a third side: every record once, with its account's rows complete.
    std::set<qint64> ids;
    for (const QString& account : accounts) {
        std::set<qint64> rows;
        for (const Json& r : store.list_records(account, QString(), kEach + 10)) {
            ids.insert(r["id"].get<qint64>());
            rows.insert(r["row_index"].get<qint64>());
        }
        EXPECT_EQ(rows.size(), size_t(kEach)) << account.toStdString();
    }
    // 24 × 1000 gives 24000 distinct ids; an id shared by two accounts would make the set smaller.
    EXPECT_EQ(ids.size(), size_t(kWriters * kEach));
}
