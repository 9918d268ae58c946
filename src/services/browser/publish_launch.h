#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "net/devtools/browser.h"
#include "support/clock.h"
#include "services/model/account.h"
#include "services/model/proxy_endpoint.h"
#include "services/proxies/proxy_bridge.h"

namespace chenglan {

// Starts an account's Chrome fresh for a publish run and attaches our DevTools client to it.
// The proxy arrives decided (AccountProxyGate, where the run was decided); this class never
// looks it up.
class PublishBrowserLauncher {
  public:
    using Attach =
        std::function<devtools::Browser(const QString& ws_url, const devtools::Options& options)>;

    struct Options {
        // The account's admitted proxy; none: the account runs without one.
        std::optional<ProxyEndpoint> proxy;
        // The bridges that put a proxy in front of Chrome. Null: a proxy is refused, so a bound
        // proxy is never replaced by the computer's own connection.
        ProxyBridgeRegistry* bridges = nullptr;
        Attach attach;                            // default: devtools::Browser::attach
        std::function<void(const QString&)> log;  // default: qInfo
        Clock waits = Clock::real();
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

// How a publish run opens an account's browser: a fresh launch behind `proxy` (bridged through
// `bridges`), attached. `log` takes the launcher's lines for the operator.
using PublishBrowserOpener = std::function<devtools::Browser(const Account&, bool headless)>;
PublishBrowserOpener publish_browser_opener(const std::optional<ProxyEndpoint>& proxy,
                                            ProxyBridgeRegistry& bridges,
                                            std::function<void(const QString&)> log = {});

}  // namespace chenglan
