// What one account's publish run decides, without a browser: its rows, how it begins, the
// publish times, and what follows every published row.
#include <gtest/gtest.h>

#include "services/publishing/account_run_plan.h"
#include "services/tasks/task_service.h"
#include "support/error.h"
#include "support/text.h"

// Builds the facts of one account's run by hand, passes them to plan_account_run and compares the
// returned plan with a table of expected values; no browser, file or store takes part. The first
// test covers how the run starts and which rows it takes, the second the publish times or the
// error carried in the plan, the third the plan's own answers after a published row. Rows are
// named in two ways that must not be mixed: by stable index in the inputs and in `assigned`, by
// position in `order`. PrintTo sits in Qt's namespace so that googletest finds it by
// argument-dependent lookup.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

using namespace chenglan;

namespace {

const QString kAccount = QStringLiteral("甲");
// A fixed clock. The dates expected for timed rows are reckoned from it, so the plan has to use
// facts.now and not the system time.
const QDateTime kNow(QDate(2025, 3, 1), QTime(8, 0));

// One row per owner; the stable index is the position unless `indices` name others.
QList<TaskRow> rows_of(const QStringList& owners, const QList<int>& indices = {}) {
    QList<TaskRow> rows;
    for (int i = 0; i < owners.size(); ++i) {
        Json row = Json::object();
        row[text::utf8(ACCOUNT_NAME_HEADER)] = json::str(owners[i]);
        row[text::utf8(MEDIA_PATH_HEADER)] = json::str(QStringLiteral("/素材/%1.mp4").arg(i));
        // A non-empty `indices` must be at least as long as `owners`. With owners {乙, 甲, 甲} and
        // indices {0, 5, 7}, position 1 carries stable index 5, which is how a case tells the two
        // kinds of number apart.
        row[TASK_ROW_INDEX_KEY] = indices.isEmpty() ? i : indices[i];
        rows.append(TaskRow::from_json(row));
    }
    return rows;
}

// One post at each of the hours 9 and 10, so the two pending rows of the publish-time test take
// one slot each.
const Json kTimed = {{"publish_mode", "定时发布"}, {"timed_hour_counts", {{"9", 1}, {"10", 1}}}};

}  // namespace

TEST(AccountRunPlan, HowTheRunBeginsAndWhichRowsItTakes) {
    struct Case {
        const char* name;
        QStringList owners;
        QList<int> indices;
        Json settings;
        // Stable indices, like `assigned` and the retry lists in the settings.
        QSet<int> completed;
        bool dry_run;
        int daily_limit;
        int published_today;
        AccountRunStart start;
        // All the account's rows that the run covers, published ones included: with row 0 done the
        // sheet-order case still expects {0, 2, 3} here but {2, 3} in `order`.
        QList<int> assigned;
        QList<int> order;  // positions
    };
    const QString other = QStringLiteral("乙");
    // Out of order on purpose and with an index no row has: the plan must answer {0, 2}, in sheet
    // order and without the 9.
    const Json retry = {{"retry_row_indices", {2, 0, 9}}};
    const Json retry_other = {{"retry_row_indices", {1}}};
    const Case cases[] = {
        {"empty workbook", {}, {}, {}, {}, false, 5, 0, AccountRunStart::NoRows, {}, {}},
        {"no row of the account",
         {other},
         {},
         {},
         {},
         false,
         5,
         0,
         AccountRunStart::NoAssignedRows,
         {},
         {}},
        {"a retry of another account's row",
         {kAccount, other},
         {},
         retry_other,
         {},
         false,
         5,
         0,
         AccountRunStart::NoAssignedRows,
         {},
         {}},
        {"safety test whatever the progress and the limit",
         {kAccount},
         {},
         {},
         {0},
         true,
         1,
         5,
         AccountRunStart::SafetyTest,
         {0},
         {}},
        {"everything published",
         {kAccount, kAccount},
         {},
         {},
         {0, 1},
         false,
         5,
         0,
         AccountRunStart::AlreadyCompleted,
         {0, 1},
         {}},
        {"immediate run at the limit",
         {kAccount},
         {},
         {},
         {},
         false,
         2,
         2,
         AccountRunStart::DailyLimitReached,
         {0},
         {}},
        {"a limit below one counts as one",
         {kAccount},
         {},
         {},
         {},
         false,
         0,
         1,
         AccountRunStart::DailyLimitReached,
         {0},
         {}},
        {"timed run at the limit still publishes",
         {kAccount},
         {},
         kTimed,
         {},
         false,
         2,
         2,
         AccountRunStart::Publish,
         {0},
         {0}},
        {"pending rows in sheet order, names trimmed",
         {kAccount, other, QStringLiteral(" 甲 "), kAccount},
         {},
         {},
         {0},
         false,
         5,
         0,
         AccountRunStart::Publish,
         {0, 2, 3},
         {2, 3}},
        {"stable indices, not positions",
         {other, kAccount, kAccount},
         {0, 5, 7},
         {},
         {5},
         false,
         5,
         0,
         AccountRunStart::Publish,
         {5, 7},
         {2}},
        {"a retry keeps only the rows it names",
         {kAccount, kAccount, kAccount},
         {},
         retry,
         {},
         false,
         5,
         0,
         AccountRunStart::Publish,
         {0, 2},
         {0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRunFacts facts;
        facts.account_name = kAccount;
        facts.rows = rows_of(c.owners, c.indices);
        // A case that gives {} holds a null Json, not an empty object, so it is replaced before it
        // reaches the plan.
        facts.settings = c.settings.is_object() ? c.settings : Json::object();
        facts.completed = c.completed;
        facts.dry_run = c.dry_run;
        facts.daily_limit = c.daily_limit;
        facts.published_today = c.published_today;
        facts.now = kNow;
        const AccountRunPlan plan = plan_account_run(facts);
        EXPECT_EQ(plan.start, c.start);
        EXPECT_EQ(plan.assigned, c.assigned);
        EXPECT_EQ(plan.order, c.order);
        // Holds for every start value here, including the timed case, whose hours are filled in.
        EXPECT_FALSE(plan.timing_failure);
    }
}

TEST(AccountRunPlan, PublishTimesOfThePendingRows) {
    struct Case {
        const char* name;
        Json settings;
        QStringList times;       // publish_times
        // One cell for every row of the sheet, so the first belongs to 乙 and must stay empty.
        QStringList time_cells;  // the rows' publish-time cells afterwards; empty: not looked at
        QString failure;         // the error the run fails with
    };
    const Case cases[] = {
        // 09:01 and 10:01 of the first day are within the two hours' lead.
        {"timed",
         kTimed,
         {QStringLiteral("2025-03-02 09:01"), QStringLiteral("2025-03-02 10:01")},
         {QString(), QStringLiteral("2025-03-02 09:01"), QStringLiteral("2025-03-02 10:01")},
         {}},
        {"immediate",
         {{"publish_mode", "立即发布"}},
         {},
         {QString(), QStringLiteral("立即发布"), QStringLiteral("立即发布")},
         {}},
        {"timed without a single hour",
         {{"publish_mode", "定时发布"}},
         {},
         {},
         QStringLiteral("定时发布至少要在一个时刻填写发送数量。")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRunFacts facts;
        facts.account_name = kAccount;
        facts.rows = rows_of({QStringLiteral("乙"), kAccount, kAccount});
        facts.settings = c.settings;
        facts.dry_run = false;
        facts.now = kNow;
        const AccountRunPlan plan = plan_account_run(facts);
        // Expected even where no hour is filled in: the start value doesn't show the timing error,
        // which the caller gets from timing_failure.
        EXPECT_EQ(plan.start, AccountRunStart::Publish);
        EXPECT_EQ(plan.publish_times, c.times);
        if (!c.time_cells.isEmpty()) {
            QStringList cells;
            // plan.rows is the whole sheet with the times written in, not just the account's part.
            for (const TaskRow& row : plan.rows) {
                cells.append(task_cell_text(row, PUBLISH_TIME_HEADER));
            }
            EXPECT_EQ(cells, c.time_cells);
        }
        QString failure;
        try {
            // timing_failure is empty when all went well, and then the text stays empty too, so
            // one comparison serves both outcomes.
            if (plan.timing_failure) std::rethrow_exception(plan.timing_failure);
        } catch (const Error& e) {
            failure = e.message();
        }
        EXPECT_EQ(failure, c.failure);
    }
}

TEST(AccountRunPlan, WhatFollowsAPublishedRow) {
    struct Case {
        const char* name;
        bool timed;
        int daily_limit;
        int published_today;
        // No value means that the run has no turns. A value of 0 is taken as 1, so the first
        // published row already ends the turn.
        std::optional<int> max_items;
        int published;       // rows published in this run so far
        // A turn is measured by this count and not by the run's: with turns of 2, three rows
        // published in the run but one in this turn leave the turn open.
        int turn_published;  // of them in this turn
        int pending;
        // For an immediate run, whether today's rows plus this run's have reached the limit: 2 + 1
        // against 3 holds, 0 + 1 against 5 doesn't. A timed run isn't held.
        bool holds_next_row;
        AfterPublished expected;
    };
    const Case cases[] = {
        {"rows and room left", false, 5, 0, std::nullopt, 1, 1, 2, false, {true, false, false}},
        {"the last row", false, 5, 0, std::nullopt, 1, 1, 0, false, {false, false, false}},
        {"the row that reaches the limit",
         false,
         3,
         2,
         std::nullopt,
         1,
         1,
         2,
         true,
         {false, true, false}},
        {"timed: never held back, still ends at the limit",
         true,
         2,
         2,
         std::nullopt,
         1,
         1,
         3,
         false,
         {false, true, false}},
        {"a full turn", false, 24, 0, 2, 2, 2, 2, false, {true, false, true}},
        {"a turn not yet full", false, 24, 0, 2, 3, 1, 2, false, {true, false, false}},
        {"a turn of none is a turn of one", false, 24, 0, 0, 1, 1, 2, false, {true, false, true}},
        {"limit and full turn at once: the limit ends it",
         false,
         2,
         0,
         2,
         2,
         2,
         2,
         true,
         {false, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRunFacts facts;
        facts.account_name = kAccount;
        // One row is enough, because the number still pending is handed to after_published as an
        // argument.
        facts.rows = rows_of({kAccount});
        facts.settings = c.timed ? kTimed : Json::object();
        facts.dry_run = false;
        facts.max_items = c.max_items;
        facts.daily_limit = c.daily_limit;
        facts.published_today = c.published_today;
        facts.now = kNow;
        const AccountRunPlan plan = plan_account_run(facts);
        EXPECT_EQ(plan.limit_holds_next_row(c.published), c.holds_next_row);
        // When the limit and a full turn fall on the same row, the limit is reported and turn_over
        // stays false, with no wait to follow.
        const AfterPublished next = plan.after_published(c.published, c.turn_published, c.pending);
        EXPECT_EQ(next.wait, c.expected.wait);
        EXPECT_EQ(next.daily_limit_reached, c.expected.daily_limit_reached);
        EXPECT_EQ(next.turn_over, c.expected.turn_over);
    }
}
