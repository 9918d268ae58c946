#pragma once

#include <QString>

namespace chenglan {

// Where the account-task queue reports what an operator must hear about at once. Calls return
// immediately: whatever is sent, is sent elsewhere.
class AlertSink {
  public:
    virtual ~AlertSink() = default;
    // An account task ended "异常" at `stage` for `reason` (as its task error says).
    virtual void task_ended_abnormally(const QString& account, const QString& task,
                                       const QString& stage, const QString& reason) = 0;
};

}  // namespace chenglan
