#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <map>
#include <string>

namespace chenglan::testing {

// Zip members by name.
using Members = std::map<std::string, std::string>;

void write_zip(const QString& path, const Members& members);
// Uncompressed contents of every member.
Members read_zip(const QString& path);
// The stored (compressed) bytes of every member, to prove members were copied, not rewritten.
Members read_zip_raw(const QString& path);

// The parts of a one-sheet workbook ("Sheet1", xl/worksheets/sheet1.xml) whose sheetData holds
// `rows`; the shared strings and styles parts are added when given (their inner XML).
Members basic_workbook(const std::string& rows, const std::string& shared_strings = std::string(),
                       const std::string& cell_xfs = std::string(),
                       const std::string& num_fmts = std::string());

// Runs one of the tests' python scripts with Debian's python3 (and its openpyxl); a failure is a
// test failure. Returns what the script printed.
QString run_python(const QString& script, const QStringList& args);
// What openpyxl sees in the workbook (scripts/describe_workbook.py).
QJsonObject describe_workbook(const QString& path);

}  // namespace chenglan::testing
