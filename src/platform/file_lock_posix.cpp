#include "platform/file_lock.h"

#include <fcntl.h>
#include <unistd.h>
#include <QElapsedTimer>
#include <QFile>
#include <cerrno>
#include <chrono>
#include <thread>

namespace chenglan::platform {
namespace {

// Open-file-description locks belong to the open file, not to the process, so two FileLock
// objects of one process exclude each other just as two processes do.
int set_lock(int fd, short type, bool wait) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // the whole file, however long it grows
    int rc;
    do {
        rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

}  // namespace

FileLock::FileLock(QString path) : path_(std::move(path)) {}

FileLock::~FileLock() {
    unlock();
}

bool FileLock::try_lock() {
    return lock(0);
}

bool FileLock::lock(int timeout_ms) {
    if (locked_) return true;
    error_.clear();
    held_elsewhere_ = false;
    if (fd_ < 0) {
        fd_ = ::open(QFile::encodeName(path_).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            error_ = QStringLiteral("无法打开锁文件 %1：%2").arg(path_, qt_error_string(errno));
            return false;
        }
    }
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        const int err = set_lock(fd_, F_WRLCK, timeout_ms < 0);
        if (err == 0) {
            locked_ = true;
            return true;
        }
        if (err != EAGAIN && err != EACCES) {
            error_ = QStringLiteral("无法锁定文件 %1：%2").arg(path_, qt_error_string(err));
            return false;
        }
        if (timer.elapsed() >= timeout_ms) {
            held_elsewhere_ = true;
            error_ = QStringLiteral("文件 %1 正被其他程序使用").arg(path_);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void FileLock::unlock() {
    // Closing the descriptor drops the lock with it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    locked_ = false;
}

}  // namespace chenglan::platform
