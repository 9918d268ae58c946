#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>

#include "support/json_io.h"

namespace chenglan {

// Texts that only the creator site's login page shows.
extern const QStringList LOGIN_PAGE_MARKERS;

// The reserved marker of a works list that holds no work.
extern const QString EMPTY_WORKS_MARKER;  // "__EMPTY__"

// What the works management page showed of its first non-pinned work.
struct WorksSnapshot {
    QString marker;  // creator_latest_work_marker of the page text
    QString label;   // display text of that work, with its visible publish time
};

bool creator_login_required(const QString& page_url, const QString& body_text);

// "{date text}|{title}", or the date text alone, of the first non-pinned dated work after the
// works-count line; "" when there is none.
QString creator_latest_work_marker(const QString& body_text);

// The local date and time in a marker or label; nullopt without a (possible) date.
std::optional<QDateTime> creator_marker_datetime(const QString& marker);

// Whether the snapshot shows a work that arrived after `submitted_after` (seconds since the
// epoch) and is not the work already confirmed as `previous_marker`.
bool creator_snapshot_is_recent(const WorksSnapshot& snapshot, double submitted_after,
                                const QString& previous_marker = QString());

// {"stage", "reason", "advice"} for a raw failure message. `row` is accepted for the caller's
// convenience and does not change the result.
Json explain_publish_failure(const QString& detail, const Json& row = Json());

}  // namespace chenglan
