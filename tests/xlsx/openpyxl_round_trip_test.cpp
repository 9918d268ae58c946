/*
 * Checks the workbook code against openpyxl in both directions. Workbooks written here are
 * described by openpyxl as JSON and compared with what was put in; workbooks made by Python
 * scripts are read here and compared with the expected texts. A third group edits such a workbook
 * in place and looks at the result through openpyxl and the project's own reader, and in one test
 * through the zip members too. In the read and edit tests the script has to run first, because it
 * creates the file that is opened.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <memory>
#include <set>

#include "test_support/temp_dir.h"
#include "xlsx/cell_ref.h"
#include "xlsx/workbook_editor.h"
#include "xlsx/workbook_reader.h"
#include "xlsx/workbook_writer.h"
#include "xlsx_test_support.h"

using namespace chenglan;
using namespace chenglan::xlsx;
using chenglan::testing::describe_workbook;
using chenglan::testing::Members;
using chenglan::testing::read_zip;
using chenglan::testing::read_zip_raw;
using chenglan::testing::run_python;
using chenglan::testing::TempDir;

namespace {

// Twelve headers, so they fill columns A to L; the list rules below sit under the 6th, 10th and
// 12th of them, F, J and L.
const QStringList kHeaders = {"小红书昵称",    "视频/图片路径(必填)",
                              "视频/图片描述", "视频/图片标题",
                              "视频/图片话题", "PK封面",
                              "加入合集",      "添加地点",
                              "添加群聊",      "声明原创",
                              "发布时间",      "发布类型"};

// A sheet or cell that is absent gives an empty object rather than an error, so a text or number
// read from it comes back as its default and a comparison with a real value fails.
QJsonObject cell(const QJsonObject& book, const QString& sheet, const QString& ref) {
    return book["detail"][sheet]["cells"][ref].toObject();
}

}  // namespace

// What our writer makes, openpyxl reads back with every piece of dressing.
TEST(OpenpyxlReadsOurWorkbook, TaskWorkbookWithDressing) {
    for (TextStorage storage : {TextStorage::Shared, TextStorage::Inline}) {
        SCOPED_TRACE(storage == TextStorage::Shared ? "shared" : "inline");
        TempDir dir;
        WorkbookWriter w(QStringLiteral("小红书发布任务"));
        w.set_text_storage(storage);
        w.set_header(kHeaders);
        for (int i = 1; i <= 3; ++i) {
            QList<CellValue> row;
            for (int c = 0; c < kHeaders.size(); ++c)
                row.append(QStringLiteral("值%1-%2").arg(i).arg(c));
            row[6] = CellValue();  // an empty collection
            // Column J holds numbers: i * 0.5 gives 0.5, 1.0 and 1.5. Sheet row 1 is the header,
            // so i = 2 lands in row 3, which is why A3 is expected to read 值2-0 and J3 to read
            // 1.0.
            row[9] = CellValue(i * 0.5);
            w.add_row(row);
        }
        w.freeze_panes(QStringLiteral("A2"));
        w.set_auto_filter(QStringLiteral("A1:L4"));
        // Thirteen widths for twelve headers: column M gets a width although it holds no cell, and
        // the width must still come back.
        const double widths[] = {16, 52, 30, 26, 32, 32, 16, 22, 42, 24, 28, 34, 24};
        for (int c = 0; c < 13; ++c) w.set_column_width(c + 1, widths[c]);
        const struct {
            const char* sqref;
            QStringList values;
        } lists[] = {{"F2:F2000", {"关闭", "打开"}},
                     {"J2:J2000", {"不声明", "声明原创"}},
                     {"L2:L2000", {"本地发布", "云发布"}}};
        for (const auto& l : lists) {
            // Only the range, the values and the two error texts are set here. The stop style, the
            // allowed blank and the shown message checked below must come from defaults.
            DataValidation rule = DataValidation::list(QString::fromLatin1(l.sqref), l.values);
            rule.error_title = QStringLiteral("无效选项");
            rule.error = QStringLiteral("请从下拉选项中选择。");
            w.add_data_validation(rule);
        }
        const QString path = dir.file("task.xlsx");
        w.save(path);

        const QJsonObject book = describe_workbook(path);
        const QString title = QStringLiteral("小红书发布任务");
        EXPECT_EQ(book["sheets"].toArray(), QJsonArray{title});
        EXPECT_EQ(book["active"].toString(), title);
        const QJsonObject sheet = book["detail"][title].toObject();
        EXPECT_EQ(sheet["freeze_panes"].toString(), QStringLiteral("A2"));
        EXPECT_EQ(sheet["auto_filter"].toString(), QStringLiteral("A1:L4"));
        for (int c = 0; c < 13; ++c) {
            EXPECT_EQ(sheet["widths"][column_name(c + 1)].toDouble(), widths[c]) << c;
        }
        for (int c = 0; c < kHeaders.size(); ++c) {
            const QString ref = column_name(c + 1);
            const QJsonObject header = cell(book, title, ref + "1");
            EXPECT_EQ(header["value"].toString(), kHeaders[c]);
            EXPECT_TRUE(header["bold"].toBool()) << c;
            EXPECT_FALSE(cell(book, title, ref + "2")["bold"].toBool()) << c;
        }
        EXPECT_EQ(cell(book, title, "A3")["value"].toString(), QStringLiteral("值2-0"));
        EXPECT_TRUE(cell(book, title, "G3")["value"].isNull());
        EXPECT_EQ(cell(book, title, "J3")["value"].toDouble(), 1.0);

        const QJsonArray validations = sheet["validations"].toArray();
        // The loop below indexes both arrays, so a wrong count ends the test here. The rules are
        // expected in the order they were added.
        ASSERT_EQ(validations.size(), 3);
        for (int i = 0; i < 3; ++i) {
            const QJsonObject v = validations[i].toObject();
            SCOPED_TRACE(lists[i].sqref);
            EXPECT_EQ(v["type"].toString(), QStringLiteral("list"));
            EXPECT_EQ(v["sqref"].toString(), QString::fromLatin1(lists[i].sqref));
            // A list of fixed choices is stored as one string in double quotes with commas between
            // the choices, so a choice that itself held a comma would be read as two.
            EXPECT_EQ(v["formula1"].toString(),
                      QStringLiteral("\"%1\"").arg(lists[i].values.join(',')));
            EXPECT_TRUE(v["allow_blank"].toBool());
            EXPECT_EQ(v["error_style"].toString(), QStringLiteral("stop"));
            EXPECT_TRUE(v["show_error_message"].toBool());
            EXPECT_EQ(v["error_title"].toString(), QStringLiteral("无效选项"));
            EXPECT_EQ(v["error"].toString(), QStringLiteral("请从下拉选项中选择。"));
        }
        // openpyxl drops the filter's hidden name when reading, so it is checked in the XML.
        EXPECT_NE(read_zip(path)["xl/workbook.xml"].find(
                      "<definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"0\" hidden=\"1\">"
                      "'小红书发布任务'!$A$1:$L$4</definedName>"),
                  std::string::npos);
    }
}

// Workbooks written by openpyxl (and edited the way Excel stores what openpyxl cannot write) read
// with the texts an operator sees.
class OurReaderReadsOpenpyxl : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite, so the tests share one set of files. They only
    // read them; a test that wrote to one would affect the others.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        run_python(QStringLiteral("make_read_fixtures.py"), {dir_->path()});
    }
    static void TearDownTestSuite() {
        // The pointer is cleared after the delete so that it does not dangle; file() may be called
        // only between set-up and this point.
        delete dir_;
        dir_ = nullptr;
    }
    static QString file(const char* name) { return dir_->file(QString::fromLatin1(name)); }
    static TempDir* dir_;
};
TempDir* OurReaderReadsOpenpyxl::dir_ = nullptr;

TEST_F(OurReaderReadsOpenpyxl, DatesAndNumbers) {
    WorkbookReader reader(file("dates.xlsx"));
    EXPECT_FALSE(reader.uses_1904_dates());
    const Sheet sheet = reader.read_sheet();
    // Row i + 1 of the sheet holds a label in column A and the value in column B, so this list
    // must keep the order of the rows. A date alone gets midnight, a time alone has no date, 36
    // hours stay 36:00:00, and text that looks like a date is left as typed.
    const std::pair<const char*, const char*> expected[] = {
        {"datetime", "2025-03-01 09:01:00"},
        {"date", "2025-03-01 00:00:00"},
        {"rounds up", "2025-03-01 09:01:30"},
        {"time", "09:01:05"},
        {"cjk custom", "2024-12-31 23:59:59"},
        {"builtin 14", "2025-01-02 00:00:00"},
        {"locale bracket", "2025-01-02 03:04:05"},
        {"elapsed", "36:00:00"},
        {"percent", "0.25"},
        {"red section", "-3"},
        {"quoted letters", "7"},
        {"whole float", "3"},
        {"fraction", "0.1"},
        {"big", "123456789012"},
        {"bool", "TRUE"},
        {"text that looks like a date", "2025-03-01"},
    };
    ASSERT_EQ(sheet.last_used_row(), int(std::size(expected)));
    for (int i = 0; i < int(std::size(expected)); ++i) {
        EXPECT_EQ(sheet.cell_text(i + 1, 1), QString::fromLatin1(expected[i].first));
        EXPECT_EQ(sheet.cell_text(i + 1, 2), QString::fromUtf8(expected[i].second))
            << expected[i].first;
    }
    // The text alone does not show how a cell was understood: row 1 must be a date, while row 9,
    // the percentage, stays a plain number and reads 0.25, not 25%.
    EXPECT_EQ(sheet.cell(1, 2)->kind, CellKind::DateTime);
    EXPECT_EQ(sheet.cell(9, 2)->kind, CellKind::Number);

    WorkbookReader mac(file("dates1904.xlsx"));
    EXPECT_TRUE(mac.uses_1904_dates());
    const Sheet s1904 = mac.read_sheet();
    EXPECT_EQ(s1904.cell_text(1, 1), QStringLiteral("2025-03-01 09:01:00"));
    EXPECT_EQ(s1904.cell_text(2, 1), QStringLiteral("1904-01-02 00:00:00"));
}

TEST_F(OurReaderReadsOpenpyxl, FormulasGiveTheirCachedValues) {
    const Sheet sheet = read_active_sheet(file("formulas.xlsx"));
    EXPECT_EQ(sheet.cell_text(3, 1), QStringLiteral("5"));
    // Results of different kinds come back as text: an error by its name, a boolean as TRUE, a
    // fraction with its shortest digits.
    EXPECT_EQ(sheet.row_texts(1),
              (QStringList{"2", "2x", "#DIV/0!", "TRUE", "0.6666666666666666"}));
    EXPECT_EQ(sheet.cell(1, 6), nullptr);  // =NOW() without a cached value
    EXPECT_TRUE(sheet.cell(3, 1)->formula);
}

TEST_F(OurReaderReadsOpenpyxl, SharedStringsWithRichTextRuns) {
    const Sheet sheet = read_active_sheet(file("rich.xlsx"));
    EXPECT_EQ(sheet.cell_text(1, 1), QStringLiteral("加粗 普通 end"));
    EXPECT_EQ(sheet.cell_text(2, 1), QStringLiteral("plain"));
    // The text holds a real carriage return, while the characters _x0041_ stay as they are and do
    // not become the letter A.
    EXPECT_EQ(sheet.cell_text(3, 1), QStringLiteral("a\rb_x0041_"));
    // A text of nothing but spaces must not be dropped as empty.
    EXPECT_EQ(sheet.cell_text(4, 1), QStringLiteral("  "));
}

TEST_F(OurReaderReadsOpenpyxl, InsertedRowAndSecondActiveSheet) {
    const Sheet tasks = read_active_sheet(file("inserted.xlsx"));
    EXPECT_EQ(tasks.last_used_row(), 4);
    EXPECT_EQ(tasks.row_texts(2), (QStringList{"甲", "D:/素材/1.mp4"}));
    EXPECT_EQ(tasks.row_texts(3), (QStringList{"丙", "D:/素材/插入.mp4"}));
    EXPECT_EQ(tasks.row_texts(4), (QStringList{"乙", "D:/素材/2.mp4"}));

    WorkbookReader reader(file("second_active.xlsx"));
    EXPECT_EQ(reader.sheet_names(), (QStringList{"Sheet", "第二页"}));
    // The index counts from 0, so 1 is the second sheet, and read_sheet() without a name must
    // follow it rather than take the first.
    EXPECT_EQ(reader.active_sheet_index(), 1);
    const Sheet active = reader.read_sheet();
    EXPECT_EQ(active.name(), QStringLiteral("第二页"));
    EXPECT_EQ(active.cell_text(1, 1), QStringLiteral("second"));
    EXPECT_EQ(active.cell_text(5, 3), QStringLiteral("far"));
    EXPECT_EQ(active.last_used_row(), 5);  // D9 is only styled
    EXPECT_EQ(active.last_used_column(), 3);
    EXPECT_EQ(reader.read_sheet(QStringLiteral("Sheet")).cell_text(1, 1), QStringLiteral("first"));
}

// An operator's workbook edited in place: what we did not touch stays as it was.
TEST(OpenpyxlReadsEditedWorkbook, EverythingUntouchedSurvives) {
    TempDir dir;
    const QString path = dir.file("task.xlsx");
    run_python(QStringLiteral("make_task_workbook.py"), {path});
    // Two snapshots are taken before the edit, the unpacked contents and the bytes as stored in
    // the archive, so that both can be compared after saving.
    const Members before = read_zip(path);
    const Members before_raw = read_zip_raw(path);
    const QString title = QStringLiteral("小红书发布任务");

    // Calls without a sheet name act on the active task sheet; the last one names its sheet. Rows
    // and columns count from 1, so column 11 is K, and the new values are looked up below at K3,
    // C4 and B7, and at B1 of the second sheet.
    WorkbookEditor editor(path);
    editor.clear_row(2);  // styled, holds the shared formula's text and a comment
    editor.set_cell(3, 11, QStringLiteral("定时发布"));
    editor.set_cell(4, 3, 42);
    editor.set_cell(7, 2, QStringLiteral("D:/素材/新.mp4"));
    editor.set_cell(1, 2, QStringLiteral("备注页也能改"), QStringLiteral("备注"));
    editor.save();

    const QJsonObject book = describe_workbook(path);
    EXPECT_EQ(book["sheets"].toArray(), (QJsonArray{title, QStringLiteral("备注")}));
    EXPECT_EQ(book["active"].toString(), title);
    for (int c = 1; c <= 12; ++c) {
        const QJsonObject cleared = cell(book, title, column_name(c) + "2");
        SCOPED_TRACE(c);
        // isNull() holds only for a null that is present in the JSON, so a cell that vanished with
        // its style would fail here. The colour checks show that clearing removes the value and
        // not the formatting.
        EXPECT_TRUE(cleared["value"].isNull());
        EXPECT_TRUE(cleared["bold"].toBool());
        EXPECT_EQ(cleared["font_color"].toString(), QStringLiteral("FFFF0000"));
        EXPECT_EQ(cleared["fill"].toString(), QStringLiteral("FFFFFF00"));
    }
    // Row 2 held the shared formula's text. After it is cleared, rows 3 to 5 must still carry
    // their own formulas, =LEN(B3) to =LEN(B5), and their stored results.
    for (int r = 3; r <= 5; ++r) {
        const QJsonObject m = cell(book, title, QStringLiteral("M%1").arg(r));
        EXPECT_EQ(m["value"].toString(), QStringLiteral("=LEN(B%1)").arg(r));
        EXPECT_EQ(m["cached"].toInt(), 11);
    }
    EXPECT_EQ(book["detail"][title]["comments"]["B2"].toString(), QStringLiteral("运营备注"));
    EXPECT_EQ(book["detail"][title]["widths"]["B"].toDouble(), 52.0);
    EXPECT_EQ(cell(book, title, "K3")["value"].toString(), QStringLiteral("定时发布"));
    EXPECT_EQ(cell(book, title, "C4")["value"].toInt(), 42);
    EXPECT_EQ(cell(book, title, "B7")["value"].toString(), QStringLiteral("D:/素材/新.mp4"));
    EXPECT_EQ(cell(book, title, "A3")["value"].toString(), QStringLiteral("账号2"));
    EXPECT_EQ(cell(book, QStringLiteral("备注"), "A1")["value"].toString(),
              QStringLiteral("别动这一页"));
    EXPECT_EQ(cell(book, QStringLiteral("备注"), "B1")["value"].toString(),
              QStringLiteral("备注页也能改"));
    EXPECT_EQ(cell(book, QStringLiteral("备注"), "B2")["value"].toDouble(), 12.5);

    // Changed: both sheets, and the parts that named the calculation chain (a formula cell was
    // cleared) plus workbook.xml, which asks Excel to recalculate.
    const std::set<std::string> changed = {"xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml",
                                           "xl/workbook.xml",          "xl/_rels/workbook.xml.rels",
                                           "[Content_Types].xml",      "xl/calcChain.xml"};
    const Members after = read_zip(path);
    const Members after_raw = read_zip_raw(path);
    EXPECT_EQ(after.count("xl/calcChain.xml"), 0u);
    for (const auto& [name, data] : before) {
        // Parts on the list may differ or be gone; the rest must be present and equal, both
        // unpacked and as stored.
        if (changed.count(name)) continue;
        SCOPED_TRACE(name);
        ASSERT_EQ(after.count(name), 1u);
        EXPECT_EQ(after.at(name), data);
        EXPECT_EQ(after_raw.at(name), before_raw.at(name));  // copied as stored, not recompressed
    }
    // One part fewer in total: the chain is gone and no extra part was left in the archive.
    EXPECT_EQ(after.size(), before.size() - 1);

    const Sheet ours = read_active_sheet(path);
    EXPECT_EQ(ours.row_texts(2, 13), QStringList(QVector<QString>(13).toList()));
    EXPECT_EQ(ours.cell_text(3, 13), QStringLiteral("11"));
    EXPECT_EQ(ours.last_used_row(), 7);
}

TEST(OpenpyxlReadsEditedWorkbook, SharedStringsAddedByTheEditor) {
    TempDir dir;
    const QString path = dir.file("task.xlsx");
    run_python(QStringLiteral("make_task_workbook.py"), {path});
    WorkbookEditor editor(path);
    editor.set_text_storage(TextStorage::Shared);
    editor.set_cell(3, 11, QStringLiteral("定时发布"));
    editor.set_cell(4, 11, QStringLiteral("立即发布"));  // already in the table
    // In the XML, spaces at the ends of a text need to be marked as preserved, or Excel may drop
    // them.
    editor.set_cell(5, 1, QStringLiteral(" 前后空格 "));
    editor.save();
    const QJsonObject book = describe_workbook(path);
    const QString title = QStringLiteral("小红书发布任务");
    EXPECT_EQ(cell(book, title, "K3")["value"].toString(), QStringLiteral("定时发布"));
    EXPECT_EQ(cell(book, title, "K4")["value"].toString(), QStringLiteral("立即发布"));
    EXPECT_EQ(cell(book, title, "A5")["value"].toString(), QStringLiteral(" 前后空格 "));
    EXPECT_EQ(cell(book, title, "A4")["value"].toString(), QStringLiteral("账号3"));
}
