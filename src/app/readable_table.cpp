/*
 * Applies the shared row metrics to a table in place and builds text cells that cannot be edited.
 */
#include "app/readable_table.h"

#include <QHeaderView>
#include <QTableWidget>

namespace chenglan {

QTableWidget* readable_table(QTableWidget* table) {
    table->verticalHeader()->setDefaultSectionSize(60);
    table->verticalHeader()->setMinimumSectionSize(60);
    table->horizontalHeader()->setMinimumHeight(54);
    table->setWordWrap(false);
    return table;
}

QTableWidgetItem* read_only_cell(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    // Clears the edit flag alone; the cell stays enabled and selectable.
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    item->setToolTip(text);
    return item;
}

}  // namespace chenglan
