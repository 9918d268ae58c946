#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <nlohmann/json.hpp>
#include <ostream>
#include <utility>
#include <vector>

// Readable failures for texts.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << text.toStdString();
}

// Real update packages for the updater's tests: zip archives written with libzip, patches made by
// Debian's bsdiff.
namespace chenglan::testing {

using Members = std::vector<std::pair<QString, QByteArray>>;

// Writes a zip archive with these members in this order.
void write_zip(const QString& path, const Members& members);

// A package: "manifest.json" first, then the payload members.
void write_package(const QString& path, const nlohmann::json& manifest, const Members& payload);

QString sha256_hex(const QByteArray& bytes);

// Runs Debian's bsdiff on the two contents (in a scratch folder) and returns the patch.
QByteArray make_bsdiff(const QByteArray& old_bytes, const QByteArray& new_bytes);

// A few MB of a real program and a changed copy of it (scattered bytes, an insertion, a cut).
std::pair<QByteArray, QByteArray> real_binary_and_changed_copy();

// Every file below `root` by relative path, with its bytes; paths starting with one of `skip`
// are left out.
QMap<QString, QByteArray> snapshot(const QString& root, const QStringList& skip = {});

// The paths whose presence or bytes differ between two snapshots (empty when equal), readable in
// a failure message.
QStringList differences(const QMap<QString, QByteArray>& before,
                        const QMap<QString, QByteArray>& after);

}  // namespace chenglan::testing
