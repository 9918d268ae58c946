#pragma once

#include <QList>
#include <QString>
#include <optional>
#include <utility>

#include "services/model/account.h"

namespace chenglan {

// The settings page's run controls as they stand when work starts. A control the window cannot
// read (the page does not exist yet) is absent, and the queue then uses its default.
struct RunControls {
    std::optional<bool> safety_test;  // absent: on
    std::optional<bool> headless;     // absent: the stored setting
    std::optional<int> max_workers;   // absent: the stored setting
};

// A message box the window shows once a queue operation has returned.
struct QueueNotice {
    enum class Kind { Information, Warning, Critical };
    Kind kind = Kind::Information;
    QString title;
    QString text;
};

// A question with Yes and No that the queue needs answered before it acts.
struct QueueQuestion {
    enum class Kind {
        Question,  // a question box
        Warning,   // a warning box, No preselected
    };
    Kind kind = Kind::Question;
    QString title;
    QString text;
};

// The operator's answer, carried into the second call of an operation that asked.
enum class Consent { NotAsked, Given };

// What a queue operation came to. An operation that needs consent has done nothing yet: the
// window asks the question and, on Yes, calls it again with Consent::Given. The queue never
// opens a box itself, so no dialog can run the window's timer inside one of its operations.
struct QueueDecision {
    std::optional<QueueNotice> notice;
    std::optional<QueueQuestion> needs_consent;

    static QueueDecision done() { return {}; }
    static QueueDecision show(QueueNotice notice) { return {std::move(notice), std::nullopt}; }
    static QueueDecision ask(QueueQuestion question) { return {std::nullopt, std::move(question)}; }
};

// What the account-task queue needs from the window while it works: the log, page refreshes,
// the settings page's controls and the account center's ticks. The main window implements it;
// tests answer with scripts. Every call comes from the window thread.
class TaskQueueUi {
  public:
    virtual ~TaskQueueUi() = default;

    // One operator log line, without its time stamp (the window adds the time of receipt).
    virtual void log(const QString& message) = 0;

    virtual void refresh_task_list() = 0;
    virtual void refresh_records() = 0;
    virtual void refresh_dashboard() = 0;
    virtual void show_account_center() = 0;

    virtual RunControls run_controls() = 0;
    // The accounts ticked in the account center, in the table's order.
    virtual QList<Account> ticked_accounts() = 0;
};

}  // namespace chenglan
