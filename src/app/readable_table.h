#pragma once

class QTableWidget;

namespace chenglan {

// The row metrics every table of the window uses: rows of 60 px, a header of at least 54 px,
// no word wrap. Returns the same table.
QTableWidget* readable_table(QTableWidget* table);

}  // namespace chenglan
