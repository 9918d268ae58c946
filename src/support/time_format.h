#pragma once

#include <QString>

namespace chenglan::timefmt {

// Seconds since the Unix epoch, with sub-second precision.
double now_seconds();
// Local date as "YYYY-MM-DD".
QString today();
// Local time as "HH:MM:SS".
QString clock_time();
// One operator log line: "[HH:MM:SS] message".
QString log_line(const QString& message);

}  // namespace chenglan::timefmt
