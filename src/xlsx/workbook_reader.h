#pragma once

#include <QString>
#include <QStringList>
#include <memory>

#include "xlsx/sheet.h"

namespace chenglan::xlsx {

class RowSink;
struct RowStreamSizes;

// Reads the cell values of a workbook (formula cells give their cached values). The file is read
// once into memory at construction and not held open afterwards.
//
// Errors are chenglan::Error naming the file: WorkbookAccessError when the file cannot be read at
// all, otherwise a message saying why it is no valid workbook. Excel's owner file ("~$name.xlsx")
// is refused.
class WorkbookReader {
  public:
    explicit WorkbookReader(const QString& path);
    ~WorkbookReader();
    WorkbookReader(WorkbookReader&&) noexcept;
    WorkbookReader& operator=(WorkbookReader&&) noexcept;

    const QString& path() const;
    QStringList sheet_names() const;
    // The sheet Excel shows on opening (workbook.xml's activeTab; the first sheet by default).
    int active_sheet_index() const;
    QString active_sheet_name() const;
    bool uses_1904_dates() const;

    // An empty name reads the active sheet.
    Sheet read_sheet(const QString& name = QString()) const;
    // The same sheet's rows handed to `sink` as they are read, never all held at once
    // (load_sheet_rows).
    void read_rows(RowSink& sink, const QString& name = QString()) const;
    void read_rows(RowSink& sink, const QString& name, const RowStreamSizes& sizes) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

// Opens the workbook and reads its active sheet.
Sheet read_active_sheet(const QString& path);

}  // namespace chenglan::xlsx
