#include "xlsx/sheet_loader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>

#include "xlsx/cell_ref.h"
#include "xlsx/workbook_error.h"
#include "xlsx/xml_text.h"
#include "xlsx/zip_package.h"

namespace chenglan::xlsx {
namespace {

// Whitespace-only text matters inside <t>; pugixml drops it unless asked to keep single ones.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata_single;

bool parse_double(const char* text, double* out) {
    const char* end = text + std::strlen(text);
    const auto result = std::from_chars(text, end, *out);
    if (result.ec == std::errc() && result.ptr == end) return std::isfinite(*out);
    // Leading blanks or a '+' are unusual but harmless.
    bool ok = false;
    *out = QByteArray(text).trimmed().toDouble(&ok);
    return ok && std::isfinite(*out);
}

bool parse_index(const char* text, long long* out) {
    const char* end = text + std::strlen(text);
    while (text < end && *text == ' ') ++text;
    while (end > text && end[-1] == ' ') --end;
    const auto result = std::from_chars(text, end, *out);
    return result.ec == std::errc() && result.ptr == end && text != end;
}

// Takes a sheet's cells a row at a time, in row order, each row's in column order.
class RowSink {
  public:
    virtual ~RowSink() = default;
    virtual void row(int number, const Cell* begin, const Cell* end) = 0;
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
            int row_number = previous_row_ + 1;
            if (const pugi::xml_attribute r = row.attribute("r")) {
                const auto parsed = parse_row_number(r.value());
                if (!parsed) fail(QStringLiteral("行号“%1”无效").arg(QString::fromUtf8(r.value())));
                row_number = *parsed;
            } else if (row_number > kMaxRows) {
                fail(QStringLiteral("行数超过 %1 行").arg(kMaxRows));
            }
            previous_row_ = row_number;
            if (row_number == watched_row_) watched_offset_ = row.offset_debug();
            int column = 0;
            for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
                if (!element_is(c, "c")) continue;
                column = read_cell(c, row_number, column).column;
            }
            if (sink_ && !flush_row()) return;
        }
    }

    Sheet finish() {
        if (!sorted_) order_cells();
        return Sheet(s_.sheet_name, std::move(cells_));
    }

  private:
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

    [[noreturn]] void fail(const QString& detail) const {
        throw_invalid_workbook(s_.path,
                               QStringLiteral("工作表“%1”中%2").arg(s_.sheet_name, detail));
    }

    CellRef read_cell(const pugi::xml_node& c, int row_number, int previous_column) {
        const char* ref = nullptr;
        const char* type = "";
        int style = 0;
        for (pugi::xml_attribute a = c.first_attribute(); a; a = a.next_attribute()) {
            const char* name = a.name();
            if (name[0] == 0 || name[1] != 0) continue;
            if (name[0] == 'r')
                ref = a.value();
            else if (name[0] == 't')
                type = a.value();
            else if (name[0] == 's')
                style = a.as_int(0);
        }
        CellRef pos{row_number, previous_column + 1};
        if (ref) {
            const auto parsed = parse_cell_ref(std::string_view(ref));
            if (!parsed) fail(QStringLiteral("单元格引用“%1”无效").arg(QString::fromUtf8(ref)));
            pos = *parsed;
        } else if (pos.column > kMaxColumns) {
            fail(QStringLiteral("第 %1 行的单元格超过 XFD 列").arg(row_number));
        }

        pugi::xml_node v, f, is;
        for (pugi::xml_node child = c.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element) continue;
            const char* name = local_name(child.name());
            if (std::strcmp(name, "v") == 0)
                v = child;
            else if (std::strcmp(name, "f") == 0)
                f = child;
            else if (std::strcmp(name, "is") == 0)
                is = child;
        }

        Cell cell;
        cell.row = pos.row;
        cell.column = pos.column;
        cell.formula = bool(f);
        saw_formula_ = saw_formula_ || cell.formula;
        fill_value(cell, type, style, v, is);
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

    void fill_value(Cell& cell, const char* type, int style, const pugi::xml_node& v,
                    const pugi::xml_node& is) {
        const char* value = v.child_value();
        const bool has_value = v && value[0] != 0;
        switch (type[0]) {
            case 's':
                if (type[1] == 0) {  // "s": shared string
                    if (!has_value) return;
                    shared_string(cell, value);
                    return;
                }
                if (std::strcmp(type, "str") == 0) {  // formula text result
                    if (!has_value) return;
                    cell.kind = CellKind::Text;
                    cell.text = decode_ooxml_text(value);
                    return;
                }
                break;
            case 'i':
                if (std::strcmp(type, "inlineStr") == 0) {
                    cell.kind = CellKind::Text;
                    cell.text = is ? string_item_text(is) : decode_ooxml_text(value);
                    return;
                }
                break;
            case 'b':
                if (type[1] == 0) {
                    if (!has_value) return;
                    const bool on = std::strcmp(value, "1") == 0 || std::strcmp(value, "true") == 0;
                    cell.kind = CellKind::Boolean;
                    cell.number = on ? 1 : 0;
                    cell.text = on ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
                    return;
                }
                break;
            case 'e':
                if (type[1] == 0) {
                    if (!has_value) return;
                    cell.kind = CellKind::Error;
                    cell.text = QString::fromUtf8(value);
                    return;
                }
                break;
            case 'd':
                if (type[1] == 0) {
                    if (!has_value) return;
                    cell.text = iso_date_text(QString::fromUtf8(value));
                    cell.kind = cell.text.isEmpty() ? CellKind::Text : CellKind::DateTime;
                    if (cell.text.isEmpty()) cell.text = QString::fromUtf8(value);
                    return;
                }
                break;
            case 'n':
            case 0:
                if (type[0] == 0 || std::strcmp(type, "n") == 0) {
                    if (!has_value) return;
                    number(cell, style, value);
                    return;
                }
                break;
            default:
                break;
        }
        // A type this reader does not know: keep whatever text the cell has.
        if (has_value) {
            cell.kind = CellKind::Text;
            cell.text = decode_ooxml_text(value);
        }
    }

    void shared_string(Cell& cell, const char* value) {
        long long index = -1;
        if (!parse_index(value, &index)) {
            fail(QStringLiteral("单元格 %1 的共享字符串索引“%2”无效")
                     .arg(cell_name(cell.row, cell.column), QString::fromUtf8(value)));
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

    void number(Cell& cell, int style, const char* value) {
        if (!parse_double(value, &cell.number)) {
            fail(QStringLiteral("单元格 %1 的数值“%2”无效")
                     .arg(cell_name(cell.row, cell.column), QString::fromUtf8(value)));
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
    int streamed_row_ = 0;  // the last row handed to the sink
    int watched_row_ = 0;
    std::ptrdiff_t watched_offset_ = 0;
};

// Where the rows of a worksheet part lie, found without parsing it.
struct RowsSpan {
    size_t open_end = 0;    // just after <sheetData ...>
    size_t close = 0;       // at </sheetData>
    std::string row_close;  // "</row>" with the part's prefix
};

// Whether "<" + `mark` occurs from `from` on. The mark is rare in a sheet and '<' is everywhere,
// so the text is searched for the mark.
bool has_markup_after(std::string_view xml, size_t from, char mark) {
    for (size_t at = xml.find(mark, from + 1); at != std::string_view::npos;
         at = xml.find(mark, at + 1)) {
        if (xml[at - 1] == '<') return true;
    }
    return false;
}

// Finds the content of sheetData in text that holds no comments, CDATA or processing
// instructions after the root element (then every "</row>" is markup); nullopt otherwise.
std::optional<RowsSpan> find_rows(std::string_view xml) {
    size_t root = 0;
    for (;;) {
        root = xml.find('<', root);
        if (root == std::string_view::npos || root + 1 >= xml.size()) return std::nullopt;
        if (xml[root + 1] != '?' && xml[root + 1] != '!') break;
        const size_t end = xml.find('>', root);
        if (end == std::string_view::npos) return std::nullopt;
        root = end + 1;
    }
    if (has_markup_after(xml, root, '!') || has_markup_after(xml, root, '?')) return std::nullopt;
    const size_t name_end = xml.find_first_of(" \t\r\n/>", root + 1);
    if (name_end == std::string_view::npos) return std::nullopt;
    const std::string_view root_name = xml.substr(root + 1, name_end - root - 1);
    const size_t colon = root_name.find(':');
    const std::string prefix(colon == std::string_view::npos ? std::string_view()
                                                             : root_name.substr(0, colon + 1));

    const std::string open = "<" + prefix + "sheetData";
    size_t at = root;
    for (;;) {
        at = xml.find(open, at);
        if (at == std::string_view::npos) return std::nullopt;
        const char next = at + open.size() < xml.size() ? xml[at + open.size()] : '\0';
        if (next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\r' ||
            next == '\n')
            break;
        at += open.size();
    }
    const size_t open_end = xml.find('>', at);
    if (open_end == std::string_view::npos || xml[open_end - 1] == '/') return std::nullopt;
    const size_t close = xml.rfind("</" + prefix + "sheetData>");
    if (close == std::string_view::npos || close < open_end) return std::nullopt;
    return RowsSpan{open_end + 1, close, "</" + prefix + "row>"};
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

}  // namespace

std::vector<QString> load_shared_strings(const ZipPackage& zip, const std::string& part,
                                         const QString& path) {
    std::vector<QString> strings;
    if (part.empty()) return strings;
    std::vector<char> buffer = zip.read(part);
    pugi::xml_document doc;
    parse_part(doc, buffer, kParseOptions, path, part);
    const pugi::xml_node root = doc.document_element();
    // Every item takes at least "<si/>": a count beyond that is a lie, and reserving it would
    // ask for hundreds of gigabytes.
    const unsigned long long declared = root.attribute("uniqueCount").as_ullong(0);
    if (declared > buffer.size() / 5) {
        throw_invalid_workbook(
            path,
            QStringLiteral("共享字符串表声明了 %1 条，超出其内容所能容纳的数量").arg(declared));
    }
    strings.reserve(std::size_t(declared));
    for (pugi::xml_node si = root.first_child(); si; si = si.next_sibling()) {
        if (element_is(si, "si")) strings.push_back(string_item_text(si));
    }
    return strings;
}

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
            if (custom_id == id) style = custom_style;
        }
        styles.xf_date_styles.push_back(style);
    }
    return styles;
}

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
        void row(int number, const Cell* begin, const Cell* end) override {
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
