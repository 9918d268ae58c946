#pragma once

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <exception>
#include <optional>

#include "services/tasks/publish_timing.h"
#include "support/json_io.h"

// What one account's publish run decides before and between its rows, from plain values: which
// rows are its own and in which order they go, why it ends before the first, the publish times,
// and after every published row whether it waits, stops for the day or ends its turn.
namespace chenglan {

struct AccountRunFacts {
    QString account_name;
    QList<TaskRow> rows;  // the whole workbook
    Json settings = Json::object();
    QSet<int> completed;  // stable indices published before this run
    bool dry_run = true;
    std::optional<int> max_items;  // rows per interval turn
    int daily_limit = 5;
    int published_today = 0;
    QDateTime now;  // the publish times of a timed run are chosen from here
};

// How the run begins.
enum class AccountRunStart {
    NoRows,             // an empty workbook: nothing to say
    NoAssignedRows,     // no row is the account's (or the retry's)
    SafetyTest,         // open the publish page, confirm the login, publish nothing
    AlreadyCompleted,   // every row of the account is published
    DailyLimitReached,  // today's count already reached the limit
    Publish,
};

// What follows a published row.
struct AfterPublished {
    bool wait = false;                 // an interval wait before the next row
    bool daily_limit_reached = false;  // the run ends for today
    bool turn_over = false;            // the turn is full: the next account's turn
};

struct AccountRunPlan {
    AccountRunStart start = AccountRunStart::NoRows;
    bool timed = false;  // scheduled rows: the daily limit does not hold a row back
    PublishInterval interval;
    int daily_limit = 5;  // as set, for the messages
    int limit = 5;        // the limit applied, at least 1
    int published_today = 0;
    std::optional<int> turn_size;  // at least 1
    int total = 0;
    QList<int> assigned;        // the account's stable indices in sheet order, a retry's only
    QList<TaskRow> rows;        // the workbook with this run's publish times
    QList<int> order;           // positions in `rows` to publish, in order
    QStringList publish_times;  // a timed run: the time of each row of `order`
    // The publish times could not be chosen; the run fails with this once progress is reported.
    std::exception_ptr timing_failure;
    bool cloud_media = false;
    bool delete_after_publish = false;

    // The account's rows not yet in `completed`.
    int pending(const QSet<int>& completed) const;
    // Whether today's count holds the next row back, `published` rows into the run.
    bool limit_holds_next_row(int published) const;
    AfterPublished after_published(int published, int turn_published, int pending) const;
};

// Never throws: a failure to choose the publish times is carried in the plan.
AccountRunPlan plan_account_run(const AccountRunFacts& facts);

}  // namespace chenglan
