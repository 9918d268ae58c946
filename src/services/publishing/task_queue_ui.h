#pragma once

#include <QList>
#include <QString>
#include <optional>

#include "services/model/account.h"

namespace chenglan {

// The settings page's run controls as they stand when work starts. A control the window cannot
// read (the page does not exist yet) is absent, and the queue then uses its default.
struct RunControls {
    std::optional<bool> safety_test;  // absent: on
    std::optional<bool> headless;     // absent: the stored setting
    std::optional<int> max_workers;   // absent: the stored setting
};

// Everything the account-task queue needs from the window: message boxes, page refreshes, the
// log, the settings page's controls and the account center's ticks. The main window implements
// it; tests answer with scripts. Every call comes from the window thread.
class TaskQueueUi {
  public:
    virtual ~TaskQueueUi() = default;

    // One operator log line, without its time stamp (the window adds the time of receipt).
    virtual void log(const QString& message) = 0;

    virtual void information(const QString& title, const QString& text) = 0;
    virtual void warning(const QString& title, const QString& text) = 0;
    virtual void critical(const QString& title, const QString& text) = 0;
    // A question with Yes and No; true only for Yes.
    virtual bool question(const QString& title, const QString& text) = 0;
    // A warning with Yes and No, No preselected; true only for Yes.
    virtual bool warning_question(const QString& title, const QString& text) = 0;

    virtual void refresh_task_list() = 0;
    virtual void refresh_records() = 0;
    virtual void refresh_dashboard() = 0;
    virtual void show_account_center() = 0;

    virtual RunControls run_controls() = 0;
    // The accounts ticked in the account center, in the table's order.
    virtual QList<Account> ticked_accounts() = 0;
};

}  // namespace chenglan
