#pragma once

#include <QList>
#include <QString>
#include <QVector>
#include <cstdint>
#include <memory>
#include <optional>

#include "support/json_io.h"

namespace chenglan {

// The hidden keys a task row carries beside its headers when it travels as JSON.
extern const char* const TASK_ROW_INDEX_KEY;  // "__task_row_index": the stable row index
extern const char* const TASK_EXCEL_ROW_KEY;  // "__task_excel_row": the sheet row (1-based)

// One cell of a task row, of the kind the sheet stores it as, with the text consumers read.
struct TaskValue {
    enum class Kind : std::uint8_t { Empty, Text, Number, Boolean };
    Kind kind = Kind::Empty;
    // Empty for an empty cell; whole numbers without a decimal point, "TRUE"/"FALSE", date-times
    // as "yyyy-MM-dd HH:mm:ss".
    QString text;

    bool operator==(const TaskValue& o) const { return kind == o.kind && text == o.text; }
};

// The headers of a task row, in column order; the rows of one read share one list.
using TaskHeaders = std::shared_ptr<const QVector<QString>>;

// A task row: each header of the sheet mapped to the row's cell in that column, plus the row's
// stable index and sheet row. The rows of a large task are held by the thousand, so a row holds
// its headers shared and its texts as implicitly shared strings (a text repeated down the sheet is
// held once); as JSON (TaskRow::to_json) it is an object of header → value and the hidden keys.
class TaskRow {
  public:
    TaskRow() = default;
    // `values` has one entry per header.
    TaskRow(TaskHeaders headers, QVector<TaskValue> values, std::optional<int> index,
            std::optional<int> excel_row);

    // A row as to_json wrote it: strings are text, numbers and booleans keep their kind, null is
    // empty; the hidden keys count when they hold whole numbers (also as text). Anything but an
    // object gives an empty row.
    static TaskRow from_json(const Json& row);
    // Rows sharing headers where consecutive rows have the same ones, as the worker receives them.
    static QList<TaskRow> list_from_json(const Json& rows);
    Json to_json() const;
    static Json list_to_json(const QList<TaskRow>& rows);

    // Empty text when the row has no such header or the cell is empty.
    QString text(const QString& header) const;
    // nullptr when the row has no such header.
    const TaskValue* value(const QString& header) const;
    bool has(const QString& header) const { return value(header) != nullptr; }
    // Sets the header's cell to text, adding the header at the end when the row lacks it.
    void set_text(const QString& header, const QString& text);

    const QVector<QString>& headers() const;
    const QVector<TaskValue>& values() const { return values_; }
    // As stored: absent when the row came without one; may be negative (see task_row_index).
    std::optional<int> stored_index() const { return index_; }
    std::optional<int> excel_row() const { return excel_row_; }

    bool operator==(const TaskRow& o) const;
    bool operator!=(const TaskRow& o) const { return !(*this == o); }

  private:
    int column_of(const QString& header) const;

    TaskHeaders headers_;
    QVector<TaskValue> values_;
    std::optional<int> index_;
    std::optional<int> excel_row_;
};

}  // namespace chenglan
