#pragma once

#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "services/publishing/process_task_controller.h"

namespace chenglan {

// Closes profiles' Chrome away from the calling thread, each close on a thread of its own: a stop
// of 24 workers returns at once while their browsers close side by side, and the window's
// thread never waits for a browser. A profile counts as closing until its close has returned,
// so nothing starts a new browser on it meanwhile. Used from one thread.
class ProfileChromeCloser {
  public:
    explicit ProfileChromeCloser(CloseProfileChrome close);
    // Waits for every close still under way.
    ~ProfileChromeCloser();
    ProfileChromeCloser(const ProfileChromeCloser&) = delete;
    ProfileChromeCloser& operator=(const ProfileChromeCloser&) = delete;

    // A profile already closing is not closed twice.
    void close(const QString& profile_dir);
    QStringList closing() const;
    // Forgets the closes that have returned; true when there were any.
    bool reap();
    // Waits up to `timeout_ms` for every close; true when none is left.
    bool wait(int timeout_ms);

  private:
    struct Job {
        QString profile_dir;
        std::shared_ptr<std::atomic<bool>> done;
        std::thread thread;
    };

    CloseProfileChrome close_;
    std::vector<Job> jobs_;
};

}  // namespace chenglan
