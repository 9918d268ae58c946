/*
 * Holds a worksheet's cells in one sorted array and finds them by binary search, first for the row
 * and then for the column. The constructor builds the row index in one pass, and the lookups rely
 * on the order it was given. Row spans hold positions in the array, not pointers, so they stay
 * right when a sheet is copied.
 */
#include "xlsx/sheet.h"

#include <algorithm>

namespace chenglan::xlsx {

Sheet::Sheet(QString name, std::vector<Cell> cells)
    : name_(std::move(name)), cells_(std::move(cells)) {
    for (std::uint32_t i = 0; i < cells_.size(); ++i) {
        const Cell& c = cells_[i];
        // A change of row number opens a new span. Unsorted input would give one row several spans
        // and break the search in find_row.
        if (rows_.empty() || rows_.back().number != c.row) rows_.push_back({c.row, i, i});
        rows_.back().end = i + 1;
        last_column_ = std::max(last_column_, c.column);
    }
}

const Sheet::RowSpan* Sheet::find_row(int row) const {
    const auto it = std::lower_bound(rows_.begin(), rows_.end(), row,
                                     [](const RowSpan& span, int r) { return span.number < r; });
    return it != rows_.end() && it->number == row ? &*it : nullptr;
}

const Cell* Sheet::cell(int row, int column) const {
    const RowSpan* span = find_row(row);
    if (!span) return nullptr;
    const auto first = cells_.begin() + span->first;
    const auto last = cells_.begin() + span->end;
    const auto it = std::lower_bound(first, last, column,
                                     [](const Cell& c, int col) { return c.column < col; });
    return it != last && it->column == column ? &*it : nullptr;
}

QString Sheet::cell_text(int row, int column) const {
    const Cell* c = cell(row, column);
    return c ? c->text : QString();
}

QStringList Sheet::row_texts(int row, int columns) const {
    if (columns <= 0) columns = last_column_;
    QStringList texts;
    texts.reserve(columns);
    for (int i = 0; i < columns; ++i) texts.append(QString());
    if (const RowSpan* span = find_row(row)) {
        for (std::uint32_t i = span->first; i < span->end; ++i) {
            const Cell& c = cells_[i];
            // Cells are in column order, so the first one past the requested width ends the row.
            if (c.column > columns) break;
            texts[c.column - 1] = c.text;
        }
    }
    return texts;
}

// The views point into this sheet's cell array and must not be used after the sheet is destroyed
// or assigned to.
std::vector<Sheet::RowView> Sheet::rows() const {
    std::vector<RowView> views;
    views.reserve(rows_.size());
    for (const RowSpan& span : rows_) {
        RowView view;
        view.number_ = span.number;
        view.begin_ = cells_.data() + span.first;
        view.end_ = cells_.data() + span.end;
        views.push_back(view);
    }
    return views;
}

}  // namespace chenglan::xlsx
