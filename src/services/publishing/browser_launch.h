#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "net/devtools/browser.h"
#include "services/accounts/waits.h"
#include "services/config/json_store.h"
#include "services/records/account.h"
#include "services/records/proxy_endpoint.h"

namespace chenglan {

// Starts an account's Chrome fresh for a publish run and attaches our DevTools client to it.
class PublishBrowserLauncher {
  public:
    using Attach =
        std::function<devtools::Browser(const QString& ws_url, const devtools::Options& options)>;
    using ProxyArguments =
        std::function<QStringList(const ProxyEndpoint& proxy, const QString& profile_dir)>;

    struct Options {
        // The proxy the window resolved for the account; wins over anything stored.
        std::optional<ProxyEndpoint> proxy_override;
        // A store that resolves proxies (the configuration store); null when the caller's store
        // cannot, and then the account's own proxy_id is its effective proxy id.
        const JsonStore* store = nullptr;
        // Chrome flags for a proxy. Empty: every account with a proxy is refused, so a bound
        // proxy is never replaced by the computer's own connection.
        ProxyArguments proxy_arguments;
        // The proxy launch gate (AccountProxyGate::proxy_args): the account's flags, none without
        // a proxy, or the gate's refusal. Used instead of the store lookup when there is no
        // proxy_override.
        std::function<QStringList(const Account& account)> account_proxy_arguments;
        Attach attach;                            // default: devtools::Browser::attach
        std::function<void(const QString&)> log;  // default: qInfo
        Waits waits = Waits::real();
    };

    explicit PublishBrowserLauncher(Options options);

    // webSocketDebuggerUrl of the browser on the port (2 s); fails with an error.
    static QString _devtools_ws(int port);

    // Starts the account's Chrome and waits until the browser answering on its port is proven
    // to be the one of this profile.
    void _launch_profile_chrome(const Account& account, bool headless);

    // Closes any earlier Chrome of the profile, launches, attaches; re-attaches once.
    devtools::Browser _browser(const Account& account, bool headless);

  private:
    devtools::Browser attach(const Account& account);

    Options options_;
};

}  // namespace chenglan
