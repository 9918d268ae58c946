/*
 * Checks that a sheet read in pieces gives the same cells as a sheet read whole, and that broken
 * XML is reported whatever the piece size. Both routes end in a Sheet that describe() flattens to
 * one line of names and texts, so a single comparison covers position, content and order. The
 * expected line comes from the whole document and is itself checked against a fixed text first, so
 * that the two routes cannot agree on a wrong reading.
 */
#include <gtest/gtest.h>

#include "support/error.h"
#include "xlsx/cell_ref.h"
#include "xlsx/sheet_loader.h"
#include "xlsx/xml_text.h"

using namespace chenglan;
using namespace chenglan::xlsx;

namespace {

const std::string kOpen =
    "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";

std::vector<char> bytes(const std::string& text) {
    return std::vector<char>(text.begin(), text.end());
}

std::string describe(const Sheet& sheet) {
    std::string out;
    for (const Cell& c : sheet.cells()) {
        out += cell_name(c.row, c.column).toStdString() + "=" + c.text.toStdString() + ";";
    }
    return out;
}

struct Fixture {
    std::vector<QString> strings{QStringLiteral("共享"), QStringLiteral("第二")};
    CellStyles styles;
    // The source points into the fixture, so the fixture has to outlive the load that uses it.
    SheetSource source() const {
        SheetSource s;
        s.path = QStringLiteral("表.xlsx");
        s.sheet_name = QStringLiteral("Sheet1");
        s.strings = &strings;
        s.styles = &styles;
        return s;
    }
    std::string through_dom(const std::string& xml) const {
        std::vector<char> buffer = bytes(xml);
        pugi::xml_document doc;
        // parse_ws_pcdata_single keeps a text made only of spaces when it is the sole child of its
        // element; the default flags alone would drop it.
        parse_part(doc, buffer, pugi::parse_default | pugi::parse_ws_pcdata_single, "表.xlsx",
                   "sheet");
        return describe(load_sheet(doc.document_element(), source()));
    }
    std::string in_runs(const std::string& xml, size_t chunk) const {
        std::vector<char> buffer = bytes(xml);
        return describe(load_sheet_part(buffer, source(), "sheet", chunk));
    }
};

}  // namespace

// Rows are parsed in runs split at "</row>"; every split must read like the whole document.
TEST(SheetLoader, RunsOfRowsReadLikeTheWholeDocument) {
    Fixture f;
    // The second row and its cells carry no reference, so their place follows from what came
    // before: row 2, then A and B. Row 8 is empty and must add nothing.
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
                std::string p = rows;
                for (const char* tag : {"row", "c", "v", "f", "is", "t"}) {
                    for (const std::string& from :
                         {std::string("<") + tag, std::string("</") + tag}) {
                        const std::string to =
                            from[1] == '/' ? "</x:" + from.substr(2) : "<x:" + from.substr(1);
                        for (size_t at = p.find(from); at != std::string::npos;
                             at = p.find(from, at + to.size())) {
                            // The next character has to end the tag name, so that a short tag such
                            // as c does not match the start of a longer one. The search then goes
                            // on behind the inserted text.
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
        // Searched for rather than compared, as the third document also adds A10.
        EXPECT_NE(expected.find("A1=共享;C1= 行 & 内 ;A2=2.5;B2=第二;B7=<row>;A9=#N/A;"),
                  std::string::npos)
            << expected;
        // A chunk of 1 byte asks for the shortest runs, 13 and 100 cut at uneven places, and 1 MiB
        // is larger than any of the documents.
        for (size_t chunk : {size_t(1), size_t(13), size_t(100), size_t(1) << 20}) {
            EXPECT_EQ(f.in_runs(xml, chunk), expected) << chunk;
        }
    }
}

TEST(SheetLoader, MalformedXmlInAnyRunIsReported) {
    Fixture f;
    // The faults lie in different places: a cell left open in the second row, an open element
    // after the rows, a missing end of the worksheet, and a text that stops inside the row data.
    const std::string cases[] = {
        kOpen +
            "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row>\n<row r=\"2\"><c "
            "r=\"A2\"><v>1</v></row></sheetData></worksheet>",
        kOpen + "<sheetData><row r=\"1\"/></sheetData><pageMargins></worksheet>",
        kOpen + "<sheetData><row r=\"1\"/></sheetData>",
        kOpen + "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row>",
    };
    for (const std::string& xml : cases) {
        SCOPED_TRACE(xml);
        for (size_t chunk : {size_t(1), size_t(1) << 20}) {
            try {
                f.in_runs(xml, chunk);
                ADD_FAILURE() << "no error, chunk " << chunk;
            } catch (const Error& e) {
                // The message must name the workbook and say that its XML is at fault.
                EXPECT_TRUE(e.message().contains(QStringLiteral("表.xlsx"))) << e.what();
                EXPECT_TRUE(e.message().contains(QStringLiteral("XML"))) << e.what();
            }
        }
    }
}
