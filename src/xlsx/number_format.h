#pragma once

#include <QString>
#include <cstdint>
#include <string>
#include <string_view>

// How numbers and dates stored in cells read as text.
namespace chenglan::xlsx {

// Elapsed: a duration shown in hours that run past 24 ([h]:mm:ss).
enum class DateStyle : std::uint8_t { None, DateTime, TimeOnly, Elapsed };

// Built-in number formats (ECMA-376 18.8.30, with the CJK locale ids 27-36 and 50-58).
DateStyle builtin_date_style(int num_fmt_id);
// A custom format code: date or time tokens outside quoted text, escapes and [brackets]
// (the elapsed-time tokens [h] [m] [s] make a duration).
DateStyle format_code_date_style(std::string_view code);

// A whole number without a decimal point ("3"), others in the shortest text that reads back as
// the same double ("0.1", "1e-05").
QString number_text(double value);
std::string number_repr(double value);

// An Excel serial date as "YYYY-MM-DD HH:MM:SS" rounded to the nearest second; a time-only
// format with a value below one day gives "HH:MM:SS", a duration "H:MM:SS" with all its hours.
// Empty when the serial is outside Excel's range of dates.
QString serial_date_text(double serial, bool date1904, DateStyle style);

// An ISO 8601 value of a t="d" cell in the same form; empty when it does not parse.
QString iso_date_text(const QString& iso);

}  // namespace chenglan::xlsx
