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

// Writes what the system still holds of the file (or of the folder's entries) to the disk, so
// that a power loss cannot undo it. Throws UpdateApplyError when the system refuses.
void sync_file(const QString& path);
void sync_folder(const QString& path);

// The installation's lock file, which the main program holds for its window's life: while the
// updater holds it no window can start on the files it changes. Released on destruction.
class InstallationLock {
  public:
    explicit InstallationLock(QString path);
    ~InstallationLock();
    InstallationLock(const InstallationLock&) = delete;
    InstallationLock& operator=(const InstallationLock&) = delete;
    // Waits up to `timeout_ms` while another process holds it; false then, or on an error.
    bool acquire(int timeout_ms);

  private:
    QString path_;
    int fd_ = -1;
};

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
