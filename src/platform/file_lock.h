#pragma once

#include <QString>

namespace chenglan::platform {

// An exclusive advisory lock on a file, between processes and between two objects in one
// process. The file is created when missing. Released by unlock() or destruction.
class FileLock {
public:
    explicit FileLock(QString path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Tries once; false when another holder has it or the file cannot be opened (see error()).
    bool try_lock();
    // Waits up to timeout_ms (negative: for ever). False on time-out or error.
    bool lock(int timeout_ms);
    void unlock();
    bool is_locked() const { return fd_ >= 0 && locked_; }
    QString error() const { return error_; }
    // After a failed try_lock()/lock(): whether another holder had it (rather than an error).
    bool held_elsewhere() const { return held_elsewhere_; }

private:
    QString path_;
    int fd_ = -1;
    bool locked_ = false;
    bool held_elsewhere_ = false;
    QString error_;
};

}  // namespace chenglan::platform
