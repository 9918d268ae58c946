#pragma once

#include <QByteArray>
#include <QString>

namespace chenglan::xlsx {

// Reads the whole workbook file; failures become WorkbookAccessError.
QByteArray read_workbook_file(const QString& path);

// Writes `bytes` to a temporary file in the target's folder and replaces the target with it in
// one rename. On failure the old file is untouched, the temporary file is gone, and a
// WorkbookAccessError says why.
void save_workbook_file(const QString& path, const QByteArray& bytes);

}  // namespace chenglan::xlsx
