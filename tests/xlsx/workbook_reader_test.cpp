/*
 * Checks how xlsx workbooks are opened and their sheets read, by zipping small hand-written XML
 * parts into a temporary directory and comparing what comes back. Tests of good input start from
 * basic_workbook, pack the parts with write, and inspect the resulting Sheet by position, by row
 * or as a flat list of cells. Tests of bad input build one damaged file per case and hand it to
 * expect_error, which reads it twice, whole and a row at a time, and wants the same message from
 * both. Each test has its own TempDir, so no files are shared between tests.
 */
#include <gtest/gtest.h>

#include <QDir>

#include "support/error.h"
#include "test_support/temp_dir.h"
#include "xlsx/cell_ref.h"
#include "xlsx/sheet_loader.h"
#include "xlsx/workbook_error.h"
#include "xlsx/workbook_reader.h"
#include "xlsx_test_support.h"

using namespace chenglan;
using namespace chenglan::xlsx;
using chenglan::testing::basic_workbook;
using chenglan::testing::Members;
using chenglan::testing::TempDir;
using chenglan::testing::write_zip;

namespace {

// The main namespace is bound to a prefix in some parts and used as the default in others. kRel
// serves twice: as the namespace of the sheets' id attribute, and as the stem of relationship
// types, with "/worksheet" or "/chartsheet" appended.
const std::string kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// With the default name, a second call in the same directory targets the same path, so finish with
// one workbook before writing the next.
QString write(const TempDir& dir, const Members& members, const QString& name = "book.xlsx") {
    const QString path = dir.file(name);
    write_zip(path, members);
    return path;
}

// Expects a chenglan::Error whose message names the file and contains `fragment`, the same
// whether the sheet is read whole or a row at a time.
void expect_error(const QString& path, const QString& fragment) {
    // Keeps the first pass's message for the second to compare with. It stays empty if the first
    // pass does not throw an Error.
    QString whole;
    try {
        // Construction and reading share one try block because some faults may show on opening and
        // others only once the sheet is parsed. ADD_FAILURE does not return, so the second pass
        // runs even when this one found no error.
        WorkbookReader reader(path);
        reader.read_sheet();
        ADD_FAILURE() << "no error for " << path.toStdString();
    } catch (const Error& e) {
        whole = e.message();
        EXPECT_TRUE(whole.contains(QFileInfo(path).fileName())) << whole.toStdString();
        EXPECT_TRUE(whole.contains(fragment)) << whole.toStdString();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a chenglan::Error: " << e.what();
    }
    // Discards the rows, so an error in the second pass comes from the reader and not from the
    // sink.
    struct Ignore : RowSink {
        void row(int, Cell*, Cell*) override {}
    } ignore;
    try {
        WorkbookReader(path).read_rows(ignore);
        ADD_FAILURE() << "no error a row at a time for " << path.toStdString();
    } catch (const Error& e) {
        // Compares the entire message, so the file name and fragment checked above need not be
        // checked again.
        EXPECT_EQ(e.message(), whole);
    }
}

}  // namespace

TEST(WorkbookReader, ReadsEveryKindOfCell) {
    TempDir dir;
    // Each column is a different way to store a value. M1 has a formula but no stored result, and
    // N1 has a style only; both must come out empty. O1 joins its two runs into 富文本 and leaves out
    // the phonetic text in rPh.
    const std::string rows =
        "<row r=\"1\">"
        "<c r=\"A1\" t=\"s\"><v>0</v></c>"
        "<c r=\"B1\" t=\"inlineStr\"><is><t>行内</t></is></c>"
        "<c r=\"C1\"><v>3</v></c>"
        "<c r=\"D1\" t=\"n\"><v>0.25</v></c>"
        "<c r=\"E1\" t=\"b\"><v>1</v></c>"
        "<c r=\"F1\" t=\"e\"><v>#N/A</v></c>"
        "<c r=\"G1\" t=\"str\"><f>A1&amp;\"\"</f><v>共享</v></c>"
        "<c r=\"H1\"><f>C1+2</f><v>5</v></c>"
        "<c r=\"I1\" t=\"d\"><v>2025-03-01T09:01:00</v></c>"
        "<c r=\"J1\" s=\"1\"><v>45717.375</v></c>"
        "<c r=\"K1\" s=\"2\"><v>45717</v></c>"
        "<c r=\"L1\" s=\"3\"><v>0.5</v></c>"
        "<c r=\"M1\"><f>NOW()</f></c>"
        "<c r=\"N1\" s=\"1\"/>"
        "<c r=\"O1\" t=\"inlineStr\"><is><r><t>富</t></r><r><rPr><b/></rPr><t>文本</t></r>"
        "<rPh sb=\"0\" eb=\"1\"><t>フ</t></rPh></is></c>"
        "<c r=\"P1\" s=\"9\"><v>7</v></c>"  // a style index past the table reads as General
        "</row>";
    // The s attribute is a zero-based index into these xf entries, not a format id: s="1" picks
    // format 22, s="2" picks the custom 164, and s="3" picks 10. Only the first two are dates, so
    // J1 and K1 become DateTime while L1 stays the number 0.5. For J1, day 45717 is 2025-03-01 and
    // .375 of 24 hours is 09:00.
    const QString path =
        write(dir, basic_workbook(rows, "<si><t>共享</t></si>",
                                  "<xf numFmtId=\"0\"/><xf numFmtId=\"22\"/><xf numFmtId=\"164\"/>"
                                  "<xf numFmtId=\"10\"/>",
                                  "<numFmt numFmtId=\"164\" formatCode=\"yyyy/m/d\"/>"));
    const Sheet sheet = read_active_sheet(path);
    // Columns count from 1. The text is the reader's own rendering, not Excel's: K1 shows a time
    // of 00:00:00 although its format is yyyy/m/d, and L1 shows 0.5 and not a percentage.
    struct Case {
        int column;
        CellKind kind;
        const char* text;
    } cases[] = {
        {1, CellKind::Text, "共享"},
        {2, CellKind::Text, "行内"},
        {3, CellKind::Number, "3"},
        {4, CellKind::Number, "0.25"},
        {5, CellKind::Boolean, "TRUE"},
        {6, CellKind::Error, "#N/A"},
        {7, CellKind::Text, "共享"},
        {8, CellKind::Number, "5"},
        {9, CellKind::DateTime, "2025-03-01 09:01:00"},
        {10, CellKind::DateTime, "2025-03-01 09:00:00"},
        {11, CellKind::DateTime, "2025-03-01 00:00:00"},
        {12, CellKind::Number, "0.5"},
        {13, CellKind::Empty, ""},
        {14, CellKind::Empty, ""},
        {15, CellKind::Text, "富文本"},
        {16, CellKind::Number, "7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column);
        EXPECT_EQ(sheet.cell_text(1, c.column), QString::fromUtf8(c.text));
        // A null pointer counts as Empty, so the table does not care whether a valueless cell is
        // left out or kept.
        const Cell* cell = sheet.cell(1, c.column);
        EXPECT_EQ(cell ? cell->kind : CellKind::Empty, c.kind);
    }
    // H1 must keep both facts: that it has a formula, and the number stored beside it.
    EXPECT_TRUE(sheet.cell(1, 8)->formula);
    EXPECT_EQ(sheet.cell(1, 8)->number, 5);
    EXPECT_EQ(sheet.last_used_column(), 16);
}

// A cell without r takes the column after the previous cell, and a row without r takes the next
// row number. After E2 comes F2; the row after 2 is 3, which B3 agrees with; the last row is 4,
// and its column count starts again at A.
TEST(WorkbookReader, CellsWithoutReferenceFollowThePreviousOne) {
    TempDir dir;
    const std::string rows =
        "<row r=\"2\"><c><v>1</v></c><c><v>2</v></c><c r=\"E2\"><v>5</v></c><c><v>6</v></c></row>"
        "<row><c r=\"B3\"><v>7</v></c><c><v>8</v></c></row>"
        "<row><c><v>9</v></c></row>";
    const Sheet sheet = read_active_sheet(write(dir, basic_workbook(rows)));
    const std::pair<const char*, const char*> expected[] = {
        {"A2", "1"}, {"B2", "2"}, {"E2", "5"}, {"F2", "6"}, {"B3", "7"}, {"C3", "8"}, {"A4", "9"}};
    // Flattening to "A2=1" strings checks position, text and order in one comparison.
    std::vector<std::string> seen;
    for (const Sheet::RowView& row : sheet.rows()) {
        for (const Cell& c : row) {
            seen.push_back(cell_name(c.row, c.column).toStdString() + "=" + c.text.toStdString());
        }
    }
    std::vector<std::string> wanted;
    for (const auto& [ref, text] : expected) wanted.push_back(std::string(ref) + "=" + text);
    EXPECT_EQ(seen, wanted);
    EXPECT_EQ(sheet.last_used_row(), 4);
    // Gaps are filled with empty strings, so list index plus one is the column: C2 and D2 are
    // blank between 2 and 5.
    EXPECT_EQ(sheet.row_texts(2), (QStringList{"1", "2", "", "", "5", "6"}));
}

TEST(WorkbookReader, LastUsedRowAndColumnIgnoreCellsWithoutValue) {
    TempDir dir;
    // Only A1, B1 and A2 have a value. Z2 and A40 have just a style, C3 holds an empty inline
    // string, and A41 points at shared string 2, which is empty. The last used row is therefore 2,
    // and the last used column is 2, from B1 and not Z2.
    const std::string rows =
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>"
        "<row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"Z2\" s=\"1\"/></row>"
        "<row r=\"3\"><c r=\"C3\" t=\"inlineStr\"><is><t></t></is></c></row>"
        "<row r=\"40\" ht=\"30\" customHeight=\"1\"><c r=\"A40\" s=\"1\"/></row>"
        "<row r=\"41\"><c r=\"A41\" t=\"s\"><v>2</v></c></row>";
    const Sheet sheet = read_active_sheet(
        write(dir, basic_workbook(rows, "<si><t>a</t></si><si><t>b</t></si><si><t/></si>",
                                  "<xf numFmtId=\"0\"/><xf numFmtId=\"0\"/>")));
    EXPECT_EQ(sheet.last_used_row(), 2);
    EXPECT_EQ(sheet.last_used_column(), 2);
    EXPECT_EQ(sheet.rows().size(), 2u);
}

TEST(WorkbookReader, CellsOutOfOrderAreSorted) {
    TempDir dir;
    // Both orders are reversed: row 3 precedes row 1, and B3 precedes A3. Sorting by row and then
    // column gives 11, 31, 32.
    const std::string rows =
        "<row r=\"3\"><c r=\"B3\"><v>32</v></c><c r=\"A3\"><v>31</v></c></row>"
        "<row r=\"1\"><c r=\"A1\"><v>11</v></c></row>";
    const Sheet sheet = read_active_sheet(write(dir, basic_workbook(rows)));
    // An assertion that stops the test, because the lines below index three cells.
    ASSERT_EQ(sheet.cells().size(), 3u);
    EXPECT_EQ(sheet.cells()[0].text, QStringLiteral("11"));
    EXPECT_EQ(sheet.cells()[1].text, QStringLiteral("31"));
    EXPECT_EQ(sheet.cells()[2].text, QStringLiteral("32"));
    EXPECT_EQ(sheet.cell_text(3, 2), QStringLiteral("32"));
}

TEST(WorkbookReader, FindsTheActiveSheetThroughRelationships) {
    // Targets written absolute, relative with "..", and to a chart sheet; a prefixed namespace.
    TempDir dir;
    // Supplies xl/worksheets/sheet1.xml, the sheet named 一 below, whose A1 is 1.
    Members m = basic_workbook("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>");
    // %1 stands for the active tab and is filled in by the loop. The relationship prefix is rel
    // and not the usual r, so the id has to be found by its namespace.
    m["xl/workbook.xml"] =
        "<x:workbook xmlns:x=\"" + kMain + "\" xmlns:rel=\"" + kRel +
        "\"><x:bookViews><x:workbookView activeTab=\"%1\"/></x:bookViews><x:sheets>"
        "<x:sheet name=\"一\" sheetId=\"1\" rel:id=\"rId1\"/>"
        "<x:sheet name=\"二\" sheetId=\"2\" rel:id=\"rId7\"/>"
        "<x:sheet name=\"三\" sheetId=\"3\" rel:id=\"rId8\"/>"
        "<x:sheet name=\"图\" sheetId=\"4\" rel:id=\"rId9\"/>"
        "</x:sheets></x:workbook>";
    // The ids do not follow the sheet numbers, so a sheet's part can only be found through its
    // Target. A leading slash counts from the package root; other targets count from xl/, so
    // worksheets/../data/three.xml is xl/data/three.xml.
    m["xl/_rels/workbook.xml.rels"] =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"" +
        kRel +
        "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
        "<Relationship Id=\"rId7\" Type=\"" +
        kRel +
        "/worksheet\" Target=\"/xl/data/two.xml\"/>"
        "<Relationship Id=\"rId8\" Type=\"" +
        kRel +
        "/worksheet\" Target=\"worksheets/../data/three.xml\"/>"
        "<Relationship Id=\"rId9\" Type=\"" +
        kRel +
        "/chartsheet\" Target=\"chartsheets/sheet1.xml\"/>"
        "</Relationships>";
    m["xl/data/two.xml"] = "<x:worksheet xmlns:x=\"" + kMain +
                           "\"><x:sheetData><x:row r=\"2\"><x:c r=\"B2\" t=\"inlineStr\"><x:is>"
                           "<x:t>第二页</x:t></x:is></x:c></x:row></x:sheetData></x:worksheet>";
    m["xl/data/three.xml"] = "<worksheet xmlns=\"" + kMain +
                             "\"><sheetData><row r=\"1\"><c r=\"A1\"><v>3</v></c></row>"
                             "</sheetData></worksheet>";
    m["xl/chartsheets/sheet1.xml"] = "<chartsheet xmlns=\"" + kMain + "\"/>";
    // The template is copied because each turn of the loop overwrites the member, after which %1
    // would no longer be found.
    const std::string workbook = m["xl/workbook.xml"];
    const struct Case {
        const char* tab;
        QString name;
        QString a1_or_b2;
    } cases[] = {
        {"1", "二", "第二页"},
        {"2", "三", "3"},
        {"0", "一", "1"},
        {"17", "一", "1"},  // a tab that does not exist: Excel opens the first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tab);
        std::string wb = workbook;
        wb.replace(wb.find("%1"), 2, c.tab);
        m["xl/workbook.xml"] = wb;
        const QString path = write(dir, m);
        WorkbookReader reader(path);
        // The chart sheet is listed among the names even though reading it is an error, as checked
        // at the end.
        EXPECT_EQ(reader.sheet_names(), (QStringList{"一", "二", "三", "图"}));
        EXPECT_EQ(reader.active_sheet_name(), c.name);
        const Sheet sheet = reader.read_sheet();
        EXPECT_EQ(sheet.name(), c.name);
        // Each of these sheets has a single cell, so the first one will do whether it is A1 or B2.
        EXPECT_EQ(sheet.cells().at(0).text, c.a1_or_b2);
    }
    // The members still hold the last tab, 17, which opens 一; asking for 二 by name must not depend
    // on it.
    WorkbookReader reader(write(dir, m));
    EXPECT_EQ(reader.read_sheet(QStringLiteral("二")).cell_text(2, 2), QStringLiteral("第二页"));
    // An unknown name and a name that belongs to a chart sheet both end in an Error.
    EXPECT_THROW(reader.read_sheet(QStringLiteral("四")), Error);
    EXPECT_THROW(reader.read_sheet(QStringLiteral("图")), Error);
}

TEST(WorkbookReader, BadInputGivesAnErrorNamingTheFile) {
    TempDir dir;
    // Starts from a fresh valid workbook each time, so a case's change cannot leak into the next.
    // Its only cell uses shared string 0.
    const auto with = [](std::function<void(Members&)> change) {
        Members m = basic_workbook("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>",
                                   "<si><t>x</t></si>");
        change(m);
        return m;
    };
    // make creates the file at the given path, and fragment must appear in the message. For
    // missing.xlsx make writes nothing, and for folder.xlsx it creates a directory.
    struct Case {
        QString name;
        std::function<void(const QString&)> make;
        QString fragment;
    } cases[] = {
        {"text.xlsx", [](const QString& p) { chenglan::testing::write_file(p, "just text"); },
         "不是 zip"},
        {"empty.xlsx", [](const QString& p) { chenglan::testing::write_file(p, ""); }, "不是 zip"},
        {"old.xlsx",
         [](const QString& p) {
             // The name ends in .xlsx, so the old format has to be recognised from the content.
             chenglan::testing::write_file(
                 p, QByteArray::fromHex("d0cf11e0a1b11ae1") + QByteArray(600, 0));
         },
         ".xls"},
        {"cut.xlsx",
         [&](const QString& p) {
             // A zip's directory sits at its end, so keeping the first half loses it.
             write_zip(p, with([](Members&) {}));
             QByteArray bytes = chenglan::testing::read_file(p);
             chenglan::testing::write_file(p, bytes.left(bytes.size() / 2));
         },
         "xlsx"},
        {"no_workbook.xlsx",
         [&](const QString& p) {
             // The package relationships go too, so nothing points to the workbook part, yet the
             // message must still name its usual path.
             write_zip(p, with([](Members& m) {
                           m.erase("xl/workbook.xml");
                           m.erase("_rels/.rels");
                       }));
         },
         "xl/workbook.xml"},
        {"no_sheet.xlsx",
         [&](const QString& p) {
             // The relationship stays and its target is gone, so the message has to name the part
             // it leads to.
             write_zip(p, with([](Members& m) { m.erase("xl/worksheets/sheet1.xml"); }));
         },
         "xl/worksheets/sheet1.xml"},
        {"bad_ref.xlsx",
         [&](const QString& p) {
             write_zip(p, with([](Members& m) {
                           m["xl/worksheets/sheet1.xml"] =
                               "<worksheet><sheetData><row r=\"1\"><c "
                               "r=\"1A\"><v>1</v></c></row></sheetData></worksheet>";
                       }));
         },
         "1A"},
        {"bad_row.xlsx",
         [&](const QString& p) {
             // Rows count from 1, so 0 is out of range even for a row without cells.
             write_zip(p, with([](Members& m) {
                           m["xl/worksheets/sheet1.xml"] =
                               "<worksheet><sheetData><row r=\"0\"/></sheetData></worksheet>";
                       }));
         },
         "行号"},
        {"sst_range.xlsx",
         [&](const QString& p) {
             // The table holds one string, so index 5 is past its end.
             write_zip(p, with([](Members& m) {
                           m["xl/worksheets/sheet1.xml"] =
                               "<worksheet><sheetData><row r=\"1\"><c r=\"B1\" "
                               "t=\"s\"><v>5</v></c></row></sheetData></worksheet>";
                       }));
         },
         "共享字符串 5"},
        {"sst_text.xlsx",
         [&](const QString& p) {
             write_zip(p, with([](Members& m) {
                           m["xl/worksheets/sheet1.xml"] =
                               "<worksheet><sheetData><row r=\"1\"><c r=\"B1\" "
                               "t=\"s\"><v>x</v></c></row></sheetData></worksheet>";
                       }));
         },
         "共享字符串索引"},
        {"sst_count.xlsx",
         [&](const QString& p) {
             // 4000000000 does not fit a signed 32-bit integer. The message must quote it
             // unchanged, so it may not wrap on the way.
             write_zip(p, with([](Members& m) {
                           m["xl/sharedStrings.xml"] =
                               "<sst uniqueCount=\"4000000000\"><si><t>x</t></si></sst>";
                       }));
         },
         "共享字符串表声明了 4000000000 条"},
        {"no_sst.xlsx",
         [&](const QString& p) {
             // The cell still asks for string 0, which does not exist once the table is gone.
             write_zip(p, with([](Members& m) { m.erase("xl/sharedStrings.xml"); }));
         },
         "共享字符串 0"},
        {"bad_number.xlsx",
         [&](const QString& p) {
             // A number must be valid to its end; 12abc may not be read as 12.
             write_zip(p, with([](Members& m) {
                           m["xl/worksheets/sheet1.xml"] =
                               "<worksheet><sheetData><row r=\"1\"><c "
                               "r=\"C1\"><v>12abc</v></c></row></sheetData></worksheet>";
                       }));
         },
         "12abc"},
        {"broken_xml.xlsx",
         [&](const QString& p) {
             write_zip(p, with([](Members& m) {
                           m["xl/worksheets/sheet1.xml"] = "<worksheet><sheetData><row>";
                       }));
         },
         "XML"},
        {"broken_workbook.xlsx",
         [&](const QString& p) {
             write_zip(p, with([](Members& m) { m["xl/workbook.xml"] = "<workbook"; }));
         },
         "xl/workbook.xml"},
        {"size_lie.xlsx",
         [&](const QString& p) {
             // The sheet declares ten bytes more than its data holds, in both headers.
             write_zip(p, with([](Members&) {}));
             QByteArray bytes = chenglan::testing::read_file(p);
             const QByteArray name = "xl/worksheets/sheet1.xml";
             // The name can occur in the local header, in the central directory and in other data.
             // Only places with a header signature at the right distance are changed: the name
             // starts 30 bytes into a local header and 46 into a central one, with the
             // uncompressed size at offsets 22 and 24. Changing both keeps the headers in
             // agreement, so only the data contradicts them.
             for (int at = bytes.indexOf(name); at >= 0; at = bytes.indexOf(name, at + 1)) {
                 int size_at = -1;
                 if (at >= 30 && bytes.mid(at - 30, 4) == "PK\x03\x04") size_at = at - 30 + 22;
                 if (at >= 46 && bytes.mid(at - 46, 4) == "PK\x01\x02") size_at = at - 46 + 24;
                 if (size_at < 0) continue;
                 quint32 size = 0;
                 // The size is stored low byte first, so it is read from the top byte down: F4 01
                 // 00 00 gives 500. The quint8 cast keeps bytes above 127 from being
                 // sign-extended.
                 for (int i = 3; i >= 0; --i) size = size << 8 | quint8(bytes[size_at + i]);
                 size += 10;
                 // Writes the low byte first again: 510 becomes FE 01 00 00.
                 for (int i = 0; i < 4; ++i) bytes[size_at + i] = char(size >> (8 * i));
             }
             chenglan::testing::write_file(p, bytes);
         },
         "xl/worksheets/sheet1.xml 已损坏：声明的大小与实际数据不符"},
        {"~$task.xlsx", [&](const QString& p) { write_zip(p, with([](Members&) {})); },
         "临时所有者文件"},
        {"missing.xlsx", [](const QString&) {}, "不存在"},
        {"folder.xlsx", [](const QString& p) { QDir().mkpath(p); }, "文件夹"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        // Every case has its own file name, so none finds a file left by another.
        const QString path = dir.file(c.name);
        c.make(path);
        expect_error(path, c.fragment);
    }
}

TEST(WorkbookReader, UnreadableFileIsAnAccessError) {
    TempDir dir;
    try {
        // No read follows, so the constructor itself has to throw. Callers can tell a file that is
        // missing from one they may not open by permission_denied, which must be false here.
        WorkbookReader reader(dir.file("nowhere.xlsx"));
        FAIL();
    } catch (const WorkbookAccessError& e) {
        EXPECT_FALSE(e.permission_denied());
    }
}
