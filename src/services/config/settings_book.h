#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "services/config/config_document.h"
#include "support/json_io.h"

namespace chenglan {

struct ProxyServiceConfig {
    bool enabled = true;
    QString url;
    QString managed_username;
};

// One chat-robot webhook of the operator alerts. Its address carries the robot's token, so the
// address and the signing secret are both kept protected in the file, like every other secret.
struct AlertHookConfig {
    QString kind;           // "wecom", "feishu", "dingtalk"; "" means: told from the address
    QString url;            // clear only when read with reveal (and when handed to a save)
    QString secret;         // Feishu and DingTalk signing secret; likewise
    QString host;           // the address's host, safe to show
    bool secret_saved = false;
};

constexpr int ALERT_HOOK_LIMIT = 3;

struct AlertConfig {
    QList<AlertHookConfig> hooks;  // at most ALERT_HOOK_LIMIT, each with an address
    QStringList events;            // ids of the event kinds that are sent
    int summary_hour = 21;         // 0-23, local time of the daily summary
};

// The "settings" object: run options, the proxy service and the AI copywriting providers.
class SettingsBook {
  public:
    explicit SettingsBook(ConfigDocument& doc) : doc_(doc) {}

    int max_workers() const;
    void set_max_workers(int value);  // clamped to 1-24; saves
    bool headless() const;
    void set_headless(bool value);  // saves
    // Both run options in one save.
    void set_run_options(int max_workers, bool headless);
    // Safeguards of every publish run, on unless switched off: a failed row leaves its
    // evidence (screenshot, page, log), and each row first checks who is logged in.
    bool failure_evidence() const;
    void set_failure_evidence(bool value);  // saves
    bool identity_pinning() const;
    void set_identity_pinning(bool value);  // saves
    QString website_url() const;
    // The operator's user id on the vendor's cloud editing service; "" when none was given.
    QString cloud_user_id() const;
    void set_cloud_user_id(const QString& value);  // trimmed; saves
    ProxyServiceConfig proxy_service_config() const;
    void set_proxy_service_config(
        bool enabled, const QString& url,
        const QString& managed_username = QStringLiteral("relaypool7788"));
    Json ai_copywriting_config(const QString& provider = QString(), bool reveal_key = false) const;
    Json set_ai_copywriting_config(const QString& provider, const QString& api_base,
                                   const QString& model,
                                   const std::optional<QString>& api_key = std::nullopt,
                                   bool clear_api_key = false);

    // Every event kind is on until the operator switches it off; no hook means nothing is sent.
    AlertConfig alert_config(bool reveal = false) const;
    // Replaces the alert settings; hooks without an address are dropped. Fails (nothing saved)
    // on more than ALERT_HOOK_LIMIT hooks, an address that is neither HTTPS nor loopback HTTP,
    // or an unknown kind.
    void set_alert_config(const AlertConfig& config);
    // The local date ("yyyy-MM-dd") of the last daily summary sent; "" before the first.
    QString alert_summary_sent_on() const;
    void set_alert_summary_sent_on(const QString& date);  // saves

  private:
    ConfigDocument& doc_;
};

}  // namespace chenglan
