/*
 * Decides whether an account's Chrome may start behind its proxy and turns the answer into
 * command-line flags. The data runs one way: effective_proxy reads the store, admit passes the
 * proxy on or throws, and chrome_proxy_arguments builds the flags. An account without a proxy id
 * is admitted with no proxy, while an id that matches no stored proxy is an error, so these two
 * cases must stay distinguishable.
 */
#include "services/browser/proxy_gate.h"

#include "services/proxies/proxy_ops.h"
#include "support/error.h"

namespace chenglan {

const QStringList kChromeProxyBypassHosts{
    QStringLiteral("update.googleapis.com"),      QStringLiteral("*.googleapis.com"),
    QStringLiteral("*.gvt1.com"),                 QStringLiteral("accounts.google.com"),
    QStringLiteral("www.google.com"),             QStringLiteral("android.clients.google.com"),
};

namespace {
const QString kBlocked = QStringLiteral("；已阻止使用本机直连启动。");
}

QStringList chrome_proxy_arguments(const std::optional<ProxyEndpoint>& proxy,
                                   ProxyBridgeRegistry& bridges) {
    if (!proxy || !proxy->enabled) return {};
    const QString server = proxy_server(*proxy);
    // Checked before a bridge is requested, so an incomplete address never reaches the registry.
    if (server.isEmpty()) {
        throw Error(QStringLiteral("账号绑定的代理IP配置不完整，已阻止使用本机直连启动。"));
    }
    return {
        QStringLiteral("--proxy-server=") +
            (proxy->uses_credentials() ? bridges.endpoint(*proxy) : server),
        QStringLiteral("--disable-background-networking"),
        QStringLiteral("--disable-component-update"),
        QStringLiteral("--disable-sync"),
        QStringLiteral("--disable-default-apps"),
        QStringLiteral("--metrics-recording-only"),
        QStringLiteral("--disable-domain-reliability"),
        QStringLiteral("--proxy-bypass-list=") + kChromeProxyBypassHosts.join(QLatin1Char(';')),
    };
}

EffectiveProxy effective_proxy(const JsonStore& store, const Account& account) {
    EffectiveProxy effective;
    effective.proxy_id = store.account_book().effective_proxy_id(account);
    if (effective.proxy_id.isEmpty()) return effective;
    // Without a match `proxy` stays empty while proxy_id is set, which admit reads as a proxy that
    // is gone.
    for (const ProxyEndpoint& p : store.account_book().proxies()) {
        if (p.proxy_id == effective.proxy_id) {
            effective.proxy = p;
            break;
        }
    }
    return effective;
}

std::optional<ProxyEndpoint> AccountProxyGate::admit(const EffectiveProxy& effective,
                                                     const QDateTime& now) {
    if (effective.proxy_id.isEmpty()) return std::nullopt;
    if (!effective.proxy) {
        throw Error(QStringLiteral("账号分组绑定的代理IP已经不存在，已阻止使用本机直连启动。"));
    }
    // An empty reason admits the proxy; any other text becomes the first half of the error shown.
    const QString reason = proxy_validation_error(*effective.proxy, now);
    if (!reason.isEmpty()) throw Error(reason + kBlocked);
    return effective.proxy;
}

}  // namespace chenglan
