#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx/number_format.h"
#include "xlsx/sheet.h"

namespace chenglan::xlsx {

class ZipPackage;

// What a cell's style index says about dates: one entry per cellXfs/xf.
struct CellStyles {
    std::vector<DateStyle> xf_date_styles;
    DateStyle date_style(int xf) const {
        return xf >= 0 && size_t(xf) < xf_date_styles.size() ? xf_date_styles[size_t(xf)]
                                                             : DateStyle::None;
    }
};

// Empty results when the part name is empty (the workbook has no such part).
std::vector<QString> load_shared_strings(const ZipPackage& zip, const std::string& part,
                                         const QString& path);
// The same from the part's text through a DOM of the whole part, parsed in place: how anything
// but the plain form of the table is read.
std::vector<QString> load_shared_strings_part(std::vector<char>& xml, const QString& path,
                                              const std::string& part);
CellStyles load_cell_styles(const ZipPackage& zip, const std::string& part, const QString& path);

struct SheetSource {
    QString path;        // the workbook file, for messages
    QString sheet_name;  // for messages and the Sheet
    const std::vector<QString>* strings = nullptr;
    const CellStyles* styles = nullptr;
    bool date1904 = false;
};

// Takes a sheet's cells a row at a time, in row order, each row's in column order; only rows
// that hold a value come. The cells are the sink's to take from (their texts may be moved out).
class RowSink {
  public:
    virtual ~RowSink() = default;
    virtual void row(int number, Cell* begin, Cell* end) = 0;
    // The rows given so far are void: the same rows come again from the first.
    virtual void restart() {}
};

// Builds the Sheet from a parsed worksheet part. Throws a "not a valid xlsx" error naming the file
// for a cell reference or row number that does not parse, a shared-string index out of range or
// a number that is no number.
Sheet load_sheet(const pugi::xml_node& worksheet, const SheetSource& source);
// The same from the text of a worksheet part (parsed in place, so `xml` is consumed). Memory stays
// near the size of the text: the rows are parsed in runs instead of as one document.
Sheet load_sheet_part(std::vector<char>& xml, const SheetSource& source, const std::string& part,
                      size_t chunk_bytes = size_t(1) << 20);

// How a part is read in pieces: the inflated pieces, the runs of rows parsed at once, and the
// size from which it is inflated on a second thread. Tests make them tiny.
struct RowStreamSizes {
    size_t piece = size_t(256) << 10;
    size_t run = size_t(1) << 20;
    size_t threaded_from = size_t(1) << 20;
};

// The rows of worksheet part `part` as a Sheet of it would hold them, each handed to `sink` as
// soon as it is read: the part is inflated and parsed a piece at a time (on a second thread when
// it is large), so neither the whole text nor all its cells are ever held. A part that cannot be
// read so (markup other than elements and text, cells out of order, any error) is read whole,
// after sink.restart() when rows were given already, with load_sheet_part's errors.
// `source` is called once or twice, on the calling thread: while a large part is being inflated
// and again when it is read whole.
void load_sheet_rows(const ZipPackage& zip, const std::string& part,
                     const std::function<SheetSource()>& source, RowSink& sink,
                     const RowStreamSizes& sizes = RowStreamSizes());

// One row's place in the text of a worksheet part, and its cells with values.
struct RowInPart {
    size_t begin = 0;  // the row element, start tag to end tag
    size_t end = 0;
    std::vector<Cell> cells;      // empty: the row holds no value (or is not there)
    std::vector<Cell> first_row;  // row 1's cells with values: where headers are
};

// Finds row `row` in the text of a worksheet part without a DOM of the whole part, which
// takes several times the text's size. The whole part is checked as load_sheet_part checks it
// (same errors); `xml` is left as it is. nullopt when the part is not plain enough to be edited
// as text: anything but elements and text after the root element (comments, CDATA, processing
// instructions), a formula in any cell, or cells out of row or column order.
std::optional<RowInPart> find_row_in_part(std::string_view xml, const SheetSource& source,
                                          const std::string& part, int row);

// A row element (its text, as find_row_in_part gives it) with every cell's value removed as
// WorkbookEditor::clear_row removes it: the cells and their styles stay. Empty when the text is
// no single row element.
std::string cleared_row_xml(std::string_view row_xml);

}  // namespace chenglan::xlsx
