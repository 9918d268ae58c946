#include "xlsx/sheet_loader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "xlsx/cell_ref.h"
#include "xlsx/markup_cursor.h"
#include "xlsx/workbook_error.h"
#include "xlsx/xml_text.h"
#include "xlsx/zip_package.h"

namespace chenglan::xlsx {
namespace {

// Whitespace-only text matters inside <t>; pugixml drops it unless asked to keep single ones.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata_single;

bool parse_double(std::string_view text, double* out) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), *out);
    if (result.ec == std::errc() && result.ptr == text.data() + text.size())
        return std::isfinite(*out);
    // Leading blanks or a '+' are unusual but harmless.
    bool ok = false;
    *out = QByteArray(text.data(), int(text.size())).trimmed().toDouble(&ok);
    return ok && std::isfinite(*out);
}

bool parse_index(std::string_view text, long long* out) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    const auto result = std::from_chars(text.data(), text.data() + text.size(), *out);
    return result.ec == std::errc() && result.ptr == text.data() + text.size() && !text.empty();
}

QString utf8_text(std::string_view text) {
    return QString::fromUtf8(text.data(), int(std::min<size_t>(text.size(), INT_MAX)));
}

// A cell as the parser found it: the attributes the reader looks at and its children's text.
struct CellMarkup {
    std::optional<std::string_view> ref;
    std::string_view type;
    int style = 0;
    bool has_v = false;
    std::string_view v;  // the text of <v>
    bool formula = false;
    pugi::xml_node is;                        // from pugixml
    std::optional<std::string_view> is_text;  // from the row scanner: the text of <is>'s one <t>
};

class Loader {
  public:
    // With a sink, each row's cells go to it at the row's end and are not kept: a row can be looked
    // for without holding every cell.
    explicit Loader(const SheetSource& source, RowSink* sink = nullptr) : s_(source), sink_(sink) {}

    // False once a cell came out of order while handing rows to a sink.
    bool in_order() const { return sorted_; }
    // Whether any cell so far had a formula, with or without a value.
    bool saw_formula() const { return saw_formula_; }
    // Where row `row` begins in the runs fed: the run's node offset of its element (0: not yet).
    void watch_row(int row) { watched_row_ = row; }
    std::ptrdiff_t watched_offset() const { return watched_offset_; }

    // Reads the <row> children of `parent` (sheetData, or a parsed run of rows); call in order.
    void feed(const pugi::xml_node& parent) {
        for (pugi::xml_node row = parent.first_child(); row; row = row.next_sibling()) {
            if (!element_is(row, "row")) continue;
            const pugi::xml_attribute r = row.attribute("r");
            const int number =
                begin_row(r ? std::optional<std::string_view>(r.value()) : std::nullopt);
            if (number == watched_row_) watched_offset_ = row.offset_debug();
            for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
                if (element_is(c, "c")) cell(markup_of(c));
            }
            if (!end_row()) return;
        }
    }

    // The same a row at a time: its r attribute, its cells in the order they come, its end. The
    // row's number comes back. False from end_row once rows come out of order for a sink.
    int begin_row(std::optional<std::string_view> r) {
        int row_number = previous_row_ + 1;
        if (r) {
            const auto parsed = parse_row_number(*r);
            if (!parsed) fail(QStringLiteral("行号“%1”无效").arg(utf8_text(*r)));
            row_number = *parsed;
        } else if (row_number > kMaxRows) {
            fail(QStringLiteral("行数超过 %1 行").arg(kMaxRows));
        }
        previous_row_ = row_number;
        row_column_ = 0;
        return row_number;
    }
    void cell(const CellMarkup& c) {
        row_column_ = read_cell(c, previous_row_, row_column_).column;
    }
    bool end_row() { return !sink_ || flush_row(); }

    // Moves the cells out, so it ends the Loader's use.
    Sheet finish() {
        if (!sorted_) order_cells();
        return Sheet(s_.sheet_name, std::move(cells_));
    }

  private:
    static CellMarkup markup_of(const pugi::xml_node& c) {
        CellMarkup m;
        for (pugi::xml_attribute a = c.first_attribute(); a; a = a.next_attribute()) {
            const char* name = a.name();
            if (name[0] == 0 || name[1] != 0) continue;
            if (name[0] == 'r')
                m.ref = std::string_view(a.value());
            else if (name[0] == 't')
                m.type = a.value();
            else if (name[0] == 's')
                m.style = a.as_int(0);
        }
        pugi::xml_node v;
        for (pugi::xml_node child = c.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element) continue;
            const char* name = local_name(child.name());
            if (std::strcmp(name, "v") == 0)
                v = child;
            else if (std::strcmp(name, "f") == 0)
                m.formula = true;
            else if (std::strcmp(name, "is") == 0)
                m.is = child;
        }
        m.has_v = bool(v);
        m.v = v.child_value();
        return m;
    }

    // Hands the cells read so far to the sink, all of one row after the rows it already has.
    bool flush_row() {
        if (cells_.empty()) return true;
        if (!sorted_ || cells_.front().row <= streamed_row_ ||
            cells_.back().row != cells_.front().row) {
            sorted_ = false;
            return false;
        }
        streamed_row_ = cells_.front().row;
        sink_->row(streamed_row_, cells_.data(), cells_.data() + cells_.size());
        cells_.clear();
        return true;
    }

    // Being noreturn, it lets callers dereference a parsed value right after the test that calls
    // it.
    [[noreturn]] void fail(const QString& detail) const {
        throw_invalid_workbook(s_.path,
                               QStringLiteral("工作表“%1”中%2").arg(s_.sheet_name, detail));
    }

    CellRef read_cell(const CellMarkup& c, int row_number, int previous_column) {
        CellRef pos{row_number, previous_column + 1};
        if (c.ref) {
            const auto parsed = parse_cell_ref(*c.ref);
            if (!parsed) fail(QStringLiteral("单元格引用“%1”无效").arg(utf8_text(*c.ref)));
            pos = *parsed;
        } else if (pos.column > kMaxColumns) {
            fail(QStringLiteral("第 %1 行的单元格超过 XFD 列").arg(row_number));
        }

        Cell cell;
        cell.row = pos.row;
        cell.column = pos.column;
        cell.formula = c.formula;
        saw_formula_ = saw_formula_ || cell.formula;
        fill_value(cell, c);
        if (cell.kind != CellKind::Empty && !cell.text.isEmpty()) {
            if (!cells_.empty()) {
                const Cell& last = cells_.back();
                if (last.row > cell.row || (last.row == cell.row && last.column >= cell.column)) {
                    sorted_ = false;
                }
            }
            cells_.push_back(std::move(cell));
        }
        return pos;
    }

    void fill_value(Cell& cell, const CellMarkup& c) {
        const std::string_view type = c.type;
        const std::string_view value = c.v;
        const bool has_value = c.has_v && !value.empty();
        if (type == "s") {  // shared string
            if (has_value) shared_string(cell, value);
            return;
        }
        if (type == "str") {  // formula text result
            if (!has_value) return;
            cell.kind = CellKind::Text;
            cell.text = decode_ooxml_text(value);
            return;
        }
        if (type == "inlineStr") {
            cell.kind = CellKind::Text;
            cell.text = c.is_text ? decode_ooxml_text(*c.is_text)
                        : c.is    ? string_item_text(c.is)
                                  : decode_ooxml_text(value);
            return;
        }
        if (type == "b") {
            if (!has_value) return;
            const bool on = value == "1" || value == "true";
            cell.kind = CellKind::Boolean;
            cell.number = on ? 1 : 0;
            cell.text = on ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
            return;
        }
        if (type == "e") {
            if (!has_value) return;
            cell.kind = CellKind::Error;
            cell.text = utf8_text(value);
            return;
        }
        if (type == "d") {
            if (!has_value) return;
            const QString raw = utf8_text(value);
            cell.text = iso_date_text(raw);
            cell.kind = cell.text.isEmpty() ? CellKind::Text : CellKind::DateTime;
            if (cell.text.isEmpty()) cell.text = raw;
            return;
        }
        if (type.empty() || type == "n") {
            if (has_value) number(cell, c.style, value);
            return;
        }
        // A type this reader does not know: keep whatever text the cell has.
        if (has_value) {
            cell.kind = CellKind::Text;
            cell.text = decode_ooxml_text(value);
        }
    }

    void shared_string(Cell& cell, std::string_view value) {
        long long index = -1;
        if (!parse_index(value, &index)) {
            fail(QStringLiteral("单元格 %1 的共享字符串索引“%2”无效")
                     .arg(cell_name(cell.row, cell.column), utf8_text(value)));
        }
        const size_t count = s_.strings ? s_.strings->size() : 0;
        if (index < 0 || size_t(index) >= count) {
            fail(QStringLiteral("单元格 %1 引用的共享字符串 %2 不存在（共 %3 条）")
                     .arg(cell_name(cell.row, cell.column))
                     .arg(index)
                     .arg(count));
        }
        cell.kind = CellKind::Text;
        cell.text = (*s_.strings)[size_t(index)];
    }

    void number(Cell& cell, int style, std::string_view value) {
        if (!parse_double(value, &cell.number)) {
            fail(QStringLiteral("单元格 %1 的数值“%2”无效")
                     .arg(cell_name(cell.row, cell.column), utf8_text(value)));
        }
        const DateStyle date_style = s_.styles ? s_.styles->date_style(style) : DateStyle::None;
        if (date_style != DateStyle::None) {
            cell.text = serial_date_text(cell.number, s_.date1904, date_style);
            if (!cell.text.isEmpty()) {
                cell.kind = CellKind::DateTime;
                return;
            }
        }
        cell.kind = CellKind::Number;
        cell.text = number_text(cell.number);
    }

    // Out-of-order files are legal to read; the last of two cells at one position wins.
    void order_cells() {
        // The sort must be stable: it keeps two cells at one position in file order, so that
        // overwriting the earlier one below leaves the later.
        std::stable_sort(cells_.begin(), cells_.end(), [](const Cell& a, const Cell& b) {
            return a.row != b.row ? a.row < b.row : a.column < b.column;
        });
        std::vector<Cell> unique;
        unique.reserve(cells_.size());
        for (Cell& c : cells_) {
            if (!unique.empty() && unique.back().row == c.row && unique.back().column == c.column) {
                unique.back() = std::move(c);
            } else {
                unique.push_back(std::move(c));
            }
        }
        cells_ = std::move(unique);
    }

    const SheetSource& s_;
    RowSink* sink_ = nullptr;
    std::vector<Cell> cells_;
    bool sorted_ = true;
    bool saw_formula_ = false;
    int previous_row_ = 0;
    int row_column_ = 0;    // the column of the row's last cell so far
    int streamed_row_ = 0;  // the last row handed to the sink
    int watched_row_ = 0;
    std::ptrdiff_t watched_offset_ = 0;
};

// Reads rows of the plain form every writer of task workbooks uses straight from the text:
// elements with attributes, cells with <v>, <f> and <is><t>, blanks between them. It stops
// before the first row holding anything else (an entity, a carriage return, text beside
// elements, any other element), which pugixml then takes: a row is only handed on when it has
// been read whole, so both ways give the loader the same rows.
class RowScanner : MarkupCursor {
  public:
    explicit RowScanner(Loader& loader) : loader_(loader) {}

    // The length of the whole rows at the start of `text` that were read and handed on; stops
    // early as well when the loader took a row out of order.
    size_t scan(std::string_view text) {
        size_t taken = 0;
        for (;;) {
            reset(text.substr(taken));
            skip_blanks();
            if (at_end()) return text.size();
            if (!read_row()) return taken;
            loader_.begin_row(row_ref_);
            for (const CellMarkup& c : cells_) loader_.cell(c);
            if (!loader_.end_row()) return taken;
            taken = size_t(position() - text.data());
        }
    }

  private:
    bool read_row() {
        std::string_view name;
        if (!take('<') || !read_name(&name) || local_of(name) != "row") return false;
        bool closed = false;
        row_ref_.reset();
        if (!read_attributes(&closed, [&](std::string_view n, std::string_view v) {
                if (n == "r" && !row_ref_) row_ref_ = v;
                return true;
            })) {
            return false;
        }
        cells_.clear();
        if (closed) return true;
        while (next_child()) {
            if (!read_cell()) return false;
        }
        return read_end_tag(name);
    }

    bool read_cell() {
        std::string_view name;
        if (!read_name(&name) || local_of(name) != "c") return false;
        CellMarkup m;
        bool closed = false;
        if (!read_attributes(&closed, [&](std::string_view n, std::string_view v) {
                if (n.size() != 1) return true;
                if (n[0] == 'r') {
                    m.ref = v;
                } else if (n[0] == 't') {
                    // An entity could spell a known type.
                    if (v.find('&') != std::string_view::npos) return false;
                    m.type = v;
                } else if (n[0] == 's') {
                    // What pugixml's as_int would read differently is left to it.
                    if (v.empty() || v.size() > 9) return false;
                    int style = 0;
                    for (const char d : v) {
                        if (d < '0' || d > '9') return false;
                        style = style * 10 + (d - '0');
                    }
                    m.style = style;
                }
                return true;
            })) {
            return false;
        }
        if (!closed) {
            while (next_child()) {
                std::string_view child;
                bool child_closed = false;
                if (!read_name(&child) || !skip_attributes(&child_closed)) return false;
                const std::string_view local = local_of(child);
                std::string_view text;
                if (local == "v") {
                    if (!child_closed && !read_text_until_end(child, &text, false)) return false;
                    m.has_v = true;
                    m.v = text;
                } else if (local == "f") {
                    // A formula's text is never read: whatever it holds is fine.
                    if (!child_closed && !read_text_until_end(child, &text, true)) return false;
                    m.formula = true;
                } else if (local == "is" && !child_closed) {
                    if (!read_inline_text(&text) || !read_end_tag(child)) return false;
                    m.is_text = text;
                } else {
                    return false;
                }
            }
            if (!read_end_tag(name)) return false;
        }
        cells_.push_back(m);
        return true;
    }

    // Inside <is>: one <t> and nothing else.
    bool read_inline_text(std::string_view* text) {
        std::string_view name;
        bool closed = false;
        if (!next_child() || !read_name(&name) || local_of(name) != "t" ||
            !skip_attributes(&closed)) {
            return false;
        }
        *text = std::string_view();
        if (!closed && !read_text_until_end(name, text, false)) return false;
        return at_end_tag();
    }

    Loader& loader_;
    std::optional<std::string_view> row_ref_;
    std::vector<CellMarkup> cells_;
};

// The shared strings of the plain form (every item one <t>, a UTF-8 part) straight from the
// text, without a DOM of the whole table; false for anything else, which pugixml then reads.
class SharedStringScanner : MarkupCursor {
  public:
    // `declared`: the root's uniqueCount (0 when absent).
    bool scan(std::string_view xml, std::vector<QString>* strings, unsigned long long* declared) {
        reset(xml);
        *declared = 0;
        std::string_view root;
        bool closed = false;
        bool counted = false;
        if (!skip_prolog() || !take('<') || !read_name(&root) || local_of(root) != "sst" ||
            !read_attributes(&closed, [&](std::string_view n, std::string_view v) {
                // pugixml's attribute() finds the first of two.
                if (n != "uniqueCount" || counted) return true;
                counted = true;
                if (v.empty() || v.size() > 19) return false;
                for (const char d : v) {
                    if (d < '0' || d > '9') return false;
                    *declared = *declared * 10 + unsigned(d - '0');
                }
                return true;
            })) {
            return false;
        }
        if (!closed) {
            while (next_child()) {
                std::string_view item, t, text;
                bool item_closed = false, t_closed = false;
                if (!read_name(&item) || local_of(item) != "si" || !skip_attributes(&item_closed) ||
                    item_closed || !next_child() || !read_name(&t) || local_of(t) != "t" ||
                    !skip_attributes(&t_closed)) {
                    return false;
                }
                if (!t_closed && !read_text_until_end(t, &text, false)) return false;
                if (!at_end_tag() || !read_end_tag(item)) return false;
                strings->push_back(decode_ooxml_text(text));
            }
            if (!read_end_tag(root)) return false;
        }
        skip_blanks();
        return at_end();
    }

  private:
    // A UTF-8 byte order mark, then XML declarations in UTF-8; no document type, no comment.
    bool skip_prolog() {
        const std::string_view rest(position(), size_t(end() - position()));
        size_t at = rest.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
        for (;;) {
            while (at < rest.size() &&
                   (rest[at] == ' ' || rest[at] == '\t' || rest[at] == '\n' || rest[at] == '\r')) {
                ++at;
            }
            if (rest.substr(at, 2) != "<?") break;
            const size_t close = rest.find("?>", at);
            if (close == std::string_view::npos) return false;
            const std::string_view declaration = rest.substr(at, close - at);
            // Only the XML declaration itself: other instructions are pugixml's.
            if (declaration.substr(0, 6) != "<?xml " || !plain_ascii(declaration.substr(1)) ||
                !utf8_declared(declaration)) {
                return false;
            }
            at = close + 2;
        }
        reset(rest.substr(at));
        return true;
    }

    // Printable ASCII and blanks, no markup: anything else in a declaration is pugixml's to judge.
    static bool plain_ascii(std::string_view text) {
        for (const char c : text) {
            if (c == '<' || c == '&' ||
                !((c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r'))
                return false;
        }
        return true;
    }

    static bool utf8_declared(std::string_view declaration) {
        const size_t key = declaration.find("encoding");
        if (key == std::string_view::npos) return true;
        const size_t quote = declaration.find_first_of("\"'", key);
        if (quote == std::string_view::npos) return false;
        const std::string_view value = declaration.substr(quote + 1, 5);
        return value.size() == 5 && (value[0] | 0x20) == 'u' && (value[1] | 0x20) == 't' &&
               (value[2] | 0x20) == 'f' && value[3] == '-' && value[4] == '8' &&
               declaration.size() > quote + 6 && declaration[quote + 6] == declaration[quote];
    }
};

// Where the rows of a worksheet part lie, found without parsing it.
struct RowsSpan {
    size_t open_end = 0;    // just after <sheetData ...>
    size_t close = 0;       // at </sheetData>
    std::string row_close;  // "</row>" with the part's prefix
};

// Whether markup other than elements begins in xml[from, to): "<!" or "<?", or a NUL, which ends
// pugixml's text. The marks are rare in a sheet and '<' is everywhere, so the text is searched for
// the marks.
bool special_markup_in(std::string_view xml, size_t from, size_t to) {
    if (from < to && std::memchr(xml.data() + from, 0, to - from)) return true;
    for (const char mark : {'!', '?'}) {
        for (size_t at = xml.find(mark, std::max<size_t>(from, 1)); at < to;
             at = xml.find(mark, at + 1)) {
            if (xml[at - 1] == '<') return true;
        }
    }
    return false;
}

// Where the rows of a worksheet part start, in text that may end early: the root element, then
// sheetData's start tag. nullopt while the text does not hold both.
struct RowsStart {
    size_t root = 0;     // the root element's '<'
    size_t rows = 0;     // just after sheetData's start tag
    bool empty = false;  // <sheetData/>
    std::string prefix;  // the root's namespace prefix with its colon, or empty
};

std::optional<RowsStart> find_rows_start(std::string_view xml) {
    RowsStart start;
    size_t& root = start.root;
    for (;;) {
        root = xml.find('<', root);
        if (root == std::string_view::npos || root + 1 >= xml.size()) return std::nullopt;
        if (xml[root + 1] != '?' && xml[root + 1] != '!') break;
        const size_t end = xml.find('>', root);
        if (end == std::string_view::npos) return std::nullopt;
        root = end + 1;
    }
    const size_t name_end = xml.find_first_of(" \t\r\n/>", root + 1);
    if (name_end == std::string_view::npos) return std::nullopt;
    const std::string_view root_name = xml.substr(root + 1, name_end - root - 1);
    const size_t colon = root_name.find(':');
    if (colon != std::string_view::npos) start.prefix = std::string(root_name.substr(0, colon + 1));

    const std::string open = "<" + start.prefix + "sheetData";
    size_t at = root;
    for (;;) {
        at = xml.find(open, at);
        if (at == std::string_view::npos || at + open.size() >= xml.size()) return std::nullopt;
        const char next = xml[at + open.size()];
        if (next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\r' ||
            next == '\n')
            break;
        at += open.size();
    }
    const size_t open_end = xml.find('>', at);
    if (open_end == std::string_view::npos) return std::nullopt;
    start.empty = xml[open_end - 1] == '/';
    start.rows = open_end + 1;
    return start;
}

// Finds the content of sheetData in text that holds no comments, CDATA, processing instructions
// or NUL after the root element (then every "</row>" is markup); nullopt otherwise.
std::optional<RowsSpan> find_rows(std::string_view xml) {
    const std::optional<RowsStart> start = find_rows_start(xml);
    if (!start || start->empty || special_markup_in(xml, start->root + 1, xml.size()))
        return std::nullopt;
    const size_t close = xml.rfind("</" + start->prefix + "sheetData>");
    if (close == std::string_view::npos || close < start->rows) return std::nullopt;
    return RowsSpan{start->rows, close, "</" + start->prefix + "row>"};
}

int line_at(std::string_view buffer, size_t offset) {
    int line = 1;
    for (size_t i = 0; i < offset && i < buffer.size(); ++i) line += buffer[i] == '\n';
    return line;
}

[[noreturn]] void fail_xml(const SheetSource& source, const std::string& part,
                           std::string_view buffer, size_t offset, const char* why) {
    throw_invalid_workbook(
        source.path, QStringLiteral("%1 的 XML 格式错误，第 %2 行：%3")
                         .arg(QString::fromStdString(part),
                              QString::number(line_at(buffer, offset)), QString::fromUtf8(why)));
}

// Every item takes at least "<si/>": a count beyond that is a lie, and reserving it would ask for
// hundreds of gigabytes.
void check_declared_strings(unsigned long long declared, size_t part_size, const QString& path) {
    if (declared > part_size / 5) {
        throw_invalid_workbook(
            path,
            QStringLiteral("共享字符串表声明了 %1 条，超出其内容所能容纳的数量").arg(declared));
    }
}

// Pieces of a member on their way from the thread that inflates it to the one that parses it.
// Their buffers go back and forth: fresh large buffers would be fresh pages to fault in.
class PieceQueue {
  public:
    // False once the parser stopped taking: the inflating thread then ends.
    bool push(const char* data, size_t size) {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [&] { return stopped_ || pieces_.size() < kQueuedPieces; });
        if (stopped_) return false;
        std::vector<char> piece;
        if (!spare_.empty()) {
            piece.swap(spare_.back());
            spare_.pop_back();
        }
        lock.unlock();
        piece.assign(data, data + size);
        lock.lock();
        pieces_.push_back(std::move(piece));
        ready_.notify_one();
        return true;
    }
    // `ok`: the member was read to its end without error.
    void close(bool ok) {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        ok_ = ok;
        ready_.notify_one();
    }
    // False at the end; `ok` then says whether the member was whole. The piece's buffer before
    // comes back for the inflating thread to fill again.
    bool pop(std::vector<char>* piece, bool* ok) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (piece->capacity() > 0) {
            spare_.push_back(std::move(*piece));
            piece->clear();
        }
        ready_.wait(lock, [&] { return closed_ || !pieces_.empty(); });
        if (pieces_.empty()) {
            *ok = ok_;
            return false;
        }
        piece->swap(pieces_.front());
        pieces_.pop_front();
        room_.notify_one();
        return true;
    }
    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        room_.notify_one();
    }

  private:
    static constexpr size_t kQueuedPieces = 16;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<std::vector<char>> pieces_;
    std::vector<std::vector<char>> spare_;
    bool closed_ = false, ok_ = false, stopped_ = false;
};

// Reads the rows of a worksheet part from its text as it arrives, a run of whole rows at a time,
// and hands them to a sink. It gives up (take or finish returns false) on anything it cannot
// take apart safely by looking for end tags: markup other than elements and text, a sheetData
// it cannot find, rows or cells out of order, text that does not parse.
class RowStream : RowSink {
  public:
    RowStream(const SheetSource& source, RowSink& sink, size_t run_bytes)
        : sink_(sink),
          loader_(source, this),
          scanner_(loader_),
          run_bytes_(std::max<size_t>(run_bytes, 1)) {}

    bool gave_rows() const { return gave_rows_; }

    bool take(const char* data, size_t size) {
        pending_.insert(pending_.end(), data, data + size);
        if (!head_found_) {
            // Looked for again only once the text has doubled: a part without sheetData, given
            // in small pieces, must not be searched from its start for every piece.
            if (pending_.size() < next_head_try_) return true;
            next_head_try_ = 2 * pending_.size();
            if (!find_head()) return !given_up_;
        } else {
            const std::string_view text(pending_.data(), pending_.size());
            if (special_markup_in(text, checked_, text.size())) return false;
            checked_ = text.size();
        }
        if (pending_.size() < run_bytes_) return true;
        // Only the text after the last search can hold the last end tag of a row.
        const std::string_view text(pending_.data(), pending_.size());
        const size_t found = text.substr(no_row_end_before_).rfind(row_close_);
        if (found == std::string_view::npos) {
            no_row_end_before_ = text.size() - std::min(text.size(), row_close_.size() - 1);
            return true;
        }
        return parse_run(no_row_end_before_ + found + row_close_.size());
    }

    // The text has ended: the rows left, then the text around the rows must be well-formed.
    bool finish(const QString& path, const std::string& part) {
        if (!head_found_ && !find_head()) return false;
        const size_t close = std::string_view(pending_.data(), pending_.size()).rfind(data_close_);
        if (close == std::string_view::npos || !parse_run(close)) return false;
        head_.insert(head_.end(), pending_.begin(), pending_.end());
        pugi::xml_document doc;
        parse_part(doc, head_, kParseOptions, path, part);
        return true;
    }

  private:
    void row(int number, Cell* begin, Cell* end) override {
        gave_rows_ = true;
        sink_.row(number, begin, end);
    }

    // Moves the text up to the end of sheetData's start tag out of the way, as find_rows finds it.
    bool find_head() {
        const std::string_view xml(pending_.data(), pending_.size());
        const std::optional<RowsStart> start = find_rows_start(xml);
        if (!start) return false;
        if (start->empty || special_markup_in(xml, start->root + 1, xml.size())) {
            given_up_ = true;
            return false;
        }
        head_.assign(pending_.begin(), pending_.begin() + std::ptrdiff_t(start->rows));
        pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(start->rows));
        checked_ = pending_.size();
        row_close_ = "</" + start->prefix + "row>";
        data_close_ = "</" + start->prefix + "sheetData>";
        head_found_ = true;
        return true;
    }

    // Reads pending_[0, end), which must be whole rows, and drops it. The plain rows are read
    // straight from the text, what follows the first other one by pugixml.
    bool parse_run(size_t end) {
        if (end == 0) return true;
        const size_t scanned = scanner_.scan(std::string_view(pending_.data(), end));
        if (!loader_.in_order()) return false;
        if (scanned < end) {
            const pugi::xml_parse_result result =
                doc_.load_buffer_inplace(pending_.data() + scanned, end - scanned,
                                         kParseOptions | pugi::parse_fragment, pugi::encoding_utf8);
            if (!result) return false;
            loader_.feed(doc_);
            if (!loader_.in_order()) return false;
            doc_.reset();
        }
        pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(end));
        checked_ -= std::min(checked_, end);
        // What is left came after the last end tag of a row.
        no_row_end_before_ = pending_.size() - std::min(pending_.size(), row_close_.size() - 1);
        return true;
    }

    RowSink& sink_;
    Loader loader_;
    RowScanner scanner_;
    const size_t run_bytes_;
    pugi::xml_document doc_;
    std::vector<char> pending_;     // text not parsed yet
    std::vector<char> head_;        // the text before the rows, then with the text after them
    size_t checked_ = 0;            // pending_ up to here holds no special markup
    size_t no_row_end_before_ = 0;  // no end tag of a row starts in pending_ before here
    size_t next_head_try_ = 0;
    std::string row_close_, data_close_;
    bool head_found_ = false;
    bool given_up_ = false;
    bool gave_rows_ = false;
};

// Inflates a member on a thread of its own into `queue`, from a package of its own.
class Inflater {
  public:
    Inflater(std::unique_ptr<ZipPackage> zip, const std::string& part, size_t piece,
             PieceQueue& queue)
        : zip_(std::move(zip)), queue_(queue), thread_([this, part, piece] {
              bool ok = false;
              try {
                  zip_->read_pieces(part, piece,
                                    [&](const char* d, size_t n) { return queue_.push(d, n); });
                  ok = true;
              } catch (...) {
                  // The part is read again whole, and its error then reported.
              }
              queue_.close(ok);
          }) {}
    ~Inflater() {
        queue_.stop();
        thread_.join();
    }

  private:
    std::unique_ptr<ZipPackage> zip_;
    PieceQueue& queue_;
    std::thread thread_;
};

// The streamed read; false when it gave up and the part must be read whole. `gave_rows`: whether
// rows reached the sink.
bool stream_sheet_rows(const ZipPackage& zip, const std::string& part,
                       const std::function<SheetSource()>& make_source, RowSink& sink,
                       const RowStreamSizes& sizes, bool* gave_rows) {
    // Inflating and parsing take about as long each: a large part is inflated on a second thread,
    // which starts while the shared strings are read here.
    PieceQueue queue;
    std::optional<Inflater> inflater;
    if (zip.size_of(part) >= sizes.threaded_from) {
        if (std::unique_ptr<ZipPackage> copy = zip.reading_copy()) {
            try {
                inflater.emplace(std::move(copy), part, sizes.piece, queue);
            } catch (const std::system_error&) {
                // No thread to be had: the piece reader below does it all on this one.
            }
        }
    }
    const SheetSource source = make_source();
    RowStream stream(source, sink, sizes.run);
    const auto finish = [&](bool taken) {
        const bool whole = taken && stream.finish(source.path, part);
        *gave_rows = stream.gave_rows();  // also those of the last run, read by finish()
        return whole;
    };
    if (inflater) {
        std::vector<char> piece;
        bool ok = false;
        while (queue.pop(&piece, &ok)) {
            if (!stream.take(piece.data(), piece.size())) return finish(false);
        }
        return finish(ok);
    }
    bool taken = true;
    zip.read_pieces(part, sizes.piece, [&](const char* data, size_t size) {
        taken = stream.take(data, size);
        return taken;
    });
    return finish(taken);
}

}  // namespace

std::vector<QString> load_shared_strings(const ZipPackage& zip, const std::string& part,
                                         const QString& path) {
    if (part.empty()) return {};
    std::vector<char> buffer = zip.read(part);
    std::vector<QString> strings;
    unsigned long long declared = 0;
    if (SharedStringScanner().scan(std::string_view(buffer.data(), buffer.size()), &strings,
                                   &declared)) {
        check_declared_strings(declared, buffer.size(), path);
        return strings;
    }
    return load_shared_strings_part(buffer, path, part);
}

std::vector<QString> load_shared_strings_part(std::vector<char>& xml, const QString& path,
                                              const std::string& part) {
    const size_t size = xml.size();
    pugi::xml_document doc;
    parse_part(doc, xml, kParseOptions, path, part);
    const pugi::xml_node root = doc.document_element();
    const unsigned long long declared = root.attribute("uniqueCount").as_ullong(0);
    check_declared_strings(declared, size, path);
    std::vector<QString> strings;
    strings.reserve(std::size_t(declared));
    for (pugi::xml_node si = root.first_child(); si; si = si.next_sibling()) {
        if (element_is(si, "si")) strings.push_back(string_item_text(si));
    }
    return strings;
}

// Reads the custom formats first, then reduces each xf to a date style. The result has one entry
// for each xf in file order, since cells name their style by its position in cellXfs.
CellStyles load_cell_styles(const ZipPackage& zip, const std::string& part, const QString& path) {
    CellStyles styles;
    if (part.empty()) return styles;
    std::vector<char> buffer = zip.read(part);
    pugi::xml_document doc;
    parse_part(doc, buffer, pugi::parse_default, path, part);
    const pugi::xml_node root = doc.document_element();

    std::vector<std::pair<int, DateStyle>> custom;
    for (pugi::xml_node f = child_element(root, "numFmts").first_child(); f; f = f.next_sibling()) {
        if (!element_is(f, "numFmt")) continue;
        custom.emplace_back(f.attribute("numFmtId").as_int(-1),
                            format_code_date_style(f.attribute("formatCode").value()));
    }
    for (pugi::xml_node xf = child_element(root, "cellXfs").first_child(); xf;
         xf = xf.next_sibling()) {
        if (!element_is(xf, "xf")) continue;
        const int id = xf.attribute("numFmtId").as_int(0);
        DateStyle style = builtin_date_style(id);
        // A custom code for an id takes the place of the built-in format.
        for (const auto& [custom_id, custom_style] : custom) {
            // The loop does not stop at a match, so the last of several entries with the same id
            // counts.
            if (custom_id == id) style = custom_style;
        }
        styles.xf_date_styles.push_back(style);
    }
    return styles;
}

// For a worksheet already parsed as a whole: one feed with all its rows.
Sheet load_sheet(const pugi::xml_node& worksheet, const SheetSource& source) {
    Loader loader(source);
    loader.feed(child_element(worksheet, "sheetData"));
    return loader.finish();
}

Sheet load_sheet_part(std::vector<char>& xml, const SheetSource& source, const std::string& part,
                      size_t chunk_bytes) {
    const std::optional<RowsSpan> span = find_rows(std::string_view(xml.data(), xml.size()));
    if (!span) {
        pugi::xml_document doc;
        parse_part(doc, xml, kParseOptions, source.path, part);
        return load_sheet(doc.document_element(), source);
    }
    {
        // Everything around the rows must still be well-formed XML.
        std::vector<char> frame(xml.begin(), xml.begin() + std::ptrdiff_t(span->open_end));
        frame.insert(frame.end(), xml.begin() + std::ptrdiff_t(span->close), xml.end());
        pugi::xml_document doc;
        parse_part(doc, frame, kParseOptions, source.path, part);
    }
    // The rows are parsed about a megabyte at a time: only a small DOM exists at any moment, and
    // its memory is reused from run to run instead of being faulted in afresh.
    const size_t chunk = std::max<size_t>(chunk_bytes, 1);
    Loader loader(source);
    size_t start = span->open_end;
    while (start < span->close) {
        size_t end = span->close;
        if (end - start > chunk) {
            const std::string_view text(xml.data(), span->close);
            const size_t row_close = text.find(span->row_close, start + chunk);
            if (row_close != std::string_view::npos) end = row_close + span->row_close.size();
        }
        pugi::xml_document doc;
        const pugi::xml_parse_result result =
            doc.load_buffer_inplace(xml.data() + start, end - start,
                                    kParseOptions | pugi::parse_fragment, pugi::encoding_utf8);
        if (!result)
            fail_xml(source, part, std::string_view(xml.data(), xml.size()),
                     start + size_t(result.offset), result.description());
        loader.feed(doc);
        start = end;
    }
    return loader.finish();
}

void load_sheet_rows(const ZipPackage& zip, const std::string& part,
                     const std::function<SheetSource()>& source, RowSink& sink,
                     const RowStreamSizes& sizes) {
    bool gave_rows = false;
    try {
        if (stream_sheet_rows(zip, part, source, sink, sizes, &gave_rows)) return;
    } catch (const Error&) {
        // Read whole below, which reports the error as reading whole does.
        gave_rows = true;
    }
    if (gave_rows) sink.restart();
    const SheetSource whole = source();
    std::vector<char> xml = zip.read(part);
    const Sheet sheet = load_sheet_part(xml, whole, part);
    std::vector<Cell> cells;
    for (const Sheet::RowView& row : sheet.rows()) {
        cells.assign(row.begin(), row.end());
        sink.row(row.number(), cells.data(), cells.data() + cells.size());
    }
}

std::optional<RowInPart> find_row_in_part(std::string_view xml, const SheetSource& source,
                                          const std::string& part, int row) {
    const std::optional<RowsSpan> span = find_rows(xml);
    if (!span) return std::nullopt;
    {
        std::vector<char> frame(xml.begin(), xml.begin() + std::ptrdiff_t(span->open_end));
        frame.insert(frame.end(), xml.begin() + std::ptrdiff_t(span->close), xml.end());
        pugi::xml_document doc;
        parse_part(doc, frame, kParseOptions, source.path, part);
    }
    struct Keep : RowSink {
        int wanted = 0;
        std::vector<Cell> cells;
        std::vector<Cell> first_row;
        void row(int number, Cell* begin, Cell* end) override {
            if (number == wanted) cells.assign(begin, end);
            if (number == 1) first_row.assign(begin, end);
        }
    } keep;
    keep.wanted = row;
    Loader loader(source, &keep);
    loader.watch_row(row);

    // Each run is parsed from a copy: the text stays as it is for the caller to edit.
    RowInPart found;
    std::vector<char> run;
    pugi::xml_document doc;
    size_t start = span->open_end;
    while (start < span->close) {
        size_t end = span->close;
        if (end - start > (size_t(1) << 20)) {
            const size_t row_close =
                xml.substr(0, span->close).find(span->row_close, start + (size_t(1) << 20));
            if (row_close != std::string_view::npos) end = row_close + span->row_close.size();
        }
        run.assign(xml.begin() + std::ptrdiff_t(start), xml.begin() + std::ptrdiff_t(end));
        const pugi::xml_parse_result result = doc.load_buffer_inplace(
            run.data(), run.size(), kParseOptions | pugi::parse_fragment, pugi::encoding_utf8);
        if (!result)
            fail_xml(source, part, xml, start + size_t(result.offset), result.description());
        loader.feed(doc);
        if (!loader.in_order()) return std::nullopt;
        if (loader.watched_offset() > 0 && found.end == 0) {
            found.begin = start + size_t(loader.watched_offset()) - 1;  // the offset is the name's
            found.end = found.begin;
            loader.watch_row(0);
        }
        start = end;
    }
    if (loader.saw_formula()) return std::nullopt;
    found.first_row = std::move(keep.first_row);
    if (keep.cells.empty()) {
        found.begin = found.end = 0;
        return found;
    }
    // Rows do not nest and no comment or CDATA is left to hide markup: the first end tag after
    // the row's start is its own.
    const size_t close = xml.find(span->row_close, found.begin);
    if (close == std::string_view::npos || close >= span->close) return std::nullopt;
    found.end = close + span->row_close.size();
    found.cells = std::move(keep.cells);
    return found;
}

std::string cleared_row_xml(std::string_view row_xml) {
    std::vector<char> buffer(row_xml.begin(), row_xml.end());
    pugi::xml_document doc;
    if (!doc.load_buffer_inplace(buffer.data(), buffer.size(), kParseOptions | pugi::parse_fragment,
                                 pugi::encoding_utf8)) {
        return {};
    }
    pugi::xml_node row = doc.first_child();
    if (!row || !element_is(row, "row") || row.next_sibling()) return {};
    for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
        if (!element_is(c, "c")) continue;
        c.remove_attribute("t");
        c.remove_attribute("cm");
        c.remove_attribute("vm");
        for (pugi::xml_node child = c.first_child(); child;) {
            const pugi::xml_node next = child.next_sibling();
            if (element_is(child, "v") || element_is(child, "is") || element_is(child, "f"))
                c.remove_child(child);
            child = next;
        }
    }
    struct Text : pugi::xml_writer {
        std::string out;
        void write(const void* data, size_t size) override {
            out.append(static_cast<const char*>(data), size);
        }
    } text;
    row.print(text, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return text.out;
}

}  // namespace chenglan::xlsx
