#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace chenglan::updater {

// How a package entry makes its file ("mode" in the manifest).
enum class FileMode {
    Replace,  // "replace": the payload is the new file
    Bsdiff,   // "bsdiff": the payload patches an installed file
};
// None for a text this updater does not know.
std::optional<FileMode> file_mode_from_text(const QString& text);

// One file the package creates or replaces. Paths are already checked by safe_relative.
struct FileEntry {
    QString path;         // in the install folder
    std::optional<FileMode> mode;  // none: refused when staged, naming mode_text
    QString mode_text;             // as the manifest wrote it
    QString payload;      // in the unpacked package
    QString base_path;    // "bsdiff": the installed file the patch applies to
    QString base_sha256;  // "bsdiff": lower-cased; empty when not given
    QString sha256;       // lower-cased; empty when missing, which never matches
};

struct Manifest {
    std::vector<FileEntry> files;
    QStringList deletions;
    QString launch_path;
};

// Reads "manifest.json" of an unpacked package. A file that is missing or not JSON fails with
// the underlying text, another format with "不是受支持的澄岚差分包。", a base version other
// than -1 or `current_code` with "差分包基础版本与当前软件不一致。". Every path (files, payloads,
// bases, deletions, launch path) is checked here, so an unsafe one is refused before anything in
// the install folder changes (UpdateApplyError).
Manifest read_manifest(const QString& manifest_path, qint64 current_code);

}  // namespace chenglan::updater
