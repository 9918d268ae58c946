/*
 * Wraps POSIX file calls so that a failure comes back as false with a message naming the step, the
 * path and the system's reason. New content goes to a temporary file that is renamed over the
 * target, while a copy creates its target exclusively and deletes it again if a later step fails.
 * Cleanup calls can change errno, so it is saved around them before fail turns it into text.
 */
#include "platform/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>

namespace chenglan::platform {
namespace {

// Set by fail alone and kept per thread, so it is meaningful right after a failed call in the same
// thread; a success leaves the older value standing.
thread_local bool t_last_permission = false;

// `what` names the step and holds %1 for the path; errno is taken before anything can change it.
bool fail(QString* error, const char* what, const QString& path, int err = errno) {
    // EBUSY and ETXTBSY mean the file is in use, so they count along with the two permission
    // codes.
    t_last_permission = err == EACCES || err == EPERM || err == EBUSY || err == ETXTBSY;
    if (error) {
        *error = QString::fromUtf8(what).arg(path) + QStringLiteral("：") + qt_error_string(err);
    }
    return false;
}

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

// write may take fewer bytes than asked. With 10 bytes to write and 4 taken, data moves on by 4
// and size falls to 6. Size 0 succeeds without a call.
bool write_all(int fd, const char* data, qint64 size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

// Closes and removes a half-made file while keeping the errno of the step that failed.
void discard(int fd, const QByteArray& path) {
    // The restored errno matters to callers that let fail read it through its default argument.
    const int saved = errno;
    ::close(fd);
    ::unlink(path.constData());
    errno = saved;
}

}  // namespace

bool replace_file(const QString& source, const QString& target, QString* error) {
    // rename works within one file system; across two it fails with EXDEV and both files stay as
    // they were.
    if (::rename(native(source).constData(), native(target).constData()) != 0) {
        const int err = errno;
        return fail(error, "无法替换 %1", target, err);
    }
    return true;
}

bool write_file_atomic(const QString& path, const QByteArray& bytes, const QString& temp_path,
                       QString* error, FileAccess access) {
    const QByteArray temp = native(temp_path);
    const bool owner_only = access == FileAccess::OwnerOnly;
    // The mode counts only when open creates the file, and the umask trims it: 0666 under umask
    // 022 becomes 0644.
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                          owner_only ? 0600 : 0666);
    if (fd < 0) return fail(error, "无法创建临时文件 %1", temp_path);

    struct stat old_st;
    if (owner_only) {
        // A stale temporary file of that name may have been made with wider permissions.
        if (::fchmod(fd, 0600) != 0) {
            discard(fd, temp);
            return fail(error, "无法设置临时文件 %1 的权限", temp_path);
        }
    } else if (::stat(native(path).constData(), &old_st) == 0 && S_ISREG(old_st.st_mode)) {
        // The replacement keeps the permissions of the file it replaces.
        ::fchmod(fd, old_st.st_mode & 07777);
    }
    // The data is flushed before the rename; otherwise a crash could leave the final name on a
    // file whose content never reached the disk.
    if (!write_all(fd, bytes.constData(), bytes.size()) || ::fdatasync(fd) != 0) {
        discard(fd, temp);
        return fail(error, "无法写入临时文件 %1", temp_path);
    }
    // close can report a late write error, so it is checked while the old file is still in place.
    // The descriptor is released even then and must not be closed again.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.constData());
        return fail(error, "无法写入临时文件 %1", temp_path, err);
    }
    if (::rename(temp.constData(), native(path).constData()) != 0) {
        const int err = errno;
        ::unlink(temp.constData());
        return fail(error, "无法用新内容替换 %1", path, err);
    }
    // Makes the rename itself durable; a failure here leaves a complete file either way.
    const int dir_fd = ::open(native(QFileInfo(path).absolutePath()).constData(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return true;
}

bool make_private_folder(const QString& path, QString* error) {
    // Without the cleaning, the parent of "/a/b/" would come out as "/a/b" and not "/a".
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (QFileInfo(clean).isDir()) return true;
    const QString parent = QFileInfo(clean).absolutePath();
    // Climbs to the first existing folder and creates the missing ones on the way back: with only
    // /a present, /a/b/c makes b, then c. The root is its own parent, which ends the climb.
    if (parent != clean && !make_private_folder(parent, error)) return false;
    if (::mkdir(native(clean).constData(), 0700) != 0 && errno != EEXIST) {
        return fail(error, "无法创建文件夹 %1", clean);
    }
    return true;
}

bool copy_file_with_times(const QString& source, const QString& target, QString* error) {
    const int in = ::open(native(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail(error, "无法读取 %1", source);
    struct stat st;
    if (::fstat(in, &st) != 0) {
        const int err = errno;
        ::close(in);
        return fail(error, "无法读取 %1", source, err);
    }
    const QByteArray out_path = native(target);
    // O_EXCL makes the check for an existing target and the creation one step. From here on the
    // target is known to be made by this call, so the error paths may delete it.
    const int out =
        ::open(out_path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return fail(error, "无法创建 %1", target, err);
    }
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || !write_all(out, buffer, n)) {
            // Taken before n is out of reach, to tell which side failed. discard keeps the errno
            // of that read or write, so err can be read after it, but must be read before in is
            // closed.
            const bool read_failed = n < 0;
            discard(out, out_path);
            const int err = errno;
            ::close(in);
            return read_failed ? fail(error, "无法读取 %1", source, err)
                               : fail(error, "无法写入 %1", target, err);
        }
    }
    ::close(in);
    // Set after the last write, which would move the modification time again. The values come from
    // the fstat made before reading, as reading may change the access time.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0) {
        discard(out, out_path);
        return fail(error, "无法设置 %1 的时间", target);
    }
    if (::close(out) != 0) {
        const int err = errno;
        ::unlink(out_path.constData());
        return fail(error, "无法写入 %1", target, err);
    }
    return true;
}

bool last_error_was_permission() {
    return t_last_permission;
}

// Opening the file lets the system decide, so access control lists count as well as the mode bits.
// The flag behind last_error_was_permission is left alone.
bool read_access_denied(const QString& path) {
    // Non-blocking, so that a FIFO in the file's place cannot hold the caller.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EACCES || errno == EPERM;
}

}  // namespace chenglan::platform
