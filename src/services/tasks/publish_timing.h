#pragma once

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <array>

#include "services/tasks/task_row.h"
#include "support/json_io.h"

namespace chenglan {

constexpr int TIMED_LEAD_SECONDS = 2 * 3600;
constexpr int TIMED_MARGIN_SECONDS = 5 * 60;
constexpr int TIMED_HORIZON_DAYS = 14;
constexpr int TIMED_MAX_PER_HOUR = 30;
constexpr int INTERVAL_MAX_SECONDS = 86400;

struct PublishInterval {
    int lower = 30;
    int upper = 50;
    bool operator==(const PublishInterval& o) const { return lower == o.lower && upper == o.upper; }
};

// Seconds between two publishes of an account, e.g. "30-50", "30～50", "30 至 50", "３０"; any
// text that does not parse gives the fallback. Never fails.
PublishInterval parse_publish_interval(const QString& text, PublishInterval fallback = {});

// All 24 hours with their counts, from a stored map ("9": 2) or a list by position.
std::array<int, 24> normalize_timed_hour_counts(const Json& plan);

// The minutes of one hour that receive an item each, ascending. More than 30: error.
QList<int> timed_minutes_for_hour(int count);

// One slot text ("yyyy-MM-dd HH:mm") per item, between 2 h 5 min and 14 days ahead of `now`,
// walking the days from `start_date` ("" = today). Errors carry the operator's message.
QStringList build_timed_publish_schedule(const Json& plan, int items, const QDateTime& now,
                                         const QString& start_date = QString());

// Whether a publish-time cell holds a concrete slot.
bool is_publish_slot(const QString& cell);

// The stable index of a row, or its position when it carries none.
int task_row_index_of(const TaskRow& row, int position);

// Copies of the rows with the task's publish mode merged into the account's pending rows.
QList<TaskRow> apply_task_publish_timing(const QList<TaskRow>& rows, const QString& account_name,
                                         const Json& settings, const QSet<int>& completed,
                                         const QDateTime& now);

}  // namespace chenglan
