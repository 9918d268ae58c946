#pragma once

#include <QDateTime>
#include <QStringList>
#include <optional>

#include "services/config/json_store.h"
#include "services/proxies/proxy_bridge.h"
#include "services/records/account.h"
#include "services/records/proxy_endpoint.h"

namespace chenglan {

// Hosts of Chrome's own background traffic to Google that skip the proxy.
extern const QStringList kChromeProxyBypassHosts;

// Proxy flags for a Chrome command line, to be inserted right after the executable. No proxy or
// a disabled one: no flags. A proxy with credentials is reached through a loopback bridge of
// `bridges`, so the password never appears on the command line. An incomplete address fails
// (chenglan::Error) rather than letting Chrome use the direct connection. `profile_dir` plays no
// part; callers pass it for symmetry with the other launch helpers.
QStringList chrome_proxy_arguments(const std::optional<ProxyEndpoint>& proxy,
                                   ProxyBridgeRegistry& bridges,
                                   const QString& profile_dir = QString());

// The launch gate every Chrome start of an account passes. It decides from stored test results
// only (no network) and fails closed.
class AccountProxyGate {
public:
    AccountProxyGate(const JsonStore& store, ProxyBridgeRegistry& bridges)
        : store_(store), bridges_(bridges) {}

    // The account's effective proxy (group binding or its own), or none.
    std::optional<ProxyEndpoint> proxy_for(const Account& account) const;
    // None when the account runs without a proxy; fails when its proxy is gone or not ready.
    std::optional<ProxyEndpoint> resolve_proxy(
        const Account& account, const QDateTime& now = QDateTime::currentDateTime()) const;
    QStringList proxy_args(const Account& account) const;

private:
    const JsonStore& store_;
    ProxyBridgeRegistry& bridges_;
};

}  // namespace chenglan
