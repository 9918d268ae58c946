#include "platform/child_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include "support/error.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace chenglan::platform {
namespace {

// More than any line of ours; keeps one poll from being held forever by a child that writes
// without pause.
constexpr qsizetype kMaxReadPerCall = 8 * 1024 * 1024;

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

QString errno_text(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

[[noreturn]] void report_and_exit(int report_fd, int err) {
    while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Everything the child does between fork and exec must be async-signal-safe: no allocation, no
// locks. Descriptors are moved above 2 first, so that a parent started without 0/1/2 cannot
// have a pipe end sitting on the very number it is about to be copied onto.
[[noreturn]] void run_child(const char* path, char* const* argv, int in_fd, int out_fd, int err_fd,
                            int report_fd, pid_t parent, bool end_with_parent) {
    const auto fail = [&report_fd](int err) { report_and_exit(report_fd, err); };
    if (end_with_parent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
        // The parent may have died before the request above took effect.
        if (::getppid() != parent) ::_exit(127);
    }
    const auto lift = [&fail](int fd) {
        if (fd < 0 || fd > 2) return fd;
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) fail(errno);
        return moved;
    };
    report_fd = lift(report_fd);
    in_fd = lift(in_fd);
    out_fd = lift(out_fd);
    err_fd = lift(err_fd);
    if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0) fail(errno);
    if (err_fd >= 0 && ::dup2(err_fd, 2) < 0) fail(errno);

    // Descriptors that other parts of the program opened without O_CLOEXEC end here too.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        struct rlimit limit = {};
        rlim_t top = 65536;
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            top = limit.rlim_cur;
        }
        for (rlim_t fd = 3; fd < top; ++fd) ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
    }

    // Dispositions the parent ignores (SIGPIPE, commonly) would survive the exec.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);

    ::execv(path, argv);
    report_and_exit(report_fd, errno);
}

// A write to a pipe whose reader is gone raises SIGPIPE, which would end this whole program.
// The signal is blocked for the one call and a SIGPIPE it caused is taken off the queue.
ssize_t write_without_sigpipe(int fd, const char* data, size_t size, int* err) {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE);
    sigset_t old;
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    *err = n < 0 ? errno : 0;
    if (n < 0 && *err == EPIPE && !was_pending) {
        const struct timespec zero = {0, 0};
        while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return n;
}

}  // namespace

ChildProcess::~ChildProcess() {
    close_fd(stdin_fd_);
    if (pid_ > 0 && !exit_code_) {
        ::kill(pid_t(pid_), SIGKILL);
        int status = 0;
        while (::waitpid(pid_t(pid_), &status, 0) < 0 && errno == EINTR) {
        }
    }
    close_fd(stdout_fd_);
}

void ChildProcess::start(const QString& program, const QStringList& arguments,
                         const ChildProcessOptions& options) {
    if (pid_ > 0) throw Error(QStringLiteral("子进程已经启动过。"));
    QString path = program;
    if (!program.contains(QLatin1Char('/'))) {
        path = QStandardPaths::findExecutable(program);
        if (path.isEmpty()) {
            throw Error(QStringLiteral("无法启动程序 %1：找不到该程序").arg(program));
        }
    }

    // Everything the child needs is built before the fork.
    std::vector<QByteArray> storage;
    storage.reserve(size_t(arguments.size()) + 1);
    storage.push_back(QFile::encodeName(path));
    for (const QString& a : arguments) storage.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (QByteArray& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    int err_fd = -1;
    if (!options.stderr_path.isEmpty()) {
        err_fd = ::open(QFile::encodeName(options.stderr_path).constData(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (err_fd < 0) {
            throw Error(QStringLiteral("无法打开子进程日志 %1：%2")
                            .arg(options.stderr_path, errno_text(errno)));
        }
    }
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    int report[2] = {-1, -1};
    const auto close_all = [&] {
        for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &report[0],
                        &report[1], &err_fd}) {
            close_fd(*fd);
        }
    };
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(report, O_CLOEXEC) != 0) {
        const int err = errno;
        close_all();
        throw Error(QStringLiteral("无法启动程序 %1：%2").arg(program, errno_text(err)));
    }

    // No handler of this program may run in the child before exec replaces it.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        run_child(argv[0], argv.data(), in_pipe[0], out_pipe[1], err_fd, report[1], parent,
                  options.end_with_parent);
    }
    const int fork_err = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(report[1]);
    close_fd(err_fd);
    if (pid < 0) {
        close_all();
        throw Error(QStringLiteral("无法启动程序 %1：%2").arg(program, errno_text(fork_err)));
    }

    // The report pipe closes at a successful exec; otherwise it carries the child's errno.
    int child_err = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &child_err, sizeof child_err);
    } while (got < 0 && errno == EINTR);
    close_fd(report[0]);
    if (got == ssize_t(sizeof child_err)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        close_all();
        throw Error(QStringLiteral("无法启动程序 %1：%2").arg(program, errno_text(child_err)));
    }

    pid_ = pid;
    stdin_fd_ = in_pipe[1];
    stdout_fd_ = out_pipe[0];
    ::fcntl(stdin_fd_, F_SETFL, ::fcntl(stdin_fd_, F_GETFL) | O_NONBLOCK);
    ::fcntl(stdout_fd_, F_SETFL, ::fcntl(stdout_fd_, F_GETFL) | O_NONBLOCK);
}

void ChildProcess::close_stdout() {
    close_fd(stdout_fd_);
}

QList<QByteArray> ChildProcess::read_lines() { return read_lines(kMaxReadPerCall); }

QList<QByteArray> ChildProcess::read_lines(qsizetype max_bytes) {
    qsizetype read_now = 0;
    while (stdout_fd_ >= 0 && read_now < max_bytes) {
        char buffer[65536];
        const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
        if (n > 0) {
            incoming_.append(buffer, int(n));
            read_now += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            close_stdout();  // end of file, or a pipe that can no longer be read
        }
    }
    QList<QByteArray> lines;
    int start = 0;
    for (int nl = incoming_.indexOf('\n'); nl >= 0; nl = incoming_.indexOf('\n', start)) {
        QByteArray line = incoming_.mid(start, nl - start);
        if (line.endsWith('\r')) line.chop(1);
        lines.append(line);
        start = nl + 1;
    }
    incoming_.remove(0, start);
    if (stdout_fd_ < 0 && !incoming_.isEmpty()) {
        lines.append(incoming_);
        incoming_.clear();
    }
    return lines;
}

bool ChildProcess::write_line(const QByteArray& line) {
    if (stdin_fd_ < 0 || close_stdin_when_flushed_) return false;
    outgoing_.append(line);
    outgoing_.append('\n');
    return flush_stdin();
}

bool ChildProcess::flush_stdin() {
    while (stdin_fd_ >= 0 && !outgoing_.isEmpty()) {
        int err = 0;
        const ssize_t n =
            write_without_sigpipe(stdin_fd_, outgoing_.constData(), size_t(outgoing_.size()), &err);
        if (n > 0) {
            outgoing_.remove(0, int(n));
        } else if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
            return true;
        } else {
            outgoing_.clear();
            close_fd(stdin_fd_);
            return false;
        }
    }
    if (close_stdin_when_flushed_) close_fd(stdin_fd_);
    return stdin_fd_ >= 0 || close_stdin_when_flushed_;
}

void ChildProcess::close_stdin() {
    close_stdin_when_flushed_ = true;
    flush_stdin();
}

void ChildProcess::close_stdin_now() {
    close_stdin_when_flushed_ = true;
    outgoing_.clear();
    close_fd(stdin_fd_);
}

bool ChildProcess::is_running() {
    return pid_ > 0 && !try_wait();
}

std::optional<int> ChildProcess::try_wait() {
    if (exit_code_ || pid_ <= 0) return exit_code_;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_t(pid_), &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    if (r < 0) {
        // Reaped by someone else: it has ended, but how is unknown.
        exit_code_ = -1;
    } else if (WIFEXITED(status)) {
        exit_code_ = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exit_code_ = -WTERMSIG(status);
    } else {
        return std::nullopt;  // stopped or continued: still alive
    }
    return exit_code_;
}

std::optional<int> ChildProcess::wait(int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (!outgoing_.isEmpty()) flush_stdin();
        if (const auto code = try_wait()) return code;
        if (pid_ <= 0) return std::nullopt;
        const qint64 left = qint64(timeout_ms) - timer.elapsed();
        if (left <= 0) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(qMin<qint64>(left, 5)));
    }
}

bool ChildProcess::terminate() {
    if (pid_ <= 0 || try_wait()) return false;
    return ::kill(pid_t(pid_), SIGTERM) == 0;
}

bool ChildProcess::kill() {
    if (pid_ <= 0 || try_wait()) return false;
    return ::kill(pid_t(pid_), SIGKILL) == 0;
}

}  // namespace chenglan::platform
