#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>

namespace chenglan {

// Stored documents keep their key order, so every document is an ordered_json.
using Json = nlohmann::ordered_json;

namespace json {

// Arrays and objects nested deeper than this are refused. The parser itself copes with any depth,
// but copying, comparing and writing a value recurse once per level, so a reply of a hundred
// thousand brackets would end the program far from where it was read.
constexpr int kMaxDepth = 100;

// Parses UTF-8 text; throws chenglan::Error with the parser's message when it is not JSON, and
// "JSON 嵌套超过 100 层，已拒绝读取。" when it nests deeper than `max_depth`.
Json parse(const QByteArray& bytes, int max_depth = kMaxDepth);
Json parse(const char* begin, const char* end, int max_depth = kMaxDepth);

// Whether the arrays and objects of `text` (JSON or not) nest deeper than `max_depth`; brackets
// inside strings do not count. One pass without allocation, for a check before any parser.
bool nests_deeper_than(const char* begin, const char* end, int max_depth = kMaxDepth);

// Two-space indentation, non-ASCII written as UTF-8; invalid UTF-8 is replaced rather than thrown.
QByteArray dump_pretty(const Json& doc);
// One line, no spaces beyond the separators' own.
QByteArray dump_compact(const Json& doc);

// Typed reads that never throw: the fallback is returned for a missing key or a value of another kind.
QString get_string(const Json& obj, const char* key, const QString& fallback = QString());
bool get_bool(const Json& obj, const char* key, bool fallback);
double get_double(const Json& obj, const char* key, double fallback);
qint64 get_int(const Json& obj, const char* key, qint64 fallback);

inline Json str(const QString& s) { return Json(s.toUtf8().toStdString()); }
inline QString to_qstring(const Json& v) {
    if (!v.is_string()) return QString();
    const auto& s = v.get_ref<const std::string&>();
    return QString::fromUtf8(s.data(), int(s.size()));
}

// Integer view of a stored value as the loaders accept it: an integer, a whole decimal text, or a
// number truncated toward zero. Anything else is absent.
bool as_whole_number(const Json& v, qint64* out);

// The member read by as_whole_number and clamped to int; the fallback when absent.
int whole_number_or(const Json& obj, const char* key, int fallback);

}  // namespace json
}  // namespace chenglan
