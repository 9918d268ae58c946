/*
 * Edits small workbooks on disk and checks the result twice, as raw XML in the zip and as cells
 * read back. Each test builds a map of zip members, changes a few parts as text, writes it into
 * its own TempDir and opens it with WorkbookEditor or passes it to clear_row_in_place. Editor
 * changes show in read_sheet at once but reach the file only with a save, while clear_row_in_place
 * works on the file directly and returns whether it did so. The remaining tests cover refusals and
 * failures, where the file on disk must stay byte for byte as it was. TempDir is declared before
 * the editor in each test, so the editor is destroyed first.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <limits>
#include <regex>

#include "support/error.h"
#include "test_support/temp_dir.h"
#include "xlsx/workbook_editor.h"
#include "xlsx/workbook_reader.h"
#include "xlsx_test_support.h"

using namespace chenglan;
using namespace chenglan::xlsx;
using chenglan::testing::basic_workbook;
using chenglan::testing::Members;
using chenglan::testing::read_file;
using chenglan::testing::read_zip;
using chenglan::testing::TempDir;
using chenglan::testing::write_zip;

namespace {

const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// The r attributes of <row> and <c> elements in document order.
std::vector<std::string> references(const std::string& xml, const char* element) {
    std::vector<std::string> refs;
    // The pattern wants r as the first attribute, directly after the element name, so "<c r="
    // cannot match "<cols" or "<col". The letters are optional, which lets the same pattern read
    // "5" from a row and "B5" from a cell.
    const std::regex pattern(std::string("<") + element + " r=\"([A-Z]*[0-9]+)\"");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), pattern);
         it != std::sregex_iterator(); ++it) {
        refs.push_back((*it)[1]);
    }
    return refs;
}

// A task-like sheet: row 2 styled, a shared formula in M2:M4, a calculation chain.
Members formula_workbook() {
    // M3 and M4 hold only si="0" and take their formula from M2, the first cell of the group. The
    // formula mixes B2, $B$2 and A$1 so that a move down shows which parts shift: one row further
    // it must read B3*$B$2+A$1. The stored values 49, 56 and 63 differ, so each cell can be told
    // apart in the saved XML.
    const std::string rows =
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>"
        "<row r=\"2\" spans=\"1:13\"><c r=\"A2\" s=\"1\" t=\"s\"><v>2</v></c><c r=\"B2\" "
        "s=\"1\"><v>7</v></c>"
        "<c r=\"M2\" s=\"1\"><f t=\"shared\" ref=\"M2:M4\" "
        "si=\"0\">B2*$B$2+A$1</f><v>49</v></c></row>"
        "<row r=\"3\" spans=\"1:13\"><c r=\"A3\" t=\"s\"><v>3</v></c><c r=\"B3\"><v>8</v></c>"
        "<c r=\"M3\"><f t=\"shared\" si=\"0\"/><v>56</v></c></row>"
        "<row r=\"4\" spans=\"1:13\"><c r=\"A4\" t=\"s\"><v>3</v></c><c r=\"B4\"><v>9</v></c>"
        "<c r=\"M4\"><f t=\"shared\" si=\"0\"/><v>63</v></c></row>";
    // The strings have the indexes 0 to 3, so A2 reads 甲 and both A3 and A4 read 乙. Style 1 is the
    // second xf; row 2 uses it so a test can see whether clearing keeps it.
    Members m = basic_workbook(
        rows, "<si><t>昵称</t></si><si><t>路径</t></si><si><t>甲</t></si><si><t>乙</t></si>",
        "<xf numFmtId=\"0\"/><xf numFmtId=\"0\" fontId=\"1\" applyFont=\"1\"/>");
    std::string& sheet = m["xl/worksheets/sheet1.xml"];
    // 11 is the length of "<sheetData>". The tag is replaced by itself with the dimension in
    // front, where the schema wants it.
    sheet.replace(sheet.find("<sheetData>"), 11, "<dimension ref=\"A1:M4\"/><sheetData>");
    // The chain needs three entries to be a proper part of the package: the member itself, a
    // relationship from the workbook and a content type. A test that expects it to go must look in
    // all three places.
    m["xl/calcChain.xml"] =
        "<calcChain xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
        "<c r=\"M2\" i=\"1\"/><c r=\"M3\"/><c r=\"M4\"/></calcChain>";
    std::string& rels = m["xl/_rels/workbook.xml.rels"];
    // Relationship ids must be unique within this part, so the new one may not repeat an id that
    // basic_workbook writes.
    rels.insert(rels.find("</Relationships>"), "<Relationship Id=\"rId9\" Type=\"" + kRel +
                                                   "/calcChain\" Target=\"calcChain.xml\"/>");
    std::string& types = m["[Content_Types].xml"];
    types.insert(types.find("</Types>"),
                 "<Override PartName=\"/xl/calcChain.xml\" ContentType=\"application/"
                 "vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml\"/>");
    return m;
}

// Hidden entries are listed too, so a leftover temporary file with a hidden name would not go
// unnoticed.
QStringList folder_entries(const QString& path) {
    return QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

}  // namespace

TEST(WorkbookEditor, InsertsRowsAndCellsInOrder) {
    TempDir dir;
    const QString path = dir.file("t.xlsx");
    // Row 2 has a gap at C, and rows 1, 3 and 4 are missing, so the edits can insert before,
    // between and after what is there.
    Members m = basic_workbook(
        "<row r=\"2\" spans=\"2:4\"><c r=\"B2\"><v>1</v></c><c r=\"D2\"><v>2</v></c></row>"
        "<row r=\"5\"><c r=\"B5\"><v>3</v></c></row>");
    std::string& sheet = m["xl/worksheets/sheet1.xml"];
    sheet.replace(sheet.find("<sheetData>"), 11, "<dimension ref=\"B2:D5\"/><sheetData>");
    write_zip(path, m);

    WorkbookEditor editor(path);
    // The edits are given out of order on purpose; position in the file must follow row and
    // column, not the order of the calls. F2 and Z9 leave gaps behind them, and (5, 2) replaces a
    // value already there.
    const struct {
        int row;
        int column;
        CellValue value;
    } edits[] = {{2, 3, CellValue("中")},   {2, 1, CellValue(0.5)}, {2, 6, CellValue("尾")},
                 {1, 1, CellValue("首")},   {3, 2, CellValue(42)},  {9, 26, CellValue("Z")},
                 {5, 2, CellValue("替换")}, {4, 1, CellValue()}};
    for (const auto& e : edits) editor.set_cell(e.row, e.column, e.value);
    editor.save();

    const std::string xml = read_zip(path)["xl/worksheets/sheet1.xml"];
    // Row 4 is missing: writing an empty value to A4, where there was no cell, creates neither a
    // cell nor a row.
    EXPECT_EQ(references(xml, "row"), (std::vector<std::string>{"1", "2", "3", "5", "9"}));
    EXPECT_EQ(references(xml, "c"),
              (std::vector<std::string>{"A1", "A2", "B2", "C2", "D2", "F2", "B3", "B5", "Z9"}));
    // The ranges grow with the new cells: the dimension from B2:D5 to A1:Z9 because of A1 and Z9,
    // and the spans of row 2 from 2:4 to 1:6 because of A2 and F2.
    EXPECT_NE(xml.find("<dimension ref=\"A1:Z9\"/>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("spans=\"1:6\""), std::string::npos) << xml;

    const Sheet s = read_active_sheet(path);
    // The fifth text is empty because E2 was never written; the reader fills the gap so that
    // positions in the list match columns.
    EXPECT_EQ(s.row_texts(2, 6), (QStringList{"0.5", "1", "中", "2", "", "尾"}));
    EXPECT_EQ(s.cell_text(1, 1), QStringLiteral("首"));
    EXPECT_EQ(s.cell_text(3, 2), QStringLiteral("42"));
    EXPECT_EQ(s.cell_text(5, 2), QStringLiteral("替换"));
    EXPECT_EQ(s.cell_text(9, 26), QStringLiteral("Z"));
    EXPECT_EQ(s.last_used_row(), 9);
}

TEST(WorkbookEditor, ClearingTheFirstCellOfASharedFormulaHandsItOn) {
    TempDir dir;
    const QString path = dir.file("t.xlsx");
    write_zip(path, formula_workbook());
    const Members before = read_zip(path);

    WorkbookEditor editor(path);
    editor.clear_row(2);
    EXPECT_TRUE(editor.is_modified());
    // Read before the save, so this shows the pending edits and not the file. A cleared cell
    // counts as absent here, although its element with the style stays in the XML.
    const Sheet now = editor.read_sheet();
    for (int column : {1, 2, 13}) EXPECT_EQ(now.cell(2, column), nullptr) << column;
    EXPECT_EQ(now.cell_text(3, 13), QStringLiteral("56"));
    editor.save();
    EXPECT_FALSE(editor.is_modified());

    const Members after = read_zip(path);
    const std::string& xml = after.at("xl/worksheets/sheet1.xml");
    // The cleared cells keep their style; the next cell of the group carries the moved formula.
    EXPECT_NE(xml.find("<c r=\"A2\" s=\"1\"/><c r=\"B2\" s=\"1\"/><c r=\"M2\" s=\"1\"/>"),
              std::string::npos)
        << xml;
    // The range shrinks from M2:M4 to M3:M4 and the relative B2 becomes B3, while $B$2 and A$1
    // stay. If M2 were just emptied, M3 and M4 would refer to a group without a formula.
    EXPECT_NE(
        xml.find("<c r=\"M3\"><f t=\"shared\" ref=\"M3:M4\" si=\"0\">B3*$B$2+A$1</f><v>56</v></c>"),
        std::string::npos)
        << xml;
    // The last cell of the group needs no change, since it still finds its formula through si="0".
    EXPECT_NE(xml.find("<c r=\"M4\"><f t=\"shared\" si=\"0\"/><v>63</v></c>"), std::string::npos);

    // A removed formula leaves the calculation chain stale: it goes, with its relationship and
    // type.
    EXPECT_EQ(after.count("xl/calcChain.xml"), 0u);
    EXPECT_EQ(after.at("xl/_rels/workbook.xml.rels").find("calcChain"), std::string::npos);
    EXPECT_EQ(after.at("[Content_Types].xml").find("calcChain"), std::string::npos);
    // Asks the spreadsheet program to recalculate everything when it opens the file, now that the
    // chain is gone.
    EXPECT_NE(after.at("xl/workbook.xml").find("fullCalcOnLoad=\"1\""), std::string::npos);
    // The string 甲 was used by the cleared A2 alone, yet the table stays as it was: its entries
    // are found by index, and taking one out would shift those behind it.
    EXPECT_EQ(after.at("xl/sharedStrings.xml"), before.at("xl/sharedStrings.xml"));
    EXPECT_EQ(after.at("xl/styles.xml"), before.at("xl/styles.xml"));
    EXPECT_EQ(after.at("_rels/.rels"), before.at("_rels/.rels"));
}

TEST(WorkbookEditor, EditsWithoutRemovingAFormulaKeepTheCalculationChain) {
    TempDir dir;
    const QString path = dir.file("t.xlsx");
    write_zip(path, formula_workbook());
    const Members before = read_zip(path);

    WorkbookEditor editor(path);
    // Neither edit touches a cell with a formula. B4 feeds M4, but the formula in M4 remains, so
    // the list of formula cells in the chain is still right.
    editor.set_cell(3, 1, QStringLiteral("丙"));
    editor.clear_cell(4, 2);
    editor.save();
    const Members after = read_zip(path);
    // The string table is among the unchanged parts because text goes into the cell itself unless
    // shared storage is chosen.
    for (const char* name : {"xl/calcChain.xml", "xl/_rels/workbook.xml.rels",
                             "[Content_Types].xml", "xl/sharedStrings.xml"}) {
        EXPECT_EQ(after.at(name), before.at(name)) << name;
    }
    const std::string& xml = after.at("xl/worksheets/sheet1.xml");
    EXPECT_NE(xml.find("<c r=\"A3\" t=\"inlineStr\"><is><t>丙</t></is></c>"), std::string::npos)
        << xml;
    // The first cell of the group was not edited, so the formula keeps its original place and
    // range.
    EXPECT_NE(xml.find("<f t=\"shared\" ref=\"M2:M4\" si=\"0\">B2*$B$2+A$1</f><v>49</v>"),
              std::string::npos);
    EXPECT_NE(xml.find("<c r=\"M4\"><f t=\"shared\" si=\"0\"/><v>63</v></c>"), std::string::npos);
}

TEST(WorkbookEditor, SharedTextStorage) {
    TempDir dir;
    const QString with_table = dir.file("with.xlsx");
    write_zip(with_table, formula_workbook());
    const Members before = read_zip(with_table);
    {
        WorkbookEditor editor(with_table);
        editor.set_text_storage(TextStorage::Shared);
        // An exact match is found in the table, so the cell can use the existing index and the
        // part is saved unchanged.
        editor.set_cell(3, 1, QStringLiteral("甲"));  // already in the table
        editor.save();
        EXPECT_EQ(read_zip(with_table).at("xl/sharedStrings.xml"),
                  before.at("xl/sharedStrings.xml"));
        // The same editor goes on after a save. Two cells get the same new text, which must add
        // one entry and not two: the table grows from 4 strings to 5.
        editor.set_cell(4, 1, QStringLiteral("新的 "));
        editor.set_cell(5, 1, QStringLiteral("新的 "));
        editor.save();
    }
    const std::string sst = read_zip(with_table).at("xl/sharedStrings.xml");
    // The trailing space needs xml:space="preserve", or a reader may drop it.
    EXPECT_NE(sst.find("<si><t xml:space=\"preserve\">新的 </t></si></sst>"), std::string::npos)
        << sst;
    EXPECT_NE(sst.find("uniqueCount=\"5\""), std::string::npos) << sst;
    // Reading the cells back checks the indexes too; a right table with wrong indexes in the cells
    // would fail here.
    Sheet s = read_active_sheet(with_table);
    EXPECT_EQ(s.cell_text(3, 1), QStringLiteral("甲"));
    EXPECT_EQ(s.cell_text(4, 1), QStringLiteral("新的 "));
    EXPECT_EQ(s.cell_text(5, 1), QStringLiteral("新的 "));

    // A workbook without a table gets one, with its relationship and content type.
    const QString without = dir.file("without.xlsx");
    write_zip(without, basic_workbook("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"));
    WorkbookEditor editor(without);
    editor.set_text_storage(TextStorage::Shared);
    editor.set_cell(1, 2, QStringLiteral("文字"));
    editor.save();
    const Members after = read_zip(without);
    EXPECT_EQ(after.count("xl/sharedStrings.xml"), 1u);
    EXPECT_NE(after.at("[Content_Types].xml").find("/xl/sharedStrings.xml"), std::string::npos);
    EXPECT_NE(after.at("xl/_rels/workbook.xml.rels").find("sharedStrings"), std::string::npos);
    s = read_active_sheet(without);
    EXPECT_EQ(s.row_texts(1), (QStringList{"1", "文字"}));
}

TEST(WorkbookEditor, ReplacesDataValidationsInSchemaPosition) {
    TempDir dir;
    const QString path = dir.file("t.xlsx");
    Members m = basic_workbook("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>");
    std::string& sheet = m["xl/worksheets/sheet1.xml"];
    // Surrounds the old rule with its neighbours, merged cells before and hyperlinks after, so
    // that the position of the new list can be checked. The extension list holds a second set of
    // validations in the newer x14 form and nothing else.
    sheet.replace(sheet.find("</sheetData>"), 12,
                  "</sheetData><mergeCells count=\"1\"><mergeCell ref=\"C1:D1\"/></mergeCells>"
                  "<dataValidations count=\"1\"><dataValidation type=\"whole\" sqref=\"A1\">"
                  "<formula1>1</formula1></dataValidation></dataValidations>"
                  "<hyperlinks><hyperlink ref=\"B1\" display=\"x\"/></hyperlinks>"
                  "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" "
                  "header=\"0.3\" footer=\"0.3\"/>"
                  "<extLst><ext uri=\"{CCE6A557-97BC-4b89-ADB6-D9C93CAAB3DF}\" "
                  "xmlns:x14=\"http://schemas.microsoft.com/office/spreadsheetml/2009/9/main\">"
                  "<x14:dataValidations count=\"1\"/></ext></extLst>");
    write_zip(path, m);

    WorkbookEditor editor(path);
    DataValidation rule = DataValidation::list(QStringLiteral("F2:F2000"), {"关闭", "打开"});
    rule.error_title = QStringLiteral("无效选项");
    rule.error = QStringLiteral("请从下拉选项中选择。");
    // The second rule covers two ranges, separated by a space as sqref writes them. It is still
    // one rule, so the count below is 2.
    editor.set_data_validations(
        {rule, DataValidation::list(QStringLiteral("J2:J2000 L2:L9"), {"a", "b"})});
    editor.save();
    std::string xml = read_zip(path).at("xl/worksheets/sheet1.xml");
    // The search includes the count, so it also tells replacing from appending: with the old rule
    // kept, the list would hold 3.
    const size_t merge = xml.find("<mergeCells"), valid = xml.find("<dataValidations count=\"2\">"),
                 links = xml.find("<hyperlinks");
    ASSERT_NE(valid, std::string::npos) << xml;
    // The elements of a worksheet have a fixed order in the schema, and Excel may report a file as
    // damaged when it is broken. The list must stand after mergeCells and before hyperlinks.
    EXPECT_LT(merge, valid);
    EXPECT_LT(valid, links);
    EXPECT_EQ(xml.find("type=\"whole\""), std::string::npos);
    // The x14 validations have to go with the old ones, or they would still apply beside the new
    // rules.
    EXPECT_EQ(xml.find("extLst"), std::string::npos);
    // Fixed options are stored as one quoted text, joined with commas.
    EXPECT_NE(xml.find("<formula1>\"关闭,打开\"</formula1>"), std::string::npos);
    EXPECT_NE(xml.find("errorTitle=\"无效选项\" error=\"请从下拉选项中选择。\""),
              std::string::npos);

    // An empty list removes the element altogether instead of leaving one with a count of 0.
    editor.set_data_validations({});
    editor.save();
    xml = read_zip(path).at("xl/worksheets/sheet1.xml");
    EXPECT_EQ(xml.find("dataValidation"), std::string::npos);
    EXPECT_NE(xml.find("<hyperlinks>"), std::string::npos);
}

TEST(WorkbookEditor, RefusedValuesChangeNothing) {
    TempDir dir;
    const QString path = dir.file("t.xlsx");
    write_zip(path, formula_workbook());
    WorkbookEditor editor(path);
    // XML spreadsheets have no number form for infinity, and a cell takes at most 32767
    // characters, so 40000 is too long. Rows and columns count from 1, and the last column is
    // 16384; 0 and 16385 lie just outside.
    EXPECT_THROW(editor.set_cell(2, 2, std::numeric_limits<double>::infinity()), Error);
    EXPECT_THROW(editor.set_cell(2, 2, QString(40000, QLatin1Char('x'))), Error);
    EXPECT_THROW(editor.set_cell(0, 1, 1), Error);
    EXPECT_THROW(editor.set_cell(1, 16385, 1), Error);
    EXPECT_THROW(editor.set_cell(1, 1, 1, QStringLiteral("没有这页")), Error);
    EXPECT_THROW(editor.set_data_validations({DataValidation{}}), Error);
    // The checks come before any change: after all these refusals there is nothing to save, and B2
    // still reads 7.
    EXPECT_FALSE(editor.is_modified());
    EXPECT_EQ(editor.read_sheet().cell_text(2, 2), QStringLiteral("7"));
    // Excel uses the prefix "~$" for the lock file it keeps beside an open workbook.
    EXPECT_THROW(WorkbookEditor(dir.file("~$t.xlsx")), Error);
}

TEST(WorkbookEditor, FailedSaveLeavesTheWorkbookAndNoTemporaryFile) {
    const struct Case {
        const char* name;
        // Breaks the save after the editor has opened folder/t.xlsx; returns the folder that now
        // holds the original.
        std::function<QString(const TempDir&, WorkbookEditor&)> sabotage;
    } cases[] = {
        {"target is a folder",
         [](const TempDir& dir, WorkbookEditor& editor) {
             // A folder now has the name of the target, so the finished file cannot be put there.
             QDir().mkpath(dir.file("folder/other.xlsx"));
             EXPECT_THROW(editor.save_as(dir.file("folder/other.xlsx")), Error);
             return dir.file("folder");
         }},
        {"folder is gone",
         [](const TempDir& dir, WorkbookEditor& editor) {
             EXPECT_TRUE(QDir().rename(dir.file("folder"), dir.file("moved")));
             EXPECT_THROW(editor.save(), Error);
             // A failed save must not bring the missing folder back.
             EXPECT_FALSE(QFileInfo::exists(dir.file("folder")));
             return dir.file("moved");
         }},
        {"target below a file",
         [](const TempDir& dir, WorkbookEditor& editor) {
             EXPECT_THROW(editor.save_as(dir.file("folder/t.xlsx/inner.xlsx")), Error);
             return dir.file("folder");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        QDir().mkpath(dir.file("folder"));
        const QString path = dir.file("folder/t.xlsx");
        write_zip(path, formula_workbook());
        // Taken before the editor opens the file, for a comparison of bytes and not only of cells.
        const QByteArray original = read_file(path);

        WorkbookEditor editor(path);
        editor.clear_row(2);
        editor.set_cell(3, 1, QStringLiteral("改"));
        const QString folder = c.sabotage(dir, editor);
        EXPECT_EQ(read_file(folder + "/t.xlsx"), original);
        for (const QString& entry : folder_entries(folder)) {
            // The entry other.xlsx is the folder the first case makes. Any other name would be
            // something the failed save left behind.
            EXPECT_TRUE(entry == "t.xlsx" || entry == "other.xlsx") << entry.toStdString();
        }
        // The edits are still pending after the failure, so the caller can try to save again, for
        // instance under another path.
        EXPECT_TRUE(editor.is_modified());
    }
}

// A row is cleared in the sheet's text when the sheet is plain: the cells read as after the
// editor's clear_row, their styles stay, and every byte around the row is as it was.
TEST(ClearRowInPlace, ClearsLikeTheEditorAndLeavesTheRestAsItWas) {
    const std::string header =
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\">"
        "<v>1</v></c></row>\n";
    // The row has one cell of each storage kind: a shared string, an inline string with an entity,
    // a number and a boolean. Cells with and without a style alternate, and the height on the row
    // itself has to survive.
    const std::string target =
        "<row r=\"2\" spans=\"1:4\" ht=\"20\"><c r=\"A2\" s=\"1\" t=\"s\"><v>2</v></c>"
        "<c r=\"B2\" t=\"inlineStr\"><is><t xml:space=\"preserve\"> /a &amp; b.mp4</t></is></c>"
        "<c r=\"C2\" s=\"1\"><v>3.5</v></c><c r=\"D2\" t=\"b\"><v>1</v></c></row>";
    const std::string after =
        "\n<row r=\"3\"><c r=\"A3\" t=\"s\"><v>3</v></c><c r=\"B3\" t='inlineStr'><is><t>x</t>"
        "</is></c></row>";
    const Members plain = basic_workbook(
        header + target + after,
        "<si><t>昵称</t></si><si><t>路径</t></si><si><t>甲</t></si><si><t>乙</t></si>",
        "<xf numFmtId=\"0\"/><xf numFmtId=\"0\" fontId=\"1\" applyFont=\"1\"/>");
    TempDir dir;
    // Two equal files, one for each way of clearing, so that the results can be compared with each
    // other.
    const QString ours = dir.file("ours.xlsx");
    const QString editors = dir.file("editors.xlsx");
    write_zip(ours, plain);
    write_zip(editors, plain);

    std::vector<std::string> seen;
    // The callback gets the cells of the first row and of the row to be cleared, and its answer
    // decides whether the file is changed. The cells arrive decoded: &amp; as &, the boolean 1 as
    // TRUE, and the shared strings already looked up.
    EXPECT_TRUE(clear_row_in_place(ours, 2, [&](const auto& first_row, const auto& cells) {
        for (const Cell& c : first_row) seen.push_back(c.text.toStdString());
        for (const Cell& c : cells) seen.push_back(c.text.toStdString());
        return true;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"昵称", "路径", "甲", " /a & b.mp4", "3.5", "TRUE"}));
    {
        WorkbookEditor editor(editors);
        editor.clear_row(2);
        editor.save();
    }
    // Compares positions and texts only, because the two ways may write different XML for the same
    // cells. Row 2 is missing from the expected list, as cells without a value are not returned.
    const auto cells_of = [](const QString& path) {
        std::vector<std::string> out;
        const Sheet sheet = read_active_sheet(path);
        for (const Cell& c : sheet.cells())
            out.push_back(std::to_string(c.row) + "," + std::to_string(c.column) + "=" +
                          c.text.toStdString());
        return out;
    };
    EXPECT_EQ(cells_of(ours), cells_of(editors));
    EXPECT_EQ(cells_of(ours),
              (std::vector<std::string>{"1,1=昵称", "1,2=路径", "3,1=乙", "3,2=x"}));

    const std::string before_sheet = plain.at("xl/worksheets/sheet1.xml");
    const std::string sheet = read_zip(ours).at("xl/worksheets/sheet1.xml");
    const size_t at = before_sheet.find(target);
    ASSERT_NE(at, std::string::npos);
    // Everything before the row is compared from the start of the text, and everything after it
    // from the end, because the cleared row is shorter and moves the rest forward.
    EXPECT_EQ(sheet.substr(0, at), before_sheet.substr(0, at));
    EXPECT_EQ(sheet.substr(sheet.size() - (before_sheet.size() - at - target.size())),
              before_sheet.substr(at + target.size()));
    // The cells lose their type along with the value: B2 and D2 keep only the reference, A2 and C2
    // also the style.
    EXPECT_NE(sheet.find("<row r=\"2\" spans=\"1:4\" ht=\"20\"><c r=\"A2\" s=\"1\"/><c r=\"B2\"/>"
                         "<c r=\"C2\" s=\"1\"/><c r=\"D2\"/></row>"),
              std::string::npos)
        << sheet;
    // Untouched parts are copied as they were.
    EXPECT_EQ(read_zip(ours).at("xl/sharedStrings.xml"), plain.at("xl/sharedStrings.xml"));
}

// Whatever needs more than the row's text, and a row the caller does not accept, leaves the file
// exactly as it was for the editor to deal with.
TEST(ClearRowInPlace, LeavesTheFileAloneWhenTheSheetIsNotPlain) {
    const std::string rows =
        "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>h</t></is></c></row>"
        "<row r=\"2\"><c r=\"A2\"><v>1</v></c></row>";
    const auto with_rows = [](const std::string& r) { return basic_workbook(r); };
    // The accept field is what the callback answers. It is true in all cases but the last, so
    // there the sheet itself is no obstacle and only the caller's no stops the change.
    const struct {
        const char* label;
        Members workbook;
        int row;
        bool accept;
    } cases[] = {
        {"a formula in another row",
         with_rows(rows + "<row r=\"3\"><c r=\"A3\"><f>A2</f></c></row>"), 2, true},
        {"a comment among the rows", with_rows(rows + "<!-- </row> -->"), 2, true},
        {"a calculation chain", formula_workbook(), 2, true},
        {"cells out of order",
         with_rows("<row r=\"2\"><c r=\"B2\"><v>1</v></c><c r=\"A2\"><v>2</v></c></row>"), 2, true},
        {"rows out of order", with_rows(rows + "<row r=\"1\"><c r=\"B1\"><v>1</v></c></row>"), 2,
         true},
        {"a row of styles only", with_rows(rows + "<row r=\"3\"><c r=\"A3\" s=\"0\"/></row>"), 3,
         true},
        {"a row that is not there", with_rows(rows), 9, true},
        {"the caller says no", with_rows(rows), 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const QString path = dir.file("book.xlsx");
        write_zip(path, c.workbook);
        const QByteArray before = read_file(path);
        EXPECT_FALSE(
            clear_row_in_place(path, c.row, [&](const auto&, const auto&) { return c.accept; }));
        // Compares the file as a whole and not its unpacked members, so writing the same content
        // again into a different zip would also be noticed.
        EXPECT_EQ(read_file(path), before);
    }
}
