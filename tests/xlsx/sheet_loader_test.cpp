/*
 * Reads the same worksheet XML in several ways and requires the same cells, or the same failure,
 * each time. The first tests compare a parse of the complete document with load_sheet_part, which
 * splits the rows into runs of a given size. The later ones pack the XML into a zip in memory, let
 * load_sheet_rows push the rows into a Collect sink, and compare the text it gathers with the rows
 * load_sheet_part returns. Cells are turned into strings before comparing, so one mismatch shows
 * row, column and text together. The loaders borrow the string and style tables of a Fixture,
 * which therefore has to outlive each load.
 */
#include <gtest/gtest.h>

#include "support/error.h"
#include "xlsx/cell_ref.h"
#include "xlsx/sheet_loader.h"
#include "xlsx/xml_text.h"
#include "xlsx/zip_package.h"

using namespace chenglan;
using namespace chenglan::xlsx;

namespace {

// The start tag is left open on purpose: every document adds its own closing tags, and some of the
// malformed ones leave them out.
const std::string kOpen =
    "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";

// Makes a fresh mutable copy for each reading, so that nothing a parser does to its buffer can
// reach the next reading of the same text.
std::vector<char> bytes(const std::string& text) {
    return std::vector<char>(text.begin(), text.end());
}

// The name is built from the row and column stored in the cell, not from the r attribute in the
// XML, so a cell written without a reference shows the position the loader worked out for it.
std::string describe(const Sheet& sheet) {
    std::string out;
    for (const Cell& c : sheet.cells()) {
        out += cell_name(c.row, c.column).toStdString() + "=" + c.text.toStdString() + ";";
    }
    return out;
}

struct Fixture {
    // Cells of type "s" index this table from zero: <v>0</v> reads as 共享 and <v>1</v> as 第二. An
    // index of 2 or more has no entry.
    std::vector<QString> strings{QStringLiteral("共享"), QStringLiteral("第二")};
    CellStyles styles;
    // The source holds pointers to this fixture's members, not copies. Use it only while the
    // fixture is alive.
    SheetSource source() const {
        SheetSource s;
        s.path = QStringLiteral("表.xlsx");
        s.sheet_name = QStringLiteral("Sheet1");
        s.strings = &strings;
        s.styles = &styles;
        return s;
    }
    // The reference result: the document is parsed in one piece and the loader walks the finished
    // tree. The string is built before doc and buffer go out of scope, so it does not depend on
    // either of them.
    std::string through_dom(const std::string& xml) const {
        std::vector<char> buffer = bytes(xml);
        pugi::xml_document doc;
        parse_part(doc, buffer, pugi::parse_default | pugi::parse_ws_pcdata_single, "表.xlsx",
                   "sheet");
        return describe(load_sheet(doc.document_element(), source()));
    }
    // The result to be checked: the same text goes through the run-splitting loader. A small chunk
    // asks for many short runs, and a chunk larger than the text leaves nothing to split.
    std::string in_runs(const std::string& xml, size_t chunk) const {
        std::vector<char> buffer = bytes(xml);
        return describe(load_sheet_part(buffer, source(), "sheet", chunk));
    }
};

}  // namespace

// Rows are parsed in runs split at "</row>"; every split must read like the whole document.
TEST(SheetLoader, RunsOfRowsReadLikeTheWholeDocument) {
    Fixture f;
    // The second row and its cells carry no references, so their places follow from what came
    // before: after row 1 they become A2 and B2. Row 8 is empty and adds nothing to the
    // description. The escaped "&lt;row&gt;" must come back as text and not be taken for a tag.
    const std::string rows =
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"C1\" t=\"inlineStr\"><is><t "
        "xml:space=\"preserve\"> 行 &amp; 内 </t></is></c></row>\n"
        "<row><c><v>2.5</v></c><c t=\"s\"><v>1</v></c></row>"
        "<row r=\"7\" spans=\"1:2\"><c r=\"B7\" t=\"str\"><f>A1</f><v>&lt;row&gt;</v></c></row>"
        "<row r=\"8\"/><row r=\"9\"><c r=\"A9\" t=\"e\"><v>#N/A</v></c></row>";
    const std::string documents[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + kOpen +
            "<dimension ref=\"A1:C9\"/><sheetData>" + rows +
            "</sheetData><pageMargins left=\"0.7\"/></worksheet>",
        // A prefixed namespace.
        "<x:worksheet "
        "xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><x:sheetData>" +
            [&] {
                // Derives the prefixed rows from the plain ones, so both documents hold the same
                // cells and the expected text below fits both.
                std::string p = rows;
                for (const char* tag : {"row", "c", "v", "f", "is", "t"}) {
                    for (const std::string& from :
                         {std::string("<") + tag, std::string("</") + tag}) {
                        // Puts the prefix after "<" or "</": "<row" becomes "<x:row" and "</c"
                        // becomes "</x:c".
                        const std::string to =
                            from[1] == '/' ? "</x:" + from.substr(2) : "<x:" + from.substr(1);
                        // The search goes on behind the replaced text, so a tag that already has
                        // its prefix is not looked at again.
                        for (size_t at = p.find(from); at != std::string::npos;
                             at = p.find(from, at + to.size())) {
                            // The character after the match must end the name. Without this test
                            // "<t" would also match the start of any longer element name beginning
                            // with t.
                            const char next = p[at + from.size()];
                            if (next == '>' || next == ' ' || next == '/')
                                p.replace(at, from.size(), to);
                        }
                    }
                }
                return p;
            }() +
            "</x:sheetData></x:worksheet>",
        // A comment holding "</row>": only the whole document reads it right.
        kOpen + "<sheetData>" + rows +
            "<row r=\"10\"><c r=\"A10\"><v>1</v></c><!-- </row><row r=\"11\"> "
            "--></row></sheetData></worksheet>",
    };
    for (const std::string& xml : documents) {
        SCOPED_TRACE(xml.substr(0, 60));
        const std::string expected = f.through_dom(xml);
        // This is a substring search, not an equality, because the document with the comment also
        // holds A10. It also keeps the comparison below from passing on two equally wrong
        // readings.
        EXPECT_NE(expected.find("A1=共享;C1= 行 & 内 ;A2=2.5;B2=第二;B7=<row>;A9=#N/A;"),
                  std::string::npos)
            << expected;
        // One byte asks for the shortest runs, 13 and 100 put the limits at uneven places, and 1
        // << 20 is larger than any of these documents, so they stay in one run.
        for (size_t chunk : {size_t(1), size_t(13), size_t(100), size_t(1) << 20}) {
            EXPECT_EQ(f.in_runs(xml, chunk), expected) << chunk;
        }
    }
}

TEST(SheetLoader, MalformedXmlInAnyRunIsReported) {
    Fixture f;
    // The faults lie in different places: a cell left open in the second row, an element left open
    // after the rows, a missing end of the worksheet, and a text that stops inside sheetData. The
    // NUL is added as a one-character std::string, since a string literal would be cut off at it
    // when appended.
    const std::string cases[] = {
        kOpen +
            "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row>\n<row r=\"2\"><c "
            "r=\"A2\"><v>1</v></row></sheetData></worksheet>",
        kOpen + "<sheetData><row r=\"1\"/></sheetData><pageMargins></worksheet>",
        kOpen + "<sheetData><row r=\"1\"/></sheetData>",
        kOpen + "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row>",
        // A NUL between rows would end a run quietly, losing the rows after it.
        kOpen + "<sheetData><row r=\"1\"/>" + std::string(1, '\0') +
            "<row r=\"2\"><c r=\"A2\"><v>1</v></c></row></sheetData></worksheet>",
    };
    for (const std::string& xml : cases) {
        SCOPED_TRACE(xml);
        for (size_t chunk : {size_t(1), size_t(1) << 20}) {
            try {
                f.in_runs(xml, chunk);
                // Reached only if nothing was thrown. It records a failure without leaving the
                // loop, so the remaining chunk sizes and cases still run.
                ADD_FAILURE() << "no error, chunk " << chunk;
            } catch (const Error& e) {
                // The message has to name the workbook as well as the kind of fault; the path
                // comes from the fixture's source.
                EXPECT_TRUE(e.message().contains(QStringLiteral("表.xlsx"))) << e.what();
                EXPECT_TRUE(e.message().contains(QStringLiteral("XML"))) << e.what();
            }
        }
    }
}

namespace {

// Cells as a row-at-a-time reader hands them over, kinds and formulas included.
std::string describe_cell(const Cell& c) {
    // Kind and formula flag are part of the string, so a number read as text, or a formula cell
    // read as a plain value, differs even when the text is equal.
    return cell_name(c.row, c.column).toStdString() + "=" + std::to_string(int(c.kind)) +
           (c.formula ? "f" : "") + ":" + c.text.toStdString() + ";";
}

// Gathers the rows in the form describe_rows gives, so the two strings can be compared directly.
struct Collect : RowSink {
    std::string seen;
    int restarts = 0;
    void row(int number, Cell* begin, Cell* end) override {
        seen += "|" + std::to_string(number) + "|";
        for (Cell* c = begin; c != end; ++c) {
            EXPECT_EQ(c->row, number);
            seen += describe_cell(*c);
        }
    }
    // After a restart the rows come again from the first one. What was seen so far must be
    // dropped, or those rows would appear twice.
    void restart() override {
        ++restarts;
        seen.clear();
    }
};

// Must keep the same layout as Collect::row; a change to one of them needs the same change in the
// other.
std::string describe_rows(const Sheet& sheet) {
    std::string out;
    for (const Sheet::RowView& row : sheet.rows()) {
        out += "|" + std::to_string(row.number()) + "|";
        for (const Cell& c : row) out += describe_cell(c);
    }
    return out;
}

// Every form of row the scanner reads itself or hands to pugixml, `count` times over.
std::string varied_rows(int count, int first_row = 1) {
    std::string rows;
    for (int i = 0; i < count; ++i) {
        // Row numbers run on from first_row. With first_row 1 and i = 8 the first form gives row
        // 9, whose cell D9 holds 8.5 and whose column C is skipped.
        const std::string r = std::to_string(first_row + i);
        switch (i % 8) {
            case 0:
                rows += "<row r=\"" + r + "\" spans=\"1:4\"><c r=\"A" + r +
                        "\" t=\"s\"><v>0</v></c><c r=\"B" + r + "\" s=\"0\" t=\"s\"><v>" +
                        std::to_string(i % 2) + "</v></c><c r=\"D" + r + "\"><v>" +
                        std::to_string(i) + ".5</v></c></row>";
                break;
            case 1:
                rows +=
                    "<row r='" + r + "'>\n  <c r='A" + r +
                    "' t='inlineStr'><is><t xml:space='preserve'> 行内 </t></is></c>\n  <c><v>" +
                    std::to_string(i) + "</v></c>\n</row>\n";
                break;
            case 2:  // an entity and a carriage return: pugixml's
                rows += "<row r=\"" + r + "\"><c r=\"A" + r +
                        "\" t=\"inlineStr\"><is><t>甲 &amp; 乙\r\n丙</t></is></c></row>";
                break;
            case 3:
                rows += "<row r=\"" + r + "\"><c r=\"A" + r + "\" t=\"b\"><v>1</v></c><c r=\"B" +
                        r + "\" t=\"e\"><v>#N/A</v></c><c r=\"C" + r +
                        "\" t=\"str\"><f>A1&amp;\"x\"</f><v>算</v></c><c r=\"D" + r +
                        "\"><f>1+1</f><v>2</v></c><c r=\"E" + r + "\"><f>NOW()</f></c></row>";
                break;
            case 4:
                rows += "<row r=\"" + r + "\"/><!--x-->";
                rows.resize(rows.size() - 8);  // the comment goes: only the empty row stays
                break;
            case 5:
                rows += "<row r=\"" + r + "\"><c r=\"A" + r + "\" s=\"3\"/><c r=\"B" + r +
                        "\"><v/></c><c r=\"C" + r +
                        "\" t=\"inlineStr\"><is><r><t>富</t></r><r><t>文</t></r></is></c></row>";
                break;
            // This row has no number of its own. It always follows the row written for i - 1, so
            // counting on from there gives it the number r would have had.
            case 6:
                rows +=
                    "<row><c t=\"s\"><v> 1 </v></c><c t=\"n\"><v>1e3</v></c><c "
                    "t=\"d\"><v>2025-03-01T09:01:00</v></c></row>";
                break;
            // XFD is column 16384, the last one a sheet can have.
            default:
                rows += "<row r=\"" + r + "\"><c r=\"XFD" + r +
                        "\" t=\"inlineStr\"><is><t>末列_x000D_</t></is></c></row>";
                break;
        }
    }
    return rows;
}

}  // namespace

// A sheet read a row at a time, inflated and parsed a piece at a time (on a second thread when it
// is large), must hand over exactly the rows of the whole document, also when it has to start
// over because something late in the part cannot be read in pieces.
TEST(SheetLoader, RowsReadAsTheyArriveAreTheRowsOfTheWholeDocument) {
    Fixture f;
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + kOpen +
                             "<dimension ref=\"A1:XFD9\"/><cols><col min=\"1\" max=\"1\"/></cols>"
                             "<sheetData>";
    const std::string tail = "</sheetData><pageMargins left=\"0.7\"/></worksheet>";
    // The last row is numbered 40000, so the cases below can go on with row 40001 in order, while
    // row_5 appended after it goes backwards.
    const std::string large = varied_rows(40000);  // several megabytes: many runs, two threads
    // Guards the test data itself: if the rows got shorter, the "large" cases would quietly stop
    // being large.
    ASSERT_GT(large.size(), size_t(4) << 20);
    const std::string row_5 = "<row r=\"5\"><c r=\"A5\"><v>5</v></c></row>";
    // streamed: read in pieces to the end; restarts: rows given before the part was read whole.
    const struct {
        const char* what;
        std::string xml;
        bool streamed;
        int restarts;
    } cases[] = {
        {"small", head + varied_rows(16) + tail, true, 0},
        {"large", head + large + tail, true, 0},
        {"prefixed namespace",
         "<x:worksheet "
         "xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/"
         "main\"><x:sheetData><x:row r=\"1\"><x:c r=\"A1\" "
         "t=\"s\"><x:v>1</x:v></x:c></x:row></x:sheetData></x:worksheet>",
         true, 0},
        {"no rows", head + tail, true, 0},
        {"a cell naming a later row",
         head + large + "<row r=\"40001\"><c r=\"A40002\"><v>1</v></c></row>" + tail, true, 0},
        {"sheetData closed at once", kOpen + "<sheetData/></worksheet>", false, 0},
        {"no sheetData", kOpen + "</worksheet>", false, 0},
        {"a comment early", head + "<!-- </row> -->" + large + tail, false, 0},
        {"a comment late", head + large + "<!-- </row> -->" + row_5 + tail, false, 1},
        {"cells of two rows in the last run",
         head + varied_rows(16) +
             "<row r=\"17\"><c r=\"A99\"><v>1</v></c><c r=\"B17\"><v>1</v></c></row>" + tail,
         false, 1},
        {"a row out of order late", head + large + row_5 + tail, false, 1},
        {"a cell twice late",
         head + large +
             "<row r=\"40001\"><c r=\"A40001\"><v>1</v></c><c r=\"A40001\"><v>2</v></c></row>" +
             tail,
         false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> whole(c.xml.begin(), c.xml.end());
        // Reads a copy, because c.xml is still needed unchanged for the zip below.
        const std::string expected = describe_rows(load_sheet_part(whole, f.source(), "sheet.xml"));

        ZipPackage out;
        out.put("sheet.xml", c.xml);
        const ZipPackage zip(out.finish(), QStringLiteral("表.xlsx"));
        // Small pieces and runs put their ends everywhere: inside names, attributes and texts.
        const bool small = c.xml.size() < 100000;
        // The first entry is the default. The other two use equal sizes but opposite thread
        // limits, 0 and SIZE_MAX, so the same splits are read with and without the second thread.
        // Large parts get bigger pieces: four megabytes in steps of 7 bytes would take about
        // 600,000 of them, in steps of 4099 about a thousand.
        const RowStreamSizes sizes[] = {
            {},
            {small ? size_t(7) : size_t(4099), small ? size_t(61) : size_t(9001), 0},
            {small ? size_t(7) : size_t(4099), small ? size_t(61) : size_t(9001), SIZE_MAX},
        };
        for (const RowStreamSizes& size : sizes) {
            SCOPED_TRACE(size.piece);
            SCOPED_TRACE(size.threaded_from);
            Collect sink;
            int sources = 0;
            load_sheet_rows(
                zip, "sheet.xml",
                [&] {
                    ++sources;
                    return f.source();
                },
                sink, size);
            // EXPECT_TRUE on the comparison keeps a failure readable: EXPECT_EQ would print both
            // strings, several megabytes each, where this shows 300 characters.
            EXPECT_TRUE(sink.seen == expected) << sink.seen.substr(0, 300) << "\n"
                                               << expected.substr(0, 300);
            // The loop variable is a reference, so its address tells whether this is the default
            // entry. How many rows are out before a fault is met depends on the sizes, so the
            // exact number of restarts is checked for the default only.
            if (&size == &sizes[0]) {
                EXPECT_EQ(sink.restarts, c.restarts);
            } else {
                EXPECT_LE(sink.restarts, 1);
            }
            // The callback runs once per attempt: one source when the part is read in pieces to
            // the end, a second one when reading starts over.
            EXPECT_EQ(sources, c.streamed ? 1 : 2);
        }
    }
}

TEST(SheetLoader, RowsReadAsTheyArriveFailAsTheWholeDocumentFails) {
    Fixture f;
    const std::string head = kOpen + "<sheetData>";
    const std::string large = varied_rows(30000);
    // Most faults come after 30000 good rows, when many have already been handed over; the bad
    // number in row 1 is met at the very start. The index 9 is well-formed XML but points past the
    // two shared strings.
    const std::string cases[] = {
        head + large + "<row r=\"30001\"><c r=\"1A\"><v>1</v></c></row></sheetData></worksheet>",
        head + large +
            "<row r=\"30001\"><c r=\"A30001\" t=\"s\"><v>9</v></c></row></sheetData></worksheet>",
        head + large + "<row r=\"30001\"><c r=\"A30001\"><v>1</v></row></sheetData></worksheet>",
        head + large + "</sheetData><pageMargins></worksheet>",
        head + large,
        head + "<row r=\"1\"><c r=\"A1\"><v>x</v></c></row>" + large + "</sheetData></worksheet>",
        head + large + std::string(1, '\0') + "<row r=\"30001\"/></sheetData></worksheet>",
    };
    for (const std::string& xml : cases) {
        // Shows the end of the text, where most of these documents differ; their beginnings are
        // largely the same.
        SCOPED_TRACE(xml.substr(xml.size() - 60));
        QString expected;
        try {
            std::vector<char> whole(xml.begin(), xml.end());
            load_sheet_part(whole, f.source(), "sheet.xml");
            ADD_FAILURE() << "no error reading whole";
        } catch (const Error& e) {
            // The message of the whole reading is the standard, so the test does not spell out any
            // wording itself.
            expected = e.message();
        }
        ZipPackage out;
        out.put("sheet.xml", xml);
        const ZipPackage zip(out.finish(), QStringLiteral("表.xlsx"));
        for (const RowStreamSizes& size : {RowStreamSizes(), RowStreamSizes{4099, 9001, 0}}) {
            Collect sink;
            try {
                load_sheet_rows(
                    zip, "sheet.xml", [&] { return f.source(); }, sink, size);
                ADD_FAILURE() << "no error a row at a time";
            } catch (const Error& e) {
                // The messages must be equal to the letter: a user sees the same report whichever
                // way the sheet was read.
                EXPECT_EQ(e.message().toStdString(), expected.toStdString());
            }
        }
    }
}
