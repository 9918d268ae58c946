/*
 * Reads the package's JSON manifest into a Manifest of plain values. The format is checked first,
 * then the base version, and after that the file entries, deletions and launch path are read, with
 * each path passed through safe_relative. The first problem throws, so a caller never receives a
 * partly filled Manifest. The helpers treat a null value like a missing key, which lets optional
 * keys fall back to their defaults.
 */
#include "updater/manifest.h"

#include <QFile>
#include <nlohmann/json.hpp>

#include "updater/safe_path.h"
#include "updater/update_apply_error.h"
#include "updater/updater_constants.h"

namespace chenglan::updater {

namespace {

using nlohmann::json;

[[noreturn]] void fail(const QString& message) {
    throw UpdateApplyError(message.toStdString());
}

// A manifest value as text: missing and null are empty, numbers and the like as JSON writes them.
QString text_of(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return QString();
    if (it->is_string()) return QString::fromStdString(it->get<std::string>());
    return QString::fromStdString(it->dump());
}

bool has(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && !it->is_null();
}

FileEntry read_entry(const json& entry) {
    if (!entry.is_object()) fail(QStringLiteral("更新清单包含不安全路径："));
    FileEntry file;
    const QString raw_path = text_of(entry, "path");
    file.path = safe_relative(raw_path);
    file.mode_text = has(entry, "mode") ? text_of(entry, "mode") : QStringLiteral("replace");
    // An unknown mode does not throw here: it leaves `mode` empty, and both branches below are
    // skipped, so the entry keeps an empty payload.
    file.mode = file_mode_from_text(file.mode_text);
    if (file.mode == FileMode::Replace) {
        // Without a payload key the file is looked for under "files/" at its own path: "bin\app"
        // becomes "files/bin/app". The raw path is used, and the joined result gets its own check.
        const QString payload =
            has(entry, "payload")
                ? text_of(entry, "payload")
                : QStringLiteral("files/") +
                      QString(raw_path).replace(QLatin1Char('\\'), QLatin1Char('/'));
        file.payload = safe_relative(payload);
    } else if (file.mode == FileMode::Bsdiff) {
        // A patch has no default payload, so a missing one reaches safe_relative as an empty text.
        // A missing base means the patch applies to the installed file at the entry's own path.
        file.payload = safe_relative(text_of(entry, "payload"));
        file.base_path =
            has(entry, "basePath") ? safe_relative(text_of(entry, "basePath")) : file.path;
        file.base_sha256 = text_of(entry, "baseSha256").toLower();
    }
    file.sha256 = text_of(entry, "sha256").toLower();
    return file;
}

}  // namespace

std::optional<FileMode> file_mode_from_text(const QString& text) {
    if (text == QLatin1String("replace")) return FileMode::Replace;
    if (text == QLatin1String("bsdiff")) return FileMode::Bsdiff;
    return std::nullopt;
}

Manifest read_manifest(const QString& manifest_path, qint64 current_code) {
    QFile file(manifest_path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("无法读取更新清单“%1”：%2").arg(manifest_path, file.errorString()));
    }
    const QByteArray bytes = file.readAll();
    json document;
    try {
        // Parse errors are rethrown as UpdateApplyError, so callers have one exception type to
        // handle for a bad manifest.
        document = json::parse(bytes.constData(), bytes.constData() + bytes.size());
    } catch (const json::exception& e) {
        fail(QString::fromUtf8(e.what()));
    }
    // The order matters: the type test comes first, and the indexing runs only once text_of has
    // matched, when the key is known to exist. text_of also renders non-strings, hence the
    // separate string test.
    if (!document.is_object() || text_of(document, "format") != PACKAGE_FORMAT ||
        !document["format"].is_string()) {
        fail(QStringLiteral("不是受支持的澄岚差分包。"));
    }
    if (has(document, "baseVersionCode")) {
        const json& base = document["baseVersionCode"];
        const bool whole = base.is_number_integer();
        const qint64 code = whole ? base.get<qint64>() : 0;
        // With a `current_code` of 41, a base of 41 or -1 passes, while 40, "41" and 41.0 are
        // refused. A missing or null base skips the comparison.
        if (!whole || (code != -1 && code != current_code)) {
            fail(QStringLiteral("差分包基础版本与当前软件不一致。"));
        }
    }

    Manifest manifest;
    if (has(document, "files")) {
        if (!document["files"].is_array()) fail(QStringLiteral("不是受支持的澄岚差分包。"));
        for (const json& entry : document["files"]) manifest.files.push_back(read_entry(entry));
    }
    if (has(document, "delete")) {
        if (!document["delete"].is_array()) fail(QStringLiteral("不是受支持的澄岚差分包。"));
        // A null element becomes an empty text and still goes through safe_relative, rather than
        // being dropped silently.
        for (const json& path : document["delete"]) {
            manifest.deletions << safe_relative(
                path.is_string() ? QString::fromStdString(path.get<std::string>())
                : path.is_null() ? QString()
                                 : QString::fromStdString(path.dump()));
        }
    }
    manifest.launch_path = has(document, "launchPath")
                               ? safe_relative(text_of(document, "launchPath"))
                               : DEFAULT_LAUNCH_PATH;
    return manifest;
}

}  // namespace chenglan::updater
