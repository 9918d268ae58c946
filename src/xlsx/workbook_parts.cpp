/*
 * Works out where the parts of a workbook sit inside the zip package and which sheet a caller
 * means. The WorkbookParts constructor goes from the package relationships to the workbook part,
 * then to that part's own relationships, and joins those by id with the workbook's sheet list.
 * Targets become package paths before the zip is searched, and an empty part name marks what was
 * not found. A sheet without a part is still listed; the error comes only when sheet() is asked
 * for it.
 */
#include "xlsx/workbook_parts.h"

#include <QStringList>
#include <cstring>

#include "xlsx/workbook_error.h"
#include "xlsx/xml_text.h"
#include "xlsx/zip_package.h"

namespace chenglan::xlsx {
namespace {

constexpr unsigned kParseOptions = pugi::parse_default;

struct Relationship {
    std::string id;
    std::string type;
    std::string target;  // resolved
    bool external = false;
};

// A missing relationships part gives an empty list, not an error, so the constructor can go on to
// its default workbook path.
std::vector<Relationship> read_relationships(const ZipPackage& zip, const std::string& rels_part,
                                             const std::string& source_part, const QString& path) {
    std::vector<Relationship> result;
    if (!zip.contains(rels_part)) return result;
    std::vector<char> buffer = zip.read(rels_part);
    pugi::xml_document doc;
    parse_part(doc, buffer, kParseOptions, path, rels_part);
    const pugi::xml_node root = doc.document_element();
    for (pugi::xml_node rel = root.first_child(); rel; rel = rel.next_sibling()) {
        if (!element_is(rel, "Relationship")) continue;
        Relationship r;
        r.id = rel.attribute("Id").value();
        r.type = rel.attribute("Type").value();
        // pugixml reads a missing attribute as "", so a relationship without TargetMode counts as
        // internal. An external target is no package path and stays empty.
        r.external = std::strcmp(rel.attribute("TargetMode").value(), "External") == 0;
        if (!r.external) r.target = resolve_target(source_part, rel.attribute("Target").value());
        result.push_back(std::move(r));
    }
    return result;
}

// Accepts the two XML spellings of true; an absent attribute arrives as "" and is false.
bool truthy(const char* value) {
    return std::strcmp(value, "1") == 0 || std::strcmp(value, "true") == 0;
}

}  // namespace

// Compares only the last path segment of the type URI, so the transitional and strict namespaces
// both match. The length test keeps the index of the slash in range: a bare "styles" does not
// match "styles".
bool rel_type_is(const char* type, const char* suffix) {
    const size_t n = std::strlen(type), m = std::strlen(suffix);
    return n > m && type[n - m - 1] == '/' && std::strcmp(type + n - m, suffix) == 0;
}

std::string rels_part_of(const std::string& part) {
    const size_t slash = part.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? part : part.substr(slash + 1);
    return folder + "_rels/" + file + ".rels";
}

// For source "xl/workbook.xml" and target "../xl/./a.xml" the joined path is "xl/../xl/./a.xml";
// "xl" is pushed and popped, "xl" is pushed again, "." is skipped, and the result is "xl/a.xml".
std::string resolve_target(const std::string& source_part, const std::string& target) {
    std::string joined;
    if (!target.empty() && target[0] == '/') {
        joined = target.substr(1);
    } else {
        const size_t slash = source_part.rfind('/');
        joined = (slash == std::string::npos ? std::string() : source_part.substr(0, slash + 1)) +
                 target;
    }
    // Segments resolve inside the package; ".." never climbs above its root.
    std::vector<std::string> segments;
    size_t start = 0;
    // With <=, a path ending in "/" yields one last empty segment, which is dropped; start then
    // passes the size and ends the loop.
    while (start <= joined.size()) {
        size_t end = joined.find('/', start);
        if (end == std::string::npos) end = joined.size();
        const std::string segment = joined.substr(start, end - start);
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    std::string result;
    for (const std::string& s : segments) {
        if (!result.empty()) result += '/';
        result += s;
    }
    return result;
}

WorkbookParts::WorkbookParts(const ZipPackage& zip, const QString& path) : path_(path) {
    for (const Relationship& rel : read_relationships(zip, "_rels/.rels", "", path)) {
        if (!rel.external && rel_type_is(rel.type.c_str(), "officeDocument")) {
            workbook = zip.find(rel.target);
            break;
        }
    }
    // Covers both a package that names no workbook and one whose relationship points to a member
    // that is not there.
    if (workbook.empty()) workbook = zip.find("xl/workbook.xml");
    if (workbook.empty()) throw_invalid_workbook(path, QStringLiteral("缺少 xl/workbook.xml"));

    workbook_rels = zip.find(rels_part_of(workbook));
    const std::vector<Relationship> rels = read_relationships(zip, workbook_rels, workbook, path);
    // There is no break, so of several relationships with the same type the last one counts.
    for (const Relationship& rel : rels) {
        if (rel.external) continue;
        const char* type = rel.type.c_str();
        if (rel_type_is(type, "styles")) {
            styles = zip.find(rel.target);
        } else if (rel_type_is(type, "sharedStrings")) {
            shared_strings = zip.find(rel.target);
        } else if (rel_type_is(type, "calcChain")) {
            calc_chain = zip.find(rel.target);
            calc_chain_rel_id = rel.id;
        }
    }

    std::vector<char> buffer = zip.read(workbook);
    pugi::xml_document doc;
    parse_part(doc, buffer, kParseOptions, path, workbook);
    const pugi::xml_node root = doc.document_element();
    date1904 = truthy(child_element(root, "workbookPr").attribute("date1904").value());
    const pugi::xml_node view = child_element(child_element(root, "bookViews"), "workbookView");
    const int active_tab = view.attribute("activeTab").as_int(0);

    for (pugi::xml_node s = child_element(root, "sheets").first_child(); s; s = s.next_sibling()) {
        if (!element_is(s, "sheet")) continue;
        SheetInfo info;
        info.name = QString::fromUtf8(s.attribute("name").value());
        info.rel_id = attribute(s, "id", true).value();
        // If no internal relationship has the id, part and wanted_part stay empty and worksheet
        // stays true, so sheet() reports the missing relationship. The entry is kept because
        // activeTab is an index into the full list.
        for (const Relationship& rel : rels) {
            if (rel.id != info.rel_id || rel.external) continue;
            info.wanted_part = rel.target;
            info.part = zip.find(rel.target);
            info.worksheet = rel_type_is(rel.type.c_str(), "worksheet");
            break;
        }
        sheets.push_back(std::move(info));
    }
    // Must come before active is set: its fallback of 0 is a valid index only when the list has an
    // entry.
    if (sheets.empty()) throw_invalid_workbook(path, QStringLiteral("工作簿中没有工作表"));
    // Excel opens the first sheet when the recorded tab does not exist.
    active = active_tab >= 0 && active_tab < int(sheets.size()) ? active_tab : 0;
}

QStringList WorkbookParts::sheet_names() const {
    QStringList names;
    for (const SheetInfo& s : sheets) names.append(s.name);
    return names;
}

// Names must match exactly, including case, and the first match wins. The reference points into
// sheets, so it ends with this object or when that vector changes.
const SheetInfo& WorkbookParts::sheet(const QString& name) const {
    const SheetInfo* found = nullptr;
    if (name.isEmpty()) {
        found = &sheets[size_t(active)];
    } else {
        for (const SheetInfo& s : sheets) {
            if (s.name == name) {
                found = &s;
                break;
            }
        }
        if (!found) {
            throw Error(QStringLiteral("表格文件“%1”中没有名为“%2”的工作表。")
                            .arg(display_name(path_), name));
        }
    }
    // Tested before the part, so a chart sheet gets this message even if its part is missing too.
    if (!found->worksheet) {
        throw Error(QStringLiteral("表格文件“%1”中的“%2”是图表或其他特殊工作表，没有单元格。")
                        .arg(display_name(path_), found->name));
    }
    if (found->part.empty()) {
        // Without a relationship there is no path to show, so the message names the relationship
        // id instead.
        const QString wanted =
            found->wanted_part.empty()
                ? QStringLiteral("（关系 %1 不存在）").arg(QString::fromStdString(found->rel_id))
                : QString::fromStdString(found->wanted_part);
        throw_invalid_workbook(
            path_, QStringLiteral("工作表“%1”的部件 %2 不存在").arg(found->name, wanted));
    }
    return *found;
}

}  // namespace chenglan::xlsx
