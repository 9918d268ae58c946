// Saves killed (SIGKILL) at random moments: what is on disk afterwards is the old content or the
// new, complete, never a mixture.

#include <signal.h>

#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QThread>
#include <map>
#include <random>

#include "fault_support.h"
#include "services/config/json_store.h"
#include "services/tasks/task_service.h"
#include "support/error.h"
#include "task_test_support.h"
#include "test_support/temp_dir.h"

using namespace chenglan;
using namespace chenglan::testing;

namespace {

std::mt19937 seeded_random() {
    const unsigned seed = std::random_device{}();
    std::printf("random seed %u\n", seed);
    return std::mt19937(seed);
}

// Kills the helper `delay_us` after it said "ready"; what it printed before it died.
QStringList kill_after_ready(const QStringList& args, int delay_us) {
    auto helper = start_helper(args);
    const QString ready = read_line(*helper);
    EXPECT_EQ(ready, QStringLiteral("ready")) << helper->readAllStandardError().toStdString();
    QThread::usleep(unsigned(delay_us));
    ::kill(pid_t(helper->processId()), SIGKILL);
    EXPECT_TRUE(helper->waitForFinished(20000));
    return QString::fromUtf8(helper->readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

}  // namespace

TEST(KilledSaves, ConfigurationHoldsTheOldOrTheNewContent) {
    ScratchDir dir;
    const QString path = dir.file(QStringLiteral("config.json"));
    // Keys nobody knows survive every save; they make the file a realistic size (about 20 KB).
    QByteArray seed = "{\"notes\": [";
    for (int i = 0; i < 300; ++i)
        seed += (i ? ",\"" : "\"") + QByteArray(50, char('a' + i % 26)) + '"';
    write_file(path, seed + "]}");
    JsonStore(path).settings().set_cloud_user_id(QStringLiteral("0"));
    const QByteArray saved_seed = read_file(path);

    // The file a complete save of `seq` writes.
    const QString scratch = dir.file(QStringLiteral("expected/config.json"));
    std::map<qint64, QByteArray> expected;
    auto content_of = [&](qint64 seq) {
        auto it = expected.find(seq);
        if (it != expected.end()) return it->second;
        write_file(scratch, saved_seed);
        JsonStore(scratch).settings().set_cloud_user_id(QString::number(seq));
        return expected[seq] = read_file(scratch);
    };

    std::mt19937 random = seeded_random();
    // A save takes well under a millisecond on a tmpfs: short delays put many kills in 1,000 saves.
    std::uniform_int_distribution<int> delay_us(0, 3000);
    QElapsedTimer timer;
    timer.start();
    qint64 confirmed = 0;
    int saves = 0, kills = 0, caught_new = 0;
    while (saves < 1000) {
        ASSERT_LT(timer.elapsed(), 45000) << saves << " saves in " << kills << " runs";
        const QStringList lines =
            kill_after_ready({QStringLiteral("config-saves"), path}, delay_us(random));
        ++kills;
        for (const QString& line : lines) {
            if (!line.startsWith(QStringLiteral("saved "))) continue;
            confirmed = line.mid(6).toLongLong();
            ++saves;
        }
        qint64 seq = -1;
        try {
            seq = JsonStore(path).settings().cloud_user_id().toLongLong();
        } catch (const Error& e) {
            FAIL() << "after " << saves << " saves: " << e.what();
        }
        // The save the kill interrupted may have been renamed into place before its line.
        ASSERT_TRUE(seq == confirmed || seq == confirmed + 1) << seq << " after " << confirmed;
        ASSERT_EQ(read_file(path), content_of(seq)) << "save " << seq;
        if (seq != confirmed) ++caught_new;
        confirmed = seq;
        expected.erase(seq - 1);
    }
    std::printf("%d saves, %d kills, %d just renamed\n", saves, kills, caught_new);
    // A killed save leaves at most its temporary file behind.
    for (const QString& name : folder_entries(dir.path())) {
        if (name == QLatin1String("config.json") || name == QLatin1String("expected")) continue;
        EXPECT_TRUE(name.endsWith(QStringLiteral(".tmp"))) << name.toStdString();
    }
}

TEST(KilledSaves, WorkbookRowIsClearedOrUntouched) {
    ScratchDir dir;
    const TaskService service(dir.path());
    const QString workbook = make_task(service, QStringLiteral("中断"),
                                       {QStringLiteral("甲"), QStringLiteral("乙")}, 120);
    const QString original = dir.file(QStringLiteral("original.xlsx"));
    ASSERT_TRUE(QFile::copy(workbook, original));
    QMap<int, TaskRow> rows_before;
    {
        const QList<TaskRow> rows = service.read_task(workbook);
        for (int i = 0; i < rows.size(); ++i) rows_before[task_row_index(rows[i], i)] = rows[i];
    }

    std::mt19937 random = seeded_random();
    // One clear takes a few milliseconds: most kills land inside one.
    std::uniform_int_distribution<int> delay_us(0, 8000);
    QElapsedTimer timer;
    timer.start();
    QSet<int> cleared;
    QStringList snapshots;
    for (int round = 0; round < 30 && cleared.size() < rows_before.size(); ++round) {
        ASSERT_LT(timer.elapsed(), 40000);
        const QStringList lines = kill_after_ready(
            {QStringLiteral("workbook-clear"), dir.path(), workbook}, delay_us(random));
        QSet<int> confirmed = cleared;
        for (const QString& line : lines) {
            if (line.startsWith(QStringLiteral("cleared "))) confirmed.insert(line.mid(8).toInt());
        }
        QList<TaskRow> rows;
        try {
            rows = service.read_task(workbook);
        } catch (const Error& e) {
            FAIL() << "round " << round << ": " << e.what();
        }
        QSet<int> present;
        for (int i = 0; i < rows.size(); ++i) {
            const int index = task_row_index(rows[i], i);
            present.insert(index);
            ASSERT_EQ(rows[i], rows_before.value(index)) << "row " << index << " changed";
        }
        QSet<int> now;
        for (int index : rows_before.keys()) {
            if (!present.contains(index)) now.insert(index);
        }
        // Every row reported cleared is; at most one more (the one being saved) may be.
        ASSERT_TRUE(now.contains(confirmed)) << "round " << round;
        ASSERT_LE(now.size(), confirmed.size() + 1) << "round " << round;
        cleared = now;

        const QString snapshot = dir.file(QStringLiteral("round-%1.xlsx").arg(round));
        ASSERT_TRUE(QFile::copy(workbook, snapshot));
        QStringList sheet_rows;
        for (int index : cleared) sheet_rows.append(QString::number(index + 2));
        snapshots << snapshot << sheet_rows.join(QLatin1Char(','));
    }
    std::printf("%d kills, %d rows cleared\n", int(snapshots.size() / 2), int(cleared.size()));

    // openpyxl, an independent reader, opens every state the kills left.
    QProcess python;
    python.start(
        QStringLiteral("/usr/bin/python3"),
        QStringList{QStringLiteral(CHENGLAN_FAULT_SCRIPTS "/check_workbooks.py"), original} +
            snapshots);
    ASSERT_TRUE(python.waitForFinished(60000));
    const QString out = QString::fromUtf8(python.readAllStandardOutput());
    EXPECT_EQ(python.exitCode(), 0)
        << out.toStdString() << python.readAllStandardError().toStdString();
    EXPECT_TRUE(out.startsWith(QStringLiteral("ok "))) << out.toStdString();
}
