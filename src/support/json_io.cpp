/*
 * Converts between UTF-8 bytes and JSON documents and reads single members with a fallback.
 * Parsing measures the nesting first and only then builds a value, and both kinds of refusal leave
 * as Error. The typed reads share one lookup that also accepts non-objects, so they can be called
 * on a value of any kind. Whole numbers go through one conversion, whose callers differ in which
 * kinds they let reach it.
 */
#include "support/json_io.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "support/error.h"

namespace chenglan::json {

bool nests_deeper_than(const char* begin, const char* end, int max_depth) {
    int depth = 0;
    bool in_string = false;
    for (const char* p = begin; p < end; ++p) {
        const char c = *p;
        if (in_string) {
            // Skips the escaped character, so the quote in \" does not end the string and later
            // brackets stay uncounted.
            if (c == '\\') {
                ++p;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 2, [[1]] passes and the third bracket of [[[ stops the scan at once.
            if (++depth > max_depth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

Json parse(const char* begin, const char* end, int max_depth) {
    if (nests_deeper_than(begin, end, max_depth)) {
        throw Error(QStringLiteral("JSON 嵌套超过 %1 层，已拒绝读取。").arg(max_depth));
    }
    try {
        return Json::parse(begin, end);
    } catch (const nlohmann::json::exception& e) {
        // Not only syntax: a number beyond a double is out_of_range.
        throw Error(std::string(e.what()));
    }
}

Json parse(const QByteArray& bytes, int max_depth) {
    return parse(bytes.constData(), bytes.constData() + bytes.size(), max_depth);
}

QByteArray dump_pretty(const Json& doc) {
    const std::string s = doc.dump(2, ' ', false, Json::error_handler_t::replace);
    return QByteArray(s.data(), int(s.size()));
}

QByteArray dump_compact(const Json& doc) {
    const std::string s = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(s.data(), int(s.size()));
}

// The pointer refers into `obj`, so it is usable only while that object lives unchanged.
static const Json* member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

QString get_string(const Json& obj, const char* key, const QString& fallback) {
    const Json* v = member(obj, key);
    return v && v->is_string() ? to_qstring(*v) : fallback;
}

bool get_bool(const Json& obj, const char* key, bool fallback) {
    const Json* v = member(obj, key);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
}

double get_double(const Json& obj, const char* key, double fallback) {
    const Json* v = member(obj, key);
    return v && v->is_number() ? v->get<double>() : fallback;
}

// Only JSON numbers qualify: 7.9 gives 7, while the text "7" gives the fallback.
qint64 get_int(const Json& obj, const char* key, qint64 fallback) {
    const Json* v = member(obj, key);
    qint64 out = 0;
    return v && v->is_number() && as_whole_number(*v, &out) ? out : fallback;
}

bool as_whole_number(const Json& v, qint64* out) {
    if (v.is_number_integer()) {
        *out = v.get<qint64>();
        return true;
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The bound lies below 2^63 (about 9.22e18), which keeps the cast to qint64 defined;
        // infinities and NaN are refused too.
        if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return false;
        *out = qint64(std::trunc(d));
        return true;
    }
    if (v.is_string()) {
        bool ok = false;
        // " 42 " gives 42; "4.0", an empty text and a value beyond 64 bits all fail.
        const qint64 n = to_qstring(v).trimmed().toLongLong(&ok, 10);
        if (!ok) return false;
        *out = n;
        return true;
    }
    return false;
}

// Unlike get_int this also accepts decimal text, so "12" gives 12.
int whole_number_or(const Json& obj, const char* key, int fallback) {
    qint64 value = 0;
    if (obj.is_object() && obj.contains(key) && as_whole_number(obj[key], &value)) {
        // Clamped rather than cut to 32 bits: 3000000000 becomes 2147483647.
        return int(std::clamp<qint64>(value, INT_MIN, INT_MAX));
    }
    return fallback;
}

}  // namespace chenglan::json
