/*
 * Maps the proxy login mode to and from its stored word, and proxy records to and from JSON rows.
 * A record keeps its mode as text and it is parsed only when asked for, so a word the program does
 * not know survives loading and saving. Equality is defined through the JSON form, which makes
 * to_json the one list of fields that both saving and comparing rely on.
 */
#include "services/model/proxy_endpoint.h"

#include <QUuid>

namespace chenglan {

QString proxy_auth_mode_text(ProxyAuthMode mode) {
    return mode == ProxyAuthMode::UsernamePassword ? QStringLiteral("username_password")
                                                   : QStringLiteral("ip_whitelist");
}

// " Username_Password " is trimmed and lowered to "username_password" and so matches. Both words
// come from proxy_auth_mode_text, so the two directions cannot drift apart.
std::optional<ProxyAuthMode> proxy_auth_mode_from_text(const QString& text) {
    const QString word = text.trimmed().toLower();
    if (word.isEmpty() || word == proxy_auth_mode_text(ProxyAuthMode::IpWhitelist)) {
        return ProxyAuthMode::IpWhitelist;
    }
    if (word == proxy_auth_mode_text(ProxyAuthMode::UsernamePassword)) {
        return ProxyAuthMode::UsernamePassword;
    }
    // An unknown word is not treated as the whitelist mode; in uses_credentials it compares
    // unequal to UsernamePassword and gives false.
    return std::nullopt;
}

QString ProxyEndpoint::new_proxy_id() {
    return QUuid::createUuid().toString(QUuid::Id128);
}

// A field left out here is neither saved nor seen by operator==.
Json ProxyEndpoint::to_json() const {
    Json row = Json::object();
    row["name"] = json::str(name);
    row["protocol"] = json::str(protocol);
    row["host"] = json::str(host);
    row["port"] = port;
    row["auth_mode"] = json::str(auth_mode);
    row["username"] = json::str(username);
    row["password_secret"] = json::str(password_secret);
    row["expected_ip"] = json::str(expected_ip);
    row["region"] = json::str(region);
    row["enabled"] = enabled;
    row["status"] = json::str(status);
    row["status_detail"] = json::str(status_detail);
    row["last_ip"] = json::str(last_ip);
    row["detected_city"] = json::str(detected_city);
    row["detected_region"] = json::str(detected_region);
    row["detected_country"] = json::str(detected_country);
    row["expires_at"] = json::str(expires_at);
    row["latency_ms"] = latency_ms;
    row["last_checked"] = last_checked;
    row["local_public_ip"] = json::str(local_public_ip);
    row["validated_fingerprint"] = json::str(validated_fingerprint);
    row["proxy_id"] = json::str(proxy_id);
    return row;
}

// Starts from a default record, which already carries a newly generated id and the default mode
// and status; the row then overrides them.
ProxyEndpoint ProxyEndpoint::from_json(const Json& row) {
    ProxyEndpoint p;
    p.name = json::get_string(row, "name");
    p.protocol = json::get_string(row, "protocol");
    p.host = json::get_string(row, "host");
    p.port = int(json::get_int(row, "port", 0));
    p.auth_mode = json::get_string(row, "auth_mode", p.auth_mode);
    p.username = json::get_string(row, "username");
    p.password_secret = json::get_string(row, "password_secret");
    p.expected_ip = json::get_string(row, "expected_ip");
    p.region = json::get_string(row, "region");
    // A row that does not say otherwise is enabled.
    p.enabled = json::get_bool(row, "enabled", true);
    p.status = json::get_string(row, "status", p.status);
    p.status_detail = json::get_string(row, "status_detail");
    p.last_ip = json::get_string(row, "last_ip");
    p.detected_city = json::get_string(row, "detected_city");
    p.detected_region = json::get_string(row, "detected_region");
    p.detected_country = json::get_string(row, "detected_country");
    // Suppliers report expiry as a number or a text; both are kept as text.
    if (row.is_object() && row.contains("expires_at") && row["expires_at"].is_number()) {
        // A numeric 1735689600 becomes the text "1735689600". Since to_json writes text, the next
        // load of a saved row takes the other branch.
        p.expires_at = QString::fromStdString(row["expires_at"].dump());
    } else {
        p.expires_at = json::get_string(row, "expires_at");
    }
    p.latency_ms = int(json::get_int(row, "latency_ms", 0));
    p.last_checked = json::get_double(row, "last_checked", 0.0);
    p.local_public_ip = json::get_string(row, "local_public_ip");
    p.validated_fingerprint = json::get_string(row, "validated_fingerprint");
    const QString id = json::get_string(row, "proxy_id").trimmed();
    // A blank id keeps the one generated above. It lasts only once the record is saved: loading
    // the same row twice without saving gives two different ids.
    if (!id.isEmpty()) p.proxy_id = id;
    return p;
}

// The id is part of the comparison, so two proxies with the same host and port but separate ids
// are unequal.
bool ProxyEndpoint::operator==(const ProxyEndpoint& o) const {
    return to_json() == o.to_json();
}

}  // namespace chenglan
