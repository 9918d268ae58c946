/*
 * Runs each browser close on its own thread and tracks it as a job with a shared done flag. The
 * thread sets the flag last; the owner reads it to list profiles still closing and to join and
 * drop finished jobs. The job list itself has no lock, so it must stay with one thread.
 */
#include "services/publishing/profile_chrome_closer.h"

#include <QElapsedTimer>
#include <algorithm>
#include <chrono>

namespace chenglan {

ProfileChromeCloser::ProfileChromeCloser(CloseProfileChrome close) : close_(std::move(close)) {}

// Destroying a std::thread that is still joinable would terminate the program.
ProfileChromeCloser::~ProfileChromeCloser() {
    for (Job& job : jobs_) job.thread.join();
}

void ProfileChromeCloser::close(const QString& profile_dir) {
    if (!close_ || profile_dir.isEmpty()) return;
    reap();
    if (closing().contains(profile_dir)) return;
    Job job;
    job.profile_dir = profile_dir;
    // Shared with the thread, so the flag stays valid when the job moves within the vector.
    job.done = std::make_shared<std::atomic<bool>>(false);
    job.thread = std::thread([close = close_, profile_dir, done = job.done] {
        try {
            close(profile_dir);
        } catch (...) {
            // The worker's own stop closes its Chrome too.
        }
        // Reached after a failed close too, so the profile does not count as closing forever.
        done->store(true);
    });
    jobs_.push_back(std::move(job));
}

QStringList ProfileChromeCloser::closing() const {
    QStringList out;
    for (const Job& job : jobs_) {
        if (!job.done->load()) out.append(job.profile_dir);
    }
    return out;
}

bool ProfileChromeCloser::reap() {
    const auto ended = std::partition(jobs_.begin(), jobs_.end(),
                                      [](const Job& job) { return !job.done->load(); });
    if (ended == jobs_.end()) return false;
    for (auto it = ended; it != jobs_.end(); ++it) it->thread.join();
    jobs_.erase(ended, jobs_.end());
    return true;
}

bool ProfileChromeCloser::wait(int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        reap();
        if (jobs_.empty()) return true;
        if (timer.elapsed() >= timeout_ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace chenglan
