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

// A row number as written in <row r="...">. Inline: a sheet's reader calls it for every cell.
inline std::optional<int> parse_row_number(std::string_view text) {
    if (text.empty() || text.size() > 7 || text[0] == '0') return std::nullopt;
    int row = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        row = row * 10 + (c - '0');
    }
    if (row > kMaxRows) return std::nullopt;
    return row;
}

// "A1".."XFD1048576": upper-case letters, a row without leading zeros, nothing else.
inline std::optional<CellRef> parse_cell_ref(std::string_view text) {
    size_t i = 0;
    int column = 0;
    while (i < text.size() && i < 4 && text[i] >= 'A' && text[i] <= 'Z') {
        column = column * 26 + (text[i] - 'A' + 1);
        ++i;
    }
    if (i == 0 || i > 3 || column > kMaxColumns) return std::nullopt;
    const std::optional<int> row = parse_row_number(text.substr(i));
    if (!row) return std::nullopt;
    return CellRef{*row, column};
}
std::optional<CellRef> parse_cell_ref(const QString& text);
// "A1:L3" or a single cell "B2".
std::optional<CellRange> parse_range(std::string_view text);
std::optional<CellRange> parse_range(const QString& text);

// 1 -> "A", 28 -> "AB". Columns outside 1..16384 give an empty string.
QString column_name(int column);
QString cell_name(int row, int column);
QString range_name(const CellRange& range);

}  // namespace chenglan::xlsx
