/*
 * Turns stored numbers and dates into display text. A format id or format code is first reduced to
 * a DateStyle, and that style then decides how a serial number is laid out. Serial and ISO dates
 * are rounded to whole seconds and share one layout, so the same moment reads alike from either
 * source. Input that has no date form gives an empty string, which the caller can take as a sign
 * to show the value differently.
 */
#include "xlsx/number_format.h"

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace chenglan::xlsx {
namespace {

bool starts_with(std::string_view text, size_t at, std::string_view what) {
    return text.substr(at, what.size()) == what;
}

QString two(int v) {
    return QString::number(v).rightJustified(2, QLatin1Char('0'));
}

// Expects 0 to 86399 seconds; carrying a full day into the date is up to the caller.
QString date_time_text(const QDate& date, int seconds_of_day) {
    return date.toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char(' ') +
           two(seconds_of_day / 3600) + QLatin1Char(':') + two(seconds_of_day / 60 % 60) +
           QLatin1Char(':') + two(seconds_of_day % 60);
}

}  // namespace

DateStyle builtin_date_style(int id) {
    if ((id >= 14 && id <= 17) || id == 22 || (id >= 27 && id <= 31) || id == 36 ||
        (id >= 50 && id <= 54) || id == 57 || id == 58) {
        return DateStyle::DateTime;
    }
    if (id == 46) return DateStyle::Elapsed;  // [h]:mm:ss
    if ((id >= 18 && id <= 21) || (id >= 32 && id <= 35) || id == 45 || id == 47 || id == 55 ||
        id == 56) {
        return DateStyle::TimeOnly;
    }
    return DateStyle::None;
}

// Scans the code once, noting which kinds of token occur, and weighs them only at the end, since
// an m cannot be judged before the rest is known. An unclosed quote or bracket ends the scan, and
// what was seen before it still counts.
DateStyle format_code_date_style(std::string_view code) {
    bool day_or_year = false;  // y, d: only dates have them
    bool month_or_minute = false;
    bool time = false;     // h, s, AM/PM
    bool elapsed = false;  // [h] [m] [s]
    for (size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == '"') {
            const size_t end = code.find('"', i + 1);
            if (end == std::string_view::npos) break;
            i = end;
        } else if (c == '\\' || c == '_' || c == '*') {
            ++i;  // the next character is a literal, a width placeholder or a fill
        } else if (c == '[') {
            const size_t end = code.find(']', i + 1);
            if (end == std::string_view::npos) break;
            const std::string_view inner = code.substr(i + 1, end - i - 1);
            // Colours, conditions and locales ([Red], [<100], [$-804]) are no date tokens.
            if (!inner.empty() && inner.find_first_not_of(inner[0]) == std::string_view::npos &&
                std::string_view("hHmMsS").find(inner[0]) != std::string_view::npos) {
                elapsed = true;
            }
            i = end;
        } else if (c == 'y' || c == 'Y' || c == 'd' || c == 'D') {
            day_or_year = true;
        } else if (c == 'm' || c == 'M') {
            month_or_minute = true;
        } else if (c == 'h' || c == 'H' || c == 's' || c == 'S') {
            // Only single characters are stepped over here, so the M of AM/PM is read again as a
            // month or minute. That does no harm because `time` is weighed first below.
            time = true;
        } else if (starts_with(code, i, "AM/PM") || starts_with(code, i, "am/pm") ||
                   starts_with(code, i, "A/P") || starts_with(code, i, "a/p") ||
                   starts_with(code, i, "\xe4\xb8\x8a\xe5\x8d\x88/")) {  // 上午/下午
            time = true;
        }
    }
    // The order settles mixed codes: "yyyy-mm-dd hh:mm" is a date with time, "[h]:mm:ss" a
    // duration, "mm:ss" a time, and "mmm" alone a date.
    if (day_or_year) return DateStyle::DateTime;
    if (elapsed) return DateStyle::Elapsed;
    if (time) return DateStyle::TimeOnly;  // an m beside h or s means minutes
    if (month_or_minute) return DateStyle::DateTime;
    return DateStyle::None;
}

std::string number_repr(double value) {
    if (value == 0) return "0";  // also -0
    // Below 1e21 a whole number has at most 21 digits, so with sign and terminator it fits the
    // buffer. Larger values, infinities and NaN go to to_chars.
    if (std::nearbyint(value) == value && std::fabs(value) < 1e21) {
        char buffer[32];
        const int n = std::snprintf(buffer, sizeof buffer, "%.0f", value);
        return std::string(buffer, size_t(n));
    }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    // to_chars writes no terminator; result.ptr marks the end of the text.
    return std::string(buffer, result.ptr);
}

QString number_text(double value) {
    return QString::fromStdString(number_repr(value));
}

QString serial_date_text(double serial, bool date1904, DateStyle style) {
    // Excel's dates end on 9999-12-31; below zero it has none.
    if (!(serial >= 0) || serial >= (date1904 ? 2957004.0 : 2958466.0)) return QString();
    // Rounding the total, not the time alone, lets 23:59:59.9 carry into the next day. Serial
    // 45000.5 gives 3888043200 seconds: day 45000 and 43200 seconds, or 12:00:00.
    const long long total = std::llround(serial * 86400.0);
    const long long days = total / 86400;
    const int seconds = int(total % 86400);
    if (style == DateStyle::Elapsed) {
        // Hours come from the total and so pass 24: serial 1.5 is 129600 seconds, shown as
        // 36:00:00.
        return QString::number(total / 3600) + QLatin1Char(':') + two(seconds / 60 % 60) +
               QLatin1Char(':') + two(seconds % 60);
    }
    // From one day up, a time-only format falls through and shows the date as well, so the days
    // are not lost.
    if (style == DateStyle::TimeOnly && days == 0) {
        return two(seconds / 3600) + QLatin1Char(':') + two(seconds / 60 % 60) + QLatin1Char(':') +
               two(seconds % 60);
    }
    QDate date;
    if (date1904) {
        date = QDate(1904, 1, 1).addDays(days);
    } else if (days >= 1 && days < 60) {
        // Excel counts a 29 February 1900 that never was; days before it are one off.
        date = QDate(1899, 12, 31).addDays(days);
    } else {
        // Serial 61 is 1900-03-01 from this base. Serial 60, the day that never was, gives
        // 1900-02-28, the same as 59 from the base above.
        date = QDate(1899, 12, 30).addDays(days);
    }
    return date_time_text(date, seconds);
}

QString iso_date_text(const QString& iso) {
    const QString text = iso.trimmed();
    if (text.isEmpty()) return QString();
    // Without a hyphen the text can only be a time of day.
    if (!text.contains(QLatin1Char('-'))) {
        QTime time = QTime::fromString(text, Qt::ISODateWithMs);
        if (!time.isValid()) return QString();
        const int ms = time.msecsSinceStartOfDay();
        // The remainder wraps midnight: 23:59:59.600 rounds to 86400 and is shown as 00:00:00, as
        // there is no date to carry into.
        const int seconds = (ms + 500) / 1000 % 86400;
        return two(seconds / 3600) + QLatin1Char(':') + two(seconds / 60 % 60) + QLatin1Char(':') +
               two(seconds % 60);
    }
    QDateTime dt = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!dt.isValid()) {
        const QDate date = QDate::fromString(text, Qt::ISODate);
        if (!date.isValid()) return QString();
        return date_time_text(date, 0);
    }
    // Rounds to the nearest second like serial dates, on the clock as written (no time zone or
    // daylight-saving arithmetic).
    dt.setTimeSpec(Qt::UTC);
    // Moves to a whole second in either direction: 09:00:59.600 gains 400 ms and becomes 09:01:00,
    // while .400 is cut off. Working on the QDateTime lets the carry reach the date.
    dt = dt.addMSecs(dt.time().msec() >= 500 ? 1000 - dt.time().msec() : -dt.time().msec());
    return date_time_text(dt.date(), dt.time().msecsSinceStartOfDay() / 1000);
}

}  // namespace chenglan::xlsx
