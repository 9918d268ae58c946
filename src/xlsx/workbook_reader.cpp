/*
 * Reads sheets from a workbook held in memory. Construction loads the file, opens it as a zip and
 * locates its parts; read_sheet() then picks a sheet and hands its XML, with the shared strings
 * and styles, to the sheet loader.
 */
#include "xlsx/workbook_reader.h"

#include <optional>

#include "xlsx/sheet_loader.h"
#include "xlsx/workbook_error.h"
#include "xlsx/workbook_file.h"
#include "xlsx/workbook_parts.h"
#include "xlsx/zip_package.h"

namespace chenglan::xlsx {

struct WorkbookReader::Impl {
    // Members are built in declaration order, and parts reads from zip, so zip must stay declared
    // before it.
    Impl(const QString& p) : path(p), zip(read_workbook_file(p), p), parts(zip, p) {}

    QString path;
    ZipPackage zip;
    WorkbookParts parts;
    // Loaded with the first sheet, shared by later ones.
    mutable std::optional<std::vector<QString>> strings;
    // Mutable because read_sheet() is const yet fills it on first use.
    mutable std::optional<CellStyles> styles;
};

WorkbookReader::WorkbookReader(const QString& path) {
    // Runs before the file is opened, so an owner file gets its own message, not a read or format
    // error.
    reject_owner_file(path);
    d_ = std::make_unique<Impl>(path);
}

// Defaulted here because unique_ptr needs the complete Impl to delete it.
WorkbookReader::~WorkbookReader() = default;
WorkbookReader::WorkbookReader(WorkbookReader&&) noexcept = default;
WorkbookReader& WorkbookReader::operator=(WorkbookReader&&) noexcept = default;

const QString& WorkbookReader::path() const {
    return d_->path;
}
QStringList WorkbookReader::sheet_names() const {
    return d_->parts.sheet_names();
}
int WorkbookReader::active_sheet_index() const {
    return d_->parts.active;
}
QString WorkbookReader::active_sheet_name() const {
    return d_->parts.sheets[size_t(d_->parts.active)].name;
}
bool WorkbookReader::uses_1904_dates() const {
    return d_->parts.date1904;
}

Sheet WorkbookReader::read_sheet(const QString& name) const {
    const SheetInfo& info = d_->parts.sheet(name);
    // The optional tells "not loaded" from "loaded but empty", so an empty result is not loaded
    // again.
    if (!d_->styles) d_->styles = load_cell_styles(d_->zip, d_->parts.styles, d_->path);
    if (!d_->strings) {
        d_->strings = load_shared_strings(d_->zip, d_->parts.shared_strings, d_->path);
    }
    std::vector<char> buffer = d_->zip.read(info.part);
    SheetSource source;
    source.path = d_->path;
    source.sheet_name = info.name;
    source.strings = &*d_->strings;
    source.styles = &*d_->styles;
    source.date1904 = d_->parts.date1904;
    return load_sheet_part(buffer, source, info.part);
}

Sheet read_active_sheet(const QString& path) {
    return WorkbookReader(path).read_sheet();
}

}  // namespace chenglan::xlsx
