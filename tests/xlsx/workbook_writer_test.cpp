/*
 * Checks WorkbookWriter by saving small workbooks and looking at the result from two sides: the
 * raw zip members where element order and names matter, and a read through the project's own
 * reader where values matter. A writer is first given its title, rows and layout, and save then
 * produces the file. Refusals may come at any of these stages, so the later tests also look at
 * what is left in the directory after a failure.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <cmath>
#include <limits>

#include "support/error.h"
#include "test_support/temp_dir.h"
#include "xlsx/workbook_reader.h"
#include "xlsx/workbook_writer.h"
#include "xlsx_test_support.h"

using namespace chenglan;
using namespace chenglan::xlsx;
using chenglan::testing::read_file;
using chenglan::testing::read_zip;
using chenglan::testing::TempDir;
using chenglan::testing::write_file;

namespace {

// Turns on each optional layout feature that the schema-order test looks for; without the filter,
// widths or validation those elements could be absent. It returns a new writer by value, so no
// state passes between saves.
WorkbookWriter dressed_writer() {
    WorkbookWriter w(QStringLiteral("小红书发布任务"));
    w.set_header({"小红书昵称", "视频/图片路径(必填)", "PK封面"});
    w.add_row({"甲", "D:/素材/1.mp4", "关闭"});
    w.freeze_panes(QStringLiteral("A2"));
    w.set_auto_filter(QStringLiteral("A1:C2"));
    w.set_column_width(1, 16);
    w.set_column_width(2, 52);
    // The range runs far past the two filled rows, so a validation must be accepted for cells that
    // hold no data yet.
    w.add_data_validation(DataValidation::list(QStringLiteral("C2:C2000"), {"关闭", "打开"}));
    return w;
}

}  // namespace

// Excel refuses a worksheet whose elements are out of the schema's order.
TEST(WorkbookWriter, WorksheetElementsFollowTheSchemaOrder) {
    TempDir dir;
    const QString path = dir.file("t.xlsx");
    dressed_writer().save(path);
    const std::string sheet = read_zip(path)["xl/worksheets/sheet1.xml"];
    // Zero works as a start for the strict comparison because the root element opens before all of
    // these, so none is found at offset 0.
    size_t last = 0;
    for (const char* element : {"<dimension", "<sheetViews", "<pane", "<sheetFormatPr", "<cols",
                                "<sheetData", "<autoFilter", "<dataValidations", "<pageMargins"}) {
        const size_t at = sheet.find(element);
        // This must stop the test: npos is the largest size_t, so a missing element would pass the
        // comparison below as coming after everything.
        ASSERT_NE(at, std::string::npos) << element;
        EXPECT_GT(at, last) << element;
        last = at;
    }
    const std::string workbook = read_zip(path)["xl/workbook.xml"];
    // The filter needs a matching hidden name in the workbook part. A1:C2 has to appear there in
    // absolute form, with the sheet title in quotes.
    EXPECT_NE(workbook.find("<definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"0\" "
                            "hidden=\"1\">'小红书发布任务'!$A$1:$C$2</definedName>"),
              std::string::npos)
        << workbook;
}

TEST(WorkbookWriter, TextAndNumbersReadBackUnchanged) {
    // Each string has its own way of getting lost. Outer spaces need to be marked as preserved, an
    // XML parser turns a raw carriage return into a line feed, and \x01 is not allowed in XML 1.0
    // at all. Such characters are written as _xHHHH_, so literal text of that shape must be
    // escaped too, or _x0041_ would come back as A. The emoji takes two UTF-16 units.
    const QString awkward[] = {
        QStringLiteral("中文 & <标签> \"引号\" 'apostrophe'"),
        QStringLiteral("  leading and trailing  "),
        QStringLiteral("two\nlines\tand tab"),
        QStringLiteral("carriage\rreturn"),
        QStringLiteral("control\x01char"),
        QStringLiteral("literal _x0041_ stays"),
        QStringLiteral("emoji 😀 ok"),
        QStringLiteral("#话题1 #话题2"),
    };
    for (TextStorage storage : {TextStorage::Shared, TextStorage::Inline}) {
        SCOPED_TRACE(storage == TextStorage::Shared ? "shared" : "inline");
        TempDir dir;
        WorkbookWriter w(QStringLiteral("表"));
        w.set_text_storage(storage);
        w.set_header({"文本", "数字"});
        // 0.1 has no exact binary form, so this checks that it comes back as 0.1 and not as a
        // longer run of digits.
        for (const QString& text : awkward) w.add_row({text, 0.1});
        // An empty CellValue and a null QString must both leave a gap without shifting later
        // values; the 42 in column 4 makes the gap in column 3 visible. The row is also wider than
        // the header.
        w.add_row({CellValue(), 3.0, QString(), 42});
        const QString path = dir.file("t.xlsx");
        w.save(path);

        const Sheet sheet = read_active_sheet(path);
        EXPECT_EQ(sheet.name(), QStringLiteral("表"));
        // Rows count from 1 and the header takes the first, so awkward[0] is in row 2.
        for (int i = 0; i < int(std::size(awkward)); ++i) {
            EXPECT_EQ(sheet.cell_text(i + 2, 1), awkward[i]);
            EXPECT_EQ(sheet.cell_text(i + 2, 2), QStringLiteral("0.1"));
        }
        // With eight strings this is row 10, the row of mixed values added last.
        const int last = int(std::size(awkward)) + 2;
        EXPECT_EQ(sheet.row_texts(last), (QStringList{"", "3", "", "42"}));
        EXPECT_EQ(sheet.last_used_row(), last);
        // Inline storage must leave the shared strings part out of the package altogether, not
        // write an empty one.
        EXPECT_EQ(read_zip(path).count("xl/sharedStrings.xml"),
                  storage == TextStorage::Shared ? 1u : 0u);
    }
}

TEST(WorkbookWriter, RefusesWhatExcelWouldReject) {
    TempDir dir;
    const QString path = dir.file("t.xlsx");
    // Each action has to throw somewhere within itself, be it in the constructor, a setter or
    // save. The length cases sit one past Excel's limits: 32 characters for a title that may have
    // 31, and 256 for a list that may have 255.
    const struct Case {
        const char* name;
        std::function<void()> action;
    } cases[] = {
        {"empty title", [] { WorkbookWriter w{QString()}; }},
        {"title too long", [] { WorkbookWriter w(QString(32, QLatin1Char('a'))); }},
        {"title with slash", [] { WorkbookWriter w(QStringLiteral("a/b")); }},
        {"title with bracket", [] { WorkbookWriter w(QStringLiteral("a[1]")); }},
        {"title quoted", [] { WorkbookWriter w(QStringLiteral("'a")); }},
        {"not a number",
         [&] {
             WorkbookWriter w(QStringLiteral("a"));
             w.add_row({std::numeric_limits<double>::quiet_NaN()});
             w.save(path);
         }},
        {"infinite",
         [&] {
             WorkbookWriter w(QStringLiteral("a"));
             w.add_row({HUGE_VAL});
             w.save(path);
         }},
        {"text longer than a cell",
         [&] {
             WorkbookWriter w(QStringLiteral("a"));
             // A cell holds at most 32767 characters, so this is the shortest text that must be
             // refused rather than cut.
             w.add_row({QString(32768, QLatin1Char('x'))});
             w.save(path);
         }},
        {"list value with comma", [] { DataValidation::list(QStringLiteral("A1:A2"), {"a,b"}); }},
        {"list too long", [] { DataValidation::list(QStringLiteral("A1"), {QString(256, 'x')}); }},
        {"bad range", [] { DataValidation::list(QStringLiteral("A1:"), {"a"}); }},
        {"bad freeze",
         [] { WorkbookWriter(QStringLiteral("a")).freeze_panes(QStringLiteral("1A")); }},
        {"bad filter",
         [] { WorkbookWriter(QStringLiteral("a")).set_auto_filter(QStringLiteral("B2:A1")); }},
        {"bad width", [] { WorkbookWriter(QStringLiteral("a")).set_column_width(0, 10); }},
        {"bad error style",
         [] {
             // The rule is valid when list returns it and is spoiled afterwards through its field,
             // so add_data_validation has to check the rule again.
             DataValidation rule = DataValidation::list(QStringLiteral("A1"), {"a"});
             rule.error_style = QStringLiteral("loud");
             WorkbookWriter(QStringLiteral("a")).add_data_validation(rule);
         }},
        {"owner file name",
         [&] { WorkbookWriter(QStringLiteral("a")).save(dir.file("~$t.xlsx")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(c.action(), Error);
        EXPECT_FALSE(QFileInfo::exists(path));
    }
    // Hidden entries are included so that a leftover temporary file, or the refused ~$ file, would
    // show up.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList());
}

TEST(WorkbookWriter, SaveReplacesAtomicallyAndFailureKeepsTheOldFile) {
    TempDir dir;
    const QString path = dir.file("t.xlsx");
    // The old content is not a workbook, so reading a cell back below proves that it was replaced.
    write_file(path, "old");
    dressed_writer().save(path);
    EXPECT_EQ(read_active_sheet(path).cell_text(2, 1), QStringLiteral("甲"));

    const QByteArray saved = read_file(path);
    // A directory at the target path and a missing parent directory are two different ways for
    // save to fail; neither may touch the workbook saved earlier.
    QDir().mkpath(dir.file("folder.xlsx"));
    EXPECT_THROW(dressed_writer().save(dir.file("folder.xlsx")), Error);
    EXPECT_THROW(dressed_writer().save(dir.file("missing/t.xlsx")), Error);
    EXPECT_EQ(read_file(path), saved);
    // The list comes sorted by name and includes hidden files, so an abandoned temporary file from
    // either failed save would break the match.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              (QStringList{"folder.xlsx", "t.xlsx"}));
    // A failed save must not create the missing parent directory on its way.
    EXPECT_FALSE(QFileInfo::exists(dir.file("missing")));
}
