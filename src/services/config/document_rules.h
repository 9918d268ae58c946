#pragma once

// The configuration document's rules shared by the document and its sections: defaults, the
// kinds of the record-holding keys, row keys and small JSON accessors. Only src/services/config
// includes this.

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/file_ops.h"
#include "platform/paths.h"
#include "product/ai_providers.h"
#include "product/origins.h"
#include "services/model/protected_secret.h"
#include "services/model/task_modes.h"
#include "support/error.h"
#include "support/text.h"
#include "support/time_format.h"
#include "support/url_rules.h"

#include "services/config/config_document.h"
#include "services/config/settings_book.h"
#include "services/model/account.h"
#include "services/model/proxy_endpoint.h"

namespace chenglan::config_detail {

using Lock = std::lock_guard<std::recursive_mutex>;

inline const QString UNGROUPED = QStringLiteral("未分组");
inline const QString DEFAULT_MANAGED_USERNAME = QStringLiteral("relaypool7788");
inline const QString DEFAULT_AI_PROVIDER = QStringLiteral("deepseek");
constexpr int DEFAULT_MAX_WORKERS = 5;
constexpr int MIN_WORKERS = 1;
constexpr int MAX_WORKERS = 24;

inline std::string u8(const QString& s) {
    return text::utf8(s);
}
inline QString qs(const Json& v) {
    return json::to_qstring(v);
}

inline Json default_settings() {
    Json s = Json::object();
    s["max_workers"] = DEFAULT_MAX_WORKERS;
    s["headless"] = true;
    s["proxy_service_enabled"] = true;
    s["proxy_service_url"] = json::str(origins::default_proxy_service_url());
    s["managed_proxy_username"] = json::str(DEFAULT_MANAGED_USERNAME);
    s["ai_copywriting"] =
        Json{{"provider", u8(DEFAULT_AI_PROVIDER)}, {"providers", Json::object()}};
    return s;
}

inline Json default_document() {
    Json d = Json::object();
    d["accounts"] = Json::array();
    d["proxy_profiles"] = Json::array();
    d["groups"] = Json::array({u8(UNGROUPED)});
    d["group_proxy_bindings"] = Json::object();
    d["group_proxy_enabled"] = Json::object();
    d["settings"] = default_settings();
    d["task_progress"] = Json::object();
    d["task_daily_counts"] = Json::object();
    d["task_errors"] = Json::object();
    d["task_batches"] = Json::object();
    return d;
}

// Keys whose values are the operator's records: a value of the wrong kind is refused at load
// rather than replaced, because the next save would overwrite what the file still holds.
struct KindRule {
    const char* key;
    bool list;
};
constexpr KindRule KIND_RULES[] = {
    {"accounts", true},           {"proxy_profiles", true},
    {"settings", false},          {"task_progress", false},
    {"task_daily_counts", false}, {"task_errors", false},
    {"task_batches", false},      {"groups", true},
};

inline Error wrong_kind(const QString& key, bool list, const QString& path) {
    return Error(
        QStringLiteral("配置文件中的“%1”格式不正确（应为%2），为避免覆盖已有数据，程序没有启动。\n"
                       "请修复该文件：%3")
            .arg(key, list ? QStringLiteral("列表") : QStringLiteral("对象"),
                 QDir::toNativeSeparators(path)));
}

inline Error unreadable(const QString& path, const QString& detail) {
    return Error(
        QStringLiteral("配置文件无法读取：%1\n%2\n请修复该文件，或将其移到别处后重新启动程序。")
            .arg(QDir::toNativeSeparators(path), detail));
}

// Members that must be objects or lists after load; a caller that replaced them through the
// public mutex still gets a usable container.
inline Json& object_member(Json& parent, const char* key) {
    Json& v = parent[key];
    if (!v.is_object()) v = Json::object();
    return v;
}

inline Json& array_member(Json& parent, const char* key) {
    Json& v = parent[key];
    if (!v.is_array()) v = Json::array();
    return v;
}

inline const Json& member_or_null(const Json& parent, const char* key) {
    static const Json null_value;
    if (!parent.is_object()) return null_value;
    auto it = parent.find(key);
    return it == parent.end() ? null_value : *it;
}

inline const Json& member_or_null(const Json& parent, const QString& key) {
    static const Json null_value;
    if (!parent.is_object()) return null_value;
    auto it = parent.find(u8(key));
    return it == parent.end() ? null_value : *it;
}

// The elements of a list, or none when the value is not a list (a bare value would otherwise
// iterate as one element).
inline const Json& list_of(const Json& v) {
    static const Json empty = Json::array();
    return v.is_array() ? v : empty;
}

inline int clamp_workers(qint64 n) {
    return int(std::clamp<qint64>(n, MIN_WORKERS, MAX_WORKERS));
}

// An integer or a whole decimal text as it is, a fraction truncated toward zero, anything else 5.
inline int read_max_workers(const Json& v) {
    if (v.is_number_unsigned()) {
        return v.get<std::uint64_t>() > std::uint64_t(MAX_WORKERS) ? MAX_WORKERS
                                                                   : clamp_workers(v.get<qint64>());
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d)) return DEFAULT_MAX_WORKERS;
        return int(std::clamp(std::trunc(d), double(MIN_WORKERS), double(MAX_WORKERS)));
    }
    qint64 n = 0;
    if (json::as_whole_number(v, &n)) return clamp_workers(n);
    return DEFAULT_MAX_WORKERS;
}

// A stored row index: a whole non-negative number that fits an int.
inline bool row_index(const Json& v, int* out) {
    if (v.is_number_integer()) {
        if (v.is_number_unsigned()) {
            if (v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<int>::max()))
                return false;
            *out = int(v.get<std::uint64_t>());
            return true;
        }
        const qint64 n = v.get<qint64>();
        if (n < 0 || n > std::numeric_limits<int>::max()) return false;
        *out = int(n);
        return true;
    }
    if (!v.is_number_float()) return false;
    const double d = v.get<double>();
    if (!std::isfinite(d) || d < 0 || d != std::trunc(d) || d > std::numeric_limits<int>::max()) {
        return false;
    }
    *out = int(d);
    return true;
}

inline QString group_key(const QString& group) {
    const QString g = group.trimmed();
    return g.isEmpty() ? UNGROUPED : g;
}

inline QString row_group_key(const Json& row) {
    return group_key(json::get_string(row, "group"));
}

inline QString normalise_mode(const QString& mode) {
    return account_rotation_text(account_rotation_from_text(mode));
}

inline QString new_batch_id(const QString& first_member) {
    return QString::number(QDateTime::currentMSecsSinceEpoch()) + QLatin1Char('-') + first_member;
}

inline QString daily_key(const QString& task, const QString& account_name) {
    const QString account = account_name.trimmed();
    return account.isEmpty() ? task : task + QStringLiteral("::") + account;
}

// ---- account de-duplication ----

inline bool is_unreadable_number(const QString& trimmed) {
    static const QSet<QString> values = {
        QString(),           QStringLiteral("—"),    QStringLiteral("未获取"),
        QStringLiteral("-"), QStringLiteral("未知"), QStringLiteral("未读取到"),
    };
    return values.contains(trimmed);
}

inline bool is_placeholder(const QString& trimmed) {
    static const QSet<QString> values = {QString(), QStringLiteral("未知"),
                                         QStringLiteral("未读取到"), QStringLiteral("等待登录")};
    return values.contains(trimmed);
}

inline QString profile_key(const Json& row) {
    const QString dir = json::get_string(row, "profile_dir");
    if (dir.trimmed().isEmpty()) return QString();
    return platform::path_compare_key(dir);
}

inline QString readable_number(const Json& row) {
    const QString number = json::get_string(row, "xhs_id").trimmed();
    return is_unreadable_number(number) ? QString() : number;
}

// Whether a field of an incoming row may replace the stored value.
inline bool replaces_stored(const std::string& key, const Json& value) {
    if (value.is_null()) return false;
    if (value.is_string() && value.get_ref<const std::string&>().empty()) return false;
    if (!value.is_string()) return true;
    const QString t = qs(value).trimmed();
    if (key == "name" || key == "followers") return !is_placeholder(t);
    // An unreadable marker ("-", "未获取", ...) is no better than a placeholder: it would
    // replace a real number and undo the merge key the row was found by.
    if (key == "xhs_id") return !is_placeholder(t) && !is_unreadable_number(t);
    return true;
}

// One row per browser profile and per readable account number. Result rows never share a
// profile key or a readable number, so a row matches at most one by each, and two maps find
// them without rescanning the result.
inline Json deduplicate_accounts(Json rows) {
    std::vector<Json> result;
    std::vector<bool> alive;
    std::vector<QString> keys, numbers;
    QHash<QString, int> by_key, by_number;
    if (rows.is_array()) result.reserve(rows.size());

    auto forget = [&](int i) {
        if (!keys[i].isEmpty()) by_key.remove(keys[i]);
        if (!numbers[i].isEmpty()) by_number.remove(numbers[i]);
    };
    auto remember = [&](int i) {
        keys[i] = profile_key(result[i]);
        numbers[i] = readable_number(result[i]);
        if (!keys[i].isEmpty()) by_key.insert(keys[i], i);
        if (!numbers[i].isEmpty()) by_number.insert(numbers[i], i);
    };

    if (!rows.is_array()) rows = Json::array();
    for (Json& row : rows) {
        if (!row.is_object()) continue;
        const QString key = profile_key(row);
        const QString number = readable_number(row);
        const int by_k = key.isEmpty() ? -1 : by_key.value(key, -1);
        const int by_n = number.isEmpty() ? -1 : by_number.value(number, -1);
        if (by_k < 0 && by_n < 0) {
            result.push_back(std::move(row));
            alive.push_back(true);
            keys.emplace_back();
            numbers.emplace_back();
            remember(int(result.size()) - 1);
            continue;
        }
        int first = by_k, other = by_n;
        if (first < 0 || (other >= 0 && other < first)) std::swap(first, other);
        if (other == first) other = -1;

        forget(first);
        if (other >= 0) {
            forget(other);
            alive[other] = false;
        }
        Json& target = result[first];
        for (auto it = row.begin(); it != row.end(); ++it) {
            if (replaces_stored(it.key(), it.value())) target[it.key()] = it.value();
        }
        remember(first);
    }

    Json out = Json::array();
    for (size_t i = 0; i < result.size(); ++i) {
        if (alive[i]) out.push_back(std::move(result[i]));
    }
    return out;
}

}  // namespace chenglan::config_detail
