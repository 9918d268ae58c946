#pragma once

#include <QString>

namespace chenglan::platform {

// Absolute path of the running executable, links resolved.
QString running_executable_path();

// A path as the file system compares paths: absolute, cleaned, and folded for case where the
// file system ignores case (not on Linux). Two paths name the same file when their keys match.
QString path_compare_key(const QString& path);

}  // namespace chenglan::platform
