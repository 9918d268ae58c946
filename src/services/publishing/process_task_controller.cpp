/*
 * Steers one worker process through control lines on its standard input and, when it must end,
 * through escalating signals. Stop, pause and resume record a flag and send a line without waiting
 * for the worker. Closing one controller and ending many follow the same ladder: close stdin,
 * wait, terminate, wait, kill, wait. The group version also keeps reading output while it waits,
 * and shares each wait among all workers.
 */
#include "services/publishing/process_task_controller.h"

#include <QElapsedTimer>
#include <chrono>
#include <thread>

namespace chenglan {

ProcessTaskController::ProcessTaskController(std::unique_ptr<platform::ChildProcess> process,
                                             QString profile_dir, CloseProfileChrome close_chrome,
                                             ControllerWaits waits)
    : process_(std::move(process)),
      profile_dir_(std::move(profile_dir)),
      close_chrome_(std::move(close_chrome)),
      waits_(waits) {
    // A null process is replaced by a fresh object, so the other methods can dereference process_
    // without a check.
    if (!process_) process_ = std::make_unique<platform::ChildProcess>();
}

// The stop line goes out before the browser close is requested, so a throwing close callback
// cannot keep it from the worker.
void ProcessTaskController::request_stop() {
    stop_ = true;
    pause_ = false;
    if (process_->started()) process_->write_line("stop");
    if (close_chrome_ && !profile_dir_.isEmpty()) {
        // The stop must hold even when the browser cannot be closed.
        try {
            close_chrome_(profile_dir_);
        } catch (...) {
            // The worker's own stop closes its Chrome too; the stop line is already sent.
        }
    }
}

void ProcessTaskController::stop() {
    request_stop();
}

void ProcessTaskController::pause() {
    pause_ = true;
    if (process_->started()) process_->write_line("pause");
}

void ProcessTaskController::resume() {
    pause_ = false;
    if (process_->started()) process_->write_line("resume");
}

// With the default waits, a terminating close spends at most about 5 + 3 + 2 seconds waiting.
// Without termination it returns after close_ms even if the worker still runs.
void ProcessTaskController::close(bool terminate) {
    if (!process_->started()) return;
    process_->close_stdin();
    if (process_->wait(terminate ? waits_.close_terminating_ms : waits_.close_ms)) return;
    if (!terminate) return;
    process_->terminate();
    if (process_->wait(waits_.after_terminate_ms)) return;
    process_->kill();
    process_->wait(waits_.after_kill_ms);
}

void ProcessTaskController::end_all(const std::vector<ProcessTaskController*>& controllers,
                                    const DrainedLines& lines) {
    std::vector<ProcessTaskController*> live;
    for (ProcessTaskController* c : controllers) {
        if (!c || !c->process_->started()) continue;
        c->request_stop();
        c->process_->close_stdin();
        live.push_back(c);
    }
    if (live.empty()) return;
    // The first live controller's waits apply to the whole group.
    const ControllerWaits waits = live.front()->waits_;
    // Drains and reaps until every worker has ended or `ms` passed; true when all ended.
    const auto wind_down = [&live, &lines](int ms) {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            bool running = false;
            for (ProcessTaskController* c : live) {
                platform::ChildProcess& p = *c->process_;
                QList<QByteArray> drained = p.read_lines();
                // Input still queued, such as the stop line, is pushed on in every round.
                p.flush_stdin();
                const bool alive = p.is_running();
                // After the child ended, what it wrote last is read too.
                if (!alive) drained += p.read_lines();
                running = running || alive;
                if (lines && !drained.isEmpty()) lines(*c, std::move(drained));
            }
            if (!running) return true;
            // Checked after a full pass, so each live worker is drained at least once per phase,
            // even with a wait of 0.
            if (timer.elapsed() >= ms) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    if (wind_down(waits.close_terminating_ms)) return;
    for (ProcessTaskController* c : live) c->process_->terminate();
    if (wind_down(waits.after_terminate_ms)) return;
    for (ProcessTaskController* c : live) c->process_->kill();
    wind_down(waits.after_kill_ms);
}

}  // namespace chenglan
