#pragma once

#include <QString>

namespace chenglan::xlsx {

// A value to write into a cell: text, a number, or nothing.
class CellValue {
  public:
    enum class Kind { Empty, Text, Number };

    CellValue() = default;
    CellValue(const QString& text) : kind_(Kind::Text), text_(text) {}
    CellValue(QString&& text) : kind_(Kind::Text), text_(std::move(text)) {}
    CellValue(const char* utf8) : CellValue(QString::fromUtf8(utf8)) {}
    CellValue(double number) : kind_(Kind::Number), number_(number) {}
    CellValue(int number) : kind_(Kind::Number), number_(number) {}

    static CellValue empty() { return CellValue(); }

    Kind kind() const { return kind_; }
    // Empty text counts as no value.
    bool is_empty() const {
        return kind_ == Kind::Empty || (kind_ == Kind::Text && text_.isEmpty());
    }
    const QString& text() const { return text_; }
    double number() const { return number_; }

  private:
    Kind kind_ = Kind::Empty;
    QString text_;
    double number_ = 0;
};

// Where text goes: into the cell itself (<is>) or into the shared string table. Both read the
// same in Excel; inline text leaves sharedStrings.xml untouched when editing.
enum class TextStorage { Inline, Shared };

}  // namespace chenglan::xlsx
