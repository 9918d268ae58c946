#include "xlsx/workbook_editor.h"

#include <QHash>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>

#include "xlsx/cell_ref.h"
#include "xlsx/formula_shift.h"
#include "xlsx/number_format.h"
#include "xlsx/sheet_loader.h"
#include "xlsx/workbook_error.h"
#include "xlsx/workbook_file.h"
#include "xlsx/workbook_parts.h"
#include "xlsx/xml_text.h"
#include "xlsx/zip_package.h"

namespace chenglan::xlsx {
namespace {

// Everything the part holds survives a load and a save: declaration, comments, processing
// instructions and whitespace between elements.
constexpr unsigned kEditOptions = pugi::parse_default | pugi::parse_declaration |
                                  pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi;
// Compared with QString::size(), so the limit counts UTF-16 units: a character outside the basic
// plane takes two of them.
constexpr int kMaxCellText = 32767;

// The order of a worksheet's child elements (ECMA-376, CT_Worksheet); Excel refuses a
// sheet whose elements are out of this order.
// clang-format off
const char* const kWorksheetOrder[] = {
    "sheetPr", "dimension", "sheetViews", "sheetFormatPr", "cols", "sheetData", "sheetCalcPr",
    "sheetProtection", "protectedRanges", "scenarios", "autoFilter", "sortState",
    "dataConsolidate", "customSheetViews", "mergeCells", "phoneticPr", "conditionalFormatting",
    "dataValidations", "hyperlinks", "printOptions", "pageMargins", "pageSetup", "headerFooter",
    "rowBreaks", "colBreaks", "customProperties", "cellWatches", "ignoredErrors", "smartTags",
    "drawing", "legacyDrawing", "legacyDrawingHF", "drawingHF", "picture", "oleObjects",
    "controls", "webPublishItems", "tableParts", "extLst"};
// clang-format on

int worksheet_rank(const pugi::xml_node& node) {
    // Whitespace, comments and processing instructions get -1, which is never greater than a rank,
    // so insert_in_order walks past them.
    if (node.type() != pugi::node_element) return -1;
    const char* name = local_name(node.name());
    if (std::strcmp(name, "AlternateContent") == 0) {
        // mc:AlternateContent stands where the element it wraps belongs.
        for (pugi::xml_node choice = node.first_child(); choice; choice = choice.next_sibling()) {
            // The first element inside any of the alternatives decides the rank. The recursion
            // also resolves a wrapper nested in a wrapper.
            for (pugi::xml_node inner = choice.first_child(); inner; inner = inner.next_sibling()) {
                if (inner.type() == pugi::node_element) return worksheet_rank(inner);
            }
        }
        return -1;
    }
    for (int i = 0; i < int(std::size(kWorksheetOrder)); ++i) {
        if (std::strcmp(name, kWorksheetOrder[i]) == 0) return i;
    }
    return -1;
}

// The same table lookup for a bare local name. The callers here pass "sheetData" and
// "dataValidations", which are both in the table.
int rank_of(const char* local) {
    for (int i = 0; i < int(std::size(kWorksheetOrder)); ++i) {
        if (std::strcmp(local, kWorksheetOrder[i]) == 0) return i;
    }
    return -1;
}

// Inserts a new child of `root` where the schema puts `local`.
pugi::xml_node insert_in_order(pugi::xml_node root, const char* local, const pugi::xml_node& copy) {
    // The new element goes before the first child with a higher rank. With sheetData (5),
    // mergeCells (14) and pageMargins (20) present, dataValidations (17) lands directly before
    // pageMargins. Children of unknown rank count as -1 and are passed over.
    const int rank = rank_of(local);
    for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
        if (worksheet_rank(child) > rank) return root.insert_copy_before(copy, child);
    }
    // Nothing has to come after it, so it goes last. The returned handle is the copy inside this
    // document, not the node of the scratch document it was copied from.
    return root.append_copy(copy);
}

// A cell element with its resolved 1-based position, so callers need not care whether the element
// carries a reference of its own. The node is a handle into the sheet's document and dies with it.
struct CellPos {
    int row;
    int column;
    pugi::xml_node cell;
};

// One col element with a style above 0; min and max are both inclusive.
struct ColumnStyle {
    int min;
    int max;
    int style;
};

// One parsed worksheet part. The nodes in root, data and rows are handles into doc, so none of
// them may outlive it. The text buffer is kept beside the tree and declared before it, which means
// doc is destroyed first.
struct EditSheet {
    std::string part;
    QString name;
    std::vector<char> buffer;
    pugi::xml_document doc;
    pugi::xml_node root;
    pugi::xml_node data;
    std::string prefix;  // "" or "x:" as the part writes its elements
    // Row number to row element, including rows without an r attribute under the number they are
    // counted to have. row_node must add each row it creates, or later lookups would miss it.
    std::map<int, pugi::xml_node> rows;
    std::vector<ColumnStyle> column_styles;
    // Set while loading and not cleared when formulas are removed, so a recalculation may be
    // requested for a sheet whose last formula has just gone.
    bool has_formulas = false;
    bool modified = false;

    // pugixml knows no namespaces, so a new element must be spelled with the part's own prefix:
    // "x:" and "row" give "x:row".
    std::string qualified(const char* local) const { return prefix + local; }
};

}  // namespace

// The state behind the editor. The package and its part list are replaced at every save; the
// sheets, strings and styles are loaded on demand and outlive it.
struct WorkbookEditor::Impl {
    QString path;
    std::unique_ptr<ZipPackage> zip;
    std::unique_ptr<WorkbookParts> parts;
    // The sheets are held by pointer, so an EditSheet reference stays valid while other sheets are
    // loaded.
    std::map<std::string, std::unique_ptr<EditSheet>> sheets;  // by part
    TextStorage storage = TextStorage::Inline;

    // No value means not loaded yet, which differs from a loaded table with no strings. Entries
    // from stored_strings onwards are not yet in the package.
    std::optional<std::vector<QString>> strings;  // shared strings, added ones at the end
    size_t stored_strings = 0;                    // how many the part holds
    // Cells written with a shared index since the last save; finish_shared_strings adds this to
    // the count attribute.
    long long added_string_refs = 0;
    QHash<QString, int> string_index;
    std::optional<CellStyles> styles;

    // Raised by clear_value when a cell loses a formula; makes drop_calc_chain act.
    bool formula_removed = false;
    // Kept apart from modified because new data validations change a sheet without changing any
    // value that formulas read.
    bool values_changed = false;
    bool modified = false;

    // Both objects are built in locals first, so if either constructor throws the current package
    // stays in place. Moving the pointers changes the owner but not the address of the package the
    // parts were built from.
    void open(QByteArray bytes) {
        auto new_zip = std::make_unique<ZipPackage>(std::move(bytes), path);
        auto new_parts = std::make_unique<WorkbookParts>(*new_zip, path);
        zip = std::move(new_zip);
        parts = std::move(new_parts);
    }

    [[noreturn]] void invalid(const EditSheet& s, const QString& detail) const {
        throw_invalid_workbook(path, QStringLiteral("工作表“%1”中%2").arg(s.name, detail));
    }

    // Finds the sheet by its part, or parses and indexes it. It enters the map as the last step,
    // so a sheet that fails to parse or index is not kept half loaded.
    EditSheet& sheet(const QString& name) {
        const SheetInfo& info = parts->sheet(name);
        auto it = sheets.find(info.part);
        if (it != sheets.end()) return *it->second;
        auto s = std::make_unique<EditSheet>();
        s->part = info.part;
        s->name = info.name;
        s->buffer = zip->read(info.part);
        parse_part(s->doc, s->buffer, kEditOptions, path, info.part);
        s->root = s->doc.document_element();
        const char* root_name = s->root.name();
        // The prefix includes the colon: for "x:worksheet" the colon is at offset 1, so two
        // characters, "x:", are taken.
        if (const char* colon = std::strchr(root_name, ':')) {
            s->prefix.assign(root_name, size_t(colon - root_name + 1));
        }
        s->data = child_element(s->root, "sheetData");
        // row_node needs a parent for new rows, so a missing sheetData is created at its schema
        // position. This does not mark the sheet as modified, so reading alone causes no rewrite.
        if (!s->data) {
            pugi::xml_document scratch;
            scratch.append_child(s->qualified("sheetData").c_str());
            s->data = insert_in_order(s->root, "sheetData", scratch.first_child());
        }
        index_rows(*s);
        index_columns(*s);
        return *sheets.emplace(info.part, std::move(s)).first->second;
    }

    // Numbers the rows as the format does: one without r follows its predecessor. Rows with r=3,
    // no r and r=7 become 3, 4 and 7. The same pass looks for formulas and stops looking at the
    // first one found.
    void index_rows(EditSheet& s) const {
        int previous = 0;
        for (pugi::xml_node row = s.data.first_child(); row; row = row.next_sibling()) {
            if (!element_is(row, "row")) continue;
            int number = previous + 1;
            if (const pugi::xml_attribute r = row.attribute("r")) {
                const auto parsed = parse_row_number(r.value());
                if (!parsed)
                    invalid(s, QStringLiteral("行号“%1”无效").arg(QString::fromUtf8(r.value())));
                number = *parsed;
            }
            previous = number;
            // emplace keeps the first entry, so of two rows with the same number the later one
            // stays in the document but is not reached through the index.
            s.rows.emplace(number, row);
            if (!s.has_formulas) {
                for (pugi::xml_node c = row.first_child(); c && !s.has_formulas;
                     c = c.next_sibling()) {
                    if (element_is(c, "c") && child_element(c, "f")) s.has_formulas = true;
                }
            }
        }
    }

    // Collects the column formats that cell_node gives to new cells. Style 0, or none, is left out
    // because a cell without an s attribute already means style 0.
    static void index_columns(EditSheet& s) {
        for (pugi::xml_node cols = s.root.first_child(); cols; cols = cols.next_sibling()) {
            if (!element_is(cols, "cols")) continue;
            for (pugi::xml_node col = cols.first_child(); col; col = col.next_sibling()) {
                if (!element_is(col, "col")) continue;
                const int style = col.attribute("style").as_int(0);
                if (style > 0) {
                    s.column_styles.push_back(
                        {col.attribute("min").as_int(0), col.attribute("max").as_int(0), style});
                }
            }
        }
    }

    // The column of each <c> of a row, in order; cells without r follow the one before.
    std::vector<CellPos> cells_of(const EditSheet& s, int row_number,
                                  const pugi::xml_node& row) const {
        // Built afresh from the XML on each call, so there is no cell index to keep in step with
        // edits; the cost grows with the number of cells in the row.
        std::vector<CellPos> cells;
        int column = 0;
        for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
            if (!element_is(c, "c")) continue;
            if (const pugi::xml_attribute r = c.attribute("r")) {
                // Just the column is taken from the reference; the row is the one the caller
                // passes. After "C5", a cell without r is column 4.
                const auto ref = parse_cell_ref(std::string_view(r.value()));
                if (!ref) {
                    invalid(s,
                            QStringLiteral("单元格引用“%1”无效").arg(QString::fromUtf8(r.value())));
                }
                column = ref->column;
            } else {
                ++column;
            }
            cells.push_back({row_number, column, c});
        }
        return cells;
    }

    // Returns a null node when the row or the cell does not exist and creates neither, which lets
    // clearing an absent cell leave no trace.
    pugi::xml_node find_cell(EditSheet& s, int row, int column) const {
        const auto it = s.rows.find(row);
        if (it == s.rows.end()) return {};
        for (const CellPos& p : cells_of(s, row, it->second)) {
            if (p.column == column) return p.cell;
        }
        return {};
    }

    // Finds or creates a row. lower_bound gives the row itself or the next higher one: with rows 2
    // and 9 present, asking for 5 yields 9, and the new element goes before it, which keeps the
    // rows ascending.
    pugi::xml_node row_node(EditSheet& s, int row) {
        auto it = s.rows.lower_bound(row);
        if (it != s.rows.end() && it->first == row) return it->second;
        // The row after it always carries r (rows without r follow their predecessor directly),
        // so inserting before it keeps every other row's number.
        pugi::xml_node node =
            it != s.rows.end() ? s.data.insert_child_before(s.qualified("row").c_str(), it->second)
                               : s.data.append_child(s.qualified("row").c_str());
        node.append_attribute("r").set_value(row);
        s.rows.emplace_hint(it, row, node);
        return node;
    }

    // Finds or creates a cell, keeping the columns ascending. In a row with B and E, asking for D
    // stops at E and inserts before it. A cell without r comes directly after its predecessor's
    // column, so no new cell can fall between the two and shift its number.
    pugi::xml_node cell_node(EditSheet& s, int row, int column) {
        pugi::xml_node row_element = row_node(s, row);
        pugi::xml_node before;
        for (const CellPos& p : cells_of(s, row, row_element)) {
            if (p.column == column) return p.cell;
            if (p.column > column) {
                before = p.cell;
                break;
            }
        }
        // With no cell to the right, the new one still has to stand ahead of the row's extLst,
        // which the schema puts last.
        if (!before) before = child_element(row_element, "extLst");
        const std::string name = s.qualified("c");
        pugi::xml_node c = before ? row_element.insert_child_before(name.c_str(), before)
                                  : row_element.append_child(name.c_str());
        c.append_attribute("r").set_value(cell_name(row, column).toLatin1().constData());
        // A new cell takes the formatting Excel would give it: the row's, else the column's.
        int style = 0;
        // The row's s attribute counts just when customFormat is set. In that case the column
        // style is not consulted, even if the row's style is 0.
        if (row_element.attribute("customFormat").as_bool()) {
            style = row_element.attribute("s").as_int(0);
        } else {
            // The loop does not stop at a match, so the last column range that covers the cell
            // decides.
            for (const ColumnStyle& cs : s.column_styles) {
                if (column >= cs.min && column <= cs.max) style = cs.style;
            }
        }
        if (style > 0) c.append_attribute("s").set_value(style);
        // Both record the extent of the used cells, so a new cell outside them has to widen them.
        widen_spans(row_element, column);
        widen_dimension(s, row, column);
        return c;
    }

    // Grows the row's column hint to one range covering the old ranges and the new column. "2:4
    // 6:7" with column 9 becomes "2:9"; with column 3 it stays as it is. A row without the hint
    // gets none.
    static void widen_spans(pugi::xml_node row, int column) {
        pugi::xml_attribute spans = row.attribute("spans");
        if (!spans) return;
        int low = column;
        int high = column;
        const QStringList parts =
            QString::fromUtf8(spans.value()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        for (const QString& part : parts) {
            const QStringList ends = part.split(QLatin1Char(':'));
            bool ok1 = false, ok2 = false;
            // Taking the first and the last piece lets a lone number stand for a range of one: "5"
            // gives 5 and 5.
            const int a = ends.value(0).toInt(&ok1);
            const int b = ends.value(ends.size() - 1).toInt(&ok2);
            if (!ok1 || !ok2) {
                row.remove_attribute(spans);  // an unreadable hint is better dropped
                return;
            }
            if (column >= a && column <= b) return;
            low = std::min(low, a);
            high = std::max(high, b);
        }
        spans.set_value(QStringLiteral("%1:%2").arg(low).arg(high).toLatin1().constData());
    }

    // Extends the sheet's used range: B2:D5 with a new cell in row 8, column 1 becomes A2:D8. A
    // missing dimension element is covered by the ref test, since a null node yields a null
    // attribute. A range that does not parse is left alone.
    static void widen_dimension(EditSheet& s, int row, int column) {
        pugi::xml_node dimension = child_element(s.root, "dimension");
        pugi::xml_attribute ref = dimension.attribute("ref");
        if (!ref) return;
        std::optional<CellRange> range = parse_range(std::string_view(ref.value()));
        if (!range) return;
        CellRange r = *range;
        r.first.row = std::min(r.first.row, row);
        r.first.column = std::min(r.first.column, column);
        r.last.row = std::max(r.last.row, row);
        r.last.column = std::max(r.last.column, column);
        ref.set_value(range_name(r).toLatin1().constData());
    }

    // Removes the value and any formula; the cell element and its style stay.
    void clear_value(EditSheet& s, pugi::xml_node c, int row, int column) {
        // The old type must go with the old value: a leftover "s" would make a new number read as
        // a string index.
        c.remove_attribute("t");
        c.remove_attribute("cm");  // cell metadata of a dynamic-array formula
        c.remove_attribute("vm");  // value metadata (rich values)
        if (pugi::xml_node f = child_element(c, "f")) {
            formula_removed = true;
            // The cell that holds the shared text is the one with a ref. The hand-over must run
            // before the formula is removed, because it copies from that element.
            if (std::strcmp(f.attribute("t").value(), "shared") == 0 && f.attribute("ref")) {
                hand_over_shared_formula(s, f, row, column);
            }
            c.remove_child(f);
        }
        while (pugi::xml_node v = child_element(c, "v")) c.remove_child(v);
        while (pugi::xml_node is = child_element(c, "is")) c.remove_child(is);
        // Raised even if the cell held nothing. set_value passes through here before writing, so
        // it does not raise the flags itself.
        s.modified = true;
        modified = true;
        values_changed = true;
    }

    // The cells of a shared formula carry only its index; the text lives in the first cell. When
    // that cell is cleared, the next cell of the group takes the text, moved to its position.
    void hand_over_shared_formula(EditSheet& s, const pugi::xml_node& master, int row, int column) {
        // Example: C2 holds the text for C2:C5 and is cleared. C3, C4 and C5 are found by their
        // common si, C3 becomes the holder, its ref is C3:C5 and the formula moves by 1 row and 0
        // columns.
        const std::string si = master.attribute("si").value();
        const std::optional<CellRange> range =
            parse_range(std::string_view(master.attribute("ref").value()));
        // Without a readable range, every row is searched for members.
        const int first_row = range ? range->first.row : 1;
        const int last_row = range ? range->last.row : kMaxRows;
        std::vector<std::pair<CellPos, pugi::xml_node>> members;
        for (auto it = s.rows.lower_bound(first_row); it != s.rows.end() && it->first <= last_row;
             ++it) {
            for (const CellPos& p : cells_of(s, it->first, it->second)) {
                // The cleared cell still has its formula element at this point and would otherwise
                // be chosen as its own heir.
                if (p.row == row && p.column == column) continue;
                const pugi::xml_node f = child_element(p.cell, "f");
                if (f && std::strcmp(f.attribute("t").value(), "shared") == 0 &&
                    si == f.attribute("si").value()) {
                    members.emplace_back(p, f);
                }
            }
        }
        if (members.empty()) return;
        // The new ref is the smallest rectangle around the remaining members, found by growing
        // from the first one.
        CellRange bounds{{members[0].first.row, members[0].first.column},
                         {members[0].first.row, members[0].first.column}};
        for (const auto& [p, f] : members) {
            bounds.first.row = std::min(bounds.first.row, p.row);
            bounds.first.column = std::min(bounds.first.column, p.column);
            bounds.last.row = std::max(bounds.last.row, p.row);
            bounds.last.column = std::max(bounds.last.column, p.column);
        }
        // Rows are visited in ascending order and cells in document order, so this is the first
        // remaining member of the topmost row.
        const CellPos& heir = members[0].first;
        const pugi::xml_node old_f = members[0].second;
        pugi::xml_node heir_cell = heir.cell;
        // Copying the whole element brings along t, si and the other attributes. Inserting it
        // where the old one stood keeps the formula ahead of the cell's cached value.
        pugi::xml_node new_f = heir_cell.insert_copy_before(master, old_f);
        heir_cell.remove_child(old_f);
        new_f.attribute("ref").set_value(range_name(bounds).toLatin1().constData());
        const std::string moved =
            shift_formula(master.child_value(), heir.row - row, heir.column - column);
        new_f.text().set(moved.c_str());
    }

    // Loads the table on first need and notes how many strings came from the package. Added
    // strings go into the same vector, so an index written to an unsaved cell resolves when the
    // sheet is read back.
    std::vector<QString>& shared_strings() {
        if (!strings) {
            strings = load_shared_strings(*zip, parts->shared_strings, path);
            stored_strings = strings->size();
        }
        return *strings;
    }

    int string_index_of(const QString& text) {
        std::vector<QString>& all = shared_strings();
        // Filling from the end makes the lowest index win for repeated texts: for a, b, a the
        // inserts are a=2, b=1, then a=0.
        if (string_index.isEmpty() && !all.empty()) {
            string_index.reserve(int(all.size()));
            for (int i = int(all.size()) - 1; i >= 0; --i) string_index.insert(all[size_t(i)], i);
        }
        const auto it = string_index.constFind(text);
        if (it != string_index.constEnd()) return it.value();
        // Cells refer to strings by position, so entries are appended and existing ones are never
        // moved or removed.
        all.push_back(text);
        string_index.insert(text, int(all.size()) - 1);
        return int(all.size()) - 1;
    }

    // Writes one cell: the old value and formula are cleared, then the new content is added
    // according to its kind.
    void set_value(EditSheet& s, int row, int column, const CellValue& value) {
        // Checks come before any change, so a refused value leaves the sheet as it was.
        if (value.kind() == CellValue::Kind::Number && !std::isfinite(value.number())) {
            throw Error(QStringLiteral("单元格 %1 的数值无效（不是有限数值），无法写入表格。")
                            .arg(cell_name(row, column)));
        }
        if (value.kind() == CellValue::Kind::Text && value.text().size() > kMaxCellText) {
            throw Error(QStringLiteral("单元格 %1 的文字超过 Excel 单元格的上限 %2 个字符。")
                            .arg(cell_name(row, column), QString::number(kMaxCellText)));
        }
        // An empty value clears a cell that exists but does not create one, so the sheet gains no
        // blank elements.
        if (value.is_empty()) {
            if (pugi::xml_node c = find_cell(s, row, column)) clear_value(s, c, row, column);
            return;
        }
        pugi::xml_node c = cell_node(s, row, column);
        clear_value(s, c, row, column);
        // The value has to precede the cell's extLst, so new children go before it if there is
        // one.
        const pugi::xml_node before = child_element(c, "extLst");
        const auto add_child = [&](const char* local) {
            const std::string name = s.qualified(local);
            return before ? c.insert_child_before(name.c_str(), before)
                          : c.append_child(name.c_str());
        };
        // A number needs no t attribute: a cell without one is numeric by default.
        if (value.kind() == CellValue::Kind::Number) {
            add_child("v").text().set(number_repr(value.number()).c_str());
            return;
        }
        // Puts t behind s, or behind r if there is no style, to keep the usual attribute order.
        const pugi::xml_attribute after = c.attribute("s") ? c.attribute("s") : c.attribute("r");
        pugi::xml_attribute t =
            after ? c.insert_attribute_after("t", after) : c.append_attribute("t");
        if (storage == TextStorage::Shared) {
            t.set_value("s");
            const int index = string_index_of(value.text());
            add_child("v").text().set(index);
            ++added_string_refs;
            return;
        }
        // Inline text lives in the cell itself, as an is element with a t inside, and leaves the
        // shared table untouched.
        t.set_value("inlineStr");
        pugi::xml_node is = add_child("is");
        pugi::xml_node text = is.append_child(s.qualified("t").c_str());
        if (needs_space_preserve(value.text()))
            text.append_attribute("xml:space").set_value("preserve");
        text.text().set(ooxml_text(value.text()).c_str());
    }

    // Rows and columns are 1-based and both upper limits are inclusive.
    void check_position(int row, int column) const {
        if (row < 1 || row > kMaxRows || column < 1 || column > kMaxColumns) {
            throw Error(QStringLiteral("单元格位置无效：第 %1 行第 %2 列。")
                            .arg(QString::number(row), QString::number(column)));
        }
    }

    QByteArray build();
    void finish_shared_strings();
    void drop_calc_chain();
    void request_recalculation();
};

void WorkbookEditor::Impl::finish_shared_strings() {
    // The table may have been loaded just for reading; with no string added, the part is left as
    // it is.
    if (!strings || strings->size() == stored_strings) return;
    std::string part = parts->shared_strings;
    pugi::xml_document doc;
    std::vector<char> buffer;
    const bool existed = !part.empty();
    if (existed) {
        // The stored part is read again and extended rather than rebuilt from the plain texts in
        // memory, which would lose the formatting runs of its existing entries.
        buffer = zip->read(part);
        parse_part(doc, buffer, kEditOptions, path, part);
    } else {
        // The workbook had no shared strings: create the part with its relationship and type.
        part = "xl/sharedStrings.xml";
        // Takes the first free name: sharedStrings.xml, then sharedStrings2.xml,
        // sharedStrings3.xml and so on.
        for (int n = 2; zip->contains(part); ++n)
            part = "xl/sharedStrings" + std::to_string(n) + ".xml";
        doc.load_string(
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"/>",
            kEditOptions);
    }
    pugi::xml_node sst = doc.document_element();
    std::string prefix;
    if (const char* colon = std::strchr(sst.name(), ':'))
        prefix.assign(sst.name(), size_t(colon - sst.name() + 1));
    // Appended in vector order, because the index already written in the cells is the position of
    // the entry in this part.
    for (size_t i = stored_strings; i < strings->size(); ++i) {
        const QString& text = (*strings)[i];
        pugi::xml_node t =
            sst.append_child((prefix + "si").c_str()).append_child((prefix + "t").c_str());
        if (needs_space_preserve(text)) t.append_attribute("xml:space").set_value("preserve");
        t.text().set(ooxml_text(text).c_str());
    }
    const auto set_count = [&](const char* name, long long value) {
        pugi::xml_attribute a = sst.attribute(name);
        if (!a) a = sst.append_attribute(name);
        a.set_value(value);
    };
    set_count("uniqueCount", (long long)strings->size());
    // count is the number of cells that refer to the table, uniqueCount the number of entries. A
    // count of 10 with 3 new references becomes 13; if the attribute is missing, the stored entry
    // count serves as the start.
    set_count("count",
              sst.attribute("count").as_llong((long long)stored_strings) + added_string_refs);
    zip->put(part, serialize(doc));

    if (!existed) {
        const std::string rels_part =
            parts->workbook_rels.empty() ? rels_part_of(parts->workbook) : parts->workbook_rels;
        pugi::xml_document rels;
        std::vector<char> rels_buffer;
        if (zip->contains(rels_part)) {
            rels_buffer = zip->read(rels_part);
            parse_part(rels, rels_buffer, kEditOptions, path, rels_part);
        } else {
            rels.load_string(
                "<Relationships "
                "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>",
                kEditOptions);
        }
        pugi::xml_node root = rels.document_element();
        std::string id;
        // Picks the lowest unused id: with rId1 and rId3 taken, the result is rId2.
        for (int n = 1;; ++n) {
            id = "rId" + std::to_string(n);
            bool used = false;
            for (pugi::xml_node r = root.first_child(); r; r = r.next_sibling()) {
                if (id == r.attribute("Id").value()) used = true;
            }
            if (!used) break;
        }
        pugi::xml_node rel = root.append_child("Relationship");
        rel.append_attribute("Id").set_value(id.c_str());
        rel.append_attribute("Type").set_value(
            "http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings");
        // The leading slash makes the target start at the package root; without it, it would be
        // resolved relative to the workbook's folder.
        rel.append_attribute("Target").set_value(("/" + part).c_str());
        zip->put(rels_part, serialize(rels));

        // A package must also declare the content type of each part, so the new part gets an
        // Override under its absolute name.
        pugi::xml_document types;
        std::vector<char> types_buffer = zip->read("[Content_Types].xml");
        parse_part(types, types_buffer, kEditOptions, path, "[Content_Types].xml");
        pugi::xml_node o = types.document_element().append_child("Override");
        o.append_attribute("PartName").set_value(("/" + part).c_str());
        o.append_attribute("ContentType")
            .set_value(
                "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml");
        zip->put("[Content_Types].xml", serialize(types));
    }
}

// calcChain lists every formula cell; Excel reports the file as damaged when it names a cell that
// no longer holds one. Excel rebuilds the chain when it is missing.
void WorkbookEditor::Impl::drop_calc_chain() {
    // The chain can stay as long as no formula was removed. Otherwise the part goes together with
    // the relationship and the content type entry that name it, as either would point at nothing.
    if (!formula_removed || parts->calc_chain.empty()) return;
    const std::string chain = parts->calc_chain;
    zip->remove(chain);
    if (!parts->workbook_rels.empty()) {
        std::vector<char> buffer = zip->read(parts->workbook_rels);
        pugi::xml_document rels;
        parse_part(rels, buffer, kEditOptions, path, parts->workbook_rels);
        pugi::xml_node root = rels.document_element();
        for (pugi::xml_node r = root.first_child(); r;) {
            // The next sibling is fetched first, because a removed node can no longer lead to it.
            const pugi::xml_node next = r.next_sibling();
            if (element_is(r, "Relationship") &&
                rel_type_is(r.attribute("Type").value(), "calcChain")) {
                root.remove_child(r);
            }
            r = next;
        }
        zip->put(parts->workbook_rels, serialize(rels));
    }
    std::vector<char> buffer = zip->read("[Content_Types].xml");
    pugi::xml_document types;
    parse_part(types, buffer, kEditOptions, path, "[Content_Types].xml");
    pugi::xml_node root = types.document_element();
    // Content types name parts with a leading slash, and part names are compared without regard to
    // case.
    const QString wanted = QStringLiteral("/") + QString::fromStdString(chain);
    for (pugi::xml_node o = root.first_child(); o;) {
        const pugi::xml_node next = o.next_sibling();
        if (element_is(o, "Override") && QString::fromUtf8(o.attribute("PartName").value())
                                                 .compare(wanted, Qt::CaseInsensitive) == 0) {
            root.remove_child(o);
        }
        o = next;
    }
    zip->put("[Content_Types].xml", serialize(types));
}

// Formulas elsewhere may depend on the cells we changed; their cached values are stale until
// Excel recalculates, which this asks it to do when the workbook is next opened.
void WorkbookEditor::Impl::request_recalculation() {
    if (!values_changed) return;
    // Sheets that were not loaded are represented by the chain. Its name is still set here after
    // drop_calc_chain has removed the part, because the part list is refreshed when the package is
    // reopened.
    bool formulas = !parts->calc_chain.empty();
    for (const auto& [part, s] : sheets) formulas = formulas || s->has_formulas;
    if (!formulas) return;
    std::vector<char> buffer = zip->read(parts->workbook);
    pugi::xml_document doc;
    parse_part(doc, buffer, kEditOptions, path, parts->workbook);
    pugi::xml_node root = doc.document_element();
    pugi::xml_node calc = child_element(root, "calcPr");
    // The request is already there, so the workbook part need not be rewritten.
    if (calc && calc.attribute("fullCalcOnLoad").as_bool()) return;
    if (!calc) {
        std::string prefix;
        if (const char* colon = std::strchr(root.name(), ':'))
            prefix.assign(root.name(), size_t(colon - root.name() + 1));
        // calcPr follows these in CT_Workbook; anything else comes after it.
        static const char* const before[] = {
            "fileVersion",        "fileSharing",        "workbookPr",
            "workbookProtection", "bookViews",          "sheets",
            "functionGroups",     "externalReferences", "definedNames"};
        // The first element that is not in the list marks the place: with sheets, definedNames and
        // extLst, calcPr goes before extLst. If there is no such element, it is appended.
        pugi::xml_node anchor;
        for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element) continue;
            bool earlier = false;
            for (const char* name : before) earlier = earlier || element_is(child, name);
            if (!earlier) {
                anchor = child;
                break;
            }
        }
        const std::string name = prefix + "calcPr";
        calc = anchor ? root.insert_child_before(name.c_str(), anchor)
                      : root.append_child(name.c_str());
    }
    // An existing calcPr keeps its other settings; just this attribute is set.
    pugi::xml_attribute full = calc.attribute("fullCalcOnLoad");
    if (!full) full = calc.append_attribute("fullCalcOnLoad");
    full.set_value("1");
    zip->put(parts->workbook, serialize(doc));
}

// Applies the pending edits to the package and returns its bytes. The later steps depend on flags
// and counters that the edits have gathered, which save_as resets afterwards.
QByteArray WorkbookEditor::Impl::build() {
    for (auto& [part, s] : sheets) {
        if (s->modified) zip->put(part, serialize(s->doc, s->buffer.size() + s->buffer.size() / 8));
    }
    finish_shared_strings();
    drop_calc_chain();
    request_recalculation();
    return zip->finish();
}

// The path is stored before opening because open() passes it on to the package and the part list.
WorkbookEditor::WorkbookEditor(const QString& path) : d_(std::make_unique<Impl>()) {
    reject_owner_file(path);
    d_->path = path;
    d_->open(read_workbook_file(path));
}

// Defined here, where Impl is complete, since unique_ptr needs the full type to delete it.
WorkbookEditor::~WorkbookEditor() = default;

const QString& WorkbookEditor::path() const {
    return d_->path;
}
QStringList WorkbookEditor::sheet_names() const {
    return d_->parts->sheet_names();
}
QString WorkbookEditor::active_sheet_name() const {
    return d_->parts->sheets[size_t(d_->parts->active)].name;
}
// Applies to text written from now on; cells already written keep the form they have.
void WorkbookEditor::set_text_storage(TextStorage storage) {
    d_->storage = storage;
}
bool WorkbookEditor::is_modified() const {
    return d_->modified;
}

// Reads the live tree, so unsaved edits show up. Although const, it may load the sheet, the styles
// and the strings into the shared state on first use.
Sheet WorkbookEditor::read_sheet(const QString& sheet) const {
    EditSheet& s = d_->sheet(sheet);
    if (!d_->styles) d_->styles = load_cell_styles(*d_->zip, d_->parts->styles, d_->path);
    SheetSource source;
    source.path = d_->path;
    source.sheet_name = s.name;
    source.strings = &d_->shared_strings();
    source.styles = &*d_->styles;
    source.date1904 = d_->parts->date1904;
    return load_sheet(s.root, source);
}

// The position is checked before the sheet is looked up, so a bad one throws without parsing
// anything.
void WorkbookEditor::set_cell(int row, int column, const CellValue& value, const QString& sheet) {
    d_->check_position(row, column);
    d_->set_value(d_->sheet(sheet), row, column, value);
}

void WorkbookEditor::clear_cell(int row, int column, const QString& sheet) {
    set_cell(row, column, CellValue(), sheet);
}

// Empties the existing cells but keeps the row and cell elements with their formatting; a row that
// does not exist is not created. If a shared formula is handed to a cell further along the row,
// that cell is cleared in its turn. Column 1 is passed just to satisfy the position check.
void WorkbookEditor::clear_row(int row, const QString& sheet) {
    d_->check_position(row, 1);
    EditSheet& s = d_->sheet(sheet);
    const auto it = s.rows.find(row);
    if (it == s.rows.end()) return;
    for (const CellPos& p : d_->cells_of(s, row, it->second))
        d_->clear_value(s, p.cell, p.row, p.column);
}

// Replaces the sheet's whole set of rules; an empty list simply removes them. The new XML is
// generated and parsed before the old elements are removed, so a failure there leaves the sheet
// unchanged.
void WorkbookEditor::set_data_validations(const QList<DataValidation>& rules,
                                          const QString& sheet) {
    EditSheet& s = d_->sheet(sheet);
    std::string xml;
    append_data_validations(xml, rules, s.prefix);  // throws before anything changes
    pugi::xml_document fragment;
    if (!xml.empty() && !fragment.load_buffer(xml.data(), xml.size(), pugi::parse_default)) {
        throw Error(QStringLiteral("无法生成数据验证。"));
    }
    for (pugi::xml_node child = s.root.first_child(); child;) {
        const pugi::xml_node next = child.next_sibling();
        if (element_is(child, "dataValidations")) s.root.remove_child(child);
        child = next;
    }
    // Excel 2010 keeps validations whose lists point at other sheets in an extension.
    if (pugi::xml_node ext_list = child_element(s.root, "extLst")) {
        for (pugi::xml_node ext = ext_list.first_child(); ext;) {
            const pugi::xml_node next = ext.next_sibling();
            if (element_is(ext, "ext") && child_element(ext, "dataValidations"))
                ext_list.remove_child(ext);
            ext = next;
        }
        // An extLst that has lost its last ext is removed as well, rather than left empty.
        if (!child_element(ext_list, "ext")) s.root.remove_child(ext_list);
    }
    if (!rules.isEmpty()) insert_in_order(s.root, "dataValidations", fragment.document_element());
    // values_changed stays as it is: validations do not affect formula results, so no
    // recalculation is needed.
    s.modified = true;
    d_->modified = true;
}

// The argument is the stored path itself, so the assignment at the end of save_as assigns it to
// itself, which QString allows.
void WorkbookEditor::save() {
    save_as(d_->path);
}

void WorkbookEditor::save_as(const QString& path) {
    reject_owner_file(path);
    const QByteArray bytes = d_->build();
    // The package is consumed by writing it; what was written becomes the new starting point.
    d_->open(bytes);
    // These describe differences from the package, which now contains all the edits. The strings
    // added so far count as stored, so the next save appends just those that come later.
    d_->formula_removed = false;
    d_->values_changed = false;
    d_->stored_strings = d_->strings ? d_->strings->size() : 0;
    d_->added_string_refs = 0;
    for (auto& [part, s] : d_->sheets) s->modified = false;
    // If writing throws, path() and is_modified() keep their old answers. The edits are already in
    // the reopened package, so another save writes them.
    save_workbook_file(path, bytes);
    d_->path = path;
    d_->modified = false;
}

bool clear_row_in_place(const QString& path, int row,
                        const std::function<bool(const std::vector<Cell>& first_row,
                                                 const std::vector<Cell>& cells)>& accept) {
    reject_owner_file(path);
    if (row < 1 || row > kMaxRows) return false;
    ZipPackage zip(read_workbook_file(path), path);
    const WorkbookParts parts(zip, path);
    if (!parts.calc_chain.empty()) return false;
    const SheetInfo& info = parts.sheet(QString());
    std::string text = zip.read_text(info.part);
    std::optional<RowInPart> found;
    {
        const CellStyles styles = load_cell_styles(zip, parts.styles, path);
        const std::vector<QString> strings = load_shared_strings(zip, parts.shared_strings, path);
        SheetSource source;
        source.path = path;
        source.sheet_name = info.name;
        source.strings = &strings;
        source.styles = &styles;
        source.date1904 = parts.date1904;
        found = find_row_in_part(text, source, info.part, row);
        if (!found || found->cells.empty() || !accept(found->first_row, found->cells)) return false;
    }
    const std::string cleared =
        cleared_row_xml(std::string_view(text).substr(found->begin, found->end - found->begin));
    if (cleared.empty()) return false;
    // Usually shorter than the row was, so the text is edited where it lies.
    text.replace(found->begin, found->end - found->begin, cleared);
    zip.put(info.part, std::move(text));
    save_workbook_file(path, zip.finish());
    return true;
}

}  // namespace chenglan::xlsx
