/*
 * Turns an account's stored proxy record into flags for a Chrome command line, and throws where
 * carrying on would mean starting on the direct connection. Control runs from proxy_args through
 * resolve_proxy to chrome_proxy_arguments: the record is looked up in the store, judged by
 * proxy_validation_error, and only then passed to the bridge registry if it needs credentials. The
 * gate keeps no copy of a record, so each launch is decided on what the store holds at that
 * moment.
 */
#include "services/proxies/proxy_launch.h"

#include "services/proxies/proxy_ops.h"
#include "support/error.h"

namespace chenglan {

// Chrome reaches matching hosts directly, so they see this machine's own address; adding an entry
// widens that.
const QStringList kChromeProxyBypassHosts{
    QStringLiteral("update.googleapis.com"),      QStringLiteral("*.googleapis.com"),
    QStringLiteral("*.gvt1.com"),                 QStringLiteral("accounts.google.com"),
    QStringLiteral("www.google.com"),             QStringLiteral("android.clients.google.com"),
};

namespace {
const QString kBlocked = QStringLiteral("；已阻止使用本机直连启动。");
}

QStringList chrome_proxy_arguments(const std::optional<ProxyEndpoint>& proxy,
                                   ProxyBridgeRegistry& bridges, const QString& profile_dir) {
    Q_UNUSED(profile_dir);
    // No flags means a direct connection. Launches through the gate do not get here with a
    // disabled proxy, because proxy_validation_error refuses it first.
    if (!proxy || !proxy->enabled) return {};
    const QString server = proxy_server(*proxy);
    if (server.isEmpty()) {
        throw Error(QStringLiteral("账号绑定的代理IP配置不完整，已阻止使用本机直连启动。"));
    }
    const bool credentials =
        proxy->auth_mode.trimmed().toLower() == QLatin1String("username_password");
    return {
        QStringLiteral("--proxy-server=") + (credentials ? bridges.endpoint(*proxy) : server),
        QStringLiteral("--disable-background-networking"),
        QStringLiteral("--disable-component-update"),
        QStringLiteral("--disable-sync"),
        QStringLiteral("--disable-default-apps"),
        QStringLiteral("--metrics-recording-only"),
        QStringLiteral("--disable-domain-reliability"),
        QStringLiteral("--proxy-bypass-list=") + kChromeProxyBypassHosts.join(QLatin1Char(';')),
    };
}

std::optional<ProxyEndpoint> AccountProxyGate::proxy_for(const Account& account) const {
    const QString id = store_.effective_proxy_id(account);
    if (id.isEmpty()) return std::nullopt;
    for (const ProxyEndpoint& p : store_.proxies()) {
        if (p.proxy_id == id) return p;
    }
    // A dangling id looks like "no proxy" here; resolve_proxy tells the two apart by reading the
    // id itself.
    return std::nullopt;
}

std::optional<ProxyEndpoint> AccountProxyGate::resolve_proxy(const Account& account,
                                                             const QDateTime& now) const {
    const QString id = store_.effective_proxy_id(account);
    if (id.isEmpty()) return std::nullopt;
    const std::optional<ProxyEndpoint> proxy = proxy_for(account);
    if (!proxy) {
        throw Error(QStringLiteral("账号分组绑定的代理IP已经不存在，已阻止使用本机直连启动。"));
    }
    const QString reason = proxy_validation_error(*proxy, now);
    if (!reason.isEmpty()) throw Error(reason + kBlocked);
    return proxy;
}

QStringList AccountProxyGate::proxy_args(const Account& account) const {
    return chrome_proxy_arguments(resolve_proxy(account), bridges_, account.profile_dir);
}

}  // namespace chenglan
