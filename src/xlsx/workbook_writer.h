#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <map>
#include <vector>

#include "xlsx/cell_value.h"
#include "xlsx/data_validation.h"

namespace chenglan::xlsx {

// Builds a new workbook of one worksheet in memory and saves it in one step:
//
//   WorkbookWriter w(QStringLiteral("文案池"));
//   w.set_header({"文案", "话题"});            // row 1, bold
//   w.add_row({"第一条", "#话题"});              // rows 2, 3, ...
//   w.freeze_panes(QStringLiteral("A2"));
//   w.set_auto_filter();                         // over the used range
//   w.set_column_width(1, 54);
//   w.add_data_validation(DataValidation::list("B2:B2000", {"是", "否"}));
//   w.save(path);                                // temp file + rename; replaces `path`
//
// Invalid input (a sheet title Excel refuses, text longer than a cell holds, a number that is not
// finite, too many rows) throws chenglan::Error instead of producing a file Excel would reject.
class WorkbookWriter {
  public:
    explicit WorkbookWriter(const QString& sheet_title);

    // Inline by default (faster to write; Excel moves the text into its table when it saves).
    void set_text_storage(TextStorage storage) { storage_ = storage; }
    void set_header(const QStringList& headers);
    void add_row(const QList<CellValue>& values);
    void add_text_row(const QStringList& texts);
    // The same, taking the texts over.
    void add_text_row(QStringList&& texts);
    int row_count() const;  // header included

    // The first cell of the scrolling pane: "A2" freezes row 1, "B2" also column A, "" none.
    void freeze_panes(const QString& top_left_cell);
    // An auto filter over `range` ("A1:L3"), or over the used range when empty.
    void set_auto_filter(const QString& range = QString());
    void set_column_width(int column, double width);
    void add_data_validation(const DataValidation& rule);

    // "A1:L3" from A1 to the last row and column holding a value ("A1" for an empty sheet).
    QString used_range() const;

    // The workbook's bytes, as save() writes them.
    QByteArray to_bytes() const;
    void save(const QString& path) const;

  private:
    QString title_;
    TextStorage storage_ = TextStorage::Inline;
    bool has_header_ = false;
    std::vector<std::vector<CellValue>> rows_;
    QString freeze_;
    bool auto_filter_ = false;
    QString auto_filter_range_;
    std::map<int, double> widths_;
    QList<DataValidation> validations_;
};

}  // namespace chenglan::xlsx
