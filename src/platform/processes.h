#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

namespace chenglan::platform {

struct ProcessInfo {
    qint64 pid = 0;
    qint64 parent_pid = 0;
    QString name;          // executable name as the system reports it
    QString command_line;  // raw command line; arguments separated by NUL or blanks as the
                           // process left them (a browser's children rewrite theirs)
};

QList<ProcessInfo> list_processes();
bool process_exists(qint64 pid);

// Politely asks a process to end (SIGTERM on Linux). Returns false when it does not exist.
bool terminate_process(qint64 pid);
// Ends a process at once (SIGKILL on Linux).
bool kill_process(qint64 pid);

// The process and all its descendants, parents before children.
QList<qint64> process_tree(qint64 pid);
// Terminates the tree, waits up to `grace_ms` for it to end, then kills what is left.
// Returns true when nothing of the tree is left.
bool terminate_process_tree(qint64 pid, int grace_ms);

// Starts a program detached from this process, in a session and a process group of its own whose
// id is the returned process id, so the whole group can be ended at once. Stdin and stdout are
// the null device; stderr is truncated into `stderr_path`, readable by the owner only. Nothing
// else of this process reaches it. Fails with chenglan::Error "无法运行 {program}：{reason}".
qint64 start_process_group(const QString& program, const QStringList& arguments,
                           const QString& stderr_path);
// The running processes of a process group (ended ones waiting to be reaped are not counted).
QList<qint64> process_group_members(qint64 group);
// Asks the group's leader to end (SIGTERM: a browser then ends its helpers itself), waits up to
// `grace_ms` for the whole group to end, then kills what is left. True when nothing is left.
bool end_process_group(qint64 group, int grace_ms);

// From now on SIGTERM, SIGINT and SIGHUP first run `cleanup` on a thread of their own and then
// end the process by that signal, as they would have. Call before any other thread starts:
// the signals stay blocked in every thread started later. Once per process.
void run_before_termination(std::function<void()> cleanup);
// The kernel sends this process SIGTERM when the thread that started it ends.
void end_with_parent();

// The window's process reads thousands of records or task rows at once and frees them again.
// Freed memory is then kept for the next read, up to 16 MiB, instead of going back to the system
// at once and being faulted in page by page the next time (a sixth of a 5,000-record read).
// Not for the workers, whose memory is counted once per account.
void keep_freed_memory_for_reuse();

// Whether a raw command line holds exactly the argument `arg`: followed by NUL, a blank or the
// end, so "--user-data-dir=/x/p1" does not match "--user-data-dir=/x/p10".
bool command_line_has_argument(const QString& command_line, const QString& arg);

// Processes of one Chrome profile: those whose command line holds "--user-data-dir=<dir>", plus
// their descendants.
QList<qint64> profile_processes(const QString& profile_dir);

}  // namespace chenglan::platform
