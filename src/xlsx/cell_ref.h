#pragma once

#include <QString>
#include <optional>
#include <string_view>

namespace chenglan::xlsx {

constexpr int kMaxRows = 1048576;
constexpr int kMaxColumns = 16384;  // XFD

// A cell position, both 1-based.
struct CellRef {
    int row = 0;
    int column = 0;
    bool operator==(const CellRef& o) const { return row == o.row && column == o.column; }
};

// A rectangle of cells, corners included.
struct CellRange {
    CellRef first;
    CellRef last;
};

// "A1".."XFD1048576": upper-case letters, a row without leading zeros, nothing else.
std::optional<CellRef> parse_cell_ref(std::string_view text);
std::optional<CellRef> parse_cell_ref(const QString& text);
// "A1:L3" or a single cell "B2".
std::optional<CellRange> parse_range(std::string_view text);
std::optional<CellRange> parse_range(const QString& text);
// A row number as written in <row r="...">.
std::optional<int> parse_row_number(std::string_view text);

// 1 -> "A", 28 -> "AB". Columns outside 1..16384 give an empty string.
QString column_name(int column);
QString cell_name(int row, int column);
QString range_name(const CellRange& range);

}  // namespace chenglan::xlsx
