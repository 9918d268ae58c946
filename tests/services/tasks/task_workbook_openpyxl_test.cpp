// Task workbooks against python3-openpyxl: what we write it reads, what it writes we read, and
// what the operator put into a workbook survives our edits.

#include <gtest/gtest.h>

#include <QDate>
#include <QJsonArray>
#include <QJsonObject>

#include "services/tasks/task_service.h"
#include "services/tasks/task_settings.h"
#include "task_test_support.h"
#include "test_support/temp_dir.h"

using namespace chenglan;
using namespace chenglan::testing;

namespace {

// An absent title gives an empty object here, so a lost sheet shows up as mismatched values in the
// checks and not as a crash.
QJsonObject sheet_of(const QJsonObject& summary, const QString& title = TASK_SHEET_TITLE) {
    return summary["detail"].toObject()[title].toObject();
}

// Goes through QVariant so that numbers and booleans come out as text too. An absent cell and an
// empty one both give an empty string, which is what the checks on cleared cells compare with.
QString cell(const QJsonObject& sheet, const char* ref) {
    return sheet["cells"].toObject()[QLatin1String(ref)].toVariant().toString();
}

}  // namespace

TEST(GeneratedWorkbook, OpenpyxlSeesEveryPieceOfDressing) {
    // The filter must cover the header and the items and nothing more: 3 items fill sheet rows 2
    // to 4, hence A1:L4, and a single item gives A1:L2.
    const struct {
        int items;
        const char* filter;
    } cases[] = {{3, "A1:L4"}, {1, "A1:L2"}};
    for (const auto& c : cases) {
        TempDir dir;
        const TaskService service(dir.path());
        const QString path =
            make_task(service, QStringLiteral("任务"), {QStringLiteral("甲")}, c.items);
        const QJsonObject summary = summarize(path);
        EXPECT_EQ(summary["sheets"].toArray(), QJsonArray{TASK_SHEET_TITLE});
        EXPECT_EQ(summary["active"].toString(), TASK_SHEET_TITLE);
        const QJsonObject sheet = sheet_of(summary);

        QStringList bold;
        for (const auto& v : sheet["bold"].toArray()) bold.append(v.toString());
        // The whole list is compared, so a header cell that lost its bold fails the test, and so
        // does a data cell that gained it.
        EXPECT_EQ(bold, (QStringList{"A1", "B1", "C1", "D1", "E1", "F1", "G1", "H1", "I1", "J1",
                                     "K1", "L1"}));
        for (int c2 = 0; c2 < TASK_HEADERS.size(); ++c2) {
            const QString ref = QString(QChar('A' + c2)) + QLatin1Char('1');
            EXPECT_EQ(sheet["cells"].toObject()[ref].toString(), TASK_HEADERS[c2]);
        }
        EXPECT_EQ(sheet["freeze"].toString(), QStringLiteral("A2"));
        EXPECT_EQ(sheet["filter"].toString(), QLatin1String(c.filter));

        const QJsonObject widths = sheet["widths"].toObject();
        // The header ends at column L, the twelfth, but thirteen widths are expected: column M
        // carries one as well, and the loop runs from A to M.
        EXPECT_EQ(widths.size(), 13);
        for (int i = 0; i < 13; ++i) {
            EXPECT_EQ(widths[QString(QChar('A' + i))].toDouble(), TASK_COLUMN_WIDTHS[size_t(i)])
                << char('A' + i);
        }

        // The choices reach down to row 2000 whatever the number of items, so rows added later by
        // hand get them too. A literal list in a validation formula is comma-separated inside its
        // own double quotes. The checks below pair these entries with the workbook's by position,
        // so their order matters.
        const struct {
            const char* sqref;
            const char* formula;
        } lists[] = {{"F2:F2000", "\"关闭,打开\""},
                     {"J2:J2000", "\"不声明,声明原创\""},
                     {"L2:L2000", "\"本地发布,云发布\""}};
        const QJsonArray validations = sheet["validations"].toArray();
        ASSERT_EQ(validations.size(), 3);
        for (int i = 0; i < 3; ++i) {
            const QJsonObject v = validations[i].toObject();
            EXPECT_EQ(v["sqref"].toString(), QLatin1String(lists[i].sqref));
            EXPECT_EQ(v["type"].toString(), QStringLiteral("list"));
            EXPECT_EQ(v["formula1"].toString(), QString::fromUtf8(lists[i].formula));
            EXPECT_TRUE(v["allow_blank"].toBool());
            EXPECT_EQ(v["style"].toString(), QStringLiteral("stop"));
            EXPECT_TRUE(v["show_error"].toBool());
            EXPECT_EQ(v["title"].toString(), QStringLiteral("无效选项"));
            EXPECT_EQ(v["error"].toString(), QStringLiteral("请从下拉选项中选择。"));
        }
        // Item 0 lands on sheet row 2, directly under the header, with the immediate mode as its
        // publish time.
        EXPECT_EQ(cell(sheet, "A2"), QStringLiteral("甲"));
        EXPECT_EQ(cell(sheet, "B2"), QStringLiteral("/素材/视频0.mp4"));
        EXPECT_EQ(cell(sheet, "K2"), QStringLiteral("立即发布"));
    }
}

// Reads cells whose stored types differ: dates, whole and fractional numbers, a boolean, text and
// an empty cell. Each is checked twice, as the text the program shows and as the JSON kind it
// keeps.
TEST(ReadTaskOnOpenpyxlWorkbooks, KeepsKindsAndIndices) {
    TempDir dir;
    const TaskService service(dir.path());
    const QString path = dir.file(QStringLiteral("值.xlsx"));
    make_fixture(path, QStringLiteral("values"));
    const QList<TaskRow> rows = service.read_task(path);

    // Sheet row 4 has no media path: no task row, and the row after it keeps index 3.
    EXPECT_EQ(indices_of(rows), (QList<int>{0, 1, 3}));
    // Stops here on a wrong count, because the lines below index rows[2] directly.
    ASSERT_EQ(rows.size(), 3);
    // The sheet row is the index plus 2, as row 1 holds the headers and indices start at 0: index
    // 3 is row 5.
    EXPECT_EQ(rows[2].excel_row(), 5);
    // The row number here is the position in the list that was read, not the task index: position
    // 2 is the task with index 3.
    const struct {
        int row;
        const QString& header;
        const char* text;
    } cells[] = {
        // A date typed in Excel reads with seconds, unlike the minute form the system writes.
        {0, PUBLISH_TIME_HEADER, "2025-03-01 09:01:00"},
        {1, PUBLISH_TIME_HEADER, "2025-03-01 09:01"},
        {0, CAPTION_HEADER, "3"},
        {1, CAPTION_HEADER, "3.5"},
        {0, TITLE_HEADER, "TRUE"},
        {2, MEDIA_PATH_HEADER, "/素材/视频3.mp4"},
        {2, ACCOUNT_NAME_HEADER, "乙"},
        {2, COLLECTION_HEADER, ""},
    };
    for (const auto& c : cells) {
        EXPECT_EQ(task_cell_text(rows[c.row], c.header), QString::fromUtf8(c.text))
            << c.row << " " << c.header.toStdString();
    }
    // Kinds as stored, also as the rows travel to a worker.
    const Json first = rows[0].to_json(), second = rows[1].to_json(), third = rows[2].to_json();
    // The text form alone could not tell the number 3 from the string "3", so the kinds are
    // checked on the JSON itself.
    EXPECT_TRUE(first[text::utf8(CAPTION_HEADER)].is_number_integer());
    EXPECT_TRUE(second[text::utf8(CAPTION_HEADER)].is_number_float());
    EXPECT_TRUE(first[text::utf8(TITLE_HEADER)].is_boolean());
    // An empty cell stays null in the JSON, although task_cell_text gives an empty string for the
    // same cell.
    EXPECT_TRUE(third[text::utf8(COLLECTION_HEADER)].is_null());
    for (const TaskRow& row : rows) EXPECT_EQ(TaskRow::from_json(row.to_json()), row);
    // Four, although only three rows were read: the gap at index 2 counts, which agrees with the
    // highest index plus one, 3 + 1.
    EXPECT_EQ(task_rows_total(rows), 4);
}

// The index alone would name sheet row 4, which now holds the inserted item. The account and media
// path lead to the right one, at index 3, and the call returns its sheet row, 3 + 2 = 5.
TEST(ClearTaskRowOnOpenpyxlWorkbooks, FindsTheItemBelowAnInsertedRow) {
    TempDir dir;
    const TaskService service(dir.path());
    const QString path = dir.file(QStringLiteral("插入.xlsx"));
    make_fixture(path, QStringLiteral("inserted"));
    // Index 2 was /素材/视频2.mp4 when the run read the rows; the operator has since inserted
    // /素材/视频9.mp4 above it.
    EXPECT_EQ(service.clear_task_row_contents(path, 2, QStringLiteral("甲"),
                                              QStringLiteral("/素材/视频2.mp4")),
              5);
    const QList<TaskRow> rows = service.read_task(path);
    EXPECT_EQ(
        column_of(rows, MEDIA_PATH_HEADER),
        (QStringList{"/素材/视频0.mp4", "/素材/视频1.mp4", "/素材/视频9.mp4", "/素材/视频3.mp4"}));
    // Index 3 is missing because the row is emptied in place and not removed. The item below it
    // therefore keeps its sheet row and reads as index 4.
    EXPECT_EQ(indices_of(rows), (QList<int>{0, 1, 2, 4}));
}

TEST(EditsOnOpenpyxlWorkbooks, KeepEverythingElseOfTheOperatorsWorkbook) {
    // Each case pairs an edit with the checks that belong to it alone. What must survive both
    // edits is checked once, in the loop below.
    const struct {
        const char* label;
        std::function<void(const TaskService&, const QString&)> edit;
        std::function<void(const QJsonObject&)> check;
    } cases[] = {
        {"a published row emptied",
         [](const TaskService& s, const QString& path) {
             // The row has not moved in this workbook, so index 3 is found at its own sheet row, 3
             // + 2 = 5.
             EXPECT_EQ(s.clear_task_row_contents(path, 3, QStringLiteral("乙"),
                                                 QStringLiteral("/素材/视频3.mp4")),
                       5);
         },
         [](const QJsonObject& sheet) {
             for (const char* ref : {"A5", "B5", "C5", "K5", "L5"})
                 EXPECT_EQ(cell(sheet, ref), QString()) << ref;
             // The next item is still on row 6, so emptying row 5 did not pull the later rows up.
             EXPECT_EQ(cell(sheet, "B6"), QStringLiteral("/素材/视频4.mp4"));
             EXPECT_EQ(cell(sheet, "K4"), QStringLiteral("立即发布"));
         }},
        {"a settings edit",
         [](const TaskService& s, const QString& path) {
             Json settings = Json::object();
             settings["publish_mode"] = "监控发布";
             settings["caption"] = "新文案";
             // Both calls get the same set of published indices, {1}. That protects sheet row 3,
             // whose caption and time must stay as they were, while rows 2 and 6 take the new
             // values.
             s.update_task_publish_schedule(path, settings, {1});
             s.update_task_defaults(path, defaults_from_settings(settings), {1});
         },
         [](const QJsonObject& sheet) {
             EXPECT_EQ(cell(sheet, "C2"), QStringLiteral("新文案"));
             EXPECT_EQ(cell(sheet, "K2"), QStringLiteral("监控发布"));
             EXPECT_EQ(cell(sheet, "C3"), QStringLiteral("描述1"));  // published
             EXPECT_EQ(cell(sheet, "K3"), QStringLiteral("立即发布"));
             EXPECT_EQ(cell(sheet, "K6"), QStringLiteral("监控发布"));
             // The settings name no title, so the row keeps its own.
             EXPECT_EQ(cell(sheet, "D6"), QStringLiteral("标题4"));
             EXPECT_EQ(sheet["validations"].toArray().size(), 3);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const TaskService service(dir.path());
        const QString path = dir.file(QStringLiteral("运营.xlsx"));
        // Each case starts from a newly made workbook in its own folder, so the second edit does
        // not see what the first one changed.
        make_fixture(path, QStringLiteral("operator"));
        c.edit(service, path);

        const QJsonObject summary = summarize(path);
        EXPECT_EQ(summary["sheets"].toArray(),
                  (QJsonArray{TASK_SHEET_TITLE, QStringLiteral("备注")}));
        EXPECT_EQ(summary["active"].toString(), TASK_SHEET_TITLE);
        const QJsonObject notes = sheet_of(summary, QStringLiteral("备注"));
        EXPECT_EQ(cell(notes, "A1"), QStringLiteral("别动这一页"));
        EXPECT_EQ(notes["cells"].toObject()["B2"].toDouble(), 12.5);

        const QJsonObject sheet = sheet_of(summary);
        EXPECT_EQ(cell(sheet, "A2"), QStringLiteral("甲"));
        EXPECT_TRUE(sheet["bold"].toArray().contains(QStringLiteral("A2")));
        EXPECT_EQ(sheet["fill"].toObject()["A2"].toString(), QStringLiteral("FFFFFF00"));
        // The formula itself must survive, not just its result. Its column M lies beyond the last
        // header, L.
        EXPECT_EQ(cell(sheet, "M2"), QStringLiteral("=LEN(B2)"));
        EXPECT_EQ(sheet["comments"].toObject()["B3"].toString(), QStringLiteral("运营备注"));
        EXPECT_EQ(cell(sheet, "L1"), QStringLiteral("发布类型"));
        c.check(sheet);
    }
}
