/*
 * Covers check_task_rows, which names the problems that rows of a task would meet at publishing,
 * and task_problem_lines, which shortens them to a few lines of text. The first test puts real
 * media on disk, writes one workbook row per case, reads the workbook back through TaskService and
 * compares the joined problems by sheet row. The second builds rows in memory to show which of
 * them are checked at all, and the third feeds hand-made results to the summary. The current time
 * is passed in as a value, so the schedule limits do not depend on the day of the run.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <QDir>
#include <QFile>

#include "services/tasks/task_preflight.h"
#include "services/tasks/task_service.h"
#include "test_support/temp_dir.h"
#include "xlsx/workbook_writer.h"

using namespace chenglan;
using namespace chenglan::testing;

namespace {

// The schedule cases sit one minute outside the allowed span: 10:29 on the same day has passed,
// and 14 days from here end on 2025-03-15 at 10:30, so 10:31 is too late.
const QDateTime kNow(QDate(2025, 3, 1), QTime(10, 30));

QString repeat(const QString& s, int n) {
    QString out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Names are padded to two digits, so three files with suffix .JPG become 00.JPG, 01.JPG and
// 02.JPG.
void make_images(const QString& folder, int count, const QString& suffix) {
    for (int i = 0; i < count; ++i)
        write_file(QDir(folder).filePath(
                       QStringLiteral("%1%2").arg(i, 2, 10, QLatin1Char('0')).arg(suffix)),
                   QByteArray("img"));
}

}  // namespace

// Every problem kind on real media files and a real workbook read back, beside a clean row.
TEST(TaskPreflight, FindsEachProblemKindOnRealFiles) {
    TempDir dir;
    const QString m = dir.file(QStringLiteral("素材"));
    write_file(m + QStringLiteral("/好.mp4"), QByteArray("video"));
    write_file(m + QStringLiteral("/旧格式.WMV"), QByteArray("video"));
    {
        // Sparse: 20 GB and one byte without using the disk.
        QFile big(m + QStringLiteral("/超大.mov"));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        // The one extra byte is what crosses the limit. It vanishes in rounding, which is why the
        // expected message shows 20.0 GB for both the size and the limit.
        ASSERT_TRUE(big.resize(20LL * 1024 * 1024 * 1024 + 1));
    }
    write_file(m + QStringLiteral("/单图.jpg"), QByteArray("img"));
    make_images(m + QStringLiteral("/三张"), 3, QStringLiteral(".JPG"));
    make_images(m + QStringLiteral("/十九张"), 19, QStringLiteral(".png"));
    make_images(m + QStringLiteral("/只有动图"), 2, QStringLiteral(".gif"));
    write_file(m + QStringLiteral("/锁住.mp4"), QByteArray("video"));
    // The file still exists but cannot be opened, which must be told apart from a missing one.
    QFile::setPermissions(m + QStringLiteral("/锁住.mp4"), QFileDevice::Permissions());
    // Paths reached through links, odd forms and missing folders look the same as plain ones.
    ASSERT_TRUE(QFile::link(m + QStringLiteral("/好.mp4"), m + QStringLiteral("/链接.mp4")));
    ASSERT_TRUE(QFile::link(m + QStringLiteral("/三张"), m + QStringLiteral("/链接目录")));
    // The target was never created, so the link exists while the media it names does not.
    ASSERT_TRUE(QFile::link(m + QStringLiteral("/删了.mp4"), m + QStringLiteral("/断链.mp4")));

    const QString a = QStringLiteral("甲");
    const QString ok_time = QStringLiteral("2025-03-02 09:00");
    // The place in the array fixes the sheet row: case 0 lands on row 2, below the header. Adding
    // a case in the middle moves those after it, on both sides of the comparison.
    struct Case {
        QString account, media, title, caption, topic, time;
        QString expected;  // "" for a clean row
    };
    // The first row sits exactly on the limits, 20 characters of title and 1000 of caption, and
    // must be clean; later rows go one step over.
    const Case cases[] = {
        {a, m + "/好.mp4", repeat("标", 20), repeat("文", 1000), "#一 #二 三 ## 四", ok_time, ""},
        {a, m + "/三张", "", "", "", "立即发布", ""},
        {a, m + "/单图.jpg", "", "", "", "", ""},
        {a, m + "/不见了.mp4", "", "", "", "", "素材不存在：" + m + "/不见了.mp4"},
        {a, m + "/锁住.mp4", "", "", "", "", "素材无法读取：" + m + "/锁住.mp4"},
        {a, m + "/链接.mp4", "", "", "", "", ""},
        {a, m + "/链接目录", "", "", "", "", ""},
        {a, m + "/三张/", "", "", "", "", ""},
        {a, m + "/三张/../好.mp4", "", "", "", "", ""},
        {a, m + "/断链.mp4", "", "", "", "", "素材不存在：" + m + "/断链.mp4"},
        {a, m + "/没有目录/好.mp4", "", "", "", "", "素材不存在：" + m + "/没有目录/好.mp4"},
        {a, "相对/好.mp4", "", "", "", "", "素材不存在：相对/好.mp4"},
        {a, m + "/旧格式.WMV", "", "", "", "", "小红书不支持该视频格式：.wmv"},
        {a, m + "/超大.mov", "", "", "", "", "视频 20.0 GB，超过 20.0 GB 上限"},
        {a, m + "/只有动图", "", "", "", "",
         "图文素材目录没有可上传图片（支持 jpg、png、jpeg、webp）"},
        {a, m + "/十九张", "", "", "", "", "图文图片 19 张，超过 18 张上限"},
        // Twenty characters and one emoji: 21 code points, 22 UTF-16 units.
        {a, m + "/好.mp4", repeat("标", 20) + "😀", "", "", "", "标题 21 字，超过 20 字"},
        {a, m + "/好.mp4", "", repeat("文", 1001), "", "", "描述 1001 字，超过 1000 字"},
        {a, m + "/好.mp4", "", "", "#1 #2 #3 #4 #5 #6 #7 #8 #9 #10 #11", "",
         "话题 11 个，超过 10 个"},
        {a, m + "/好.mp4", "", "", "", "2025-03-01 10:29", "定时发布时间已过：2025-03-01 10:29"},
        {a, m + "/好.mp4", "", "", "", "2025-03-15 10:31",
         "定时发布时间超过 14 天：2025-03-15 10:31"},
        {"丙", m + "/好.mp4", "", "", "", "", "账号“丙”不在本任务的账号中；账号“丙”没有账号记录"},
        {"乙", m + "/好.mp4", "", "", "", "", "账号“乙”没有账号记录"},
    };

    xlsx::WorkbookWriter writer(TASK_SHEET_TITLE);
    writer.set_header(TASK_HEADERS);
    for (const Case& c : cases) {
        QStringList cells;
        // The list needs an entry for each header before the assignments by index below.
        for (int i = 0; i < TASK_HEADERS.size(); ++i) cells.append(QString());
        cells[0] = c.account;
        cells[1] = c.media;
        cells[TASK_HEADERS.indexOf(TITLE_HEADER)] = c.title;
        cells[TASK_HEADERS.indexOf(CAPTION_HEADER)] = c.caption;
        cells[TASK_HEADERS.indexOf(TOPIC_HEADER)] = c.topic;
        cells[TASK_HEADERS.indexOf(PUBLISH_TIME_HEADER)] = c.time;
        writer.add_text_row(cells);
    }
    const TaskService service(dir.file(QStringLiteral("程序")));
    const QString workbook = QDir(service.task_dir()).filePath(QStringLiteral("检查.xlsx"));
    writer.save(workbook);

    TaskCheckInput input;
    input.rows = service.read_task(workbook);
    // Publish times are checked in this mode; the next test shows that immediate mode passes over
    // them.
    input.publish_mode = PublishMode::Scheduled;
    // Three accounts give three outcomes: 甲 is in the batch and has a record, 乙 is in the batch
    // without a record, and 丙 is in neither and so gets two problems in one row.
    input.batch_accounts = QStringList{a, QStringLiteral("乙")};
    input.account_names = {a};
    input.now = kNow;
    const QList<RowProblems> found = check_task_rows(input);

    const bool root = geteuid() == 0;  // root reads a file whatever its mode
    // A row without an entry reads back as an empty string, which is what a clean case expects.
    QMap<int, QString> by_row;
    for (const RowProblems& r : found) by_row[r.sheet_row] = r.problems.join(QStringLiteral("；"));
    for (int i = 0; i < int(std::size(cases)); ++i) {
        QString expected = cases[i].expected;
        if (root && cases[i].media.endsWith(QStringLiteral("锁住.mp4"))) expected.clear();
        EXPECT_EQ(by_row.value(i + 2), expected) << "sheet row " << i + 2;
    }
    QFile::setPermissions(m + QStringLiteral("/锁住.mp4"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// All four rows name a missing file, so whatever is checked is reported. Accounts alternate 甲, 乙,
// 甲, 乙; row 0 is completed and rows 1 and 3 belong to 乙, which leaves row 2 on sheet row 4.
TEST(TaskPreflight, ChecksOnlyPendingRowsOfTheChosenAccounts) {
    TempDir dir;
    QList<TaskRow> rows;
    const QString missing = dir.file(QStringLiteral("无.mp4"));
    for (int i = 0; i < 4; ++i) {
        rows.append(
            task_row_from_cells({i % 2 ? QStringLiteral("乙") : QStringLiteral("甲"), missing}, i));
    }
    TaskCheckInput input;
    input.rows = rows;
    input.account_names = {QStringLiteral("甲"), QStringLiteral("乙")};
    input.now = kNow;
    input.completed = {0};
    input.only_accounts = QStringList{QStringLiteral("甲")};
    const QList<RowProblems> found = check_task_rows(input);
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].row_index, 2);
    EXPECT_EQ(found[0].sheet_row, 4);

    // A cloud task's media arrive with the run; immediate rows keep no publish time to check.
    input.only_accounts.clear();
    // Rows 1 to 3 are now all up for checking, with row 0 still completed. Their media are still
    // missing and row 1 gets a time long past, yet nothing may be reported.
    input.media_downloaded_by_run = true;
    input.publish_mode = PublishMode::Immediate;
    input.rows[1].set_text(PUBLISH_TIME_HEADER, QStringLiteral("2020-01-01 00:00"));
    EXPECT_TRUE(check_task_rows(input).isEmpty());
}

// Seven rows with a limit of five give five lines and a closing one for the other 7 - 5 = 2. Row 0
// has no account, so its line goes without the brackets.
TEST(TaskPreflight, SummaryListsTheFirstRowsAndCountsTheRest) {
    QList<RowProblems> rows;
    for (int i = 0; i < 7; ++i)
        rows.append({i, i + 2, i ? QStringLiteral("甲") : QString(), {"甲问题", "乙问题"}});
    const QStringList lines = task_problem_lines(rows, 5);
    ASSERT_EQ(lines.size(), 6);
    EXPECT_EQ(lines[0], QStringLiteral("第 2 行：甲问题；乙问题"));
    EXPECT_EQ(lines[1], QStringLiteral("第 3 行（甲）：甲问题；乙问题"));
    EXPECT_EQ(lines[5], QStringLiteral("……另有 2 行"));
}
