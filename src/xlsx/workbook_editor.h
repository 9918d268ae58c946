#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

#include "xlsx/cell_value.h"
#include "xlsx/data_validation.h"
#include "xlsx/sheet.h"

namespace chenglan::xlsx {

// Changes cells of an existing workbook and saves it in place, leaving everything else as Excel
// wrote it: untouched parts are copied unchanged, and inside a changed sheet only the cells that
// are set or cleared change (their styles stay). The file is read into memory at construction
// and not held open.
//
//   WorkbookEditor editor(path);
//   const Sheet sheet = editor.read_sheet();     // the active sheet, edits included
//   editor.clear_row(5);                         // values gone, formatting kept
//   editor.set_cell(3, 11, QStringLiteral("立即发布"));
//   editor.save();                               // temp file + one rename
//
// An empty sheet name means the active sheet. Errors are chenglan::Error naming the file; a failed
// save leaves the file on disk as it was.
class WorkbookEditor {
  public:
    explicit WorkbookEditor(const QString& path);
    ~WorkbookEditor();
    WorkbookEditor(const WorkbookEditor&) = delete;
    WorkbookEditor& operator=(const WorkbookEditor&) = delete;

    const QString& path() const;
    QStringList sheet_names() const;
    QString active_sheet_name() const;

    // The cell values as they are now, edits included.
    Sheet read_sheet(const QString& sheet = QString()) const;

    // Inline by default, which keeps sharedStrings.xml untouched.
    void set_text_storage(TextStorage storage);

    // Sets a cell (an empty value clears it). A formula in the cell is replaced with the value.
    void set_cell(int row, int column, const CellValue& value, const QString& sheet = QString());
    void clear_cell(int row, int column, const QString& sheet = QString());
    // Clears the values of every cell of the row; the cells keep their styles.
    void clear_row(int row, const QString& sheet = QString());
    // Replaces all data validations of the sheet (none removes them).
    void set_data_validations(const QList<DataValidation>& rules, const QString& sheet = QString());

    bool is_modified() const;
    void save();
    // Writes to another file; later save() calls write there too.
    void save_as(const QString& path);

  private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

// Clears the values of row `row` of the active sheet as WorkbookEditor::clear_row does and saves
// the workbook, editing the sheet's text in place of a DOM of it: a large sheet is saved in a
// fraction of the time and memory, and every other byte of the sheet stays as it was. `accept`
// sees row 1's cells (the headers) and the row's cells first. Returns false, having written
// nothing, when `accept` says no, the row holds no value, or the workbook is not plain enough for
// this (see find_row_in_part; a calculation chain counts too): then WorkbookEditor does the job.
// Errors as WorkbookEditor's.
bool clear_row_in_place(const QString& path, int row,
                        const std::function<bool(const std::vector<Cell>& first_row,
                                                 const std::vector<Cell>& cells)>& accept);

}  // namespace chenglan::xlsx
