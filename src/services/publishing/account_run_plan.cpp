/*
 * Turns the facts about one account's run into a plan of plain values. plan_account_run copies the
 * settings, narrows the rows to the account and to a retry's list, then tests the reasons to end
 * early in a fixed order; only when none applies does it choose the publish times and the
 * publishing order. The plan's own methods are asked between rows with the caller's running counts
 * and change nothing in the plan. Stable row indices decide whether a row is assigned or
 * completed, while `order` holds positions in `rows`.
 */
#include "services/publishing/account_run_plan.h"

#include <algorithm>

#include "services/model/task_modes.h"
#include "services/tasks/task_service.h"

namespace chenglan {

namespace {

// A value that is neither text nor null comes back as its JSON dump, so the number 30 reads as
// "30"; a missing key and null both read as empty.
QString setting_text(const Json& settings, const char* key) {
    if (!settings.is_object() || !settings.contains(key)) return QString();
    const Json& v = settings[key];
    if (v.is_string()) return json::to_qstring(v);
    if (v.is_null()) return QString();
    return QString::fromStdString(v.dump());
}

// Accepts true, a nonzero number, or the words true, 1 and yes in any case; everything else, a
// missing key included, is false.
bool setting_flag(const Json& settings, const char* key) {
    if (!settings.is_object() || !settings.contains(key)) return false;
    const Json& v = settings[key];
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) {
        const QString s = json::to_qstring(v).trimmed().toLower();
        return s == QLatin1String("true") || s == QLatin1String("1") || s == QLatin1String("yes");
    }
    return false;
}

// The row indices a retry asks for; nullopt when the settings carry no list.
std::optional<QSet<int>> retry_indices(const Json& settings) {
    if (!settings.is_object() || !settings.contains("retry_row_indices")) return std::nullopt;
    const Json& v = settings["retry_row_indices"];
    if (!v.is_array()) return std::nullopt;
    QSet<int> out;
    for (const Json& item : v) {
        qint64 n = 0;
        if (item.is_number_integer() && json::as_whole_number(item, &n)) out.insert(int(n));
    }
    // An empty set still counts as a retry and leaves no assigned rows, unlike nullopt, which
    // filters nothing.
    return out;
}

}  // namespace

int AccountRunPlan::pending(const QSet<int>& completed) const {
    return int(std::count_if(assigned.begin(), assigned.end(),
                             [&](int index) { return !completed.contains(index); }));
}

bool AccountRunPlan::limit_holds_next_row(int published) const {
    return !timed && published_today + published >= limit;
}

AfterPublished AccountRunPlan::after_published(int published, int turn_published,
                                               int pending) const {
    AfterPublished next;
    const int today = published_today + published;
    // With limit 5, 3 published before the run and 2 in it, today is 5, so there is no wait even
    // with rows pending.
    next.wait = pending > 0 && today < limit;
    // After a row even a timed run stops at the limit: the row just published counted.
    next.daily_limit_reached = today >= limit;
    // The daily limit takes precedence, so a full turn is not reported as well once the day is
    // over.
    next.turn_over = !next.daily_limit_reached && turn_size && turn_published >= *turn_size;
    return next;
}

AccountRunPlan plan_account_run(const AccountRunFacts& facts) {
    AccountRunPlan plan;
    const Json& settings = facts.settings;
    plan.timed =
        publish_mode_from_text(setting_text(settings, "publish_mode")) == PublishMode::Scheduled;
    plan.interval = parse_publish_interval(setting_text(settings, "interval"));
    plan.daily_limit = facts.daily_limit;
    plan.limit = std::max(1, facts.daily_limit);
    plan.published_today = facts.published_today;
    if (facts.max_items) plan.turn_size = std::max(1, *facts.max_items);
    plan.cloud_media = setting_text(settings, "source_type").trimmed() == QLatin1String("cloud");
    plan.delete_after_publish = setting_flag(settings, "delete_after_publish");
    plan.rows = facts.rows;
    plan.total = task_rows_total(facts.rows);
    if (facts.rows.isEmpty()) return plan;

    for (int i = 0; i < facts.rows.size(); ++i) {
        if (task_cell_text(facts.rows[i], ACCOUNT_NAME_HEADER).trimmed() == facts.account_name) {
            plan.assigned.append(task_row_index(facts.rows[i], i));
        }
    }
    if (const auto retry = retry_indices(settings)) {
        QList<int> kept;
        for (int index : plan.assigned) {
            if (retry->contains(index)) kept.append(index);
        }
        plan.assigned = kept;
    }
    if (plan.assigned.isEmpty()) {
        plan.start = AccountRunStart::NoAssignedRows;
        return plan;
    }
    if (facts.dry_run) {
        plan.start = AccountRunStart::SafetyTest;
        return plan;
    }
    // Completion is tested before the limit, so an account with nothing left says so even when
    // today's limit is spent.
    if (plan.pending(facts.completed) == 0) {
        plan.start = AccountRunStart::AlreadyCompleted;
        return plan;
    }
    if (plan.limit_holds_next_row(0)) {
        plan.start = AccountRunStart::DailyLimitReached;
        return plan;
    }

    plan.start = AccountRunStart::Publish;
    try {
        plan.rows = apply_task_publish_timing(facts.rows, facts.account_name, settings,
                                              facts.completed, facts.now);
    } catch (...) {
        plan.timing_failure = std::current_exception();
        return plan;
    }
    const QSet<int> assigned(plan.assigned.begin(), plan.assigned.end());
    for (int position = 0; position < plan.rows.size(); ++position) {
        const int index = task_row_index(plan.rows[position], position);
        if (!assigned.contains(index) || facts.completed.contains(index)) continue;
        // `publish_times` grows only together with `order`, so in a timed run entry n of both
        // belongs to the same row.
        plan.order.append(position);
        if (plan.timed) {
            plan.publish_times.append(
                task_cell_text(plan.rows[position], PUBLISH_TIME_HEADER).trimmed());
        }
    }
    return plan;
}

}  // namespace chenglan
