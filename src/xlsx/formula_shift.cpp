/*
 * Rewrites the relative references of a formula in one pass from left to right, without building a
 * syntax tree. Quoted text and bracketed parts are copied whole, other characters are copied
 * singly, and each run of word characters is tested as a possible reference. A word that parses is
 * moved and written back in upper case; other words go out unchanged. Whole columns and rows are
 * recognised only as pairs around a colon.
 */
#include "xlsx/formula_shift.h"

#include "xlsx/cell_ref.h"

namespace chenglan::xlsx {
namespace {

// Decides where a word ends, and so what is tested as one reference. Bytes from 0x80 up belong to
// words so that a UTF-8 name ending in "A1" stays whole and its tail is not moved; '.' does the
// same for names with dots and for decimals such as 1.5.
bool word_char(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '$' || c == '\\' || u >= 0x80;
}

// Accepts both cases; parse_part folds the letter to upper case by clearing bit 0x20.
bool upper(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool digit(char c) {
    return c >= '0' && c <= '9';
}

struct Part {
    bool column_absolute = false;
    int column = 0;  // 0: none
    bool row_absolute = false;
    int row = 0;  // 0: none
};

// "$A$1", "A1", "$A" (column only), "$1" (row only). Anything else is no reference.
bool parse_part(std::string_view w, Part* p) {
    size_t i = 0;
    if (i < w.size() && w[i] == '$') {
        p->column_absolute = true;
        ++i;
    }
    const size_t letters_start = i;
    int column = 0;
    while (i < w.size() && upper(w[i]) && i - letters_start < 4) {
        column = column * 26 + ((w[i] & ~0x20) - 'A' + 1);
        ++i;
    }
    const size_t letters = i - letters_start;
    if (letters > 3 || column > kMaxColumns) return false;
    if (letters == 0) {
        // Row only: the '$' seen belongs to the row.
        p->row_absolute = p->column_absolute;
        p->column_absolute = false;
    } else if (i < w.size() && w[i] == '$') {
        p->row_absolute = true;
        ++i;
    }
    const size_t digits_start = i;
    long long row = 0;
    // The cap keeps the sum small. A ninth digit leaves i short of the end, and the word is
    // refused by the next test.
    while (i < w.size() && digit(w[i]) && i - digits_start < 8) {
        row = row * 10 + (w[i] - '0');
        ++i;
    }
    if (i != w.size()) return false;
    const bool has_digits = i > digits_start;
    if (has_digits && (w[digits_start] == '0' || row > kMaxRows)) return false;
    if (letters == 0 && !has_digits) return false;
    if (letters > 0 && !has_digits && p->row_absolute) return false;  // "A$"
    p->column = letters ? column : 0;
    p->row = has_digits ? int(row) : 0;
    return true;
}

// Writes the moved part; false when it leaves the sheet.
bool shifted(const Part& p, int rows, int columns, std::string* out) {
    // Built apart from `out`, so nothing of a part that leaves the sheet is written.
    std::string text;
    if (p.column) {
        const int column = p.column_absolute ? p.column : p.column + columns;
        if (column < 1 || column > kMaxColumns) return false;
        if (p.column_absolute) text += '$';
        text += column_name(column).toStdString();
    }
    if (p.row) {
        const int row = p.row_absolute ? p.row : p.row + rows;
        if (row < 1 || row > kMaxRows) return false;
        if (p.row_absolute) text += '$';
        text += std::to_string(row);
    }
    *out += text;
    return true;
}

// Returns the position after the closing quote. A doubled quote is part of the text, so "a""b" is
// skipped as one string; without a closing quote the result is the end of the formula.
size_t skip_quoted(std::string_view f, size_t i, char quote) {
    ++i;
    while (i < f.size()) {
        if (f[i] == quote) {
            if (i + 1 < f.size() && f[i + 1] == quote) {
                i += 2;
                continue;
            }
            return i + 1;
        }
        ++i;
    }
    return i;
}

// Counts nesting so that Table1[[#This Row],[Qty]] is skipped up to its outer bracket. Without a
// matching bracket the result is the end of the formula.
size_t skip_brackets(std::string_view f, size_t i) {
    int depth = 0;
    while (i < f.size()) {
        if (f[i] == '\'' && depth > 0 && i + 1 < f.size()) {
            i += 2;  // ' escapes the next character inside structured references
            continue;
        }
        if (f[i] == '[') ++depth;
        if (f[i] == ']' && --depth == 0) return i + 1;
        ++i;
    }
    return i;
}

size_t word_end(std::string_view f, size_t i) {
    while (i < f.size() && word_char(f[i])) ++i;
    return i;
}

}  // namespace

std::string shift_formula(std::string_view f, int rows, int columns) {
    std::string out;
    out.reserve(f.size() + 8);
    size_t i = 0;
    while (i < f.size()) {
        const char c = f[i];
        if (c == '"' || c == '\'') {
            const size_t end = skip_quoted(f, i, c);
            out.append(f.substr(i, end - i));
            i = end;
            continue;
        }
        if (c == '[') {
            const size_t end = skip_brackets(f, i);
            out.append(f.substr(i, end - i));
            i = end;
            continue;
        }
        if (!word_char(c)) {
            out += c;
            ++i;
            continue;
        }
        const size_t end = word_end(f, i);
        const std::string_view word = f.substr(i, end - i);
        const char next = end < f.size() ? f[end] : '\0';
        Part first;
        // The next character tells names from cells: LOG10 parses as column LOG, row 10, but the
        // '(' makes it a function, and Q1 before '!' is a sheet name.
        if (next == '(' || next == '!' || next == '[' || !parse_part(word, &first)) {
            out.append(word);
            i = end;
            continue;
        }
        // The corners of A1:B2 are moved one at a time, with the colon copied as an ordinary
        // character between them. One corner can therefore become #REF! while the other is moved.
        if (first.column && first.row) {
            if (!shifted(first, rows, columns, &out)) out += "#REF!";
            i = end;
            continue;
        }
        // A whole column (A:C) or whole row (1:3) only counts with its partner after the colon.
        Part second;
        const size_t second_end = next == ':' ? word_end(f, end + 1) : end;
        // Both halves must be of the same kind, column with column or row with row. A lone word is
        // copied unchanged, which keeps the number 12 from being moved as row 12 and a name such
        // as TAX from being moved as a column.
        if (next == ':' && second_end > end + 1 &&
            parse_part(f.substr(end + 1, second_end - end - 1), &second) &&
            bool(first.column) == bool(second.column) && bool(first.row) == bool(second.row)) {
            std::string pair;
            // The comma expression adds the colon between the halves and lets the chain go on.
            // Moving A:C by one column gives "B:D"; if either half leaves the sheet, `pair` is
            // dropped and a single #REF! stands for both.
            if (shifted(first, rows, columns, &pair) && (pair += ':', true) &&
                shifted(second, rows, columns, &pair)) {
                out += pair;
            } else {
                out += "#REF!";
            }
            i = second_end;
            continue;
        }
        out.append(word);
        i = end;
    }
    return out;
}

}  // namespace chenglan::xlsx
