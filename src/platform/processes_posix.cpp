#include "platform/processes.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QSet>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include "support/error.h"

#ifndef CLOSE_RANGE_CLOEXEC
// For system headers that lack the flag. A kernel that does not support it makes the close_range
// call fail, and the loop in exec_in_own_group takes over.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace chenglan::platform {
namespace {

// Files in /proc report no useful size, so this reads until the end. A process that is already
// gone gives an empty array, which read_stat rejects.
QByteArray read_proc(qint64 pid, const char* entry) {
    const QByteArray path = "/proc/" + QByteArray::number(pid) + "/" + entry;
    QByteArray out;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, int(n));
    }
    ::close(fd);
    return out;
}

struct Stat {
    // Stays false when the entry could not be read or parsed; the other fields count only when it
    // is true.
    bool ok = false;
    char state = 0;
    qint64 parent = 0;
    qint64 group = 0;
    QByteArray comm;
};

// "pid (comm) S ppid ..."; comm may itself hold blanks and parentheses, so it ends at the last ')'.
Stat read_stat(qint64 pid) {
    Stat s;
    const QByteArray text = read_proc(pid, "stat");
    const int open = text.indexOf('(');
    const int close = text.lastIndexOf(')');
    if (open < 0 || close < open) return s;
    // Skips ") " after the name. For "7 (a) b) S 1 7 ..." comm is "a) b" and rest starts with "S",
    // "1", "7": state, parent, group.
    const QList<QByteArray> rest = text.mid(close + 2).split(' ');
    if (rest.size() < 3 || rest[0].isEmpty()) return s;
    s.comm = text.mid(open + 1, close - open - 1);
    s.state = rest[0][0];
    s.group = rest[2].toLongLong();
    s.parent = rest[1].toLongLong(&s.ok);
    return s;
}

// Z is a zombie; X and x are dead processes about to vanish from /proc.
bool is_gone(char state) {
    return state == 'Z' || state == 'X' || state == 'x';
}

// A zombie has ended; only its parent's bookkeeping is left.
bool read_info(qint64 pid, ProcessInfo* info) {
    const Stat s = read_stat(pid);
    if (!s.ok || is_gone(s.state)) return false;
    info->pid = pid;
    info->parent_pid = s.parent;
    info->name = QString::fromUtf8(s.comm);
    // The kernel cuts names to 15 bytes; the executable's own name is better when readable.
    if (s.comm.size() >= 15) {
        const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
        const QString base = exe.mid(exe.lastIndexOf(QLatin1Char('/')) + 1);
        // "chromium-browser" has 16 bytes and is reported as "chromium-browse"; the prefix test
        // restores the full name. It also keeps the reported name when the executable is a
        // different one, such as a script's interpreter.
        if (base.startsWith(info->name)) info->name = base;
    }
    const QByteArray cmd = read_proc(pid, "cmdline");
    // The sized overload: the plain one would stop at the first NUL.
    info->command_line = QString::fromUtf8(cmd.constData(), cmd.size());
    return true;
}

// A breadth-first walk in which out is also the queue, so below a root parents come before their
// children. seen keeps a pid from being listed twice when one root descends from another, and
// stops the walk should the snapshot contain a loop.
QList<qint64> descendants_of(const QList<qint64>& roots, const QList<ProcessInfo>& all) {
    QHash<qint64, QList<qint64>> children;
    for (const ProcessInfo& p : all) children[p.parent_pid].append(p.pid);
    QList<qint64> out;
    QSet<qint64> seen;
    for (qint64 root : roots) {
        if (seen.contains(root)) continue;
        seen.insert(root);
        const int first = out.size();
        out.append(root);
        for (int i = first; i < out.size(); ++i) {
            for (qint64 child : children.value(out[i])) {
                if (!seen.contains(child)) {
                    seen.insert(child);
                    out.append(child);
                }
            }
        }
    }
    return out;
}

bool is_separator(QChar c) {
    return c == QChar(0) || c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

// pid 0 and negative ids address process groups, and pid 1 is the system's init: never ours.
bool signal_process(qint64 pid, int sig) {
    // kill succeeds on a zombie, so the existence check is what makes an ended process return
    // false.
    if (pid <= 1 || !process_exists(pid)) return false;
    return ::kill(pid_t(pid), sig) == 0;
}

// Repeats only when interrupted. The callers send a single integer, and a pipe takes so small a
// write whole or not at all.
void write_all(int fd, const void* data, size_t size) {
    while (::write(fd, data, size) < 0 && errno == EINTR) {
    }
}

// Tells the parent why the exec failed and ends the child.
[[noreturn]] void report_exec_failure(int report_fd, int err) {
    write_all(report_fd, &err, sizeof err);
    ::_exit(127);
}

// Between fork and exec only async-signal-safe calls: no allocation, no locks.
[[noreturn]] void exec_in_own_group(const char* path, char* const* argv, int null_fd, int err_fd,
                                    int report_fd) {
    const auto fail = [report_fd](int err) { report_exec_failure(report_fd, err); };
    if (::setpgid(0, 0) != 0) fail(errno);
    if (::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) fail(errno);
    // Our pipes (a worker's event stream above all) must not stay open in the browser.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        struct rlimit limit = {};
        rlim_t top = 65536;
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            top = limit.rlim_cur;
        }
        for (rlim_t fd = 3; fd < top; ++fd) ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
    }
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execv(path, argv);
    report_exec_failure(report_fd, errno);
}
}  // namespace

QList<ProcessInfo> list_processes() {
    QList<ProcessInfo> out;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        // Skips names such as "self" or "sys". A process that ends before read_info reaches it is
        // left out too.
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        ProcessInfo info;
        if (numeric && read_info(pid, &info)) out.append(info);
    }
    return out;
}

bool process_exists(qint64 pid) {
    if (pid <= 0) return false;
    const Stat s = read_stat(pid);
    return s.ok && !is_gone(s.state);
}

bool terminate_process(qint64 pid) {
    return signal_process(pid, SIGTERM);
}

bool kill_process(qint64 pid) {
    return signal_process(pid, SIGKILL);
}

QList<qint64> process_tree(qint64 pid) {
    if (!process_exists(pid)) return {};
    return descendants_of({pid}, list_processes());
}

bool terminate_process_tree(qint64 pid, int grace_ms) {
    if (pid == 1) return false;  // its tree is the whole system
    QList<qint64> left = process_tree(pid);
    // Drops ended processes from left every 20 ms until it is empty or the time is up. The check
    // comes before the clock, so even 0 ms gives one full pass.
    const auto wait_for_end = [&left](int ms) {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            left.erase(std::remove_if(left.begin(), left.end(),
                                      [](qint64 p) { return !process_exists(p); }),
                       left.end());
            if (left.isEmpty() || timer.elapsed() >= ms) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    for (qint64 p : left) terminate_process(p);
    wait_for_end(qMax(grace_ms, 0));
    if (left.isEmpty()) return true;
    // What survived may have started children meanwhile; they go too.
    left = descendants_of(left, list_processes());
    for (qint64 p : left) kill_process(p);
    // SIGKILL cannot be refused, but the kernel may need a moment to carry it out, for instance
    // during a blocked disk access.
    wait_for_end(2000);
    return left.isEmpty();
}

qint64 start_process_group(const QString& program, const QStringList& arguments,
                           const QString& stderr_path) {
    const auto failure = [&program](int err) {
        return Error(QStringLiteral("无法运行 %1：%2")
                         .arg(program, QString::fromLocal8Bit(std::strerror(err))));
    };
    // argv points into these arrays, so storage is filled completely before the pointers are taken
    // and must live until the exec. All of it is built before the fork, because the child may not
    // allocate.
    std::vector<QByteArray> storage;
    storage.push_back(QFile::encodeName(program));
    for (const QString& a : arguments) storage.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) throw failure(errno);
    const int err_fd = ::open(QFile::encodeName(stderr_path).constData(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err_fd < 0) {
        const int err = errno;
        ::close(null_fd);
        throw failure(err);
    }
    ::fchmod(err_fd, 0600);    // a log left by an earlier version may be readable by all
    int report[2] = {-1, -1};  // the browser's pid, then an errno when its exec failed
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(null_fd);
        ::close(err_fd);
        throw failure(err);
    }

    // No handler of ours may run in a child before its exec.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t middle = ::fork();
    if (middle == 0) {
        // A session of its own leaves our terminal behind; the middle process ends at once, so
        // the browser is nobody's child here and never waits to be reaped by us.
        ::setsid();
        const pid_t browser = ::fork();
        if (browser == 0) exec_in_own_group(argv[0], argv.data(), null_fd, err_fd, report[1]);
        const qint64 sent = browser;
        write_all(report[1], &sent, sizeof sent);
        ::_exit(browser > 0 ? 0 : 1);
    }
    // Saved before the calls below can change it. The write end must be closed here before
    // reading, or the pipe would never reach its end after a successful exec.
    const int fork_err = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(report[1]);
    ::close(null_fd);
    ::close(err_fd);
    if (middle < 0) {
        ::close(report[0]);
        throw failure(fork_err);
    }
    // Collects the middle process, which exits right after its own fork, so that it does not stay
    // behind as a zombie.
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    qint64 pid = 0;
    int child_err = 0;
    // True only when the whole value arrived; the end of the pipe gives 0 bytes and so false.
    const auto read_exact = [&report](void* out, size_t size) {
        ssize_t got;
        do {
            got = ::read(report[0], out, size);
        } while (got < 0 && errno == EINTR);
        return got == ssize_t(size);
    };
    const bool have_pid = read_exact(&pid, sizeof pid);
    // A successful exec closes the last write end, so this read then finds the end of the pipe and
    // exec_failed stays false.
    const bool exec_failed = have_pid && read_exact(&child_err, sizeof child_err);
    ::close(report[0]);
    // pid is -1 when the second fork failed. Its errno is not sent, so EAGAIN is reported in its
    // place.
    if (!have_pid || pid <= 0) throw failure(EAGAIN);
    if (exec_failed) throw failure(child_err);
    return pid;
}

QList<qint64> process_group_members(qint64 group) {
    QList<qint64> out;
    if (group <= 1) return out;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric) continue;
        // Reads the stat entry directly, since ProcessInfo carries no group id, and so spares
        // reading each command line.
        const Stat s = read_stat(pid);
        if (s.ok && !is_gone(s.state) && s.group == group) out.append(pid);
    }
    return out;
}

bool end_process_group(qint64 group, int grace_ms) {
    // The lower bound matters for the negated id below: kill with -1 reaches every process it may
    // signal, and with 0 the caller's own group. A group without running members counts as ended.
    if (group <= 1 || process_group_members(group).isEmpty()) return true;
    const auto ended_within = [group](int ms) {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            if (process_group_members(group).isEmpty()) return true;
            if (timer.elapsed() >= ms) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    ::kill(pid_t(group), SIGTERM);
    // The wait covers the whole group although only its leader was asked. The negative id then
    // sends SIGKILL to all members in one call, including any that joined meanwhile.
    if (ended_within(std::max(grace_ms, 0))) return true;
    ::kill(-pid_t(group), SIGKILL);
    return ended_within(2000);
}

namespace {

// Non-null means the waiting thread is set up; a second call returns at once and its cleanup is
// dropped. A plain pointer has no destructor that could run at exit while that thread still uses
// the function.
std::function<void()>* termination_cleanup = nullptr;

}  // namespace

void run_before_termination(std::function<void()> cleanup) {
    if (termination_cleanup) return;
    termination_cleanup = new std::function<void()>(std::move(cleanup));  // lives to the end
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The thread inherits the blocked mask, which sigwait relies on: an unblocked signal would
    // take its default action instead. Since the signal is received by a normal call and not in a
    // handler, cleanup may allocate and take locks.
    std::thread([set] {
        int sig = 0;
        while (::sigwait(&set, &sig) != 0) {
        }
        try {
            (*termination_cleanup)();
        } catch (...) {
            // The process ends by its signal all the same.
        }
        ::signal(sig, SIG_DFL);
        // With the default action restored and the signal unblocked in this thread, raise ends the
        // process, and its parent sees a death by signal. Should raise return, the exit code
        // follows the shell's convention: 143 for SIGTERM, which is 15.
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(sig);
        ::_exit(128 + sig);
    }).detach();
}

// Children made by fork do not inherit this setting, so a process has to ask for itself.
void end_with_parent() {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
}

void keep_freed_memory_for_reuse() {
#ifdef __GLIBC__
    // glibc gives the top of the heap back beyond 128 KiB of free memory.
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
#endif
}

bool command_line_has_argument(const QString& command_line, const QString& arg) {
    if (arg.isEmpty()) return false;
    // An early hit may be part of a longer argument, so the search goes on from the next
    // character. Looking for "--d=/p1" in "--d=/p10 --d=/p1", the first hit is followed by "0" and
    // fails; the second ends the text and matches.
    for (int at = command_line.indexOf(arg); at >= 0; at = command_line.indexOf(arg, at + 1)) {
        const int end = at + arg.size();
        const bool starts = at == 0 || is_separator(command_line[at - 1]);
        const bool ends = end == command_line.size() || is_separator(command_line[end]);
        if (starts && ends) return true;
    }
    return false;
}

QList<qint64> profile_processes(const QString& profile_dir) {
    if (profile_dir.isEmpty()) return {};
    // The comparison is plain text, so profile_dir must be spelled as it was when the browser was
    // started.
    const QString arg = QStringLiteral("--user-data-dir=") + profile_dir;
    // One snapshot serves both the match and the walk to the descendants, which brings in helpers
    // whose own command line lacks the argument.
    const QList<ProcessInfo> all = list_processes();
    QList<qint64> matches;
    for (const ProcessInfo& p : all) {
        if (command_line_has_argument(p.command_line, arg)) matches.append(p.pid);
    }
    return descendants_of(matches, all);
}

}  // namespace chenglan::platform
