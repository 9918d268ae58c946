#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

namespace chenglan::xlsx {

enum class CellKind : std::uint8_t { Empty, Text, Number, Boolean, Error, DateTime };

// One cell with a value, as read. Formula cells hold their last computed (cached) value.
struct Cell {
    int row = 0;     // 1-based
    int column = 0;  // 1-based
    CellKind kind = CellKind::Empty;
    bool formula = false;
    double number = 0;  // Number: the value; DateTime: the serial date; Boolean: 0 or 1
    QString text;  // what the operator reads: "3", "0.25", "2025-03-01 09:01:00", "TRUE", "#N/A"
};

// The cells of one worksheet that hold a value (empty cells that only carry a style are left
// out), in row order and, within a row, in column order.
class Sheet {
  public:
    class RowView {
      public:
        int number() const { return number_; }
        const Cell* begin() const { return begin_; }
        const Cell* end() const { return end_; }
        int size() const { return int(end_ - begin_); }

      private:
        friend class Sheet;
        int number_ = 0;
        const Cell* begin_ = nullptr;
        const Cell* end_ = nullptr;
    };

    Sheet() = default;
    // `cells` must be sorted by row, then column, with no position twice and no empty cell.
    Sheet(QString name, std::vector<Cell> cells);

    const QString& name() const { return name_; }
    bool is_empty() const { return cells_.empty(); }

    // nullptr when the cell holds no value.
    const Cell* cell(int row, int column) const;
    // Empty text for an empty cell.
    QString cell_text(int row, int column) const;
    // The texts of columns 1..columns (0: up to last_used_column()).
    QStringList row_texts(int row, int columns = 0) const;

    // 0 for an empty sheet.
    int last_used_row() const { return rows_.empty() ? 0 : rows_.back().number; }
    int last_used_column() const { return last_column_; }

    // The rows that hold at least one value.
    std::vector<RowView> rows() const;
    const std::vector<Cell>& cells() const { return cells_; }

  private:
    struct RowSpan {
        int number;
        std::uint32_t first;  // into cells_
        std::uint32_t end;
    };
    const RowSpan* find_row(int row) const;

    QString name_;
    std::vector<Cell> cells_;
    std::vector<RowSpan> rows_;
    int last_column_ = 0;
};

}  // namespace chenglan::xlsx
