#include "xlsx/cell_ref.h"

namespace chenglan::xlsx {

std::optional<CellRef> parse_cell_ref(const QString& text) {
    // Non-Latin-1 characters become '?', which no reference holds.
    const QByteArray bytes = text.toLatin1();
    return parse_cell_ref(std::string_view(bytes.constData(), size_t(bytes.size())));
}

std::optional<CellRange> parse_range(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        const auto one = parse_cell_ref(text);
        if (!one) return std::nullopt;
        return CellRange{*one, *one};
    }
    const auto first = parse_cell_ref(text.substr(0, colon));
    const auto last = parse_cell_ref(text.substr(colon + 1));
    // Corners must run from top left to bottom right: "B2:A1" is refused, not swapped.
    if (!first || !last || first->row > last->row || first->column > last->column) {
        return std::nullopt;
    }
    return CellRange{*first, *last};
}

std::optional<CellRange> parse_range(const QString& text) {
    const QByteArray bytes = text.toLatin1();
    return parse_range(std::string_view(bytes.constData(), size_t(bytes.size())));
}

QString column_name(int column) {
    if (column < 1 || column > kMaxColumns) return QString();
    QString name;
    while (column > 0) {
        // There is no zero digit, hence the - 1: 28 gives digit 1 ("B") and leaves 27 / 26 = 1,
        // which gives "A", so "AB".
        const int digit = (column - 1) % 26;
        name.prepend(QChar('A' + digit));
        column = (column - 1) / 26;
    }
    return name;
}

QString cell_name(int row, int column) {
    return column_name(column) + QString::number(row);
}

QString range_name(const CellRange& range) {
    if (range.first == range.last) return cell_name(range.first.row, range.first.column);
    return cell_name(range.first.row, range.first.column) + QLatin1Char(':') +
           cell_name(range.last.row, range.last.column);
}

}  // namespace chenglan::xlsx
