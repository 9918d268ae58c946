/*
 * Opens a freshly started Chrome for a publish run and returns a DevTools client attached to it. A
 * round closes the profile's earlier Chrome, launches a new one and attaches; only a failed attach
 * leads to a second and last round, while a failed launch goes straight to the caller. The proxy,
 * the bridges, the clock and the hooks for attaching and logging all come from the options fixed
 * at construction.
 */
#include "services/browser/publish_launch.h"

#include <QDebug>
#include <exception>

#include "platform/browser_host.h"
#include "services/browser/chrome_launch.h"
#include "platform/chrome_search.h"
#include "services/browser/profile_browser.h"
#include "services/browser/proxy_gate.h"
#include "support/error.h"

namespace chenglan {

namespace {

const QString kProxyGoneMessage =
    QStringLiteral("账号分组绑定的代理IP已经不存在，已阻止使用本机直连发布。");

}  // namespace

// Fills the hooks left empty, so the other methods can call attach and log without a check.
PublishBrowserLauncher::PublishBrowserLauncher(Options options) : options_(std::move(options)) {
    if (!options_.attach) options_.attach = &devtools::Browser::attach;
    if (!options_.log) {
        options_.log = [](const QString& line) { qInfo().noquote() << line; };
    }
}

QString PublishBrowserLauncher::_devtools_ws(int port) {
    return profile_browser::devtools_ws(port);
}

void PublishBrowserLauncher::_launch_profile_chrome(const Account& account, bool headless) {
    const QString executable = chrome_path();

    ChromeLaunch launch;
    launch.kind = ChromeLaunchKind::Publish;
    if (options_.proxy) {
        // Fail closed: without a way to put the proxy in front of Chrome, no launch at all.
        if (!options_.bridges) throw Error(kProxyGoneMessage);
        launch.proxy_args = chrome_proxy_arguments(options_.proxy, *options_.bridges);
    }
    launch.profile_dir = account.profile_dir;
    launch.port = account.port;
    launch.headless = headless;
    // Chrome on Linux refuses to run as root with its sandbox on, so the argument builder has to
    // know.
    launch.as_root = browser_host::running_as_root();
    const StartedChrome chrome = start_chrome(executable, chrome_launch_arguments(launch),
                                              account.profile_dir, account.port);
    const EndpointState state = wait_for_started_chrome(chrome, options_.waits, 15000, 250);
    if (state == EndpointState::Ours) return;
    // Only `Ours` counts as started. In any other state the Chrome started above is ended before
    // the throw, so that a failed launch does not leave it on the profile.
    end_started_chrome(chrome);
    if (state == EndpointState::Foreign) throw Error(foreign_port_message(account));
    throw Error(QStringLiteral("账号“%1”的浏览器启动超时。请进入账号中心打开该账号，确认登录状态后"
                               "重试。如该账号使用代理，请先重新检测代理。")
                    .arg(account.name));
}

devtools::Browser PublishBrowserLauncher::attach(const Account& account) {
    devtools::Options settings;
    settings.wait_for_load = false;
    settings.element_timeout_ms = 10000;
    settings.page_load_timeout_ms = 20000;
    settings.script_timeout_ms = 10000;
    // The address is read again for each attach, because the browser's WebSocket URL contains an
    // id that changes with every start.
    return options_.attach(_devtools_ws(account.port), settings);
}

devtools::Browser PublishBrowserLauncher::_browser(const Account& account, bool headless) {
    // A second Chrome started on a profile in use hands over to the running one and exits, and its
    // new flags, the proxy among them, would have no effect.
    profile_browser::close_profile_chrome(account.profile_dir, options_.waits);
    _launch_profile_chrome(account, headless);
    // The launch stays outside the try: its errors, such as a port held by another browser, are
    // reported at once and not retried.
    try {
        return attach(account);
    } catch (const std::exception&) {
        options_.log(
            QStringLiteral("【%1】浏览器调试会话无效，正在重建独立会话。").arg(account.name));
    }
    profile_browser::close_profile_chrome(account.profile_dir, options_.waits);
    _launch_profile_chrome(account, headless);
    try {
        return attach(account);
    } catch (const std::exception&) {
        // The attach error is nested inside the operator's message, so the cause can still be
        // reached with std::rethrow_if_nested.
        std::throw_with_nested(Error(
            QStringLiteral("账号“%1”无法建立浏览器控制会话。请先重新检测代理，再在账号中心进入"
                           "小红书创作服务平台重试。")
                .arg(account.name)));
    }
}

PublishBrowserOpener publish_browser_opener(const std::optional<ProxyEndpoint>& proxy,
                                            ProxyBridgeRegistry& bridges,
                                            std::function<void(const QString&)> log) {
    // The proxy and the log are copied into the closure, but the registry is held by reference and
    // must outlive the opener.
    return [proxy, &bridges, log](const Account& account, bool headless) {
        PublishBrowserLauncher::Options options;
        if (log) options.log = log;
        options.proxy = proxy;
        options.bridges = &bridges;
        PublishBrowserLauncher launcher(options);
        return launcher._browser(account, headless);
    };
}

}  // namespace chenglan
