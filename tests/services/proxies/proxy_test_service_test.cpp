/*
 * These tests drive the proxy check from end to end: saving a proxy, reading the public and exit
 * addresses, authorizing, visiting the creator site, probing with a browser, and storing the
 * outcome. One fake vendor service and proxy chain is started for the suite and shared, while
 * every test gets its own settings store, bridge registry and service. Setup therefore has to wipe
 * the fake's handlers, request list and environment before each test or table row. A stored pass,
 * tied to the proxy's fingerprint, is what later lets the launch gate and account creation use the
 * proxy. Log messages are collected throughout and searched for the password by the last test.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <csignal>
#include <functional>
#include <mutex>

#include "fake_vendor_services.h"
#include "loopback.h"
#include "platform/processes.h"
#include "proxy_chain.h"
#include "services/accounts/account_service.h"
#include "services/browser/proxy_gate.h"
#include "services/browser/publish_launch.h"
#include "services/config/json_store.h"
#include "services/model/protected_secret.h"
#include "services/proxies/proxy_ops.h"
#include "services/proxy_testing/proxy_test.h"
#include "support/error.h"
#include "test_support/temp_dir.h"

using namespace chenglan;
using chenglan::sim::FakeVendorServices;
using chenglan::sim::SimUpstreamProxy;
using chenglan::sim::VendorReply;
using chenglan::testing::ChildProcess;
using chenglan::testing::TempDir;

namespace {

const QString kUser = QStringLiteral("buyer");
// Searched for as a plain substring in logs, command lines and the settings file, so it must be a
// text that cannot turn up there by chance.
const QString kSecret = QStringLiteral("Tiny-Secret-Pass-913");
// The address seen without the proxy. It must differ from kExitIp, or a request that bypassed the
// proxy would look like a successful one.
const QString kPublicIp = QStringLiteral("198.51.100.10");
const QString kExitIp = QStringLiteral("203.0.113.45");
const QString kFailed = QStringLiteral("检测失败");

// Every message the program logs while the suite runs; the password must be in none of them.
std::mutex g_log_mutex;
// Guarded by g_log_mutex, since Qt may call a message handler from whichever thread logs.
QStringList g_log;
// Replaces Qt's own output while installed, so messages are kept in g_log and not printed.
void capture(QtMsgType, const QMessageLogContext&, const QString& message) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log << message;
}

// Turns a thrown Error into its text so that tests can compare messages directly. No throw gives
// an empty string, which fails a comparison with an expected message; exceptions of other types
// pass through.
QString error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return QString();
}

using Chain = chenglan::testing::ProxyChain;

// Owned by the suite: made in SetUpTestSuite, deleted in TearDownTestSuite, and used by the tests
// in between through vendor().
Chain* g_chain = nullptr;

class ProxyTestFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Installed before the chain is built so that messages from its start-up are captured as
        // well.
        qInstallMessageHandler(capture);
        g_chain = new Chain(kUser, kSecret);
    }
    static void TearDownTestSuite() {
        // Deleted while the handler is still in place, so shutdown messages are collected too;
        // passing nullptr afterwards restores Qt's default handler.
        delete g_chain;
        g_chain = nullptr;
        qInstallMessageHandler(nullptr);
    }

    // Also called by hand for each row of the failure table, so it must bring back the full
    // starting state and not rely on a newly built fixture.
    void SetUp() override {
        // If the chain could not start, this fatal failure makes googletest skip the test body and
        // report the reason.
        ASSERT_TRUE(g_chain->problem.isEmpty()) << g_chain->problem.toStdString();
        vendor().set_public_ip(kPublicIp);
        vendor().set_exit_ip(kExitIp);
        // Empty handlers drop whatever an earlier test or row installed in the shared fake.
        vendor().set_proxied_echo({});
        vendor().set_geo({});
        VendorReply home = VendorReply::text(
            200, "<html><head><title>SIM CREATOR</title></head><body>home</body></html>");
        home.content_type = "text/html";
        vendor().set_creator(home);
        // Request counts in the tests start from here, so calls made by earlier tests must not
        // remain.
        vendor().clear_requests();
        // Repeated each time because a test may overwrite these variables, as the "creator
        // unreachable" row does with the creator origin.
        vendor().export_environment();
        // Removes the script path left by fake_chrome; otherwise a later test would run that
        // script instead of the real browser.
        qunsetenv("CHENGLAN_CHROME");
        // The table rows share one folder and save proxies under the same name, which a store
        // still holding that name would refuse. Deleting the file first lets each row begin
        // without them.
        QFile::remove(dir_.file(QStringLiteral("config.json")));
        store_ = std::make_unique<JsonStore>(dir_.file(QStringLiteral("config.json")));
        // The authorization service is the fake; enabled as by default.
        store_->settings().set_proxy_service_config(true, vendor().direct_origin());
        ProxyTestLimits limits;
        limits.echo_connect_ms = 3000;
        // Slow replies in these tests wait 4000 ms, well beyond the 1500 ms read limits here and
        // for the creator, so they reliably time out without long runs.
        limits.echo_read_ms = 1500;
        limits.creator_connect_ms = 3000;
        limits.creator_read_ms = 1500;
        // Kept generous because several tests start a real browser.
        limits.chrome_ms = 30000;
        service_ = std::make_unique<ProxyTestService>(*store_, bridges_, nullptr, limits);
    }
    // The registry is not rebuilt by SetUp, so bridges have to be closed here or they would carry
    // over into the next row and its counts.
    void TearDown() override { bridges_.close(); }

    static FakeVendorServices& vendor() { return g_chain->vendor; }

    // A proxy with Basic credentials in front of the chain, saved as the operator would.
    ProxyEndpoint saved_proxy(const QString& name = QStringLiteral("线路一")) {
        ProxyEndpoint p;
        p.name = name;
        p.protocol = QStringLiteral("http");
        p.host = QStringLiteral("127.0.0.1");
        // The front proxy of the chain, which asks for the login; tests without credentials use
        // the upstream port instead.
        p.port = g_chain->tiny_port;
        p.auth_mode = QStringLiteral("username_password");
        p.username = kUser;
        // A known old value, so that tests can tell a region that was kept from one that was
        // replaced.
        p.region = QStringLiteral("旧地区");
        // The returned copy matters: it holds the stored id and the protected password, which
        // callers need for stored() and test_proxy().
        return service_->save_proxy(p, kSecret);
    }

    // Reads the record back from the account book, so checks see what was stored and not the
    // caller's older copy. A missing id is a non-fatal failure and yields an empty endpoint, so
    // the calling test goes on.
    ProxyEndpoint stored(const QString& id) const {
        for (const ProxyEndpoint& p : store_->account_book().proxies()) {
            if (p.proxy_id == id) return p;
        }
        ADD_FAILURE() << "proxy not stored";
        return {};
    }

    // A stand-in for Chrome: records its arguments, prints `output`, then runs `tail`.
    QString fake_chrome(const QByteArray& output, const QByteArray& tail) {
        // Both snippets are pasted into shell text. The output sits inside single quotes and must
        // contain none itself, while its percent signs are harmless because printf gets it as an
        // argument.
        const QString path = dir_.file(QStringLiteral("fake-chrome.sh"));
        // The script writes one argument per line with ">", so the file holds the latest run only.
        // A test that reads it after a loop sees the last fake launch.
        chenglan::testing::write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" +
                                                QFile::encodeName(args_file()) +
                                                "'\nprintf '%s' '" + output + "'\n" + tail + "\n");
        // Without the execute bit the script could not be started as a program.
        QFile::setPermissions(
            path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("CHENGLAN_CHROME", QFile::encodeName(path));
        return path;
    }
    QString args_file() const { return dir_.file(QStringLiteral("chrome-args.txt")); }

    // Common checks for a failure that comes after the public address was read: the address is
    // kept, the pass fingerprint is empty and the old region survives. Failures before that step
    // leave no public address and need their own checks.
    void expect_failure_stored(const ProxyEndpoint& p, const QString& detail, const char* what) {
        const ProxyEndpoint s = stored(p.proxy_id);
        EXPECT_EQ(s.status, kFailed) << what;
        EXPECT_EQ(s.status_detail, detail) << what;
        EXPECT_GT(s.last_checked, 0.0) << what;
        EXPECT_EQ(s.local_public_ip, kPublicIp) << what;
        EXPECT_TRUE(s.validated_fingerprint.isEmpty()) << what;
        EXPECT_EQ(s.region, QStringLiteral("旧地区")) << what;
        EXPECT_FALSE(s.status_detail.contains(kSecret)) << what;
    }

    // Members are destroyed in reverse order, so the service goes before the store and registry it
    // was built on, and the folder goes last.
    TempDir dir_;
    ProxyBridgeRegistry bridges_;
    std::unique_ptr<JsonStore> store_;
    std::unique_ptr<ProxyTestService> service_;
};

}  // namespace

// Covers three outcomes of a save: refused with nothing stored, accepted with cleaned fields, and
// an edit that keeps or drops the earlier test result depending on what changed.
TEST_F(ProxyTestFixture, SaveProxyValidatesAndKeepsOrResetsTheOutcome) {
    struct Case {
        const char* what;
        std::function<void(ProxyEndpoint&)> change;
        // An empty optional means no password was passed, whereas QString() passes one that is
        // empty; the missing-password row uses the second form.
        std::optional<QString> password;
        QString error;
    } refusals[] = {
        {"no name",
         [](ProxyEndpoint& p) { p.name = QStringLiteral("  "); },
         {},
         QStringLiteral("请填写代理名称。")},
        {"no host",
         [](ProxyEndpoint& p) { p.host = QStringLiteral(" "); },
         {},
         QStringLiteral("请填写有效的代理IP/域名和端口。")},
        {"port 0",
         [](ProxyEndpoint& p) { p.port = 0; },
         {},
         QStringLiteral("请填写有效的代理IP/域名和端口。")},
        {"port 65536",
         [](ProxyEndpoint& p) { p.port = 65536; },
         {},
         QStringLiteral("请填写有效的代理IP/域名和端口。")},
        {"socks4",
         [](ProxyEndpoint& p) { p.protocol = QStringLiteral("socks4"); },
         {},
         QStringLiteral("代理协议只支持 HTTP、HTTPS 或 SOCKS5。")},
        {"auth mode",
         [](ProxyEndpoint& p) { p.auth_mode = QStringLiteral("token"); },
         {},
         QStringLiteral("代理认证方式无效。")},
        {"credentials without password",
         [](ProxyEndpoint& p) { p.auth_mode = QStringLiteral("username_password"); }, QString(),
         QStringLiteral("请填写代理认证用户名和密码。")},
        {"credentials without user",
         [](ProxyEndpoint& p) { p.auth_mode = QStringLiteral("username_password"); },
         QStringLiteral("pw"), QStringLiteral("请填写代理认证用户名和密码。")},
    };
    // Each round starts from an endpoint with a name, host and port, and breaks it in one way, so
    // the message can be traced to that change. The username is never set, which is what the
    // "credentials without user" row relies on.
    for (const Case& c : refusals) {
        ProxyEndpoint p;
        p.name = QStringLiteral("x");
        p.host = QStringLiteral("192.0.2.1");
        p.port = 8080;
        c.change(p);
        EXPECT_EQ(error_of([&] { service_->save_proxy(p, c.password); }), c.error) << c.what;
    }
    // Refusals must happen before anything is written.
    EXPECT_TRUE(store_->account_book().proxies().isEmpty());

    // Normalised on the way in; a whitelist proxy loses any username and password.
    ProxyEndpoint raw;
    raw.name = QStringLiteral("  甲  ");
    raw.host = QStringLiteral(" 192.0.2.1 ");
    raw.port = 8080;
    raw.protocol = QStringLiteral(" SOCKS5 ");
    // An empty mode is accepted and becomes "ip_whitelist", unlike the unknown mode "token" above.
    raw.auth_mode = QString();
    raw.username = QStringLiteral("left-over");
    raw.password_secret = QStringLiteral("dpapi:xyz");
    const ProxyEndpoint a = service_->save_proxy(raw, std::nullopt);
    EXPECT_EQ(a.name, QStringLiteral("甲"));
    EXPECT_EQ(a.host, QStringLiteral("192.0.2.1"));
    EXPECT_EQ(a.protocol, QStringLiteral("socks5"));
    EXPECT_EQ(a.auth_mode, QStringLiteral("ip_whitelist"));
    EXPECT_TRUE(a.username.isEmpty() && a.password_secret.isEmpty());
    EXPECT_EQ(a.status, QStringLiteral("待检测"));
    EXPECT_EQ(a.status_detail, QStringLiteral("配置已修改，请重新检测代理。"));

    // The name still has its blanks here, so the refusal shows that names are compared after
    // trimming.
    ProxyEndpoint other = raw;
    // A new id makes this a second proxy; under the saved id it would count as an edit of the
    // first.
    other.proxy_id = ProxyEndpoint::new_proxy_id();
    EXPECT_EQ(error_of([&] { service_->save_proxy(other); }),
              QStringLiteral("已经存在同名代理IP，请换一个名称。"));

    // A tested proxy renamed keeps its outcome; a new port resets it (the region stays).
    ProxyEndpoint tested = stored(a.proxy_id);
    tested.status = QStringLiteral("连接正常");
    tested.last_ip = kExitIp;
    tested.last_checked = 1700000000.0;
    tested.latency_ms = 40;
    tested.region = QStringLiteral("重庆");
    // Computed from the connection data of this record, so it will match again as long as those
    // fields do not change.
    tested.validated_fingerprint = proxy_fingerprint(tested);
    // Written through the account book directly, because save_proxy decides for itself which
    // outcome a record gets.
    store_->account_book().upsert_proxy(tested);
    ProxyEndpoint renamed = tested;
    renamed.name = QStringLiteral("乙");
    // Imitates an edit carrying stale outcome fields. The save must take the outcome from the
    // stored record, not from these values, or a mere rename would force a new test.
    renamed.status = QStringLiteral("待检测");
    renamed.validated_fingerprint.clear();
    const ProxyEndpoint kept = service_->save_proxy(renamed);
    EXPECT_EQ(kept.status, QStringLiteral("连接正常"));
    EXPECT_EQ(kept.validated_fingerprint, tested.validated_fingerprint);
    // An empty text means the proxy may be used.
    EXPECT_TRUE(proxy_validation_error(kept).isEmpty());
    ProxyEndpoint moved = kept;
    // The port belongs to the connection, so the earlier pass says nothing about the changed proxy
    // and must not survive.
    moved.port = 8081;
    const ProxyEndpoint reset = service_->save_proxy(moved);
    EXPECT_EQ(reset.status, QStringLiteral("待检测"));
    EXPECT_EQ(reset.status_detail, QStringLiteral("配置已修改，请重新检测代理。"));
    EXPECT_TRUE(reset.last_ip.isEmpty() && reset.validated_fingerprint.isEmpty());
    EXPECT_EQ(reset.latency_ms, 0);
    EXPECT_EQ(reset.last_checked, 0.0);
    EXPECT_EQ(reset.region, QStringLiteral("重庆"));

    // The typed password is stored protected only.
    const ProxyEndpoint secret = saved_proxy(QStringLiteral("丙"));
    // Decrypting the stored value proves it is the typed password; the next check then proves the
    // file does not hold it in plain form.
    EXPECT_EQ(unprotect_local_secret(secret.password_secret), kSecret);
    EXPECT_FALSE(chenglan::testing::read_file(store_->path()).contains(kSecret.toUtf8()));

    EXPECT_EQ(error_of([] { proxy_request_url(ProxyEndpoint{}); }),
              QStringLiteral("代理IP或端口不完整。"));
}

TEST_F(ProxyTestFixture, PassingTestThenGatedLaunchOfRealChromiumThroughTheChain) {
    // These values give the label 重庆 · 渝中 further down: the country is left out, "Chongqing Shi"
    // loses its suffix, and both names are translated.
    vendor().set_geo([](const QString&) {
        return VendorReply::json({{"success", true},
                                  {"country", "China"},
                                  {"region", "Chongqing Shi"},
                                  {"city", "Yuzhong"}});
    });
    const ProxyEndpoint proxy = saved_proxy();
    const ProxyTestResult r = service_->test_proxy(proxy);
    EXPECT_EQ(r.public_ip, kPublicIp);
    EXPECT_EQ(r.exit_ip, kExitIp);
    // A loopback round trip can take less than a millisecond, yet the reported latency is still at
    // least 1.
    EXPECT_GE(r.latency_ms, 1);
    EXPECT_EQ(r.creator_status, 200);
    EXPECT_EQ(r.country, QStringLiteral("China"));
    EXPECT_EQ(r.city, QStringLiteral("Yuzhong"));

    const ProxyEndpoint s = stored(proxy.proxy_id);
    EXPECT_EQ(s.status, QStringLiteral("连接正常"));
    EXPECT_EQ(s.status_detail,
              QStringLiteral("请求接口、小红书创作服务平台与真实谷歌浏览器均检测通过；实际地区："
                             "重庆 · 渝中。"));
    EXPECT_EQ(s.region, QStringLiteral("重庆 · 渝中"));
    EXPECT_EQ(s.last_ip, kExitIp);
    EXPECT_EQ(s.local_public_ip, kPublicIp);
    EXPECT_EQ(s.latency_ms, r.latency_ms);
    EXPECT_EQ(s.last_checked, r.checked_at);
    // Recomputed from the stored record, so the outcome fields written by the test must not have
    // upset the match that the gate depends on.
    EXPECT_EQ(s.validated_fingerprint, proxy_fingerprint(s));
    EXPECT_TRUE(proxy_validation_error(s).isEmpty());
    // The HTTP client and the real Chrome both asked the echo by its sim.test name, which only
    // the chain resolves.
    int proxied_echoes = 0;
    // Direct requests carry another host name, so filtering by host leaves those that came through
    // the chain. Two are needed: one from the HTTP client and one from the browser probe.
    for (const auto& q : vendor().requests(QStringLiteral("/ip64"))) {
        if (q.host.startsWith(QStringLiteral("echo.sim.test"))) ++proxied_echoes;
    }
    EXPECT_GE(proxied_echoes, 2);
    // The HTTP client and the browser shared one bridge, which stays open after the test for a
    // later launch.
    EXPECT_EQ(bridges_.size(), 1);

    // The launch gate puts the tested proxy in front of a real headless Chromium.
    store_->account_book().add_group(QStringLiteral("组A"));
    // An account has no proxy of its own here; the gate finds it through the account's group.
    store_->account_book().set_group_proxy(QStringLiteral("组A"), proxy.proxy_id);
    Account account = Account::make(QStringLiteral("账号A"), QStringLiteral("组A"),
                                    dir_.file(QStringLiteral("profiles/a")),
                                    chenglan::testing::free_loopback_port());
    store_->account_book().upsert_account(account);
    AccountProxyGate gate(*store_, bridges_);
    QStringList logged;
    PublishBrowserLauncher::Options options;
    // Resolved before the launcher is built, so an unusable proxy throws before there is anything
    // to start.
    options.proxy = gate.resolve_proxy(account);
    options.bridges = &bridges_;
    options.log = [&logged](const QString& line) { logged << line; };
    PublishBrowserLauncher launcher(options);
    devtools::Browser browser = launcher._browser(account, true);

    QString command_lines;
    // Matches running processes by profile folder, then looks up their command lines, so other
    // browsers on the machine do not count.
    for (qint64 pid : platform::profile_processes(account.profile_dir)) {
        for (const auto& info : platform::list_processes()) {
            if (info.pid == pid) command_lines += info.command_line + QLatin1Char('\n');
        }
    }
    // The browser is given the local bridge as its proxy; the bridge adds the login towards the
    // real one, so no credentials need to appear in a process list.
    EXPECT_TRUE(command_lines.contains(QStringLiteral("--proxy-server=") + bridges_.endpoint(s)));
    EXPECT_FALSE(command_lines.contains(kSecret));
    // The colon gives the form a login takes inside a URL, which is the leak being looked for.
    EXPECT_FALSE(command_lines.contains(kUser + QLatin1Char(':')));

    // Drops requests made by the proxy test, so a visit to the page seen below must come from the
    // launched browser.
    vendor().clear_requests();
    devtools::Tab tab =
        browser.new_tab(vendor().sim_origin(QStringLiteral("page")) + QStringLiteral("/new/home"));
    QString title;
    // Polls for at most 100 times 100 ms, about ten seconds, because the page loads after new_tab
    // has returned.
    for (int i = 0; i < 100 && title != QStringLiteral("SIM CREATOR"); ++i) {
        QThread::msleep(100);
        title = tab.title();
    }
    EXPECT_EQ(title, QStringLiteral("SIM CREATOR"));
    bool via_chain = false;
    for (const auto& q : vendor().requests(QStringLiteral("/new/home"))) {
        via_chain = via_chain || q.host.startsWith(QStringLiteral("page.sim.test"));
    }
    EXPECT_TRUE(via_chain);
    // Confirms the route from the other side: the upstream proxy itself recorded the page's host
    // and port.
    EXPECT_TRUE(g_chain->upstream.forwarded().contains(QStringLiteral("page.sim.test:") +
                                                       QString::number(vendor().port())));
    browser.quit();
    for (const QString& line : logged) EXPECT_FALSE(line.contains(kSecret));
    // Processes may outlive quit() for a moment. They must be gone before the last check, which
    // would otherwise mistake the old browser for a new one.
    for (int i = 0; i < 100 && !platform::profile_processes(account.profile_dir).isEmpty(); ++i) {
        QThread::msleep(100);
    }
    ASSERT_TRUE(platform::profile_processes(account.profile_dir).isEmpty());

    // An untested proxy is refused by the gate's own message where the launch is decided, so
    // no browser starts.
    const ProxyEndpoint untested = saved_proxy(QStringLiteral("线路二"));
    // The account object stays unchanged; the gate sees the new proxy because it reads the group's
    // assignment on each call.
    store_->account_book().set_group_proxy(QStringLiteral("组A"), untested.proxy_id);
    EXPECT_EQ(error_of([&] { gate.resolve_proxy(account); }),
              QStringLiteral("请先重新检测代理；已阻止使用本机直连启动。"));
    EXPECT_TRUE(platform::profile_processes(account.profile_dir).isEmpty());
}

TEST_F(ProxyTestFixture, OtherPassingPaths) {
    // A creator home answering 404 passes; a failed location leaves "未识别" and the old region.
    vendor().set_creator(VendorReply::text(404, "missing"));
    const ProxyEndpoint proxy = saved_proxy();
    const ProxyTestResult r = service_->test_proxy(proxy);
    // Reaching the site is what counts, so 404 passes, while the failure table shows that 502 does
    // not.
    EXPECT_EQ(r.creator_status, 404);
    const ProxyEndpoint s = stored(proxy.proxy_id);
    EXPECT_EQ(s.status, QStringLiteral("连接正常"));
    EXPECT_EQ(s.status_detail,
              QStringLiteral("请求接口、小红书创作服务平台与真实谷歌浏览器均检测通过；实际地区："
                             "未识别。"));
    EXPECT_EQ(s.region, QStringLiteral("旧地区"));
    EXPECT_TRUE(s.detected_country.isEmpty());

    // Without credentials the HTTP client and Chrome talk to the proxy itself: no bridge.
    ProxyEndpoint direct;
    direct.name = QStringLiteral("白名单线路");
    direct.host = QStringLiteral("127.0.0.1");
    // The upstream proxy takes requests without a login, which suits a proxy saved without
    // credentials.
    direct.port = g_chain->upstream.port();
    direct = service_->save_proxy(direct);
    // Closes the bridge opened by the first half, so that a size of 0 afterwards shows this test
    // opened none.
    bridges_.close();
    const ProxyTestResult d = service_->test_proxy(direct);
    EXPECT_EQ(d.exit_ip, kExitIp);
    EXPECT_EQ(bridges_.size(), 0);
    EXPECT_EQ(stored(direct.proxy_id).status, QStringLiteral("连接正常"));
}

TEST_F(ProxyTestFixture, ManagedProxyIsAuthorizedOnlyWhenTheServiceIsEnabled) {
    ProxyEndpoint p = saved_proxy();
    // Make it a managed proxy: its username is the managed one (tinyproxy accepts only ours, so
    // the managed username points at the proxy's own user for this test).
    store_->settings().set_proxy_service_config(false, vendor().direct_origin(), kUser);
    service_->test_proxy(p);
    // With the service switched off, a managed username alone causes no authorization call, though
    // the public address is still read once.
    EXPECT_TRUE(vendor().requests(QStringLiteral("/api/")).empty());
    EXPECT_EQ(vendor().requests(QStringLiteral("/ip4")).size(), 1u);

    store_->settings().set_proxy_service_config(true, vendor().direct_origin(), kUser);
    // The reply gives the expiry as a number; it is stored as text with the same digits,
    // 4102444800.
    vendor().script_authorization({VendorReply::json({{"authorized", true},
                                                      {"provider", "池A"},
                                                      {"expireTime", 4102444800LL},
                                                      {"country", "China"},
                                                      {"region", "Sichuan"},
                                                      {"city", "Chengdu"}})});
    // Fetched again because the previous test updated the stored record.
    p = stored(p.proxy_id);
    const ProxyTestResult r = service_->test_proxy(p);
    const auto asked = vendor().requests(QStringLiteral("/api/"));
    // Fatal on purpose, since the next lines index the first request.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].json["accountLabel"], "线路一");
    EXPECT_EQ(asked[0].json["publicIp"], kPublicIp.toStdString());
    // The service receives the password in plain form in the request body, unlike the store, where
    // it is protected.
    EXPECT_EQ(asked[0].json["requestedProxy"]["password"], kSecret.toStdString());
    EXPECT_EQ(r.expires_at, QStringLiteral("4102444800"));
    const ProxyEndpoint s = stored(p.proxy_id);
    EXPECT_EQ(s.status, QStringLiteral("连接正常"));
    EXPECT_EQ(s.expires_at, QStringLiteral("4102444800"));
    EXPECT_EQ(s.name, QStringLiteral("线路一"));

    // A refusal and a bad service address are stored with the step's prefix.
    struct Case {
        const char* what;
        QString url;
        std::vector<VendorReply> replies;
        QString detail;
    } cases[] = {
        {"refused",
         vendor().direct_origin(),
         {VendorReply::json({{"authorized", false}, {"code", "DENY"}, {"message", "不在名单"}})},
         QStringLiteral("公网IP读取或白名单核验失败：代理授权失败（DENY）：不在名单")},
        {"plain http elsewhere",
         QStringLiteral("http://auth.chenglan.example"),
         {},
         QStringLiteral("公网IP读取或白名单核验失败：本地测试可使用 HTTP；正式代理授权服务必须使用 "
                        "HTTPS。")},
    };
    for (const Case& c : cases) {
        // Written as an old or hand-edited file would hold it: the store itself refuses such
        // an address when the settings page saves it.
        Json doc = store_->document();
        doc["settings"]["proxy_service_enabled"] = true;
        doc["settings"]["proxy_service_url"] = json::str(c.url);
        doc["settings"]["managed_proxy_username"] = json::str(kUser);
        chenglan::testing::write_file(store_->path(), json::dump_pretty(doc));
        // The edit was made in the file, behind the store's back, so it has to be loaded again
        // before the service can see it.
        store_->load();
        vendor().script_authorization(c.replies);
        ProxyEndpoint before = stored(p.proxy_id);
        before.region = QStringLiteral("旧地区");
        store_->account_book().upsert_proxy(before);
        EXPECT_EQ(error_of([&] { service_->test_proxy(before); }), c.detail) << c.what;
        const ProxyEndpoint f = stored(p.proxy_id);
        EXPECT_EQ(f.status, kFailed) << c.what;
        EXPECT_EQ(f.status_detail, c.detail) << c.what;
        // Without this reset the gate would go on accepting the proxy on the strength of its
        // earlier pass.
        EXPECT_TRUE(f.validated_fingerprint.isEmpty()) << c.what;
        // The refused row reaches a local service, so the public address was read before the
        // refusal. The other row fails on the service address before that step, and the public
        // address stored by the earlier pass is cleared.
        EXPECT_EQ(f.local_public_ip,
                  c.url.startsWith(QStringLiteral("http://127")) ? kPublicIp : QString())
            << c.what;
    }
}

// The rows roughly follow the order of the check: echo through the proxy, expected address,
// creator site, browser. Each spoils one step and leaves the earlier ones working, so the stored
// text shows where the check stopped.
TEST_F(ProxyTestFixture, EveryFailureIsStoredWithItsReason) {
    const QString connect_failed =
        QStringLiteral("代理服务器连接失败，未能获取实际出口IP；请检查IP、端口、账号和密码。");
    const QString args_path = args_file();
    struct Case {
        const char* what;
        // Runs after the proxy was saved and may change the endpoint, the fake service or the
        // environment; the next SetUp undoes the last two.
        std::function<void(ProxyEndpoint&)> arrange;
        QString detail;
    } cases[] = {
        {"echo time-out",
         [](ProxyEndpoint&) {
             vendor().set_proxied_echo([] {
                 VendorReply r = VendorReply::json({{"ip", "203.0.113.45"}});
                 // Longer than the 1500 ms read limit, so the reply arrives after the client has
                 // given up.
                 r.delay_ms = 4000;
                 return r;
             });
         },
         QStringLiteral("代理服务器连接超时，未能获取实际出口IP；请稍后重试或更换IP。")},
        {"proxy refuses connections",
         [](ProxyEndpoint& p) { p.port = chenglan::testing::free_loopback_port(); },
         connect_failed},
        {"wrong password",
         [](ProxyEndpoint& p) {
             // Has to be protected here because the row is stored without going through
             // save_proxy.
             p.password_secret = protect_local_secret(QStringLiteral("wrong"));
         },
         connect_failed},
        {"echo error status",
         [](ProxyEndpoint&) {
             // The body holds a valid address, so this row shows that an error status makes it
             // count for nothing.
             vendor().set_proxied_echo([] { return VendorReply::json({{"ip", "1.2.3.4"}}, 500); });
         },
         connect_failed},
        {"echo not JSON",
         [](ProxyEndpoint&) {
             vendor().set_proxied_echo([] { return VendorReply::text(200, "x"); });
         },
         connect_failed},
        {"echo without ip",
         [](ProxyEndpoint&) {
             // A blank address is treated like a missing one, with a message of its own, because
             // the proxy did connect.
             vendor().set_proxied_echo([] { return VendorReply::json({{"ip", "  "}}); });
         },
         QStringLiteral("出口IP检测接口没有返回IP地址。")},
        {"expected IP differs",
         [](ProxyEndpoint& p) { p.expected_ip = QStringLiteral(" 192.0.2.99 "); },
         QStringLiteral("实际出口IP为 203.0.113.45，与期望IP 192.0.2.99 不一致。")},
        {"creator 502", [](ProxyEndpoint&) { vendor().set_creator(VendorReply::text(502, "bad")); },
         QStringLiteral("小红书创作服务平台返回 HTTP 502。")},
        {"creator time-out",
         [](ProxyEndpoint&) {
             VendorReply slow = VendorReply::text(200, "late");
             // The exit address is already known when this times out, so the message can name it.
             slow.delay_ms = 4000;
             vendor().set_creator(slow);
         },
         QStringLiteral("代理出口IP 203.0.113.45 已连通，但访问小红书创作服务平台超时；该代理当前"
                        "不适合小红书任务，请稍后重试或更换IP。")},
        {"creator unreachable",
         [](ProxyEndpoint& p) {
             // Straight at the upstream, which hangs up on "drop.*" without a reply.
             p.auth_mode = QStringLiteral("ip_whitelist");
             // The login is removed to match the whitelist mode, since this row talks to the
             // upstream without a bridge.
             p.username.clear();
             p.password_secret.clear();
             p.port = g_chain->upstream.port();
             qputenv("CHENGLAN_XHS_CREATOR_ORIGIN",
                     vendor().sim_origin(QStringLiteral("drop")).toUtf8());
         },
         QStringLiteral("代理出口IP 203.0.113.45 已连通，但无法访问小红书创作服务平台；请检查代理"
                        "线路是否限制小红书。")},
        {"chrome names error codes",
         [this](ProxyEndpoint&) {
             // The output names the tunnel error first and the proxy error twice. The stored text
             // lists each code once, proxy before tunnel and without the "net::" prefix. The two
             // rows after this one show that the browser must both print the exit address and exit
             // with 0.
             fake_chrome(
                 "<p>net::ERR_TUNNEL_CONNECTION_FAILED</p>ERR_PROXY_CONNECTION_FAILED "
                 "x ERR_PROXY_CONNECTION_FAILED",
                 "exit 1");
         },
         QStringLiteral("代理接口可访问，但谷歌浏览器未能使用该代理出口（ERR_PROXY_CONNECTION_"
                        "FAILED、ERR_TUNNEL_CONNECTION_FAILED）；已阻止使用本机IP启动账号。")},
        {"chrome exits 0 showing another address",
         [this](ProxyEndpoint&) { fake_chrome("{\"ip\":\"198.51.100.10\"}", "exit 0"); },
         QStringLiteral(
             "代理接口可访问，但谷歌浏览器未能使用该代理出口；已阻止使用本机IP启动账号。")},
        {"chrome shows the address but fails",
         [this](ProxyEndpoint&) { fake_chrome("203.0.113.45", "exit 3"); },
         QStringLiteral(
             "代理接口可访问，但谷歌浏览器未能使用该代理出口；已阻止使用本机IP启动账号。")},
    };
    for (const Case& c : cases) {
        // googletest has run SetUp only once for the whole test, so each row asks for its own
        // starting state.
        SetUp();
        ProxyEndpoint p = saved_proxy();
        c.arrange(p);
        // Stored directly because save_proxy would check and clean the changed record, and these
        // rows need it exactly as arranged.
        store_->account_book().upsert_proxy(p);
        EXPECT_EQ(error_of([&] { service_->test_proxy(p); }), c.detail) << c.what;
        expect_failure_stored(p, c.detail, c.what);
        TearDown();
    }

    // The probe's command line: the fixed flags in order, the proxy through the bridge, the page
    // last; never the password.
    const QStringList args = QString::fromUtf8(chenglan::testing::read_file(args_path))
                                 .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Twelve is the least that fits the checks below: eight fixed flags, the profile folder, the
    // proxy, --dump-dom and the page.
    ASSERT_GE(args.size(), 12);
    EXPECT_EQ(args.mid(0, 8),
              (QStringList{"--headless=new", "--disable-gpu", "--disable-quic", "--disable-logging",
                           "--log-level=3", "--no-first-run", "--no-default-browser-check",
                           "--disable-features=OptimizationHints,MediaRouter"}));
    EXPECT_TRUE(args[8].startsWith(QStringLiteral("--user-data-dir=")));
    EXPECT_TRUE(args[8].contains(QStringLiteral("xhs-proxy-check-")));
    // "--user-data-dir=" is 16 characters long, so mid(16) is the folder itself. The probe's
    // temporary profile must be gone once the test has ended.
    EXPECT_FALSE(QDir(args[8].mid(16)).exists());
    EXPECT_TRUE(args.join(' ').contains(QStringLiteral("--proxy-server=http://127.0.0.1:")));
    EXPECT_EQ(args[args.size() - 2], QStringLiteral("--dump-dom"));
    EXPECT_EQ(args.last(),
              vendor().sim_origin(QStringLiteral("echo")) + QStringLiteral("/ip64?format=json"));
    EXPECT_FALSE(args.join(' ').contains(kSecret));

    // A disabled proxy fails at once and nothing is stored.
    SetUp();
    ProxyEndpoint off = saved_proxy();
    // Only this copy is switched off and the stored record stays enabled, so the refusal comes
    // from the endpoint that was passed in.
    off.enabled = false;
    EXPECT_EQ(error_of([&] { service_->test_proxy(off); }),
              QStringLiteral("该代理已停用，请先启用后再检测。"));
    EXPECT_EQ(stored(off.proxy_id).status, QStringLiteral("待检测"));
}

// Uses a script that never ends by itself to show that a time limit and an interruption both stop
// the whole process tree and store the same failure.
TEST_F(ProxyTestFixture, HangingChromeIsEndedWithItsTree) {
    ProxyTestLimits limits;
    limits.chrome_ms = 1500;
    // A second service on the same store and registry, so only the limits differ from the
    // fixture's own.
    ProxyTestService quick(*store_, bridges_, nullptr, limits);
    const QString pid_file = dir_.file(QStringLiteral("child.pid"));
    // The script starts a background sleep, records its process id and waits. Ending just the
    // shell would leave the sleep running, and that is what the process id lets the test find out.
    fake_chrome("", "sleep 60 &\necho $! > '" + QFile::encodeName(pid_file) + "'\nwait");
    const ProxyEndpoint p = saved_proxy();
    const QString detail =
        QStringLiteral("代理接口可访问，但谷歌浏览器连接代理超时；已阻止使用本机IP启动账号。");
    EXPECT_EQ(error_of([&] { quick.test_proxy(p); }), detail);
    expect_failure_stored(p, detail, "hanging chrome");
    const qint64 child = chenglan::testing::read_file(pid_file).trimmed().toLongLong();
    // A missing or unreadable file converts to 0, which would make the check below meaningless.
    ASSERT_GT(child, 0);
    EXPECT_FALSE(platform::process_exists(child));

    // A test on a thread that is asked to stop (the window closing) gives up on Chrome at once,
    // long before its limit, and ends the same way.
    limits.chrome_ms = 60000;
    ProxyTestService patient(*store_, bridges_, nullptr, limits);
    // The loop below takes this file as the sign that the script is running, so the one from the
    // first run must go.
    QFile::remove(pid_file);
    QString message;
    // A QThread is needed because the stop request is Qt's thread interruption. The lambda refers
    // to locals declared before the thread, so they outlive it.
    std::unique_ptr<QThread> thread(
        QThread::create([&] { message = error_of([&] { patient.test_proxy(p); }); }));
    QElapsedTimer timer;
    timer.start();
    thread->start();
    while (!QFile::exists(pid_file) && timer.elapsed() < 15000) QThread::msleep(20);
    ASSERT_TRUE(QFile::exists(pid_file));
    // Sent once the script is known to be running, so the interruption hits the wait for the
    // browser and not an earlier step.
    thread->requestInterruption();
    // Also makes reading message below valid, as the thread has finished writing it.
    ASSERT_TRUE(thread->wait(10000));
    EXPECT_LT(timer.elapsed(), 15000);
    EXPECT_EQ(message, detail);
    const qint64 second = chenglan::testing::read_file(pid_file).trimmed().toLongLong();
    EXPECT_FALSE(platform::process_exists(second));
}

// Creating an account must ask the same gate as a launch, and must do so before it leaves traces.
TEST_F(ProxyTestFixture, AccountCreationGoesThroughTheGate) {
    const ProxyEndpoint untested = saved_proxy();
    store_->account_book().add_group(QStringLiteral("组B"));
    store_->account_book().set_group_proxy(QStringLiteral("组B"), untested.proxy_id);
    AccountProxyGate gate(*store_, bridges_);
    // The gate is passed in, so the service takes its proxy decisions from the same object as the
    // launcher would.
    AccountService accounts(dir_.file(QStringLiteral("app")), *store_, &gate);
    // The creation's own text: the proxy's validation text alone.
    EXPECT_EQ(error_of([&] {
                  accounts.create_and_launch(QStringLiteral("组B"), QStringLiteral("新号"));
              }),
              proxy_validation_error(untested));
    // Shorter than the gate's launch message, which adds that a direct start was blocked.
    EXPECT_EQ(proxy_validation_error(untested), QStringLiteral("请先重新检测代理"));

    // Refused before anything exists: no record, no profile folder, no bridge.
    EXPECT_TRUE(store_->account_book().accounts().isEmpty());
    EXPECT_FALSE(QDir(accounts.profile_root()).exists(QStringLiteral("新号")));
    EXPECT_EQ(bridges_.size(), 0);

    // A tested proxy gives the bridge's flags, never the credentials.
    service_->test_proxy(untested);
    // Never added to the account book; the group name is enough to find the proxy flags.
    Account a = Account::make(QStringLiteral("旧号"), QStringLiteral("组B"),
                              dir_.file(QStringLiteral("p")), 0);
    const QStringList flags = accounts.proxy_args(a);
    ASSERT_FALSE(flags.isEmpty());
    // The variable is the copy from before the test, yet it leads to the same bridge, so the
    // changed outcome fields play no part in finding it.
    EXPECT_EQ(flags.first(), QStringLiteral("--proxy-server=") + bridges_.endpoint(untested));
    EXPECT_FALSE(flags.join(' ').contains(kSecret));
}

// Depends on googletest's default of running a suite's tests in the order they are defined; in a
// shuffled run it would see only part of the log.
TEST_F(ProxyTestFixture, PasswordNeverLeaks) {
    // Runs last in this binary: everything logged by the suite so far.
    std::lock_guard<std::mutex> lock(g_log_mutex);
    // The log lock is held here and is not recursive, so nothing in this loop may log through Qt,
    // or capture would block on it.
    for (const QString& line : g_log) EXPECT_FALSE(line.contains(kSecret)) << line.toStdString();
    EXPECT_FALSE(chenglan::testing::read_file(store_->path()).contains(kSecret.toUtf8()));
}
