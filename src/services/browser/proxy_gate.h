#pragma once

#include <QDateTime>
#include <QStringList>
#include <optional>

#include "services/config/json_store.h"
#include "services/model/account.h"
#include "services/model/proxy_endpoint.h"
#include "services/proxies/proxy_bridge.h"

namespace chenglan {

// Hosts of Chrome's own background traffic to Google that skip the proxy.
extern const QStringList kChromeProxyBypassHosts;

// Proxy flags for a Chrome command line, to be inserted right after the executable. No proxy or
// a disabled one: no flags. A proxy with credentials is reached through a loopback bridge of
// `bridges`, so the password never appears on the command line. An incomplete address fails
// (chenglan::Error) rather than letting Chrome use the direct connection.
QStringList chrome_proxy_arguments(const std::optional<ProxyEndpoint>& proxy,
                                   ProxyBridgeRegistry& bridges);

// An account's effective proxy (group binding or its own) as the store holds it, looked up once.
struct EffectiveProxy {
    QString proxy_id;                    // "" when the account runs without a proxy
    std::optional<ProxyEndpoint> proxy;  // none when proxy_id names a proxy that is gone
};
EffectiveProxy effective_proxy(const JsonStore& store, const Account& account);

// The launch gate every Chrome start of an account passes, at the one place where the launch is
// decided; what it admits travels down as a value. It decides from stored test results only (no
// network) and fails closed.
class AccountProxyGate {
public:
    AccountProxyGate(const JsonStore& store, ProxyBridgeRegistry& bridges)
        : store_(store), bridges_(bridges) {}

    EffectiveProxy lookup(const Account& account) const { return effective_proxy(store_, account); }
    // The proxy itself, or none (no proxy, or one that is gone).
    std::optional<ProxyEndpoint> proxy_for(const Account& account) const {
        return lookup(account).proxy;
    }
    // None when the account runs without a proxy; fails when its proxy is gone or not ready.
    static std::optional<ProxyEndpoint> admit(
        const EffectiveProxy& effective, const QDateTime& now = QDateTime::currentDateTime());
    std::optional<ProxyEndpoint> resolve_proxy(
        const Account& account, const QDateTime& now = QDateTime::currentDateTime()) const {
        return admit(lookup(account), now);
    }
    // Chrome flags for an admitted proxy, through this gate's bridges.
    QStringList arguments_for(const std::optional<ProxyEndpoint>& admitted) const {
        return chrome_proxy_arguments(admitted, bridges_);
    }
    QStringList proxy_args(const Account& account) const {
        return arguments_for(resolve_proxy(account));
    }

private:
    const JsonStore& store_;
    ProxyBridgeRegistry& bridges_;
};

}  // namespace chenglan
