#pragma once

#include <QString>
#include <optional>

#include "support/json_io.h"


namespace chenglan {

// How a proxy admits us; "auth_mode" in the file.
enum class ProxyAuthMode {
    IpWhitelist,       // "ip_whitelist": our public address is on the vendor's list
    UsernamePassword,  // "username_password"
};
QString proxy_auth_mode_text(ProxyAuthMode mode);
// Case and surrounding spaces do not matter; an empty text is IpWhitelist, an unknown one none.
std::optional<ProxyAuthMode> proxy_auth_mode_from_text(const QString& text);

// One proxy through which account browsers reach the platform. Field order is the key order of
// a proxy row in the configuration file.
struct ProxyEndpoint {
    QString name;
    QString protocol;  // "http", "https" or "socks5"
    QString host;
    int port = 0;
    QString auth_mode = proxy_auth_mode_text(ProxyAuthMode::IpWhitelist);
    QString username;
    QString password_secret;  // protected form
    QString expected_ip;
    QString region;
    bool enabled = true;
    QString status = QStringLiteral("待检测");
    QString status_detail;
    QString last_ip;
    QString detected_city;
    QString detected_region;
    QString detected_country;
    QString expires_at;
    int latency_ms = 0;
    double last_checked = 0.0;
    QString local_public_ip;
    QString validated_fingerprint;
    QString proxy_id = new_proxy_id();

    // Whether Chrome must be given credentials, i.e. go through a loopback bridge.
    bool uses_credentials() const {
        return proxy_auth_mode_from_text(auth_mode) == ProxyAuthMode::UsernamePassword;
    }

    // 32 lower-case hexadecimal digits of a random (version 4) UUID.
    static QString new_proxy_id();

    Json to_json() const;
    // Missing or mistyped fields take their defaults; a row without an id gets a new one.
    static ProxyEndpoint from_json(const Json& row);

    bool operator==(const ProxyEndpoint& o) const;
    bool operator!=(const ProxyEndpoint& o) const { return !(*this == o); }
};

}  // namespace chenglan
