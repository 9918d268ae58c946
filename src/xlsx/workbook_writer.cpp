/*
 * Builds a one-sheet xlsx package from rows collected in memory. The setters validate and store
 * what they are given; nothing is serialised until to_bytes, which save calls before handing the
 * bytes to the file layer. to_bytes writes the sheet XML first, because that pass also collects
 * the shared strings, and their presence decides what the content types, the workbook
 * relationships and the package contain. It is const and builds its output from local buffers, so
 * a writer can be saved, extended and saved again.
 */
#include "xlsx/workbook_writer.h"

#include <QDateTime>
#include <QHash>
#include <QRegularExpression>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include "support/error.h"
#include "xlsx/cell_ref.h"
#include "xlsx/number_format.h"
#include "xlsx/workbook_error.h"
#include "xlsx/workbook_file.h"
#include "xlsx/xml_text.h"
#include "xlsx/zip_package.h"

namespace chenglan::xlsx {
namespace {

// Compared with QString::size(), so it counts UTF-16 units: a character outside the basic plane
// uses two. A text of exactly 32767 units still passes.
constexpr int kMaxCellText = 32767;
constexpr const char* kDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kPackageRelNs =
    "http://schemas.openxmlformats.org/package/2006/relationships";

// The first rule that fails supplies the reason, and an empty reason means the title is accepted.
// The length is in UTF-16 units, so 31 passes and 32 fails.
void check_title(const QString& title) {
    QString why;
    if (title.isEmpty()) {
        why = QStringLiteral("不能为空");
    } else if (title.size() > 31) {
        why = QStringLiteral("超过 31 个字符");
    } else if (title.contains(QRegularExpression(QStringLiteral("[\\[\\]:*?/\\\\]")))) {
        why = QStringLiteral("不能含有 [ ] : * ? / \\");
    } else if (title.startsWith(QLatin1Char('\'')) || title.endsWith(QLatin1Char('\''))) {
        why = QStringLiteral("不能以单引号开头或结尾");
    } else if (title.compare(QLatin1String("History"), Qt::CaseInsensitive) == 0) {
        why = QStringLiteral("“History”是 Excel 的保留名称");
    }
    if (!why.isEmpty()) throw Error(QStringLiteral("工作表名称“%1”无效：%2").arg(title, why));
}

// "'title'!$A$1:$L$3": the sheet name always quoted, which is valid for every name.
QString absolute_range(const QString& title, const CellRange& r) {
    QString quoted = title;
    quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
    // The multi-argument arg() substitutes in one pass, so a title that itself contains "%2" is
    // not expanded again. For example, the title Bob's with rows 1 to 5 and columns 1 to 3 gives
    // 'Bob''s'!$A$1:$C$5.
    return QStringLiteral("'%1'!$%2$%3:$%4$%5")
        .arg(quoted, column_name(r.first.column), QString::number(r.first.row),
             column_name(r.last.column), QString::number(r.last.row));
}

void append_int(std::string& out, long long v) {
    // The longest long long takes 20 characters with its sign, so the conversion cannot run out of
    // room. to_chars adds no terminator, which is why the end comes from result.ptr.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, result.ptr);
}

// The shared strings of a sheet being written, and its rows of nothing but such texts written
// straight into the part: a task's sheet is a hundred thousand cells and more, each a handful of
// appends. A text is mostly the very string of the row above (a default, a pooled caption), so
// it is first looked for by where its characters lie, then by its content.
class SharedIndex {
  public:
    // Both containers belong to the caller and must outlive this object. They grow together:
    // by_text maps each text to its position in strings. columns must cover the widest row, since
    // index_of uses the column as an unchecked index into last_.
    SharedIndex(QHash<QString, int>& by_text, std::vector<QString>& strings, size_t columns)
        : by_text_(by_text), strings_(strings), last_(columns) {}

    // Gives the text's position in the string table, adding it on first sight. Lookup goes from
    // cheapest to dearest: the column's previous text, then the address cache, then the hash of
    // the content. A match by address and length skips reading the characters, so the texts passed
    // in must stay alive and unchanged while this object is in use; to_bytes meets that because it
    // takes them from rows_, which it does not modify.
    int index_of(size_t column, const QString& text) {
        const QChar* data = text.constData();
        Seen& last = last_[column];
        if (last.data == data && last.size == text.size()) return last.index;
        // The shift drops low address bits, which vary little between heap blocks, so that the
        // slots are used more evenly. Two addresses that share a slot overwrite each other, which
        // costs a further hash lookup but cannot give a wrong index, since address and length are
        // both compared.
        Seen& cached = cache_[(reinterpret_cast<std::uintptr_t>(data) >> 4) % kCacheSize];
        int index;
        if (cached.data == data && cached.size == text.size()) {
            index = cached.index;
        } else {
            // Equal texts stored at different addresses meet here and get the same index, so the
            // table holds no duplicates.
            auto it = by_text_.constFind(text);
            if (it == by_text_.constEnd()) {
                // The new index is the size before the push, so the two statements must keep this
                // order.
                it = by_text_.insert(text, int(strings_.size()));
                strings_.push_back(text);
            }
            index = it.value();
            cached = {data, text.size(), index};
        }
        last = {data, text.size(), index};
        return index;
    }

    // Writes row `number` when each of its cells is empty or a text within Excel's limit, adding
    // the cells written to `refs`; false (and nothing written) otherwise.
    bool append_row(std::string& out, const std::vector<CellValue>& row, size_t number,
                    const std::vector<std::string>& column_names, long long* refs) {
        // The whole row is checked before anything is written or indexed. The caller can therefore
        // pass a refused row to its general path, which writes numbers and reports a text that is
        // too long.
        for (const CellValue& v : row) {
            if (!v.is_empty() &&
                (v.kind() != CellValue::Kind::Text || v.text().size() > kMaxCellText))
                return false;
        }
        char digits[24];
        const size_t digit_count = size_t(
            std::to_chars(digits, digits + sizeof digits, static_cast<long long>(number)).ptr -
            digits);
        // Per cell at most: <c r="XFD1048576" t="s"><v>2147483647</v></c>
        size_t at = out.size();
        // Reserves the worst case at once so that the copies below need no bounds checks. The row
        // tags and number take at most 23 of the 32 bytes for a seven-digit row. A cell takes 25
        // bytes of markup, up to 3 column letters and 10 index digits, so 38 plus the row digits,
        // within the 40 allowed. Longer markup here means raising these figures.
        out.resize(at + 32 + row.size() * (40 + digit_count));
        // p points into out's buffer, so out must not be resized until the row is finished.
        char* p = &out[at];
        const auto put = [&p](const char* text, size_t size) {
            std::memcpy(p, text, size);
            p += size;
        };
        // Takes the literal as an array, so sizeof gives its length with the terminating null,
        // which is subtracted.
        const auto put_literal = [&put](const auto& literal) { put(literal, sizeof literal - 1); };
        put_literal("<row r=\"");
        put(digits, digit_count);
        put_literal("\">");
        for (size_t c = 0; c < row.size(); ++c) {
            if (row[c].is_empty()) continue;
            put_literal("<c r=\"");
            put(column_names[c].data(), column_names[c].size());
            put(digits, digit_count);
            put_literal("\" t=\"s\"><v>");
            p = std::to_chars(p, p + 11, index_of(c, row[c].text())).ptr;
            put_literal("</v></c>");
            ++*refs;
        }
        put_literal("</row>");
        // Cuts off the unused part of the worst-case space.
        out.resize(size_t(p - out.data()));
        return true;
    }

  private:
    struct Seen {
        const QChar* data = nullptr;
        // No string has size -1, so a fresh slot matches nothing, whatever its address.
        int size = -1;
        int index = 0;
    };
    static constexpr size_t kCacheSize = 4096;

    QHash<QString, int>& by_text_;
    std::vector<QString>& strings_;
    std::vector<Seen> last_;  // per column
    std::array<Seen, kCacheSize> cache_{};
};

// The results are placed inside double-quoted attributes, such as the sheet name, cell references
// and ranges. Element text is escaped separately, through append_xml_text or a plain xml_text
// call.
std::string utf8(const QString& text) {
    return xml_text(text, true);
}

// Each part that to_bytes puts in the package needs a matching type here, by override or by
// extension. Part names start with a slash here but not in the zip. The string table is declared
// only when it is written, as an override for an absent part would describe a package that does
// not exist.
std::string content_types(bool shared_strings) {
    std::string out = kDeclaration;
    out +=
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/xl/workbook.xml\" "
        "ContentType=\"application/"
        "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
        "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/"
        ">"
        "<Override PartName=\"/xl/styles.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
    if (shared_strings) {
        out +=
            "<Override PartName=\"/xl/sharedStrings.xml\" "
            "ContentType=\"application/"
            "vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>";
    }
    out +=
        "<Override PartName=\"/docProps/core.xml\" "
        "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
        "<Override PartName=\"/docProps/app.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
        "</Types>";
    return out;
}

std::string package_rels() {
    std::string out = kDeclaration;
    out += std::string("<Relationships xmlns=\"") + kPackageRelNs + "\">" +
           "<Relationship Id=\"rId1\" Type=\"" + kRelNs +
           "/officeDocument\" Target=\"xl/workbook.xml\"/>"
           "<Relationship Id=\"rId2\" "
           "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/"
           "core-properties\" Target=\"docProps/core.xml\"/>"
           "<Relationship Id=\"rId3\" Type=\"" +
           kRelNs + "/extended-properties\" Target=\"docProps/app.xml\"/></Relationships>";
    return out;
}

std::string core_properties() {
    // UTC matters: Qt then ends the ISO text with "Z", giving a W3CDTF time that names its zone.
    // One reading serves both fields, so created and modified are equal.
    const std::string now = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString();
    std::string out = kDeclaration;
    out +=
        "<cp:coreProperties "
        "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
        "xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
        "<dcterms:created xsi:type=\"dcterms:W3CDTF\">" +
        now + "</dcterms:created><dcterms:modified xsi:type=\"dcterms:W3CDTF\">" + now +
        "</dcterms:modified></cp:coreProperties>";
    return out;
}

std::string app_properties() {
    return std::string(kDeclaration) +
           "<Properties "
           "xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
           "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\"/>";
}

// Font 1 is font 0 with bold set; cell style 1 uses it for the header.
std::string styles() {
    std::string out = kDeclaration;
    // Cells refer to cellXfs by position, so s="1" on a header cell picks the second xf; a new
    // format belongs after the existing ones. Excel treats the first two fills as reserved for
    // none and gray125, so both are listed although the formats use only fill 0. The count
    // attributes must follow any change to their lists.
    out += std::string("<styleSheet xmlns=\"") + kMainNs + "\">" +
           "<fonts count=\"2\">"
           "<font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"
           "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"
           "</fonts>"
           "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
           "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
           "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border>"
           "</borders>"
           "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
           "borderId=\"0\"/></cellStyleXfs>"
           "<cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" "
           "xfId=\"0\"/><xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" "
           "applyFont=\"1\"/></cellXfs>"
           "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/>"
           "</cellStyles>"
           "<dxfs count=\"0\"/>"
           "<tableStyles count=\"0\" defaultTableStyle=\"TableStyleMedium9\" "
           "defaultPivotStyle=\"PivotStyleLight16\"/>"
           "</styleSheet>";
    return out;
}

// Writes the frozen pane and its selections for the first cell that scrolls. B3 gives x = 1 and y
// = 2, so one column and two rows stay fixed and bottomRight is active; A2 freezes one row and
// activates bottomLeft; C1 freezes two columns and activates topRight. A1 would freeze nothing,
// and the caller keeps it out.
void append_pane(std::string& out, const CellRef& top_left) {
    const int x = top_left.column - 1;
    const int y = top_left.row - 1;
    const std::string cell = utf8(cell_name(top_left.row, top_left.column));
    const char* active = x && y ? "bottomRight" : y ? "bottomLeft" : "topRight";
    out += "<pane";
    if (x) {
        out += " xSplit=\"";
        append_int(out, x);
        out += '"';
    }
    if (y) {
        out += " ySplit=\"";
        append_int(out, y);
        out += '"';
    }
    out += " topLeftCell=\"" + cell + "\" activePane=\"" + active + "\" state=\"frozen\"/>";
    // Excel keeps one selection per pane that scrolls.
    if (x && y) {
        // For B3 the top right pane selects B1 and the bottom left pane A3.
        const std::string right = utf8(cell_name(1, top_left.column));
        const std::string below = utf8(cell_name(top_left.row, 1));
        out +=
            "<selection pane=\"topRight\" activeCell=\"" + right + "\" sqref=\"" + right + "\"/>";
        out +=
            "<selection pane=\"bottomLeft\" activeCell=\"" + below + "\" sqref=\"" + below + "\"/>";
    }
    out += std::string("<selection pane=\"") + active + "\" activeCell=\"" + cell + "\" sqref=\"" +
           cell + "\"/>";
}

}  // namespace

WorkbookWriter::WorkbookWriter(const QString& sheet_title) : title_(sheet_title) {
    check_title(sheet_title);
}

void WorkbookWriter::set_header(const QStringList& headers) {
    // The header is stored as an ordinary first row, so it counts in row_count() and used_range().
    // Setting it again replaces that row; setting it for the first time after rows were added
    // moves them all down by one, which also shifts the cells that ranges given earlier refer to.
    std::vector<CellValue> row(headers.begin(), headers.end());
    if (has_header_) {
        rows_.front() = std::move(row);
    } else {
        rows_.insert(rows_.begin(), std::move(row));
        has_header_ = true;
    }
}

void WorkbookWriter::add_row(const QList<CellValue>& values) {
    // Only the row count is checked here. Row width, text length and finite numbers are checked in
    // to_bytes, so a bad value surfaces when the workbook is built.
    if (int(rows_.size()) >= kMaxRows) {
        throw Error(QStringLiteral("表格行数超过 Excel 的上限 %1 行。").arg(kMaxRows));
    }
    rows_.emplace_back(values.begin(), values.end());
}

void WorkbookWriter::add_text_row(const QStringList& texts) {
    // The explicit copy is a temporary, which selects the rvalue overload; passing texts itself
    // would call this function again.
    add_text_row(QStringList(texts));
}

void WorkbookWriter::add_text_row(QStringList&& texts) {
    if (int(rows_.size()) >= kMaxRows) {
        throw Error(QStringLiteral("表格行数超过 Excel 的上限 %1 行。").arg(kMaxRows));
    }
    std::vector<CellValue>& row = rows_.emplace_back();
    row.reserve(size_t(texts.size()));
    // Iterating a non-const QStringList detaches it from any list sharing its data, so moving the
    // strings out does not empty the list that the overload above copied. Texts that shared
    // characters before still share them, which is what SharedIndex's address lookup profits from.
    for (QString& text : texts) row.emplace_back(std::move(text));
}

int WorkbookWriter::row_count() const {
    return int(rows_.size());
}

void WorkbookWriter::freeze_panes(const QString& top_left_cell) {
    // An empty cell name is accepted and removes an earlier freeze.
    if (!top_left_cell.isEmpty() && !parse_cell_ref(top_left_cell)) {
        throw Error(QStringLiteral("冻结窗格的位置“%1”不是有效的单元格。").arg(top_left_cell));
    }
    freeze_ = top_left_cell;
}

void WorkbookWriter::set_auto_filter(const QString& range) {
    if (!range.isEmpty() && !parse_range(range)) {
        throw Error(QStringLiteral("筛选范围“%1”无效。").arg(range));
    }
    // An empty range is kept as it is and resolved in to_bytes, so the filter then covers rows
    // added after this call too.
    auto_filter_ = true;
    auto_filter_range_ = range;
}

void WorkbookWriter::set_column_width(int column, double width) {
    // The width test is written as a negated range so that NaN, for which both comparisons are
    // false, is rejected as well.
    if (column < 1 || column > kMaxColumns || !(width >= 0 && width <= 255)) {
        throw Error(QStringLiteral("列宽设置无效：第 %1 列，宽度 %2。")
                        .arg(QString::number(column), QString::number(width)));
    }
    widths_[column] = width;
}

void WorkbookWriter::add_data_validation(const DataValidation& rule) {
    // The generated XML is thrown away; the call serves as the check, and a rule that throws is
    // not stored.
    std::string check;
    append_data_validations(check, {rule});  // throws for a rule Excel would reject
    validations_.append(rule);
}

// The range starts at A1 even when the first cells are empty. Each row is scanned from its right
// end to its last filled cell, so trailing empty cells and rows do not count: with three filled
// cells in row 1, one in row 2 and an empty row 3 the result is A1:C2. A sheet without values
// gives A1.
QString WorkbookWriter::used_range() const {
    int last_row = 0;
    int last_column = 0;
    for (size_t r = 0; r < rows_.size(); ++r) {
        for (size_t c = rows_[r].size(); c > 0; --c) {
            if (!rows_[r][c - 1].is_empty()) {
                last_row = int(r) + 1;
                last_column = std::max(last_column, int(c));
                break;
            }
        }
    }
    if (last_row == 0) return QStringLiteral("A1");
    return range_name({{1, 1}, {last_row, last_column}});
}

QByteArray WorkbookWriter::to_bytes() const {
    const bool shared = storage_ == TextStorage::Shared;
    QHash<QString, int> string_index;
    std::vector<QString> strings;
    long long string_refs = 0;

    std::vector<std::string> column_names;
    size_t max_columns = 0;
    // The widest row sizes both column_names and the per-column slots of SharedIndex, so every
    // cell index used below is within their bounds.
    for (const auto& row : rows_) max_columns = std::max(max_columns, row.size());
    if (max_columns > size_t(kMaxColumns)) {
        throw Error(QStringLiteral("表格列数超过 Excel 的上限 %1 列。").arg(kMaxColumns));
    }
    for (size_t c = 1; c <= max_columns; ++c) column_names.push_back(utf8(column_name(int(c))));

    const QString used = used_range();
    const auto freeze = parse_cell_ref(freeze_);
    std::optional<CellRange> filter;
    if (auto_filter_)
        filter = parse_range(auto_filter_range_.isEmpty() ? used : auto_filter_range_);

    // One buffer for the whole part: the rows are most of it and are written in place.
    std::string sheet = kDeclaration;
    // An estimate of 56 bytes per cell that saves repeated regrowth; longer content still fits,
    // because the string grows as needed. For example, 100,000 rows of 12 columns reserve about 67
    // MB.
    sheet.reserve(rows_.size() * max_columns * 56 + 4096);
    // The worksheet schema fixes the order of the child elements: dimension, sheetViews,
    // sheetFormatPr, cols, sheetData, autoFilter, dataValidations, pageMargins. A new element has
    // to go in at its schema position, or Excel may report the file as damaged.
    sheet += std::string("<worksheet xmlns=\"") + kMainNs + "\" xmlns:r=\"" + kRelNs + "\">";
    sheet += "<dimension ref=\"" + utf8(used) + "\"/>";
    sheet += "<sheetViews><sheetView tabSelected=\"1\" workbookViewId=\"0\">";
    // Freezing at A1 leaves no fixed rows or columns, so it is written as an unfrozen view.
    if (freeze && (freeze->row > 1 || freeze->column > 1)) {
        append_pane(sheet, *freeze);
    } else {
        sheet += "<selection activeCell=\"A1\" sqref=\"A1\"/>";
    }
    sheet += "</sheetView></sheetViews><sheetFormatPr defaultRowHeight=\"15\"/>";
    if (!widths_.empty()) {
        sheet += "<cols>";
        for (const auto& [column, width] : widths_) {
            sheet += "<col min=\"";
            append_int(sheet, column);
            sheet += "\" max=\"";
            append_int(sheet, column);
            sheet += "\" width=\"" + number_repr(width) + "\" customWidth=\"1\"/>";
        }
        sheet += "</cols>";
    }
    // The self-closed form pairs with the same rows_.empty() test after the loop, which then
    // leaves out the closing tag.
    sheet += rows_.empty() ? "<sheetData/>" : "<sheetData>";
    SharedIndex shared_index(string_index, strings, max_columns);
    for (size_t r = 0; r < rows_.size(); ++r) {
        const auto& row = rows_[r];
        const bool header = has_header_ && r == 0;
        // The header skips the fast path because append_row writes no style attribute. A false
        // result has left the sheet and the counters untouched, so the general code below can
        // write the row from its start.
        if (shared && !header &&
            shared_index.append_row(sheet, row, r + 1, column_names, &string_refs)) {
            continue;
        }
        sheet += "<row r=\"";
        append_int(sheet, static_cast<long long>(r) + 1);
        sheet += "\">";
        for (size_t c = 0; c < row.size(); ++c) {
            const CellValue& value = row[c];
            if (value.is_empty()) continue;
            sheet += "<c r=\"";
            sheet += column_names[c];
            append_int(sheet, static_cast<long long>(r) + 1);
            sheet += '"';
            if (header) sheet += " s=\"1\"";
            if (value.kind() == CellValue::Kind::Number) {
                // A spreadsheet number cell has no notation for infinity or NaN, so the build
                // stops and names the cell.
                if (!std::isfinite(value.number())) {
                    throw Error(
                        QStringLiteral("单元格 %1 的数值无效（不是有限数值），无法写入表格。")
                            .arg(cell_name(int(r) + 1, int(c) + 1)));
                }
                sheet += "><v>";
                sheet += number_repr(value.number());
                sheet += "</v></c>";
                continue;
            }
            const QString& text = value.text();
            if (text.size() > kMaxCellText) {
                throw Error(
                    QStringLiteral("单元格 %1 的文字超过 Excel 单元格的上限 %2 个字符。")
                        .arg(cell_name(int(r) + 1, int(c) + 1), QString::number(kMaxCellText)));
            }
            if (shared) {
                ++string_refs;
                sheet += " t=\"s\"><v>";
                // Uses the same index as the fast path, so a text in the header or in a mixed row
                // shares its table entry with equal texts elsewhere.
                append_int(sheet, shared_index.index_of(c, text));
                sheet += "</v></c>";
            } else {
                // Without xml:space="preserve" Excel may drop white space at the ends of the text.
                sheet += needs_space_preserve(text)
                             ? " t=\"inlineStr\"><is><t xml:space=\"preserve\">"
                             : " t=\"inlineStr\"><is><t>";
                append_xml_text(sheet, text);
                sheet += "</t></is></c>";
            }
        }
        sheet += "</row>";
    }

    if (!rows_.empty()) sheet += "</sheetData>";
    if (filter) sheet += "<autoFilter ref=\"" + utf8(range_name(*filter)) + "\"/>";
    append_data_validations(sheet, validations_);
    sheet +=
        "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" "
        "footer=\"0.3\"/></worksheet>";

    std::string workbook = kDeclaration;
    workbook += std::string("<workbook xmlns=\"") + kMainNs + "\" xmlns:r=\"" + kRelNs + "\">" +
                "<workbookPr/><bookViews><workbookView activeTab=\"0\"/></bookViews>"
                "<sheets><sheet name=\"" +
                utf8(title_) + "\" sheetId=\"1\" r:id=\"rId1\"/></sheets>";
    if (filter) {
        // Excel records a filter's range under this hidden name and expects to find it.
        workbook +=
            "<definedNames><definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"0\" "
            "hidden=\"1\">" +
            xml_text(absolute_range(title_, *filter)) + "</definedName></definedNames>";
    }
    workbook += "</workbook>";

    // True only if the sheet pass indexed a text: inline storage, or a sheet holding only numbers,
    // leaves the table empty. This one flag governs the content type, relationship rId3 and the
    // part itself, which must appear together or not at all.
    const bool with_strings = !strings.empty();
    std::string workbook_rels = kDeclaration;
    workbook_rels += std::string("<Relationships xmlns=\"") + kPackageRelNs + "\">" +
                     "<Relationship Id=\"rId1\" Type=\"" + kRelNs +
                     "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
                     "<Relationship Id=\"rId2\" Type=\"" +
                     kRelNs + "/styles\" Target=\"styles.xml\"/>";
    if (with_strings) {
        workbook_rels += std::string("<Relationship Id=\"rId3\" Type=\"") + kRelNs +
                         "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
    }
    workbook_rels += "</Relationships>";

    ZipPackage zip;
    zip.put("[Content_Types].xml", content_types(with_strings));
    zip.put("_rels/.rels", package_rels());
    zip.put("docProps/app.xml", app_properties());
    zip.put("docProps/core.xml", core_properties());
    zip.put("xl/workbook.xml", std::move(workbook));
    zip.put("xl/_rels/workbook.xml.rels", std::move(workbook_rels));
    zip.put("xl/styles.xml", styles());
    zip.put("xl/worksheets/sheet1.xml", std::move(sheet));
    if (with_strings) {
        std::string sst = kDeclaration;
        sst += std::string("<sst xmlns=\"") + kMainNs + "\" count=\"";
        // count is the number of cells that refer to the table, uniqueCount the number of entries:
        // cells "a", "b", "a" give 3 and 2.
        append_int(sst, string_refs);
        sst += "\" uniqueCount=\"";
        append_int(sst, static_cast<long long>(strings.size()));
        sst += "\">";
        // Cells refer to entries by position, so they must be written in the order in which they
        // were indexed.
        for (const QString& s : strings) {
            sst += needs_space_preserve(s) ? "<si><t xml:space=\"preserve\">" : "<si><t>";
            append_xml_text(sst, s);
            sst += "</t></si>";
        }
        sst += "</sst>";
        zip.put("xl/sharedStrings.xml", std::move(sst));
    }
    return zip.finish();
}

void WorkbookWriter::save(const QString& path) const {
    reject_owner_file(path);
    // The package is complete in memory before the file layer is called, so an error in the data
    // leaves the target file alone.
    save_workbook_file(path, to_bytes());
}

}  // namespace chenglan::xlsx
