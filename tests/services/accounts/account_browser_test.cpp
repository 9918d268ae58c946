// Real headless Chromium launched by our own launch code.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <exception>
#include <optional>

#include "accounts_test_support.h"
#include "platform/browser_host.h"
#include "platform/processes.h"
#include "services/accounts/account_service.h"
#include "services/accounts/login_operations.h"
#include "services/browser/chrome_launch.h"
#include "services/browser/profile_browser.h"
#include "services/browser/publish_launch.h"
#include "support/error.h"
#include "test_support/temp_dir.h"

namespace chenglan {
namespace {

using testing::ProfileCleanup;
using testing::TempDir;
using testing::wait_until;

// The marker returned when nothing is thrown cannot equal an expected message, so a missing error
// fails the comparison with a readable text.
QString message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}


// Starts Chrome with the application's own arguments plus headless mode. It doesn't wait for the
// debugging port, so callers follow it with wait_for_started_chrome. as_root reflects the current
// user because Chromium won't start as root with its sandbox on.
StartedChrome start_headless(const QString& profile, int port) {
    ChromeLaunch launch;
    launch.kind = ChromeLaunchKind::Publish;
    launch.headless = true;
    launch.profile_dir = profile;
    launch.port = port;
    launch.as_root = browser_host::running_as_root();
    return start_chrome(testing::chromium_binary(), chrome_launch_arguments(launch), profile, port);
}

// Builds the account in memory without saving it, which lets a test pair a profile with a port
// that belongs to someone else.
Account account_at(const QString& name, const QString& profile, int port) {
    return Account::make(name, QStringLiteral("未分组"), profile, port);
}

// The refusal names the account that asked and its saved port, not the program holding the port.
// Two tests expect this same text.
QString foreign_message(const Account& a) {
    return QStringLiteral(
               "账号“%1”的调试端口 %2 已被其他程序占用，已阻止控制不属于该账号的浏览器。"
               "请关闭占用该端口的程序后重试。")
        .arg(a.name)
        .arg(a.port);
}

TEST(AccountBrowser, CreateAndLaunchOpensTheNewProfile) {
    TempDir dir;
    ProfileCleanup cleanup;
    // The first-login launch is a visible window; this machine has no display, so the test's
    // Chrome adds the headless switch in front of our arguments.
    const QString wrapper = dir.file(QStringLiteral("headless-chrome"));
    // exec replaces the shell, so the process started by the launch code becomes Chrome itself
    // instead of a shell with Chrome as its child. The quoted "$@" keeps arguments with spaces in
    // one piece.
    testing::write_script(wrapper, QStringLiteral("#!/bin/sh\nexec '%1' --headless=new \"$@\"\n")
                                       .arg(testing::chromium_binary()));
    // Points the launch at the wrapper. It is unset straight afterwards, since the environment
    // belongs to the whole process and the wrapper to this test's directory.
    qputenv("CHENGLAN_CHROME", wrapper.toUtf8());
    JsonStore store(dir.file(QStringLiteral("config.json")));
    AccountService service(dir.path(), store);
    const Account account =
        service.create_and_launch(QStringLiteral("未分组"), QStringLiteral(" 门店一号 "));
    qunsetenv("CHENGLAN_CHROME");
    // The profile path is known only once the account has been created, so it can't be registered
    // for cleanup earlier.
    cleanup.add(account.profile_dir);

    EXPECT_EQ(account.name, QStringLiteral("门店一号"));
    EXPECT_EQ(account.profile_dir,
              QDir(service.profile_root()).filePath(QStringLiteral("门店一号")));
    EXPECT_TRUE(QFileInfo(account.profile_dir).isDir());
    EXPECT_GE(account.port, XHS_DEBUG_PORT_START);
    EXPECT_LE(account.port, XHS_DEBUG_PORT_END);
    // ASSERT, because the next line reads the first element.
    ASSERT_EQ(store.account_book().accounts().size(), 1);
    EXPECT_EQ(store.account_book().accounts()[0], account);
    EXPECT_EQ(account.status, QStringLiteral("等待登录"));
    EXPECT_NE(service.process_for(account.name), 0);

    // The launch can return before Chrome answers on its debugging port, so the test polls for up
    // to 20 seconds.
    ASSERT_TRUE(wait_until([&] { return AccountService::_devtools_ready(account.port); }, 20000));
    // What listens is this profile's Chrome, started without --remote-allow-origins.
    EXPECT_TRUE(profile_owns_port(account.profile_dir, account.port));
    for (qint64 pid : browser_host::loopback_listener_pids(account.port)) {
        for (const platform::ProcessInfo& p : platform::list_processes()) {
            if (p.pid != pid) continue;
            EXPECT_FALSE(p.command_line.contains(QLatin1String("--remote-allow-origins")));
            EXPECT_TRUE(platform::command_line_has_argument(
                p.command_line, QStringLiteral("--user-data-dir=") + account.profile_dir));
        }
    }
    const Json pages = AccountService::_devtools_targets(account.port);
    EXPECT_GE(pages.size(), 1u);

    service._close_profile_chrome(account.profile_dir);
    // Chrome consists of several processes that need not end together, hence the wait until none
    // is left for this profile.
    EXPECT_TRUE(wait_until(
        [&] { return platform::profile_processes(account.profile_dir).isEmpty(); }, 10000));
    EXPECT_FALSE(AccountService::_devtools_ready(account.port));
}

TEST(AccountBrowser, ClosingOneProfileLeavesItsNeighbourAndForeignPortsAreRefused) {
    TempDir dir;
    ProfileCleanup cleanup;
    // The first path is a prefix of the second. Matching a profile by a plain text search in
    // command lines would take 门店10's browser for 门店1's and close both.
    const QString p1 = dir.file(QStringLiteral("门店1"));
    const QString p10 = dir.file(QStringLiteral("门店10"));
    cleanup.add(p1);
    cleanup.add(p10);
    const StartedChrome c1 = start_headless(p1, AccountService::free_account_port());
    // The first port is excluded explicitly, because the Chrome just started may not be listening
    // yet and its port would still look free.
    const StartedChrome c10 = start_headless(
        p10, AccountService::free_account_port({c1.port}));
    const Clock waits = Clock::real();
    ASSERT_EQ(wait_for_started_chrome(c1, waits, 20000, 100), EndpointState::Ours);
    ASSERT_EQ(wait_for_started_chrome(c10, waits, 20000, 100), EndpointState::Ours);
    EXPECT_TRUE(profile_owns_port(p1, c1.port));
    EXPECT_FALSE(profile_owns_port(p1, c10.port));

    // Another account whose saved port is held by 门店10's browser must not drive it.
    const QString p2 = dir.file(QStringLiteral("门店2"));
    cleanup.add(p2);
    // A profile of its own, but the port that 门店10's browser is already listening on.
    const Account intruder = account_at(QStringLiteral("门店2"), p2, c10.port);
    PublishBrowserLauncher launcher({});
    EXPECT_EQ(message_of([&] { launcher._launch_profile_chrome(intruder, true); }),
              foreign_message(intruder));

    // A login made just before the close is written to the profile as its browser ends.
    login_ops::attach_profile_browser(account_at(QStringLiteral("门店1"), p1, c1.port))
        .set_cookies(Json::array({Json{{"name", "cl_login_probe"},
                                       {"value", "kept"},
                                       {"domain", "127.0.0.1"},
                                       {"path", "/"},
                                       {"expires", 4102444800.0}}}));
    profile_browser::close_profile_chrome(p1);
    EXPECT_TRUE(wait_until([&] { return platform::profile_processes(p1).isEmpty(); }, 10000));
    // Searches the raw bytes of the cookie database for the name, not the value, since Chromium
    // may store values encrypted. The read comes after the processes have ended, when the file is
    // no longer being written.
    EXPECT_TRUE(testing::read_file(QDir(p1).filePath(QStringLiteral("Default/Cookies")))
                    .contains("cl_login_probe"));
    EXPECT_FALSE(AccountService::_devtools_ready(c1.port));
    // The neighbour has to keep both its port and its processes.
    EXPECT_TRUE(AccountService::_devtools_ready(c10.port));
    EXPECT_FALSE(platform::profile_processes(p10).isEmpty());
}

TEST(AccountBrowser, LaunchRefusesAPortHeldByAnotherProgram) {
    TempDir dir;
    ProfileCleanup cleanup;
    // A plain socket held by the test process itself, so the port is busy without any browser
    // behind it.
    testing::LoopbackListener holder(AccountService::free_account_port());
    ASSERT_TRUE(holder.ok());
    const Account account =
        account_at(QStringLiteral("门店3"), dir.file(QStringLiteral("门店3")), holder.port());
    // Registered before the launch, because the launch starts a Chrome on this profile even though
    // it ends in a refusal.
    cleanup.add(account.profile_dir);
    PublishBrowserLauncher launcher({});
    EXPECT_EQ(message_of([&] { launcher._launch_profile_chrome(account, true); }),
              foreign_message(account));
    // The Chrome the refused launch started does not stay behind.
    EXPECT_TRUE(platform::profile_processes(account.profile_dir).isEmpty());
}

TEST(AccountBrowser, BrowserClosesTheEarlierChromeAndReattachesOnce) {
    TempDir dir;
    ProfileCleanup cleanup;
    const QString profile = dir.file(QStringLiteral("门店4"));
    cleanup.add(profile);
    const Account account =
        account_at(QStringLiteral("门店4"), profile, AccountService::free_account_port());
    // Occupies the same profile and port that the launcher is about to use, so the launcher has to
    // end this Chrome first.
    const StartedChrome earlier = start_headless(profile, account.port);
    ASSERT_EQ(wait_for_started_chrome(earlier, Clock::real(), 20000, 100), EndpointState::Ours);
    // The address contains an id that Chrome generates at each start. A different address
    // afterwards shows that a new browser answers on the same port.
    const QString earlier_ws = PublishBrowserLauncher::_devtools_ws(account.port);

    int attaches = 0;
    QStringList logged;
    PublishBrowserLauncher::Options options;
    options.log = [&](const QString& line) { logged << line; };
    // Stands in for the attach step: it counts the calls, checks the timeouts on each one, fails
    // the first and passes the second to the real client.
    options.attach = [&](const QString& ws, const devtools::Options& settings) {
        ++attaches;
        EXPECT_FALSE(settings.wait_for_load);
        EXPECT_EQ(settings.element_timeout_ms, 10000);
        EXPECT_EQ(settings.page_load_timeout_ms, 20000);
        EXPECT_EQ(settings.script_timeout_ms, 10000);
        if (attaches == 1) throw Error(QStringLiteral("首次连接失败"));
        return devtools::Browser::attach(ws, settings);
    };
    PublishBrowserLauncher launcher(options);
    devtools::Browser browser = launcher._browser(account, true);
    EXPECT_TRUE(browser.connected());
    EXPECT_EQ(attaches, 2);
    // One line for two attaches: the retry is reported, the success is not.
    EXPECT_EQ(logged,
              QStringList{QStringLiteral("【门店4】浏览器调试会话无效，正在重建独立会话。")});
    EXPECT_FALSE(platform::process_exists(earlier.pid));
    EXPECT_NE(PublishBrowserLauncher::_devtools_ws(account.port), earlier_ws);
    EXPECT_FALSE(browser.tabs().empty());
    browser.quit();

    // Both attaches fail: the operator's message, with the client's error as the cause.
    attaches = 0;
    // The return type is written out because the body only throws. It would otherwise be deduced
    // as void, which does not fit the expected function type.
    options.attach = [&](const QString&, const devtools::Options&) -> devtools::Browser {
        ++attaches;
        throw Error(QStringLiteral("连接被拒绝"));
    };
    PublishBrowserLauncher failing(options);
    QString cause;
    const QString message = message_of([&] {
        // The inner block unpacks the nested cause and then rethrows the outer error, so
        // message_of still receives the operator's message.
        try {
            failing._browser(account, true);
        } catch (const Error& e) {
            try {
                // Does nothing when no cause is attached; cause then stays empty and the
                // comparison below fails.
                std::rethrow_if_nested(e);
            } catch (const Error& inner) {
                cause = inner.message();
            }
            throw;
        }
    });
    EXPECT_EQ(message,
              QStringLiteral("账号“门店4”无法建立浏览器控制会话。请先重新检测代理，再在账号中心"
                             "进入小红书创作服务平台重试。"));
    EXPECT_EQ(cause, QStringLiteral("连接被拒绝"));
    // One retry and no more, even when the second attach fails as well.
    EXPECT_EQ(attaches, 2);
}

}  // namespace
}  // namespace chenglan
