#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "platform/child_process.h"

namespace chenglan {

// Closes every Chrome of one profile (AccountService::_close_profile_chrome in the program).
using CloseProfileChrome = std::function<void(const QString& profile_dir)>;

// The controller's waits, in milliseconds.
struct ControllerWaits {
    int close_ms = 3000;              // close without terminating
    int close_terminating_ms = 5000;  // close with terminating, before the first signal
    int after_terminate_ms = 3000;
    int after_kill_ms = 2000;
};

// Controls one running account worker: its process, the two flags the worker honours (sent as
// the control lines "pause", "resume" and "stop" of the worker protocol) and the account's
// profile folder. The process's stdout is the worker's event queue; the owner reads it through
// process().
class ProcessTaskController {
  public:
    ProcessTaskController(std::unique_ptr<platform::ChildProcess> process, QString profile_dir,
                          CloseProfileChrome close_chrome, ControllerWaits waits = {});

    platform::ChildProcess& process() { return *process_; }
    const QString& profile_dir() const { return profile_dir_; }
    bool stop_requested() const { return stop_; }
    bool paused() const { return pause_; }

    // Sets the stop flag and clears the pause flag, then asks for the profile's Chrome to be
    // closed so that a driver step in flight fails at once. Never waits: the window stops 24
    // workers in one go, and the close callback it passes works off its thread.
    void stop();
    void pause();
    void resume();
    // Lets the worker end (its stdin closes, which a worker reads as "stop"): waits close_ms,
    // or, when terminating, close_terminating_ms, then SIGTERM and after_terminate_ms, then
    // SIGKILL and after_kill_ms. Never fails.
    void close(bool terminate = false);

    // Ends several workers side by side, as the window's close does: each is told to stop and
    // its Chrome is closed, then all get one shared close_terminating_ms while their stdout is
    // drained (a worker blocked writing events must get to read its stop), then SIGTERM and
    // after_terminate_ms, then SIGKILL and after_kill_ms. Every line drained goes to `lines`.
    using DrainedLines = std::function<void(ProcessTaskController&, QList<QByteArray>)>;
    static void end_all(const std::vector<ProcessTaskController*>& controllers,
                        const DrainedLines& lines = {});

  private:
    void request_stop();

    std::unique_ptr<platform::ChildProcess> process_;
    QString profile_dir_;
    CloseProfileChrome close_chrome_;
    ControllerWaits waits_;
    bool stop_ = false;
    bool pause_ = false;
};

}  // namespace chenglan
