/*
 * Serves sheet values from a workbook held in memory: the file's bytes are opened as a zip
 * package, its parts are located once, and each read loads one sheet part on demand. Both reading
 * paths find the sheet through the part list and get their strings, styles and date system from
 * source_of, which fills two caches that later reads reuse.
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
    // The initialisers run in declaration order, and parts is built from zip, so zip must stay
    // declared above it.
    Impl(const QString& p) : path(p), zip(read_workbook_file(p), p), parts(zip, p) {}

    QString path;
    ZipPackage zip;
    WorkbookParts parts;
    // Loaded with the first sheet, shared by later ones.
    std::optional<std::vector<QString>> strings;
    std::optional<CellStyles> styles;

    // Loads the shared strings and styles with the first sheet read.
    SheetSource source_of(const SheetInfo& info);
};

WorkbookReader::WorkbookReader(const QString& path) {
    // Runs before Impl exists, so a refused path is never read.
    reject_owner_file(path);
    d_ = std::make_unique<Impl>(path);
}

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

SheetSource WorkbookReader::Impl::source_of(const SheetInfo& info) {
    // If a load throws, the optional stays empty and the next read tries again.
    if (!styles) styles = load_cell_styles(zip, parts.styles, path);
    if (!strings) strings = load_shared_strings(zip, parts.shared_strings, path);
    SheetSource source;
    source.path = path;
    source.sheet_name = info.name;
    // These pointers refer into Impl, so the source must not outlive it.
    source.strings = &*strings;
    source.styles = &*styles;
    source.date1904 = parts.date1904;
    return source;
}

Sheet WorkbookReader::read_sheet(const QString& name) const {
    const SheetInfo& info = d_->parts.sheet(name);
    const SheetSource source = d_->source_of(info);
    std::vector<char> buffer = d_->zip.read(info.part);
    return load_sheet_part(buffer, source, info.part);
}

void WorkbookReader::read_rows(RowSink& sink, const QString& name) const {
    read_rows(sink, name, RowStreamSizes());
}

void WorkbookReader::read_rows(RowSink& sink, const QString& name,
                               const RowStreamSizes& sizes) const {
    const SheetInfo& info = d_->parts.sheet(name);
    // The source is passed as a callback, so load_sheet_rows decides when strings and styles get
    // loaded.
    load_sheet_rows(
        d_->zip, info.part, [&] { return d_->source_of(info); }, sink, sizes);
}

Sheet read_active_sheet(const QString& path) {
    return WorkbookReader(path).read_sheet();
}

}  // namespace chenglan::xlsx
