#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include "copywriting/copywriting_item.h"

namespace chenglan {

// Header → field: "caption", "topic", "account" or "video"; "" when the header is not recognised.
QString copywriting_field_for_header(const QString& header);

// Items of a pool file (.xlsx, .csv or .txt) in file order. Errors carry the operator's message;
// nothing is partly loaded.
QList<CopywritingItem> load_copywriting_file(const QString& path);

// Parses comma-separated text with double-quote quoting into records of fields.
QList<QStringList> parse_csv(const QString& text);

// Items from a header row and data rows (xlsx and csv share this).
QList<CopywritingItem> copywriting_items_from_table(const QList<QStringList>& table,
                                                    const QString& source);
// Items from txt lines: caption | topic | account | video (tabs or bars, at most three splits).
QList<CopywritingItem> copywriting_items_from_lines(const QString& text, const QString& source);

// Writes the pool as an xlsx workbook (sheet "文案池"); returns the path written.
QString export_copywriting_xlsx(const QString& path, const QList<CopywritingItem>& items);

}  // namespace chenglan
