#pragma once

#include <QString>
#include <string>
#include <vector>

namespace chenglan::xlsx {

class ZipPackage;

// One entry of workbook.xml's sheet list.
struct SheetInfo {
    QString name;
    std::string rel_id;
    std::string part;  // the stored zip member; empty when the relationship or member is missing
    std::string wanted_part;  // what the relationship names, for messages
    bool worksheet = true;    // false for chart sheets, dialog sheets and macro sheets
};

// Where the parts of a workbook live, from _rels/.rels, workbook.xml and its relationships.
class WorkbookParts {
  public:
    // Throws a "not a valid xlsx" error naming `path` when there is no workbook part.
    WorkbookParts(const ZipPackage& zip, const QString& path);

    // The sheet of that name, or the active sheet for an empty name. Throws when there is no such
    // sheet, when it is no worksheet, or when its part is missing.
    const SheetInfo& sheet(const QString& name) const;
    QStringList sheet_names() const;

    std::string workbook;       // e.g. "xl/workbook.xml"
    std::string workbook_rels;  // e.g. "xl/_rels/workbook.xml.rels"; empty when missing
    std::vector<SheetInfo> sheets;
    int active = 0;
    bool date1904 = false;
    std::string styles;          // empty when absent
    std::string shared_strings;  // empty when absent
    std::string calc_chain;      // empty when absent
    std::string calc_chain_rel_id;

  private:
    QString path_;
};

// A relationship target resolved against the part that holds it ("/xl/x.xml" is absolute).
std::string resolve_target(const std::string& source_part, const std::string& target);
// "xl/workbook.xml" -> "xl/_rels/workbook.xml.rels"
std::string rels_part_of(const std::string& part);
bool rel_type_is(const char* type, const char* suffix);

}  // namespace chenglan::xlsx
