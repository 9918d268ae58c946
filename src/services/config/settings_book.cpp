/*
 * Reads and writes the "settings" object of the shared configuration document. Getters look
 * members up with member_or_null and fill in defaults for absent values, so callers get usable
 * settings from a sparse file. Setters change the document through object_member and save it under
 * the same lock, which keeps other users of that mutex from seeing a half-made change. Where input
 * can be refused, it is checked, and secrets are protected, before the document is touched.
 * Secrets are stored only in protected form and are unprotected only when the caller asks for
 * them.
 */
#include "services/config/settings_book.h"

#include "services/config/document_rules.h"

namespace chenglan {

using namespace config_detail;

// ---- settings ----

int SettingsBook::max_workers() const {
    Lock lock(doc_.mutex_);
    // The reference points into the document, so it may be used only while the lock is held.
    const Json& v = member_or_null(member_or_null(doc_.data_, "settings"), "max_workers");
    return v.is_null() ? DEFAULT_MAX_WORKERS : read_max_workers(v);
}

void SettingsBook::set_max_workers(int value) {
    Lock lock(doc_.mutex_);
    object_member(doc_.data_, "settings")["max_workers"] = clamp_workers(value);
    doc_.save();
}

// One lock spans both assignments, so a reader holding the mutex sees either the old pair or the
// new one.
void SettingsBook::set_run_options(int max_workers, bool headless) {
    Lock lock(doc_.mutex_);
    Json& settings = object_member(doc_.data_, "settings");
    settings["max_workers"] = clamp_workers(max_workers);
    settings["headless"] = headless;
    doc_.save();
}

bool SettingsBook::headless() const {
    Lock lock(doc_.mutex_);
    return json::get_bool(member_or_null(doc_.data_, "settings"), "headless", true);
}

bool SettingsBook::failure_evidence() const {
    Lock lock(doc_.mutex_);
    return json::get_bool(member_or_null(doc_.data_, "settings"), "failure_evidence", true);
}

void SettingsBook::set_failure_evidence(bool value) {
    Lock lock(doc_.mutex_);
    object_member(doc_.data_, "settings")["failure_evidence"] = value;
    doc_.save();
}

bool SettingsBook::identity_pinning() const {
    Lock lock(doc_.mutex_);
    return json::get_bool(member_or_null(doc_.data_, "settings"), "identity_pinning", true);
}

void SettingsBook::set_identity_pinning(bool value) {
    Lock lock(doc_.mutex_);
    object_member(doc_.data_, "settings")["identity_pinning"] = value;
    doc_.save();
}

void SettingsBook::set_headless(bool value) {
    Lock lock(doc_.mutex_);
    object_member(doc_.data_, "settings")["headless"] = value;
    doc_.save();
}

QString SettingsBook::website_url() const {
    Lock lock(doc_.mutex_);
    const QString url =
        json::get_string(member_or_null(doc_.data_, "settings"), "website_url").trimmed();
    // The text is trimmed first, so an address of spaces alone also falls back to the default.
    return url.isEmpty() ? origins::default_website_url() : url;
}

QString SettingsBook::cloud_user_id() const {
    Lock lock(doc_.mutex_);
    return json::get_string(member_or_null(doc_.data_, "settings"), "cloud_user_id").trimmed();
}

void SettingsBook::set_cloud_user_id(const QString& value) {
    Lock lock(doc_.mutex_);
    object_member(doc_.data_, "settings")["cloud_user_id"] = json::str(value.trimmed());
    doc_.save();
}

ProxyServiceConfig SettingsBook::proxy_service_config() const {
    Lock lock(doc_.mutex_);
    const Json& s = member_or_null(doc_.data_, "settings");
    ProxyServiceConfig c;
    c.enabled = json::get_bool(s, "proxy_service_enabled", true);
    c.url = json::get_string(s, "proxy_service_url").trimmed();
    // Blank stored values mean the defaults, for the address here and for the user name below.
    if (c.url.isEmpty()) c.url = origins::default_proxy_service_url();
    c.managed_username = json::get_string(s, "managed_proxy_username").trimmed();
    if (c.managed_username.isEmpty()) c.managed_username = DEFAULT_MANAGED_USERNAME;
    return c;
}

void SettingsBook::set_proxy_service_config(bool enabled, const QString& url,
                                            const QString& managed_username) {
    Lock lock(doc_.mutex_);
    // The checks run on the cleaned text, which is also what gets stored. Both refusals come
    // before object_member, so they leave the saved configuration alone.
    const QString clean = text::strip_trailing_slashes(url.trimmed());
    if (clean.isEmpty()) throw Error(QStringLiteral("请填写代理授权服务地址。"));
    if (!url_rules::is_https_or_local_http(clean)) {
        throw Error(QStringLiteral("本地测试可使用 HTTP；正式代理授权服务必须使用 HTTPS。"));
    }
    QString user = managed_username.trimmed();
    // A blank user name is replaced by the default, unlike a blank address, which is refused.
    if (user.isEmpty()) user = DEFAULT_MANAGED_USERNAME;
    Json& s = object_member(doc_.data_, "settings");
    s["proxy_service_enabled"] = enabled;
    s["proxy_service_url"] = json::str(clean);
    s["managed_proxy_username"] = json::str(user);
    doc_.save();
}

// Chooses the provider from the argument, then from the stored choice if the argument is blank,
// and falls back to the default preset if the id is unknown. An unknown argument therefore leads
// to the default preset, not to the stored provider.
Json SettingsBook::ai_copywriting_config(const QString& provider, bool reveal_key) const {
    Lock lock(doc_.mutex_);
    const Json& ai = member_or_null(member_or_null(doc_.data_, "settings"), "ai_copywriting");
    QString id = provider.trimmed().toLower();
    if (id.isEmpty()) id = json::get_string(ai, "provider").trimmed().toLower();
    const AiProviderPreset* preset = find_ai_provider_preset(id);
    // DEFAULT_AI_PROVIDER has to name an existing preset, because the result is dereferenced from
    // here on.
    if (!preset) preset = find_ai_provider_preset(DEFAULT_AI_PROVIDER);

    // Looks up by the preset's id and not by the requested one, so after a fallback the address,
    // model and key belong to the provider that is reported.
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
    // Tells whether a key is stored without unprotecting it. Without reveal_key the result has no
    // api_key member at all.
    out["api_key_saved"] = !protected_key.isEmpty();
    if (reveal_key) out["api_key"] = json::str(unprotect_local_secret(protected_key));
    return out;
}

// Saves one provider's entry and makes that provider the current one; the entries of other
// providers keep their own address, model and key.
Json SettingsBook::set_ai_copywriting_config(const QString& provider, const QString& api_base,
                                             const QString& model,
                                             const std::optional<QString>& api_key,
                                             bool clear_api_key) {
    Lock lock(doc_.mutex_);
    const QString id = provider.trimmed().toLower();
    // Unlike the getter, which falls back to a default, saving refuses an unknown provider, so no
    // entry is created for it.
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
    // An absent key and a blank one both mean keep the stored key, so a form can be saved without
    // entering it again. clear_api_key wins over a key given in the same call.
    const QString new_key = api_key ? api_key->trimmed() : QString();
    if (!clear_api_key && !new_key.isEmpty()) new_key_protected = protect_local_secret(new_key);

    Json& ai = object_member(object_member(doc_.data_, "settings"), "ai_copywriting");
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
    doc_.save();
    // The getter locks the same mutex again on this thread, so the mutex must be recursive. It
    // runs without reveal_key, so the reply says only whether a key is saved.
    return ai_copywriting_config(id);
}

// ---- alerts ----

namespace {
const QStringList kAlertHookKinds = {QStringLiteral("wecom"), QStringLiteral("feishu"),
                                     QStringLiteral("dingtalk")};
// Serves as the list of accepted ids, the order in which they are saved and the default when no
// list is stored.
const QStringList kAlertEvents = {QStringLiteral("login_expired"), QStringLiteral("proxy_failed"),
                                  QStringLiteral("task_failed"), QStringLiteral("worker_exited"),
                                  QStringLiteral("daily_summary")};
}  // namespace

// Without reveal, url and secret stay empty while kind, host and secret_saved are filled. Such a
// result must not be passed to set_alert_config, which drops hooks with an empty url and would so
// erase the saved ones.
AlertConfig SettingsBook::alert_config(bool reveal) const {
    Lock lock(doc_.mutex_);
    const Json& alerts = member_or_null(member_or_null(doc_.data_, "settings"), "alerts");
    AlertConfig c;
    const Json& hooks = member_or_null(alerts, "hooks");
    if (hooks.is_array()) {
        for (const Json& h : hooks) {
            if (!h.is_object() || c.hooks.size() >= ALERT_HOOK_LIMIT) continue;
            const QString url = json::get_string(h, "url_protected");
            if (url.isEmpty()) continue;
            AlertHookConfig hook;
            hook.kind = json::get_string(h, "kind").trimmed().toLower();
            // An unknown stored kind is blanked and the hook kept, whereas set_alert_config
            // refuses to save one.
            if (!kAlertHookKinds.contains(hook.kind)) hook.kind.clear();
            hook.host = json::get_string(h, "host");
            const QString secret = json::get_string(h, "secret_protected");
            hook.secret_saved = !secret.isEmpty();
            if (reveal) {
                hook.url = unprotect_local_secret(url);
                hook.secret = unprotect_local_secret(secret);
            }
            c.hooks.append(hook);
        }
    }
    const Json& events = member_or_null(alerts, "events");
    // A stored array counts as the operator's choice even when empty, which means no events. Only
    // a missing or non-array value turns on the full list.
    if (events.is_array()) {
        for (const Json& e : events) {
            // A non-string entry becomes an empty id, which is not in kAlertEvents and so is
            // skipped. Repeated ids are kept once.
            const QString id = e.is_string() ? json::to_qstring(e) : QString();
            if (kAlertEvents.contains(id) && !c.events.contains(id)) c.events.append(id);
        }
    } else {
        c.events = kAlertEvents;
    }
    const int hour = json::whole_number_or(alerts, "summary_hour", 21);
    // An hour outside the range becomes 21, so a stored 24 reads as 21; the setter clamps instead
    // and would store 23.
    c.summary_hour = hour >= 0 && hour <= 23 ? hour : 21;
    return c;
}

void SettingsBook::set_alert_config(const AlertConfig& config) {
    // Checked and protected before the document is touched: a refusal changes nothing.
    Json hooks = Json::array();
    // Counts blank hooks too, so an error names the position in the list passed in: a blank hook
    // followed by a bad address reports number 2.
    int number = 0;
    for (const AlertHookConfig& hook : config.hooks) {
        ++number;
        const QString url = hook.url.trimmed();
        if (url.isEmpty()) continue;
        // Compares against the hooks accepted so far, so blank ones do not use up the limit; the
        // fourth address is refused.
        if (hooks.size() >= size_t(ALERT_HOOK_LIMIT)) {
            throw Error(QStringLiteral("最多填写 %1 个告警地址。").arg(ALERT_HOOK_LIMIT));
        }
        if (!url_rules::is_https_or_local_http(url)) {
            throw Error(QStringLiteral("第 %1 个告警地址必须以 https:// 开头（仅本机测试地址可用 "
                                       "http://）。")
                            .arg(number));
        }
        const QString kind = hook.kind.trimmed().toLower();
        if (!kind.isEmpty() && !kAlertHookKinds.contains(kind)) {
            throw Error(QStringLiteral("第 %1 个告警地址的机器人类型无效。").arg(number));
        }
        Json h = Json::object();
        h["kind"] = json::str(kind);
        // The host is stored in the clear so that alert_config can show it without unprotecting
        // the address.
        h["host"] = json::str(QUrl(url).host());
        h["url_protected"] = json::str(protect_local_secret(url));
        // WeCom robots have no signing secret.
        const QString secret = kind == QLatin1String("wecom") ? QString() : hook.secret.trimmed();
        // Leaving the member out when there is no secret is what makes alert_config report
        // secret_saved as false.
        if (!secret.isEmpty()) h["secret_protected"] = json::str(protect_local_secret(secret));
        hooks.push_back(h);
    }
    Json events = Json::array();
    // Walking the known list instead of config.events gives a fixed order and drops unknown or
    // repeated ids.
    for (const QString& id : kAlertEvents) {
        if (config.events.contains(id)) events.push_back(json::str(id));
    }
    // The work above uses only the argument and local values, so the lock is taken just for the
    // change and the save.
    Lock lock(doc_.mutex_);
    Json& alerts = object_member(object_member(doc_.data_, "settings"), "alerts");
    // Sets three members instead of replacing the alerts object, because summary_sent_on lives
    // there too and has to survive a change of settings.
    alerts["hooks"] = hooks;
    alerts["events"] = events;
    alerts["summary_hour"] = std::clamp(config.summary_hour, 0, 23);
    doc_.save();
}

QString SettingsBook::alert_summary_sent_on() const {
    Lock lock(doc_.mutex_);
    return json::get_string(member_or_null(member_or_null(doc_.data_, "settings"), "alerts"),
                            "summary_sent_on");
}

void SettingsBook::set_alert_summary_sent_on(const QString& date) {
    Lock lock(doc_.mutex_);
    // Changes only the date, leaving the hooks, events and hour beside it as they are.
    object_member(object_member(doc_.data_, "settings"), "alerts")["summary_sent_on"] =
        json::str(date);
    doc_.save();
}

// ---- accounts ----

}  // namespace chenglan
