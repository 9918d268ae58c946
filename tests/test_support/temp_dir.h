#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace chenglan::testing {

// A fresh folder for one test, removed afterwards.
class TempDir {
public:
    TempDir();
    QString path() const { return dir_.path(); }
    QString file(const QString& relative) const { return dir_.filePath(relative); }

private:
    QTemporaryDir dir_;
};

QByteArray read_file(const QString& path);
// Creates parent folders as needed.
void write_file(const QString& path, const QByteArray& bytes);

}  // namespace chenglan::testing
