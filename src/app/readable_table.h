#pragma once

class QString;
class QTableWidget;
class QTableWidgetItem;

namespace chenglan {

// The row metrics every table of the window uses: rows of 60 px, a header of at least 54 px,
// no word wrap. Returns the same table.
QTableWidget* readable_table(QTableWidget* table);

// A cell the operator reads but does not edit, with its whole text as tool tip (for what the
// column cuts off).
QTableWidgetItem* read_only_cell(const QString& text);

}  // namespace chenglan
