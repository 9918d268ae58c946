/*
 * Implements the updater's system services with POSIX and Linux calls: process checks, renames,
 * disk syncs, the installation lock, detached launches and termination requests. Failures leave by
 * the channel each function declares, either a false result or an UpdateApplyError carrying the
 * system's text. A termination signal takes two steps: the signal handler writes a byte to a
 * socket pair, and a Qt notifier reads it in the event loop and runs the caller's handler there.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QThread>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "updater/os_support.h"
#include "updater/update_apply_error.h"

namespace chenglan::updater {

namespace {

// A variable that is set but empty counts as unset.
bool env_set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// The state letter of /proc/<pid>/stat follows the parenthesised name, which may itself hold
// parentheses; 0 when unknown.
char proc_state(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    // The last parenthesis ends the name: in "12 (a) b) S 1" it is the one after "b", and the
    // state "S" stands two places further on.
    return close >= 0 && close + 2 < line.size() ? line.at(close + 2) : 0;
}

// Shared by the signal handler, which writes to [1], and the notifier, which reads from [0]. Both
// are -1 until the pair is created.
int termination_pipe[2] = {-1, -1};

// Runs in signal context, where few calls are allowed; write() is one of them, while Qt calls and
// memory allocation are not.
void note_termination(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(termination_pipe[1], &byte, 1);
}

}  // namespace

bool process_exists(qint64 pid) {
    // kill() gives 0 and negative ids a meaning of their own, addressing groups of processes, and
    // a larger id would be changed by the cast to pid_t.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    // Signal 0 delivers nothing and just tests the id. EPERM means that the process exists but
    // belongs to someone else.
    if (::kill(pid_t(pid), 0) != 0 && errno != EPERM) return false;
    const char state = proc_state(pid);
    // An unreadable state comes back as 0 and counts as running, so in doubt the process is taken
    // to be alive.
    return state != 'Z' && state != 'X';
}

bool move_file_over(const QString& source, const QString& target, QString* error,
                    bool* access_denied) {
    *access_denied = false;
    if (::rename(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) ==
        0) {
        return true;
    }
    // Saved at once, because later calls may overwrite errno.
    const int code = errno;
    *access_denied = code == EACCES || code == EPERM || code == ETXTBSY || code == EBUSY;
    *error = QStringLiteral("无法替换文件“%1”：%2")
                 .arg(target, QString::fromLocal8Bit(std::strerror(code)));
    return false;
}

namespace {

void sync_path(const QString& path, int flags) {
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const int code = errno;
        if (fd >= 0) ::close(fd);
        throw UpdateApplyError(QStringLiteral("无法写入磁盘“%1”：%2")
                                   .arg(path, QString::fromLocal8Bit(std::strerror(code)))
                                   .toStdString());
    }
    ::close(fd);
}

}  // namespace

void sync_file(const QString& path) {
    sync_path(path, O_RDONLY);
}

void sync_folder(const QString& path) {
    sync_path(path, O_RDONLY | O_DIRECTORY);
}

InstallationLock::InstallationLock(QString path) : path_(std::move(path)) {}

InstallationLock::~InstallationLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool InstallationLock::acquire(int timeout_ms) {
    if (fd_ < 0) {
        fd_ = ::open(QFile::encodeName(path_).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) return false;
    }
    // The same kind of lock as the main program's (open-file-description locks on the whole
    // file), so the two exclude each other.
    struct flock fl = {};
    // The zeroed start and length make the lock cover the whole file, however long, and
    // open-file-description locks require the zeroed l_pid.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const QDeadlineTimer deadline(timeout_ms);
    for (;;) {
        if (::fcntl(fd_, F_OFD_SETLK, &fl) == 0) return true;
        // Repeats while the lock is held elsewhere or the call was interrupted. Giving up closes
        // the descriptor, so a later acquire starts afresh; success keeps it open, and with it the
        // lock.
        if ((errno != EAGAIN && errno != EACCES && errno != EINTR) || deadline.hasExpired()) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        QThread::msleep(50);
    }
}

void launch_application(const QString& program) {
    const QFileInfo info(program);
    QProcess process;
    process.setProgram(info.absoluteFilePath());
    process.setWorkingDirectory(info.absolutePath());
    if (!process.startDetached()) {
        throw UpdateApplyError(
            QStringLiteral("无法启动“%1”：%2").arg(program, process.errorString()).toStdString());
    }
}

void on_termination_request(QObject* context, std::function<void()> handler) {
    if (termination_pipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM, 0, termination_pipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(termination_pipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context,
                     [handler = std::move(handler)] {
                         // One read may take several pending bytes, so signals in quick succession
                         // can lead to a single call of the handler.
                         char bytes[16];
                         [[maybe_unused]] const ssize_t drained =
                             ::read(termination_pipe[0], bytes, sizeof bytes);
                         handler();
                     });
    // Installed last, so that the pair and its notifier exist before the first signal can write to
    // them.
    struct sigaction action {};
    action.sa_handler = note_termination;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
}

bool has_display() {
    return env_set("QT_QPA_PLATFORM") || env_set("DISPLAY") || env_set("WAYLAND_DISPLAY");
}

}  // namespace chenglan::updater
