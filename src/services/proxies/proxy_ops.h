#pragma once

#include <QDateTime>
#include <QString>

#include "services/model/proxy_endpoint.h"

namespace chenglan {

// Pure operations on a proxy record: no network, no store, no unprotecting of the password.

// "{protocol}://{host}:{port}", or "" when the host is empty or the port is outside 1..65535.
// Unknown or empty protocols become "http".
QString proxy_server(const ProxyEndpoint& proxy);

// The one-line state shown in proxy tables and pickers.
QString proxy_display(const ProxyEndpoint& proxy);

// SHA-256 (64 lower-case hex digits) over the connection-relevant fields; a passing test stores
// it, and any later difference means the proxy must be tested again.
QString proxy_fingerprint(const ProxyEndpoint& proxy);

// Whether `expires_at` (Unix seconds or milliseconds, ISO-8601 date or date-time) has passed.
// Unreadable text is never expired. Never throws.
bool proxy_explicit_expired(const ProxyEndpoint& proxy,
                            const QDateTime& now = QDateTime::currentDateTime());

// An "https" proxy with credentials is refused: the loopback bridge speaks no TLS to its upstream,
// so the password would cross the network in clear. "" when the protocol and credentials go.
QString proxy_protocol_error(const ProxyEndpoint& proxy);

// Why the proxy may not be used to launch Chrome, or "" when it may.
QString proxy_validation_error(const ProxyEndpoint& proxy,
                               const QDateTime& now = QDateTime::currentDateTime());

// Connection fields read from one pasted line of proxy text.
struct ParsedProxyText {
    QString protocol;
    QString host;
    int port = 0;
    QString username;
    QString password;  // plain; the caller protects it before storing
    QString auth_mode;
};

// URL ("socks5://u:p@host:port"), pipe ("ip|port|user|pass") or "host:port" form.
// Failure: chenglan::Error with the operator's message.
ParsedProxyText parse_proxy_text(const QString& text);

inline const QString kManagedProxyUsername = QStringLiteral("relaypool7788");

// True when a proxy is given and its username matches `username` (trimmed, any case).
bool is_managed_proxy(const ProxyEndpoint* proxy, const QString& username = kManagedProxyUsername);

}  // namespace chenglan
