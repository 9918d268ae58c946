#include "platform/paths.h"

#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <climits>

namespace chenglan::platform {

QString running_executable_path() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || n >= ssize_t(sizeof buffer)) return QString();
    return QFile::decodeName(QByteArray(buffer, int(n)));
}

QString path_compare_key(const QString& path) {
    if (path.isEmpty()) return QString();
    // Linux file systems tell "A" from "a", so case stays.
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

}  // namespace chenglan::platform
