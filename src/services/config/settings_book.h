#pragma once

#include <QString>
#include <optional>

#include "services/config/config_document.h"
#include "support/json_io.h"

namespace chenglan {

struct ProxyServiceConfig {
    bool enabled = true;
    QString url;
    QString managed_username;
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

  private:
    ConfigDocument& doc_;
};

}  // namespace chenglan
