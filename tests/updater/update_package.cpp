/*
 * Builds real update packages on disk and compares folder trees, so that tests can run the updater
 * on true input and see exactly what it changed. A test writes its files, hashes the new contents
 * into a manifest, makes patches with the external bsdiff program and packs everything into a zip.
 * It then takes a snapshot before and after the run and lists the differences. The helpers report
 * trouble as GoogleTest failures, not as return values.
 */
#include "update_package.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <random>

#include "test_support/temp_dir.h"

namespace chenglan::testing {

// A failed ASSERT returns from this function only; the calling test carries on.
void write_zip(const QString& path, const Members& members) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    int code = 0;
    zip_t* archive =
        zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(archive, nullptr) << "zip_open " << code;
    // libzip reads the buffers when the archive is closed.
    std::vector<QByteArray> keep;
    keep.reserve(members.size());
    for (const auto& [name, data] : members) {
        // QByteArray shares its bytes, so this holds a reference, not a second copy, until
        // zip_close has read them.
        keep.push_back(data);
        // The final 0 tells libzip not to free the buffer, which belongs to the QByteArray.
        zip_source_t* source = zip_source_buffer(archive, keep.back().constData(),
                                                 zip_uint64_t(keep.back().size()), 0);
        ASSERT_NE(source, nullptr);
        ASSERT_GE(zip_file_add(archive, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8), 0)
            << zip_strerror(archive);
    }
    ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

void write_package(const QString& path, const nlohmann::json& manifest, const Members& payload) {
    // Payload names are not checked against the manifest; dump() throws on strings that are not
    // UTF-8.
    Members members = {
        {QStringLiteral("manifest.json"), QByteArray::fromStdString(manifest.dump())}};
    members.insert(members.end(), payload.begin(), payload.end());
    write_zip(path, members);
}

QString sha256_hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QByteArray make_bsdiff(const QByteArray& old_bytes, const QByteArray& new_bytes) {
    TempDir dir;
    write_file(dir.file(QStringLiteral("old")), old_bytes);
    write_file(dir.file(QStringLiteral("new")), new_bytes);
    const int rc = QProcess::execute(
        QStringLiteral("bsdiff"), {dir.file(QStringLiteral("old")), dir.file(QStringLiteral("new")),
                                   dir.file(QStringLiteral("patch"))});
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(rc, 0) << "Debian's bsdiff is needed (package bsdiff)";
    return read_file(dir.file(QStringLiteral("patch")));
}

std::pair<QByteArray, QByteArray> real_binary_and_changed_copy() {
    // A program every machine here has: a few MB.
    QByteArray old_bytes;
    for (const char* candidate : {"/usr/bin/python3", "/bin/bash"}) {
        const QByteArray bytes = read_file(QString::fromLatin1(candidate));
        if (bytes.size() > old_bytes.size()) old_bytes = bytes;
    }
    EXPECT_GT(old_bytes.size(), 1000000);
    QByteArray new_bytes = old_bytes;
    // The fixed seed picks the same offsets on every run for the same binary.
    std::mt19937 rng(515);
    for (int i = 0; i < 3000; ++i) new_bytes[int(rng() % unsigned(new_bytes.size()))] = char(rng());
    // Shifts all later bytes, so old and new no longer line up by offset. With the cut, the copy
    // ends up 30000 bytes shorter.
    new_bytes.insert(4096, QByteArray(20000, 'N'));
    new_bytes.chop(50000);
    return {old_bytes, new_bytes};
}

QMap<QString, QByteArray> snapshot(const QString& root, const QStringList& skip) {
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        bool skipped = false;
        // A plain text prefix: "docs" would also drop "docs2/a.txt", while "docs/" would not.
        for (const QString& prefix : skip) skipped = skipped || relative.startsWith(prefix);
        if (!skipped) files.insert(relative, read_file(path));
    }
    return files;
}

QStringList differences(const QMap<QString, QByteArray>& before,
                        const QMap<QString, QByteArray>& after) {
    QStringList changed;
    for (auto it = before.begin(); it != before.end(); ++it) {
        // Presence is tested first because value() gives an empty array for a missing key, which
        // would make a vanished empty file look unchanged.
        if (!after.contains(it.key()))
            changed << QStringLiteral("gone: ") + it.key();
        else if (after.value(it.key()) != it.value())
            changed << QStringLiteral("changed: ") + it.key();
    }
    for (auto it = after.begin(); it != after.end(); ++it) {
        if (!before.contains(it.key())) changed << QStringLiteral("new: ") + it.key();
    }
    return changed;
}

}  // namespace chenglan::testing
