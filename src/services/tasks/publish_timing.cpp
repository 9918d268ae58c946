/*
 * Turns the operator's timing settings into an interval range in seconds or into concrete slot
 * texts for task rows. Scheduled mode flows from the stored plan to 24 hourly counts, then to
 * minutes within each hour, then to dated slots inside the allowed window, and last into the rows
 * that still lack a slot. Nothing is kept between calls, and the current time is passed in, so
 * equal inputs give equal results. Interval text that does not parse falls back quietly, while a
 * plan that cannot be scheduled throws an Error with the operator's message.
 */
#include "services/tasks/publish_timing.h"

#include <QRegularExpression>
#include <cmath>

#include "services/model/task_modes.h"
#include "support/error.h"

namespace chenglan {

namespace {
const QString kAccountHeader = QStringLiteral("小红书昵称");
const QString kTimeHeader = QStringLiteral("发布时间");

// Decimal value of a run of Unicode digits, saturating well above the clamp bound.
int digits_value(const QString& digits) {
    // Capping at every digit keeps the product within qint64 however long the text is.
    qint64 v = 0;
    for (const QChar c : digits) v = qMin<qint64>(v * 10 + c.digitValue(), 1000000000);
    return int(v);
}

bool whole_int(const Json& v, int* out) {
    qint64 n = 0;
    // The range test must come before the cast to int, which could otherwise change the value.
    if (!json::as_whole_number(v, &n) || n < INT_MIN || n > INT_MAX) return false;
    *out = int(n);
    return true;
}

}  // namespace

PublishInterval parse_publish_interval(const QString& text, PublishInterval fallback) {
    // The separator is optional, so "30 50" is a range, while "3050" is one number because the
    // first group takes all the digits.
    static const QRegularExpression pattern(
        QStringLiteral("^(\\d+)\\s*[-~～至]?\\s*(\\d*)$"),
        QRegularExpression::UseUnicodePropertiesOption);
    const auto m = pattern.match(text.trimmed());
    if (!m.hasMatch()) return fallback;
    int lower = qBound(0, digits_value(m.captured(1)), INTERVAL_MAX_SECONDS);
    // "30" and "30-" both give 30 to 30.
    int upper = m.captured(2).isEmpty() ? lower
                                        : qBound(0, digits_value(m.captured(2)), INTERVAL_MAX_SECONDS);
    // "50-30" is accepted and becomes 30 to 50.
    if (lower > upper) std::swap(lower, upper);
    return {lower, upper};
}

std::array<int, 24> normalize_timed_hour_counts(const Json& plan) {
    std::array<int, 24> counts{};
    auto take = [&](const Json& hour_value, const Json& count_value) {
        int hour = 0, count = 0;
        // A pair that is not two whole numbers is skipped, leaving that hour at zero.
        if (!whole_int(hour_value, &hour) || !whole_int(count_value, &count)) return;
        if (hour < 0 || hour > 23) return;
        counts[size_t(hour)] = qMax(0, count);
    };
    if (plan.is_object()) {
        for (auto it = plan.begin(); it != plan.end(); ++it) take(Json(it.key()), it.value());
    } else if (plan.is_array()) {
        for (size_t i = 0; i < plan.size() && i < 24; ++i) take(Json(int(i)), plan[i]);
    }
    return counts;
}

QList<int> timed_minutes_for_hour(int count) {
    count = qMax(0, count);
    // Up to 30 the minutes stay distinct; with 31, 60 * 1 / 31 would be 1 again, repeating the
    // first minute.
    if (count > TIMED_MAX_PER_HOUR) {
        throw Error(QStringLiteral("同一时刻最多设置 30 条，避免生成重复分钟。"));
    }
    QList<int> minutes;
    if (count == 0) return minutes;
    minutes.append(1);
    // A count of 4 gives minutes 1, 15, 30 and 45.
    for (int i = 1; i < count; ++i) minutes.append(60 * i / count);
    return minutes;
}

QStringList build_timed_publish_schedule(const Json& plan, int items, const QDateTime& now,
                                         const QString& start_date) {
    items = qMax(0, items);
    QStringList slots;
    if (items == 0) return slots;
    const std::array<int, 24> counts = normalize_timed_hour_counts(plan);
    bool any = false;
    for (int c : counts) any = any || c > 0;
    if (!any) throw Error(QStringLiteral("定时发布至少要在一个时刻填写发送数量。"));

    const QDateTime earliest = now.addSecs(TIMED_LEAD_SECONDS + TIMED_MARGIN_SECONDS);
    const QDateTime latest = now.addDays(TIMED_HORIZON_DAYS);
    const QDate today = now.date();
    QDate day = today;
    const QString start = start_date.trimmed();
    if (!start.isEmpty()) {
        // Only the first ten characters are read, so a time after the date is ignored.
        day = QDate::fromString(start.left(10), QStringLiteral("yyyy-MM-dd"));
        if (!day.isValid()) throw Error(QStringLiteral("定时发布起始日期格式无效，应为 YYYY-MM-DD。"));
    }
    if (day < today) throw Error(QStringLiteral("定时发布起始日期不能早于今天。"));
    if (day > latest.date()) {
        throw Error(QStringLiteral("定时发布起始日期不能晚于 %1。")
                        .arg(latest.date().toString(QStringLiteral("yyyy-MM-dd"))));
    }

    for (; day <= latest.date() && slots.size() < items; day = day.addDays(1)) {
        for (int hour = 0; hour < 24 && slots.size() < items; ++hour) {
            for (int minute : timed_minutes_for_hour(counts[size_t(hour)])) {
                const QDateTime candidate(day, QTime(hour, minute), now.timeSpec());
                // At 10:00 the earliest slot is 12:05, so a count of 4 for hour 12 loses 12:01
                // today and keeps 12:15, 12:30 and 12:45.
                if (candidate < earliest || candidate > latest) continue;
                slots.append(candidate.toString(QStringLiteral("yyyy-MM-dd HH:mm")));
                // This leaves the minute loop only; the size tests in the two outer loops end the
                // rest.
                if (slots.size() == items) break;
            }
        }
    }
    // A partial schedule is never returned, so callers may index one slot per requested item.
    if (slots.size() < items) {
        throw Error(QStringLiteral("当前时刻数量在未来 %1 天只能安排 %2 条，少于待发布的 %3 条；请增加时刻发送数量。")
                        .arg(TIMED_HORIZON_DAYS)
                        .arg(slots.size())
                        .arg(items));
    }
    return slots;
}

bool is_publish_slot(const QString& cell) {
    // Only the shape is tested; a slot in the past still counts as one.
    static const QRegularExpression slot(
        QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}\\s+[0-9]{2}:[0-9]{2}$"));
    return slot.match(cell.trimmed()).hasMatch();
}

int task_row_index_of(const TaskRow& row, int position) {
    // A negative stored index becomes 0.
    return qMax(0, row.stored_index().value_or(position));
}

QList<TaskRow> apply_task_publish_timing(const QList<TaskRow>& rows, const QString& account_name,
                                         const Json& settings, const QSet<int>& completed,
                                         const QDateTime& now) {
    QList<TaskRow> out = rows;
    const std::optional<PublishMode> mode =
        publish_mode_from_text(json::get_string(settings, "publish_mode"));
    if (!mode) return out;
    const bool timed = *mode == PublishMode::Scheduled;

    const QString account = account_name.trimmed();
    QList<int> account_rows;  // positions in `out`, in list order
    QList<int> placeholders;  // places in account_rows
    for (int i = 0; i < out.size(); ++i) {
        if (out[i].text(kAccountHeader).trimmed() != account) continue;
        account_rows.append(i);
        if (completed.contains(task_row_index_of(out[i], i))) continue;
        if (!timed) {
            // Outside scheduled mode the mode's text replaces whatever a pending row held, even a
            // concrete slot.
            out[i].set_text(kTimeHeader, publish_mode_text(*mode));
        } else if (!is_publish_slot(out[i].text(kTimeHeader))) {
            placeholders.append(int(account_rows.size()) - 1);
        }
    }
    // Returning here leaves the plan unread, so a bad plan raises no error when no row needs a
    // slot.
    if (!timed || placeholders.isEmpty()) return out;

    const Json plan = settings.is_object() ? settings.value("timed_hour_counts", Json()) : Json();
    // Slots are built for all the account's rows, including completed and already timed ones, so
    // each row's place picks its slot. If only the third of three rows is a placeholder, it gets
    // slots[2], and the plan must have room for three.
    const QStringList slots = build_timed_publish_schedule(
        plan, int(account_rows.size()), now, json::get_string(settings, "timed_start_date"));
    for (int place : placeholders) out[account_rows[place]].set_text(kTimeHeader, slots[place]);
    return out;
}

}  // namespace chenglan
