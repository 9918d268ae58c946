#pragma once

#include <QString>

namespace chenglan {

// SHA-256 of a file as 64 lower-case hexadecimal digits, read in pieces of 1 MiB so that a large
// package never sits in memory whole. Throws UpdateError when the file cannot be read.
QString sha256_file(const QString& path);

}  // namespace chenglan
