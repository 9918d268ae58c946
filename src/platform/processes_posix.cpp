#include "platform/processes.h"

#include <fcntl.h>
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
#include <thread>

namespace chenglan::platform {
namespace {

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
    bool ok = false;
    char state = 0;
    qint64 parent = 0;
    QByteArray comm;
};

// "pid (comm) S ppid ..."; comm may itself hold blanks and parentheses, so it ends at the last ')'.
Stat read_stat(qint64 pid) {
    Stat s;
    const QByteArray text = read_proc(pid, "stat");
    const int open = text.indexOf('(');
    const int close = text.lastIndexOf(')');
    if (open < 0 || close < open) return s;
    const QList<QByteArray> rest = text.mid(close + 2).split(' ');
    if (rest.size() < 2 || rest[0].isEmpty()) return s;
    s.comm = text.mid(open + 1, close - open - 1);
    s.state = rest[0][0];
    s.parent = rest[1].toLongLong(&s.ok);
    return s;
}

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
        if (base.startsWith(info->name)) info->name = base;
    }
    const QByteArray cmd = read_proc(pid, "cmdline");
    // The sized overload: the plain one would stop at the first NUL.
    info->command_line = QString::fromUtf8(cmd.constData(), cmd.size());
    return true;
}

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
    if (pid <= 1 || !process_exists(pid)) return false;
    return ::kill(pid_t(pid), sig) == 0;
}

}  // namespace

QList<ProcessInfo> list_processes() {
    QList<ProcessInfo> out;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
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
    wait_for_end(2000);
    return left.isEmpty();
}

bool command_line_has_argument(const QString& command_line, const QString& arg) {
    if (arg.isEmpty()) return false;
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
    const QString arg = QStringLiteral("--user-data-dir=") + profile_dir;
    const QList<ProcessInfo> all = list_processes();
    QList<qint64> matches;
    for (const ProcessInfo& p : all) {
        if (command_line_has_argument(p.command_line, arg)) matches.append(p.pid);
    }
    return descendants_of(matches, all);
}

}  // namespace chenglan::platform
