#pragma once

#include <QByteArray>
#include <QString>

namespace chenglan::platform {

// Replaces `target` with `source` in one step (a reader sees the old or the new file, never a
// mixture). On failure returns false and describes the cause in `error`.
bool replace_file(const QString& source, const QString& target, QString* error);

// Who may read a file written here. Shared: a new file as the system's defaults make it, a
// replacement with the permissions of the file it replaces. OwnerOnly: always 0600 (a file that
// holds the operator's accounts is never left readable by other users, whatever it had before).
enum class FileAccess { Shared, OwnerOnly };

// Writes `bytes` to `temp_path` (created or truncated, flushed to disk) and then replaces `path`
// with it. On failure the old file is intact, the temporary file is removed, and `error` says why.
// Two writers must use two temporary names: a shared one would mix their bytes.
bool write_file_atomic(const QString& path, const QByteArray& bytes, const QString& temp_path,
                       QString* error, FileAccess access = FileAccess::Shared);

// Creates `path` and its missing parents; each folder made here is for the operator only (0700),
// existing ones keep their permissions. False with `error` when a folder cannot be made.
bool make_private_folder(const QString& path, QString* error);

// Copies a file with its modification and access times. Fails when the target exists.
bool copy_file_with_times(const QString& source, const QString& target, QString* error);

// Whether the error of the last failed call of this module was a permission / sharing error
// (another process still holds the file), as opposed to any other failure.
bool last_error_was_permission();

// Whether the system refuses to open the file for reading for lack of permission or because
// another program holds it, as opposed to any other failure (a missing file: false).
bool read_access_denied(const QString& path);

}  // namespace chenglan::platform
