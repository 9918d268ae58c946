#pragma once

#include <QString>
#include <functional>

class QObject;

// What the updater needs from the operating system, one file per system (os_support_posix.cpp).
namespace chenglan::updater {

// Whether a process with this id is still running (one that has exited but was not yet reaped by
// its parent counts as gone).
bool process_exists(qint64 pid);

// Moves `source` over `target` in one step. On failure returns false with the reason in `error`
// and sets `access_denied` when the system refused access (a file still held by another
// program), as opposed to any other failure.
bool move_file_over(const QString& source, const QString& target, QString* error,
                    bool* access_denied);

// Starts the program detached, as the operator would open it: on Windows through the shell,
// elsewhere as a process in the program's own folder. Throws UpdateApplyError when it cannot.
void launch_application(const QString& program);

// Calls `handler` on the thread of `context` when the system asks the process to end (SIGTERM on
// Linux, as at the end of a desktop session), so that the window decides as if its close button
// had been pressed.
void on_termination_request(QObject* context, std::function<void()> handler);

// Whether a window can be opened at all (on Linux a display or a Qt platform must be named).
bool has_display();

}  // namespace chenglan::updater
