// The edit lock and failed saves with real second processes (task_workbook_helper).

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <memory>

#include "services/tasks/task_service.h"
#include "task_test_support.h"
#include "test_support/temp_dir.h"

using namespace chenglan;
using namespace chenglan::testing;

namespace {

// The helper is still running on return, so the caller decides when to wait for it. Standard
// output is kept apart from standard error because the tests parse its lines.
std::unique_ptr<QProcess> start_helper(const QStringList& args) {
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->start(helper_program(), args);
    EXPECT_TRUE(process->waitForStarted(10000)) << process->errorString().toStdString();
    return process;
}

// Waits for the helper to end; its output.
QString finish(QProcess& process, int expected_exit = 0) {
    // An expected exit code of 3 means the helper caught an Error and printed its message.
    EXPECT_TRUE(process.waitForFinished(60000));
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), expected_exit)
        << out.toStdString() << process.readAllStandardError().toStdString();
    return out;
}

}  // namespace

TEST(EditLockAcrossProcesses, TwoProcessesEmptyingRowsOfOneWorkbookLoseNothing) {
    TempDir dir;
    const TaskService service(dir.path());
    constexpr int kRows = 30;
    const QString path = make_task(service, QStringLiteral("并发"),
                                   {QStringLiteral("甲"), QStringLiteral("乙")}, kRows + 2);
    const QString go = dir.file(QStringLiteral("go"));
    // Interleaved rows, so each process edits a workbook the other has just saved.
    QStringList even = {QStringLiteral("clear"), dir.path(), path, QStringLiteral("20000"), go};
    // Copied before any index is added, so both processes share the same leading arguments and
    // differ only in their rows: 0, 2, up to 28 against 1, 3, up to 29.
    QStringList odd = even;
    for (int i = 0; i < kRows; ++i) (i % 2 ? odd : even).append(QString::number(i));
    auto first = start_helper(even);
    auto second = start_helper(odd);
    // The helpers clear nothing until this file exists, so creating it after both have started
    // makes their edits overlap.
    write_file(go, "go");
    const QString out1 = finish(*first);
    const QString out2 = finish(*second);
    EXPECT_EQ(out1.count(QStringLiteral("cleared")) + out2.count(QStringLiteral("cleared")), kRows);

    // Only the two rows nobody touched are left, with their indices.
    const QList<TaskRow> rows = service.read_task(path);
    EXPECT_EQ(indices_of(rows), (QList<int>{kRows, kRows + 1}));
    // Emptied rows still count towards the total, which stays at 32 with only indices 30 and 31
    // left.
    EXPECT_EQ(task_rows_total(rows), kRows + 2);
    const QJsonObject summary = summarize(path);
    EXPECT_EQ(summary["detail"].toObject()[TASK_SHEET_TITLE].toObject()["cells"].toObject().size(),
              12 + 2 * 6);  // the header and six filled cells in each row left
}

TEST(EditLockAcrossProcesses, HolderPastTheTimeOutFailsTheEdit) {
    TempDir dir;
    const TaskService service(dir.path(), 1000);
    const QString path = make_task(service, QStringLiteral("锁住"), {QStringLiteral("甲")}, 3);
    const QByteArray before = read_file(path);

    auto holder = start_helper({QStringLiteral("hold"), path, QStringLiteral("8000")});
    // The helper prints "locked" once it has the lock, so the timing below cannot start before the
    // workbook is held.
    ASSERT_TRUE(holder->waitForReadyRead(10000));
    ASSERT_EQ(holder->readLine().trimmed(), QByteArray("locked"));

    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(error_of([&] { service.clear_task_row_contents(path, 1); }),
              QStringLiteral("等待任务表格写入锁超时：锁住.xlsx"));
    EXPECT_GE(timer.elapsed(), 1000);
    // The holder sleeps for 8 seconds, so ending within 6 shows that the edit gave up and did not
    // simply wait for the lock to be released.
    EXPECT_LT(timer.elapsed(), 6000);
    EXPECT_EQ(read_file(path), before);

    // A time-out below one second still waits one second.
    TaskService impatient(dir.path(), 10);
    timer.restart();
    EXPECT_EQ(error_of([&] { impatient.update_task_defaults(path, {}, {}); }),
              QStringLiteral("等待任务表格写入锁超时：锁住.xlsx"));
    EXPECT_GE(timer.elapsed(), 1000);
    EXPECT_EQ(read_file(path), before);

    holder->kill();
    holder->waitForFinished();
    // With the holder gone the same edit succeeds, and index 1 is sheet row 3.
    EXPECT_EQ(service.clear_task_row_contents(path, 1), 3);
}

// The file size limit applies to a whole process, so the edit runs in a helper and the test can
// still write its own files.
TEST(FailedSaves, LeaveTheWorkbookAsItWas) {
    for (const char* edit : {"clear", "defaults"}) {
        SCOPED_TRACE(edit);
        TempDir dir;
        const TaskService service(dir.path());
        const QString path = make_task(service, QStringLiteral("满了"), {QStringLiteral("甲")}, 3);
        const QByteArray before = read_file(path);
        // The workbook must be larger than the limit passed below, or the save would fit and
        // nothing would fail.
        ASSERT_GT(before.size(), 2048);
        auto helper = start_helper({QStringLiteral("limited"), dir.path(), path,
                                    QStringLiteral("2048"), QString::fromLatin1(edit)});
        const QString out = finish(*helper, 3);
        EXPECT_TRUE(out.startsWith(QStringLiteral("error 无法保存表格文件“满了.xlsx”")))
            << out.toStdString();
        EXPECT_EQ(read_file(path), before);
        // No partly written file may remain beside the workbook; the lock file is expected to
        // stay.
        EXPECT_EQ(folder_entries(service.task_dir()),
                  (QStringList{QStringLiteral("满了.xlsx"), QStringLiteral("满了.xlsx.lock")}));
    }
}
