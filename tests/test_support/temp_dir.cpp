/*
 * Gives tests a temporary folder and whole-file reads and writes; a file that cannot be opened for
 * reading yields an empty array, just like an empty file.
 */
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace chenglan::testing {

TempDir::TempDir() : dir_(QDir::tempPath() + QStringLiteral("/chenglan-test-XXXXXX")) {
    EXPECT_TRUE(dir_.isValid());
}

QByteArray read_file(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QByteArray();
    return f.readAll();
}

void write_file(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // ASSERT_TRUE returns from this helper only; the calling test carries on, marked as failed.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

}  // namespace chenglan::testing
