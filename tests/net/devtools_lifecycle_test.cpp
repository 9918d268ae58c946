// Connecting, losing and closing the browser: each case brings its own Chromium.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>
#include <future>

#include "chromium.h"
#include "local_server.h"
#include "net/devtools/browser.h"
#include "net/devtools/endpoints.h"
#include "net/devtools/errors.h"
#include "net/http_client.h"
#include "platform/processes.h"

using namespace chenglan;
using namespace chenglan::devtools;
using chenglan::testing::Chromium;

namespace {

TEST(DevtoolsLifecycle, QuitClosesTheBrowserAndLaterCallsSayDisconnected) {
    Chromium chrome;
    ASSERT_TRUE(chrome.error().isEmpty()) << chrome.error().toStdString();
    Browser browser = Browser::attach(chrome.ws_url());
    Tab tab = browser.latest_tab();
    EXPECT_EQ(tab.run_js(QStringLiteral("40 + 2")), 42);

    browser.quit();
    EXPECT_FALSE(browser.connected());
    EXPECT_TRUE(chrome.wait_exited(10000));
    EXPECT_FALSE(platform::process_exists(chrome.pid()));
    try {
        tab.run_js(QStringLiteral("1"));
        ADD_FAILURE() << "a call after quit succeeded";
    } catch (const Disconnected& e) {
        EXPECT_EQ(e.message(), QStringLiteral("浏览器控制连接已断开"));
    }
}

TEST(DevtoolsLifecycle, ALostBrowserFailsPendingCallsAtOnce) {
    Chromium chrome;
    ASSERT_TRUE(chrome.error().isEmpty()) << chrome.error().toStdString();
    Options options;
    options.script_timeout_ms = 30000;
    Browser browser = Browser::attach(chrome.ws_url(), options);
    Tab tab = browser.latest_tab();

    auto pending = std::async(std::launch::async, [&] {
        QElapsedTimer timer;
        timer.start();
        try {
            tab.run_js(QStringLiteral("new Promise(() => {})"));
            return std::make_pair(QStringLiteral("answered"), timer.elapsed());
        } catch (const Error& e) {
            return std::make_pair(e.message(), timer.elapsed());
        }
    });
    QThread::msleep(300);
    for (qint64 pid : platform::process_tree(chrome.pid())) platform::kill_process(pid);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto [message, elapsed] = pending.get();
    EXPECT_EQ(message, QStringLiteral("浏览器控制连接已断开"));
    EXPECT_LT(elapsed, 5000);
    EXPECT_FALSE(browser.connected());
}

TEST(DevtoolsLifecycle, AttachingWhereNothingListensFailsQuicklyAndClearly) {
    const int port = chenglan::testing::free_loopback_port();
    QElapsedTimer timer;
    timer.start();
    try {
        Browser::attach(QStringLiteral("ws://127.0.0.1:%1/devtools/browser/x").arg(port));
        ADD_FAILURE() << "attached to nothing";
    } catch (const Error& e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("无法连接浏览器调试端口 %1").arg(port)))
            << e.what();
    }
    EXPECT_LT(timer.elapsed(), 2000);

    // The HTTP probe is refused, not timed out.
    EXPECT_THROW(read_version(port), HttpError);
    EXPECT_THROW(list_targets(port), HttpError);
}

TEST(DevtoolsLifecycle, OnlyLoopbackBrowserEndpointsAreAccepted) {
    for (const char* url :
         {"ws://192.0.2.1:9222/devtools/browser/x", "wss://127.0.0.1:9222/x",
          "http://127.0.0.1:9222/json", "ws://127.0.0.1/devtools/browser/x", "not a url"}) {
        SCOPED_TRACE(url);
        QElapsedTimer timer;
        timer.start();
        EXPECT_THROW(Browser::attach(QString::fromUtf8(url)), Error);
        EXPECT_LT(timer.elapsed(), 500);
    }
}

}  // namespace
