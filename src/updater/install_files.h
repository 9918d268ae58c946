#pragma once

#include <QString>

// File steps of an installation. Each throws UpdateApplyError with the cause.
namespace chenglan::updater {

// SHA-256 of a file read in pieces of 1 MiB, as 64 lower-case hexadecimal digits.
QString sha256_file(const QString& path);

// Copies a file with its permissions and its modification and access times, creating the
// target's folder. The copy is flushed to disk under a temporary name and then replaces an
// existing target in one step, so a program that is still running is never written into.
void copy_file_with_times(const QString& source, const QString& target);

// Moves the staged file over the installed one. While the system denies access (an executable
// still held by the system or a virus scanner) it tries again every `retry_ms` for up to
// `timeout_ms`, then fails with the last error; any other error fails at once.
void replace_with_retry(const QString& staged, const QString& target, int timeout_ms = 20000,
                        int retry_ms = 250);

}  // namespace chenglan::updater
