#include "services/config/json_store.h"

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
#include "product/origins.h"
#include "product/ai_providers.h"
#include "services/model/protected_secret.h"
#include "services/model/task_modes.h"
#include "support/error.h"
#include "support/url_rules.h"
#include "support/text.h"
#include "support/time_format.h"

namespace chenglan {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

const QString UNGROUPED = QStringLiteral("未分组");
const QString DEFAULT_MANAGED_USERNAME = QStringLiteral("relaypool7788");
const QString DEFAULT_AI_PROVIDER = QStringLiteral("deepseek");
constexpr int DEFAULT_MAX_WORKERS = 5;
constexpr int MIN_WORKERS = 1;
constexpr int MAX_WORKERS = 24;

std::string u8(const QString& s) {
    return text::utf8(s);
}
QString qs(const Json& v) {
    return json::to_qstring(v);
}

Json default_settings() {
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

Json default_document() {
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
    {"accounts", true},       {"proxy_profiles", true},     {"settings", false},
    {"task_progress", false}, {"task_daily_counts", false}, {"task_errors", false},
    {"task_batches", false},  {"groups", true},
};

Error wrong_kind(const QString& key, bool list, const QString& path) {
    return Error(
        QStringLiteral("配置文件中的“%1”格式不正确（应为%2），为避免覆盖已有数据，程序没有启动。\n"
                       "请修复该文件：%3")
            .arg(key, list ? QStringLiteral("列表") : QStringLiteral("对象"),
                 QDir::toNativeSeparators(path)));
}

Error unreadable(const QString& path, const QString& detail) {
    return Error(
        QStringLiteral("配置文件无法读取：%1\n%2\n请修复该文件，或将其移到别处后重新启动程序。")
            .arg(QDir::toNativeSeparators(path), detail));
}

// Members that must be objects or lists after load; a caller that replaced them through the
// public mutex still gets a usable container.
Json& object_member(Json& parent, const char* key) {
    Json& v = parent[key];
    if (!v.is_object()) v = Json::object();
    return v;
}

Json& array_member(Json& parent, const char* key) {
    Json& v = parent[key];
    if (!v.is_array()) v = Json::array();
    return v;
}

const Json& member_or_null(const Json& parent, const char* key) {
    static const Json null_value;
    if (!parent.is_object()) return null_value;
    auto it = parent.find(key);
    return it == parent.end() ? null_value : *it;
}

const Json& member_or_null(const Json& parent, const QString& key) {
    static const Json null_value;
    if (!parent.is_object()) return null_value;
    auto it = parent.find(u8(key));
    return it == parent.end() ? null_value : *it;
}

// The elements of a list, or none when the value is not a list (a bare value would otherwise
// iterate as one element).
const Json& list_of(const Json& v) {
    static const Json empty = Json::array();
    return v.is_array() ? v : empty;
}

int clamp_workers(qint64 n) {
    return int(std::clamp<qint64>(n, MIN_WORKERS, MAX_WORKERS));
}

// An integer or a whole decimal text as it is, a fraction truncated toward zero, anything else 5.
int read_max_workers(const Json& v) {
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
bool row_index(const Json& v, int* out) {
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

QString group_key(const QString& group) {
    const QString g = group.trimmed();
    return g.isEmpty() ? UNGROUPED : g;
}

QString row_group_key(const Json& row) {
    return group_key(json::get_string(row, "group"));
}

QString normalise_mode(const QString& mode) {
    return account_rotation_text(account_rotation_from_text(mode));
}

QString new_batch_id(const QString& first_member) {
    return QString::number(QDateTime::currentMSecsSinceEpoch()) + QLatin1Char('-') + first_member;
}

QString daily_key(const QString& task, const QString& account_name) {
    const QString account = account_name.trimmed();
    return account.isEmpty() ? task : task + QStringLiteral("::") + account;
}

// ---- account de-duplication ----

bool is_unreadable_number(const QString& trimmed) {
    static const QSet<QString> values = {
        QString(),           QStringLiteral("—"),    QStringLiteral("未获取"),
        QStringLiteral("-"), QStringLiteral("未知"), QStringLiteral("未读取到"),
    };
    return values.contains(trimmed);
}

bool is_placeholder(const QString& trimmed) {
    static const QSet<QString> values = {QString(), QStringLiteral("未知"),
                                         QStringLiteral("未读取到"), QStringLiteral("等待登录")};
    return values.contains(trimmed);
}

QString profile_key(const Json& row) {
    const QString dir = json::get_string(row, "profile_dir");
    if (dir.trimmed().isEmpty()) return QString();
    return platform::path_compare_key(dir);
}

QString readable_number(const Json& row) {
    const QString number = json::get_string(row, "xhs_id").trimmed();
    return is_unreadable_number(number) ? QString() : number;
}

// Whether a field of an incoming row may replace the stored value.
bool replaces_stored(const std::string& key, const Json& value) {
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
Json deduplicate_accounts(Json rows) {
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

}  // namespace

JsonStore::JsonStore(QString path) : path_(std::move(path)), data_(default_document()) {
    load();
}

void JsonStore::load() {
    Lock lock(mutex_);
    Json doc = default_document();

    QFile file(path_);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) throw unreadable(path_, file.errorString());
        const QByteArray bytes = file.readAll();
        if (file.error() != QFileDevice::NoError) throw unreadable(path_, file.errorString());
        file.close();

        Json stored;
        try {
            stored = json::parse(bytes);
        } catch (const Error& e) {
            throw unreadable(path_, e.message());
        }
        if (!stored.is_object()) throw wrong_kind(QStringLiteral("（整个文件）"), false, path_);
        for (const KindRule& rule : KIND_RULES) {
            auto it = stored.find(rule.key);
            if (it == stored.end()) continue;
            if (rule.list ? !it->is_array() : !it->is_object()) {
                throw wrong_kind(QString::fromLatin1(rule.key), rule.list, path_);
            }
        }
        // The file's own key order is kept; defaults it lacks follow.
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            if (!stored.contains(it.key())) stored[it.key()] = std::move(it.value());
        }
        doc = std::move(stored);
    }

    if (!doc["group_proxy_bindings"].is_object()) doc["group_proxy_bindings"] = Json::object();

    const size_t rows_before = doc["accounts"].size();
    doc["accounts"] = deduplicate_accounts(std::move(doc["accounts"]));
    const bool rows_changed = doc["accounts"].size() != rows_before;

    // Groups without a binding take the one proxy their accounts share.
    QStringList named = {UNGROUPED};
    for (const Json& g : list_of(doc["groups"])) {
        const QString name = qs(g).trimmed();
        if (!name.isEmpty() && !named.contains(name)) named.append(name);
    }
    Json& bindings = doc["group_proxy_bindings"];
    for (const QString& group : named) {
        if (bindings.contains(u8(group))) continue;
        QSet<QString> ids;
        for (const Json& row : doc["accounts"]) {
            if (row_group_key(row) == group) ids.insert(json::get_string(row, "proxy_id"));
        }
        if (ids.size() <= 1)
            bindings[u8(group)] = json::str(ids.isEmpty() ? QString() : *ids.begin());
    }

    if (!doc["group_proxy_enabled"].is_object()) doc["group_proxy_enabled"] = Json::object();
    Json& flags = doc["group_proxy_enabled"];
    for (const QString& group : named) {
        if (flags.contains(u8(group))) continue;
        flags[u8(group)] = !json::get_string(bindings, u8(group).c_str()).isEmpty();
    }

    Json& settings = doc["settings"];
    settings["max_workers"] = read_max_workers(member_or_null(settings, "max_workers"));
    if (!settings.contains("proxy_service_enabled")) settings["proxy_service_enabled"] = true;
    Json& ai = object_member(settings, "ai_copywriting");
    if (!find_ai_provider_preset(json::get_string(ai, "provider"))) {
        ai["provider"] = json::str(DEFAULT_AI_PROVIDER);
    }
    object_member(ai, "providers");

    data_ = std::move(doc);
    if (rows_changed) {
        // Construction must not fail over a cleanup: the merged rows stay in memory and the
        // next successful save writes them.
        try {
            save();
        } catch (const Error&) {
        }
    }
}

void JsonStore::save() {
    Lock lock(mutex_);
    const QFileInfo info(path_);
    const QString dir = info.absolutePath();
    if (!QDir().mkpath(dir)) {
        throw Error(
            QStringLiteral("配置保存失败：无法创建文件夹 %1").arg(QDir::toNativeSeparators(dir)));
    }
    const QString temp = QDir(dir).filePath(info.completeBaseName() + QStringLiteral(".tmp"));
    QString error;
    if (!platform::write_file_atomic(info.absoluteFilePath(), writer_.write(data_), temp, &error)) {
        throw Error(QStringLiteral("配置保存失败：%1").arg(error));
    }
}

Json JsonStore::document() const {
    Lock lock(mutex_);
    return data_;
}

// ---- settings ----

int JsonStore::max_workers() const {
    Lock lock(mutex_);
    const Json& v = member_or_null(member_or_null(data_, "settings"), "max_workers");
    return v.is_null() ? DEFAULT_MAX_WORKERS : read_max_workers(v);
}

void JsonStore::set_max_workers(int value) {
    Lock lock(mutex_);
    object_member(data_, "settings")["max_workers"] = clamp_workers(value);
    save();
}

bool JsonStore::headless() const {
    Lock lock(mutex_);
    return json::get_bool(member_or_null(data_, "settings"), "headless", true);
}

void JsonStore::set_headless(bool value) {
    Lock lock(mutex_);
    object_member(data_, "settings")["headless"] = value;
    save();
}

QString JsonStore::website_url() const {
    Lock lock(mutex_);
    const QString url =
        json::get_string(member_or_null(data_, "settings"), "website_url").trimmed();
    return url.isEmpty() ? origins::default_website_url() : url;
}

ProxyServiceConfig JsonStore::proxy_service_config() const {
    Lock lock(mutex_);
    const Json& s = member_or_null(data_, "settings");
    ProxyServiceConfig c;
    c.enabled = json::get_bool(s, "proxy_service_enabled", true);
    c.url = json::get_string(s, "proxy_service_url").trimmed();
    if (c.url.isEmpty()) c.url = origins::default_proxy_service_url();
    c.managed_username = json::get_string(s, "managed_proxy_username").trimmed();
    if (c.managed_username.isEmpty()) c.managed_username = DEFAULT_MANAGED_USERNAME;
    return c;
}

void JsonStore::set_proxy_service_config(bool enabled, const QString& url,
                                         const QString& managed_username) {
    Lock lock(mutex_);
    const QString clean = text::strip_trailing_slashes(url.trimmed());
    if (clean.isEmpty()) throw Error(QStringLiteral("请填写代理授权服务地址。"));
    if (!url_rules::is_https_or_local_http(clean)) {
        throw Error(QStringLiteral("本地测试可使用 HTTP；正式代理授权服务必须使用 HTTPS。"));
    }
    QString user = managed_username.trimmed();
    if (user.isEmpty()) user = DEFAULT_MANAGED_USERNAME;
    Json& s = object_member(data_, "settings");
    s["proxy_service_enabled"] = enabled;
    s["proxy_service_url"] = json::str(clean);
    s["managed_proxy_username"] = json::str(user);
    save();
}

Json JsonStore::ai_copywriting_config(const QString& provider, bool reveal_key) const {
    Lock lock(mutex_);
    const Json& ai = member_or_null(member_or_null(data_, "settings"), "ai_copywriting");
    QString id = provider.trimmed().toLower();
    if (id.isEmpty()) id = json::get_string(ai, "provider").trimmed().toLower();
    const AiProviderPreset* preset = find_ai_provider_preset(id);
    if (!preset) preset = find_ai_provider_preset(DEFAULT_AI_PROVIDER);

    const Json& entry = member_or_null(member_or_null(ai, "providers"), preset->id);
    QString base = json::get_string(entry, "api_base").trimmed();
    if (base.isEmpty()) base = preset->api_base;
    QString model = json::get_string(entry, "model").trimmed();
    if (model.isEmpty()) model = preset->models.value(0);
    const QString protected_key = json::get_string(entry, "api_key_protected");

    Json out = Json::object();
    out["provider"] = json::str(preset->id);
    out["provider_label"] = json::str(preset->label);
    out["api_base"] = json::str(base);
    out["model"] = json::str(model);
    out["api_key_saved"] = !protected_key.isEmpty();
    if (reveal_key) out["api_key"] = json::str(unprotect_local_secret(protected_key));
    return out;
}

Json JsonStore::set_ai_copywriting_config(const QString& provider, const QString& api_base,
                                          const QString& model,
                                          const std::optional<QString>& api_key,
                                          bool clear_api_key) {
    Lock lock(mutex_);
    const QString id = provider.trimmed().toLower();
    if (!find_ai_provider_preset(id))
        throw Error(QStringLiteral("请选择 DeepSeek、通义千问或豆包。"));
    const QString base = text::strip_trailing_slashes(api_base.trimmed());
    const QString model_name = model.trimmed();
    if (base.isEmpty()) throw Error(QStringLiteral("请填写 API 地址。"));
    if (model_name.isEmpty()) throw Error(QStringLiteral("请选择或填写模型名称。"));
    if (!url_rules::is_https_or_local_http(base)) {
        throw Error(QStringLiteral("正式 AI 接口必须使用 HTTPS；本机接口可使用 HTTP。"));
    }
    // Protect before touching the document, so a failure leaves memory and file as they were.
    QString new_key_protected;
    const QString new_key = api_key ? api_key->trimmed() : QString();
    if (!clear_api_key && !new_key.isEmpty()) new_key_protected = protect_local_secret(new_key);

    Json& ai = object_member(object_member(data_, "settings"), "ai_copywriting");
    Json& providers = object_member(ai, "providers");
    Json& entry = object_member(providers, u8(id).c_str());
    entry["api_base"] = json::str(base);
    entry["model"] = json::str(model_name);
    if (clear_api_key) {
        entry.erase("api_key_protected");
    } else if (!new_key_protected.isEmpty()) {
        entry["api_key_protected"] = json::str(new_key_protected);
    }
    ai["provider"] = json::str(id);
    save();
    return ai_copywriting_config(id);
}

// ---- accounts ----

QList<Account> JsonStore::accounts() const {
    Lock lock(mutex_);
    QList<Account> out;
    for (const Json& row : list_of(member_or_null(data_, "accounts"))) {
        if (row.is_object()) out.append(Account::from_json(row));
    }
    return out;
}

void JsonStore::upsert_account(const Account& account, const QString& /*previous_name*/) {
    Lock lock(mutex_);
    Json& rows = array_member(data_, "accounts");
    rows.push_back(account.to_json());
    rows = deduplicate_accounts(std::move(rows));
    save();
}

void JsonStore::delete_account(const QString& profile_dir) {
    Lock lock(mutex_);
    Json& rows = array_member(data_, "accounts");
    const std::string dir = u8(profile_dir);
    Json kept = Json::array();
    for (Json& row : rows) {
        const Json& d = member_or_null(row, "profile_dir");
        if (!(d.is_string() && d.get_ref<const std::string&>() == dir))
            kept.push_back(std::move(row));
    }
    rows = std::move(kept);
    save();
}

void JsonStore::set_accounts_group(const QStringList& profile_dirs, const QString& group) {
    Lock lock(mutex_);
    const QString name = group.trimmed();
    if (!groups().contains(name)) throw Error(QStringLiteral("目标分组不存在。"));
    const Json proxy_id = json::str(group_proxy_id(name));
    const QSet<QString> dirs(profile_dirs.begin(), profile_dirs.end());
    for (Json& row : array_member(data_, "accounts")) {
        if (!row.is_object() || !dirs.contains(json::get_string(row, "profile_dir"))) continue;
        row["group"] = json::str(name);
        row["proxy_id"] = proxy_id;
    }
    save();
}

// ---- proxies ----

QList<ProxyEndpoint> JsonStore::proxies() const {
    Lock lock(mutex_);
    QList<ProxyEndpoint> out;
    for (const Json& row : list_of(member_or_null(data_, "proxy_profiles"))) {
        if (row.is_object()) out.append(ProxyEndpoint::from_json(row));
    }
    return out;
}

void JsonStore::upsert_proxy(const ProxyEndpoint& proxy) {
    Lock lock(mutex_);
    Json& rows = array_member(data_, "proxy_profiles");
    const Json fresh = proxy.to_json();
    for (Json& row : rows) {
        if (row.is_object() && json::get_string(row, "proxy_id") == proxy.proxy_id) {
            // Field by field, so keys this version does not know stay in the row.
            for (auto it = fresh.begin(); it != fresh.end(); ++it) row[it.key()] = it.value();
            save();
            return;
        }
    }
    rows.push_back(fresh);
    save();
}

void JsonStore::delete_proxy(const QString& proxy_id) {
    Lock lock(mutex_);
    Json& rows = array_member(data_, "proxy_profiles");
    Json kept = Json::array();
    for (Json& row : rows) {
        if (!(row.is_object() && json::get_string(row, "proxy_id") == proxy_id)) {
            kept.push_back(std::move(row));
        }
    }
    rows = std::move(kept);
    for (Json& row : array_member(data_, "accounts")) {
        if (row.is_object() && json::get_string(row, "proxy_id") == proxy_id) row["proxy_id"] = "";
    }
    for (Json& bound : object_member(data_, "group_proxy_bindings")) {
        if (qs(bound) == proxy_id) bound = "";
    }
    save();
}

// ---- groups ----

QStringList JsonStore::groups() const {
    Lock lock(mutex_);
    QStringList out = {UNGROUPED};
    QSet<QString> seen = {UNGROUPED};
    auto add = [&](const QString& raw) {
        const QString name = raw.trimmed();
        if (name.isEmpty() || seen.contains(name)) return;
        seen.insert(name);
        out.append(name);
    };
    for (const Json& g : list_of(member_or_null(data_, "groups"))) add(qs(g));
    for (const Json& row : list_of(member_or_null(data_, "accounts"))) {
        add(json::get_string(row, "group"));
    }
    return out;
}

QString JsonStore::group_proxy_id(const QString& group) const {
    Lock lock(mutex_);
    const QString name = group_key(group);
    const Json& bindings = member_or_null(data_, "group_proxy_bindings");
    const Json& bound = member_or_null(bindings, name);
    if (bindings.is_object() && bindings.contains(u8(name))) return qs(bound);

    QString shared;
    bool any = false;
    for (const Json& row : list_of(member_or_null(data_, "accounts"))) {
        if (!row.is_object() || row_group_key(row) != name) continue;
        const QString id = json::get_string(row, "proxy_id");
        if (any && id != shared) return QString();
        shared = id;
        any = true;
    }
    return shared;
}

bool JsonStore::is_group_proxy_enabled(const QString& group) const {
    Lock lock(mutex_);
    const QString name = group_key(group);
    const Json& flag = member_or_null(member_or_null(data_, "group_proxy_enabled"), name);
    if (flag.is_boolean()) return flag.get<bool>();
    return !group_proxy_id(name).isEmpty();
}

void JsonStore::set_group_proxy_enabled(const QString& group, bool enabled) {
    Lock lock(mutex_);
    const QString name = group.trimmed();
    if (!groups().contains(name)) throw Error(QStringLiteral("目标分组不存在。"));
    if (enabled && group_proxy_id(name).isEmpty()) {
        throw Error(QStringLiteral("请先为该分组设置代理IP。"));
    }
    object_member(data_, "group_proxy_enabled")[u8(name)] = enabled;
    save();
}

QString JsonStore::effective_proxy_id(const Account& account) const {
    Lock lock(mutex_);
    // An account with an empty group belongs to "未分组" here as everywhere else; otherwise
    // switching that group's proxy off would leave such accounts on it.
    const QString name = group_key(account.group);
    const Json& bindings = member_or_null(data_, "group_proxy_bindings");
    if (!bindings.is_object() || !bindings.contains(u8(name))) return account.proxy_id;
    if (!is_group_proxy_enabled(name)) return QString();
    return qs(bindings[u8(name)]);
}

void JsonStore::set_group_proxy(const QString& group, const QString& proxy_id) {
    Lock lock(mutex_);
    const QString name = group.trimmed();
    const QString id = proxy_id.trimmed();
    if (!groups().contains(name)) throw Error(QStringLiteral("目标分组不存在。"));
    if (!id.isEmpty()) {
        bool known = false;
        for (const Json& row : list_of(member_or_null(data_, "proxy_profiles"))) {
            if (json::get_string(row, "proxy_id") == id) known = true;
        }
        if (!known) throw Error(QStringLiteral("目标代理IP不存在。"));
    }
    object_member(data_, "group_proxy_bindings")[u8(name)] = json::str(id);
    object_member(data_, "group_proxy_enabled")[u8(name)] = !id.isEmpty();
    for (Json& row : array_member(data_, "accounts")) {
        if (row.is_object() && row_group_key(row) == name) row["proxy_id"] = json::str(id);
    }
    save();
}

QStringList JsonStore::groups_for_proxy(const QString& proxy_id) const {
    Lock lock(mutex_);
    QStringList out;
    for (const QString& g : groups()) {
        if (group_proxy_id(g) == proxy_id) out.append(g);
    }
    return out;
}

void JsonStore::add_group(const QString& name) {
    Lock lock(mutex_);
    const QString clean = name.trimmed();
    if (clean.isEmpty()) throw Error(QStringLiteral("分组名称不能为空。"));
    if (groups().contains(clean)) throw Error(QStringLiteral("该分组已经存在。"));
    array_member(data_, "groups").push_back(u8(clean));
    object_member(data_, "group_proxy_bindings")[u8(clean)] = "";
    object_member(data_, "group_proxy_enabled")[u8(clean)] = false;
    save();
}

void JsonStore::rename_group(const QString& old_name, const QString& new_name) {
    Lock lock(mutex_);
    const QString from = old_name.trimmed();
    const QString to = new_name.trimmed();
    if (group_key(from) == UNGROUPED) {
        throw Error(QStringLiteral("“未分组”是系统默认分组，不能重命名。"));
    }
    if (to.isEmpty()) throw Error(QStringLiteral("分组名称不能为空。"));
    if (to != from && groups().contains(to)) throw Error(QStringLiteral("该分组已经存在。"));

    for (Json& g : array_member(data_, "groups")) {
        if (qs(g).trimmed() == from) g = u8(to);
    }
    for (Json& row : array_member(data_, "accounts")) {
        if (row.is_object() && json::get_string(row, "group").trimmed() == from) {
            row["group"] = json::str(to);
        }
    }
    for (const char* key : {"group_proxy_bindings", "group_proxy_enabled"}) {
        Json& map = object_member(data_, key);
        auto it = map.find(u8(from));
        if (it == map.end() || from == to) continue;
        Json value = std::move(*it);
        map.erase(it);
        map[u8(to)] = std::move(value);
    }
    save();
}

void JsonStore::delete_group(const QString& name) {
    Lock lock(mutex_);
    const QString target = name.trimmed();
    if (group_key(target) == UNGROUPED) {
        throw Error(QStringLiteral("“未分组”是系统默认分组，不能删除。"));
    }
    Json& saved = array_member(data_, "groups");
    Json kept = Json::array();
    for (Json& g : saved) {
        if (qs(g).trimmed() != target) kept.push_back(std::move(g));
    }
    saved = std::move(kept);
    object_member(data_, "group_proxy_bindings").erase(u8(target));
    object_member(data_, "group_proxy_enabled").erase(u8(target));

    const Json fallback =
        json::str(qs(member_or_null(member_or_null(data_, "group_proxy_bindings"), UNGROUPED)));
    for (Json& row : array_member(data_, "accounts")) {
        if (row.is_object() && json::get_string(row, "group").trimmed() == target) {
            row["group"] = json::str(UNGROUPED);
            row["proxy_id"] = fallback;
        }
    }
    save();
}

// ---- task bookkeeping ----

TaskProgress JsonStore::task_progress(const QString& task, int total) const {
    Lock lock(mutex_);
    TaskProgress p;
    p.total = total;
    const Json& entry = member_or_null(member_or_null(data_, "task_progress"), task);
    QSet<int> seen;
    for (const Json& v : list_of(member_or_null(entry, "completed"))) {
        int i = 0;
        if (row_index(v, &i) && i < total && !seen.contains(i)) {
            seen.insert(i);
            p.completed.append(i);
        }
    }
    std::sort(p.completed.begin(), p.completed.end());
    p.published = p.completed.size();
    return p;
}

TaskProgress JsonStore::task_progress_snapshot(const QString& task) const {
    Lock lock(mutex_);
    TaskProgress p;
    const Json& entry = member_or_null(member_or_null(data_, "task_progress"), task);
    QSet<int> seen;
    for (const Json& v : list_of(member_or_null(entry, "completed"))) {
        int i = 0;
        if (row_index(v, &i) && !seen.contains(i)) {
            seen.insert(i);
            p.completed.append(i);
        }
    }
    std::sort(p.completed.begin(), p.completed.end());
    p.published = p.completed.size();
    int stored_total = 0;
    if (!row_index(member_or_null(entry, "total"), &stored_total)) stored_total = 0;
    p.total = std::max(stored_total, p.published);
    return p;
}

void JsonStore::set_task_progress(const QString& task, const QList<int>& completed, int total) {
    Lock lock(mutex_);
    std::vector<int> kept;
    kept.reserve(size_t(completed.size()));
    for (int i : completed) {
        if (i >= 0 && i < total) kept.push_back(i);
    }
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());

    Json& entry = object_member(object_member(data_, "task_progress"), u8(task).c_str());
    entry["published"] = kept.size();
    entry["total"] = std::max(total, 0);
    entry["completed"] = kept;
    save();
}

void JsonStore::reset_task_progress(const QString& task, int total) {
    set_task_progress(task, {}, total);
}

void JsonStore::delete_task_progress(const QString& task) {
    Lock lock(mutex_);
    object_member(data_, "task_progress").erase(u8(task));
    Json& daily = object_member(data_, "task_daily_counts");
    const QString prefix = task + QStringLiteral("::");
    Json kept = Json::object();
    for (auto it = daily.begin(); it != daily.end(); ++it) {
        const QString key = text::from_utf8(it.key());
        if (key == task || key.startsWith(prefix)) continue;
        kept[it.key()] = std::move(it.value());
    }
    daily = std::move(kept);
    save();
}

namespace {

// Today's count of a daily key; a missing entry starts at the seed, an older day at 0.
// Returns whether the entry was (re)written.
bool roll_daily_entry(Json& daily, const std::string& key, int seed_if_missing, qint64* count) {
    const QString today = timefmt::today();
    auto it = daily.find(key);
    if (it == daily.end() || !it->is_object()) {
        *count = std::max(seed_if_missing, 0);
        daily[key] = Json{{"date", u8(today)}, {"published", *count}};
        return true;
    }
    if (json::get_string(*it, "date") != today) {
        *count = 0;
        *it = Json{{"date", u8(today)}, {"published", 0}};
        return true;
    }
    *count = std::max<qint64>(json::get_int(*it, "published", 0), 0);
    return false;
}

}  // namespace

int JsonStore::task_daily_published(const QString& task, int seed_if_missing,
                                    const QString& account_name) {
    Lock lock(mutex_);
    qint64 count = 0;
    if (roll_daily_entry(object_member(data_, "task_daily_counts"),
                         u8(daily_key(task, account_name)), seed_if_missing, &count)) {
        save();
    }
    return int(std::min<qint64>(count, std::numeric_limits<int>::max()));
}

int JsonStore::add_task_daily_published(const QString& task, int increment,
                                        const QString& account_name) {
    Lock lock(mutex_);
    Json& daily = object_member(data_, "task_daily_counts");
    const std::string key = u8(daily_key(task, account_name));
    qint64 count = 0;
    roll_daily_entry(daily, key, 0, &count);
    count = std::min<qint64>(count + std::max(increment, 0), std::numeric_limits<int>::max());
    daily[key]["published"] = count;
    save();
    return int(count);
}

void JsonStore::reset_task_daily_published(const QString& task, const QString& account_name) {
    Lock lock(mutex_);
    object_member(data_, "task_daily_counts")[u8(daily_key(task, account_name))] =
        Json{{"date", u8(timefmt::today())}, {"published", 0}};
    save();
}

Json JsonStore::task_error(const QString& task) const {
    Lock lock(mutex_);
    const Json& entry = member_or_null(member_or_null(data_, "task_errors"), task);
    return entry.is_object() ? entry : Json::object();
}

void JsonStore::set_task_error(const QString& task, const Json& error) {
    Lock lock(mutex_);
    auto text_or = [&](const char* key, const QString& fallback) {
        const QString v = json::get_string(error, key);
        return v.trimmed().isEmpty() ? fallback : v;
    };
    qint64 row = 0;
    if (!json::as_whole_number(member_or_null(error, "row"), &row)) row = 0;
    Json entry = Json::object();
    entry["stage"] = json::str(text_or("stage", QStringLiteral("任务执行")));
    entry["reason"] = json::str(text_or("reason", QStringLiteral("未知异常")));
    entry["advice"] = json::str(text_or("advice", QString()));
    entry["row"] = row;
    entry["media"] = json::str(text_or("media", QString()));
    entry["updated_at"] = timefmt::now_seconds();
    object_member(data_, "task_errors")[u8(task)] = std::move(entry);
    save();
}

void JsonStore::clear_task_error(const QString& task) {
    Lock lock(mutex_);
    object_member(data_, "task_errors").erase(u8(task));
    save();
}

void JsonStore::register_task_batch(const QString& batch_name, const QStringList& task_names,
                                    const QString& mode, int switch_count, const Json& settings,
                                    const QStringList& account_names) {
    Lock lock(mutex_);
    // A file named twice would be queued twice and its position would point at the second place.
    QStringList members;
    for (const QString& t : task_names) {
        if (!t.trimmed().isEmpty() && !members.contains(t)) members.append(t);
    }
    if (members.isEmpty()) return;
    Json accounts = Json::array();
    for (const QString& a : account_names) {
        if (!a.trimmed().isEmpty()) accounts.push_back(u8(a.trimmed()));
    }
    Json member_list = Json::array();
    for (const QString& m : members) member_list.push_back(u8(m));

    const std::string id = u8(new_batch_id(members.first()));
    Json& batches = object_member(data_, "task_batches");
    for (int i = 0; i < members.size(); ++i) {
        Json entry = Json::object();
        entry["batch_id"] = id;
        entry["batch_name"] = json::str(batch_name.trimmed());
        entry["members"] = member_list;
        entry["mode"] = json::str(normalise_mode(mode));
        entry["switch_count"] = std::max(switch_count, 1);
        entry["position"] = i;
        entry["accounts"] = accounts;
        entry["settings"] = settings.is_object() ? settings : Json::object();
        batches[u8(members[i])] = std::move(entry);
    }
    save();
}

Json JsonStore::task_batch(const QString& task) const {
    Lock lock(mutex_);
    const Json& entry = member_or_null(member_or_null(data_, "task_batches"), task);
    return entry.is_object() ? entry : Json::object();
}

void JsonStore::delete_task_batch_member(const QString& task) {
    Lock lock(mutex_);
    Json& batches = object_member(data_, "task_batches");
    const std::string name = u8(task);
    auto it = batches.find(name);
    if (it != batches.end()) {
        const QString id = json::get_string(*it, "batch_id");
        batches.erase(it);
        for (auto b = batches.begin(); b != batches.end(); ++b) {
            const std::string& key = b.key();
            Json& entry = b.value();
            if (id.isEmpty() || json::get_string(entry, "batch_id") != id) continue;
            Json& members = entry["members"];
            if (!members.is_array()) continue;
            Json kept = Json::array();
            for (Json& m : members) {
                if (!(m.is_string() && m.get_ref<const std::string&>() == name)) {
                    kept.push_back(std::move(m));
                }
            }
            members = std::move(kept);
            // A position is the file's place among the members, so the later ones move up.
            for (size_t i = 0; i < members.size(); ++i) {
                if (members[i].is_string() && members[i].get_ref<const std::string&>() == key) {
                    entry["position"] = i;
                }
            }
        }
    }
    save();
}

QStringList JsonStore::update_task_batch_settings(const QString& task, const Json& settings,
                                                  const QString& mode, int switch_count,
                                                  const std::optional<QString>& batch_name) {
    Lock lock(mutex_);
    Json& batches = object_member(data_, "task_batches");
    const std::string name = u8(task);
    const Json copy = settings.is_object() ? settings : Json::object();
    const QString normal_mode = normalise_mode(mode);
    const int switches = std::max(switch_count, 1);

    QString id;
    if (auto own = batches.find(name); own != batches.end())
        id = json::get_string(*own, "batch_id");

    QStringList updated;
    for (auto b = batches.begin(); b != batches.end(); ++b) {
        const std::string& key = b.key();
        Json& entry = b.value();
        if (!entry.is_object()) continue;
        const bool same_batch = !id.isEmpty() && json::get_string(entry, "batch_id") == id;
        if (key != name && !same_batch) continue;
        entry["settings"] = copy;
        entry["mode"] = json::str(normal_mode);
        entry["switch_count"] = switches;
        if (batch_name) entry["batch_name"] = json::str(batch_name->trimmed());
        updated.append(text::from_utf8(key));
    }

    if (updated.isEmpty()) {
        QString title = batch_name ? batch_name->trimmed() : QString();
        if (title.isEmpty()) title = QFileInfo(task).completeBaseName();
        Json entry = Json::object();
        entry["batch_id"] = u8(new_batch_id(task));
        entry["batch_name"] = json::str(title);
        entry["members"] = Json::array({name});
        entry["mode"] = json::str(normal_mode);
        entry["switch_count"] = switches;
        entry["position"] = 0;
        entry["settings"] = copy;
        batches[name] = std::move(entry);
        updated.append(task);
    }
    save();
    return updated;
}

}  // namespace chenglan
