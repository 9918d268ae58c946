#pragma once

#include <QString>
#include <QWidget>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "updater/apply_update.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace chenglan::updater {

// What the worker thread tells the window; the only way the two threads talk.
struct UpdateEvent {
    enum class Kind { Step, Succeeded, Failed };
    Kind kind = Kind::Step;
    int percent = 0;
    QString text;  // status text, launch path or error text
};

class UpdateEventQueue {
  public:
    void push(UpdateEvent event);
    std::deque<UpdateEvent> take_all();

  private:
    std::mutex mutex_;
    std::deque<UpdateEvent> events_;
};

// The small window that shows an update running on its own thread: running → succeeded →
// restarting, or running → failed. The exit status is 0 only once the program was started again.
class ProgressWindow : public QWidget {
  public:
    enum class State { Running, Succeeded, Restarting, Failed };
    // The update itself: returns the program to start, throws with the operator's text.
    using Job = std::function<QString(const Progress&)>;
    // Starts the program; throws with the reason when it cannot.
    using Launcher = std::function<void(const QString&)>;

    ProgressWindow(Job job, Launcher launcher, QWidget* parent = nullptr);

    // Runs the job on a detached thread (it never keeps the program alive) and reads its events
    // every 80 ms until a final state.
    void start();

    State state() const { return state_; }
    int exit_status() const { return exit_status_; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void poll();
    void succeed(const QString& launch_path);
    void fail(const QString& error);
    void restart();

    Job job_;
    Launcher launcher_;
    std::shared_ptr<UpdateEventQueue> queue_ = std::make_shared<UpdateEventQueue>();
    State state_ = State::Running;
    int exit_status_ = 1;
    QString launch_path_;

    QTimer* poll_timer_;
    QLabel* status_;
    QProgressBar* bar_;
    QLabel* percent_;
    QLabel* hint_;
    QPushButton* close_button_;
};

}  // namespace chenglan::updater
