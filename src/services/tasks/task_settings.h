#pragma once

#include <QDate>
#include <QMap>
#include <QString>
#include <QStringList>

#include "support/json_io.h"

namespace chenglan {

// The task settings record is a JSON object stored in the task's batch entry. These are its
// fresh values and the column defaults every generated row takes from it.
extern const QStringList AUTHOR_DECLARATIONS;  // "不声明", "声明原创"
extern const QStringList AI_COPYWRITING_TONES;

// A record as a new wizard starts it; `today` is the local date used for "tomorrow".
Json fresh_task_settings(const QDate& today);
Json fresh_ai_copywriting_inputs(const QStringList& configured_providers = QStringList());

// Header → text for the ten columns that take their value from the record.
QMap<QString, QString> defaults_from_settings(const Json& settings);

}  // namespace chenglan
