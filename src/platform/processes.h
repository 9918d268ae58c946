#pragma once

#include <QList>
#include <QString>
#include <QStringList>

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

// Whether a raw command line holds exactly the argument `arg`: followed by NUL, a blank or the
// end, so "--user-data-dir=/x/p1" does not match "--user-data-dir=/x/p10".
bool command_line_has_argument(const QString& command_line, const QString& arg);

// Processes of one Chrome profile: those whose command line holds "--user-data-dir=<dir>", plus
// their descendants.
QList<qint64> profile_processes(const QString& profile_dir);

}  // namespace chenglan::platform
