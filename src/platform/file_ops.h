#pragma once

#include <QByteArray>
#include <QString>

namespace chenglan::platform {

// Replaces `target` with `source` in one step (a reader sees the old or the new file, never a
// mixture). On failure returns false and describes the cause in `error`.
bool replace_file(const QString& source, const QString& target, QString* error);

// Writes `bytes` to `temp_path` (created or truncated, flushed to disk) and then replaces `path`
// with it. On failure the old file is intact, the temporary file is removed, and `error` says why.
bool write_file_atomic(const QString& path, const QByteArray& bytes, const QString& temp_path,
                       QString* error);

// Copies a file with its modification and access times. Fails when the target exists.
bool copy_file_with_times(const QString& source, const QString& target, QString* error);

// Whether the error of the last failed call of this module was a permission / sharing error
// (another process still holds the file), as opposed to any other failure.
bool last_error_was_permission();

// Whether the system refuses to open the file for reading for lack of permission or because
// another program holds it, as opposed to any other failure (a missing file: false).
bool read_access_denied(const QString& path);

}  // namespace chenglan::platform
