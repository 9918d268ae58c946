#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <functional>

#include "fake_vendor_services.h"
#include "services/proxies/proxy_authorization_client.h"
#include "services/model/protected_secret.h"
#include "support/error.h"
#include "test_support/temp_dir.h"

using namespace chenglan;
using chenglan::sim::FakeVendorServices;
using chenglan::sim::VendorReply;
using chenglan::testing::TempDir;

namespace {

const QString kSecret = QStringLiteral("Auth-Secret-77");

QString error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return QString();
}

class AuthorizationClient : public ::testing::Test {
  protected:
    void SetUp() override {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir_.file(QStringLiteral("xdg"))));
        vendor_.export_environment();
    }

    ProxyEndpoint managed() const {
        ProxyEndpoint p;
        p.name = QStringLiteral("托管线路");
        p.protocol = QStringLiteral(" HTTP ");
        p.host = QStringLiteral(" 192.0.2.8 ");
        p.port = 7000;
        p.auth_mode = QStringLiteral("username_password");
        p.username = QStringLiteral(" relaypool7788 ");
        p.password_secret = protect_local_secret(kSecret);
        p.detected_country = QStringLiteral("中国");
        p.detected_region = QStringLiteral("四川");
        p.detected_city = QStringLiteral("成都");
        p.region = QStringLiteral("四川 · 成都");
        p.expires_at = QStringLiteral("2030-01-01");
        return p;
    }

    TempDir dir_;
    FakeVendorServices vendor_;
};

}  // namespace

TEST_F(AuthorizationClient, AddressRule) {
    struct Case {
        const char* url;
        QString error;
    } cases[] = {
        {"", QStringLiteral("请填写代理授权服务地址。")},
        {"   ", QStringLiteral("请填写代理授权服务地址。")},
        {"http://127.0.0.1:9", QString()},
        {"http://127.0.0.1:65000/base/", QString()},
        {"http://localhost:8080", QString()},
        {"http://[::1]:8080", QString()},
        {"https://auth.chenglan.example", QString()},
        {"HTTPS://auth.chenglan.example/", QString()},
        {"http://auth.chenglan.example",
         QStringLiteral("本地测试可使用 HTTP；正式代理授权服务必须使用 HTTPS。")},
        {"http://127.0.0.2:80",
         QStringLiteral("本地测试可使用 HTTP；正式代理授权服务必须使用 HTTPS。")},
        {"ftp://127.0.0.1",
         QStringLiteral("本地测试可使用 HTTP；正式代理授权服务必须使用 HTTPS。")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { ProxyAuthorizationClient client(QString::fromUtf8(c.url)); }),
                  c.error)
            << c.url;
    }
    ProxyAuthorizationClient trimmed(QStringLiteral(" http://127.0.0.1:9/x// "));
    EXPECT_EQ(trimmed.base_url(), QStringLiteral("http://127.0.0.1:9/x"));
    EXPECT_EQ(ProxyAuthorizationClient(QStringLiteral("http://127.0.0.1:9"), 1).timeout_seconds(),
              3);
}

TEST_F(AuthorizationClient, DetectPublicIpFallsBackToTheIpv4Echo) {
    ProxyAuthorizationClient client(vendor_.direct_origin());
    // The IPv6-capable echo is a *.sim.test name, unreachable without the proxy: the IPv4 one
    // answers.
    EXPECT_EQ(client.detect_public_ip(), QStringLiteral("198.51.100.10"));
    EXPECT_EQ(vendor_.requests(QStringLiteral("/ip4")).size(), 1u);

    // The first endpoint that answers with an address wins.
    qputenv("CHENGLAN_IP_ECHO_URL", (vendor_.direct_origin() + "/ip64?format=json").toUtf8());
    vendor_.set_public_ip(QStringLiteral("2001:db8::7"));
    EXPECT_EQ(client.detect_public_ip(), QStringLiteral("2001:db8::7"));
    EXPECT_EQ(vendor_.requests(QStringLiteral("/ip4")).size(), 1u);

    // Neither gives an address: the last error's text follows the prefix.
    vendor_.set_public_ip(QStringLiteral("garbage"));
    EXPECT_EQ(error_of([&] { client.detect_public_ip(); }),
              QStringLiteral("无法读取本机公网出口IP：公网IP接口没有返回有效的IP地址。"));
    qputenv("CHENGLAN_IP_ECHO_V4_URL", "http://127.0.0.1:1/ip4");
    EXPECT_TRUE(error_of([&] {
                    client.detect_public_ip();
                }).startsWith(QStringLiteral("无法读取本机公网出口IP：")));
}

TEST_F(AuthorizationClient, RequestCarriesTheProxyAndTheUnprotectedPassword) {
    ProxyAuthorizationClient client(vendor_.direct_origin() + QStringLiteral("/"));
    vendor_.script_authorization({VendorReply::json({{"authorized", true}})});
    client.authorize(QStringLiteral(" 账号A "), QStringLiteral(" 198.51.100.10 "), managed());
    const auto sent = vendor_.requests(QStringLiteral("/api/client/whitelist/check"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, QStringLiteral("POST"));
    const Json expected = {
        {"publicIp", "198.51.100.10"},
        {"accountLabel", "账号A"},
        {"requestedProxy",
         {{"protocol", "http"},
          {"host", "192.0.2.8"},
          {"port", 7000},
          {"username", "relaypool7788"},
          {"password", kSecret.toStdString()}}},
    };
    EXPECT_EQ(sent[0].json, expected);

    // A whitelist proxy sends an empty password; without a proxy there is no requestedProxy.
    vendor_.clear_requests();
    ProxyEndpoint whitelist = managed();
    whitelist.auth_mode = QStringLiteral("ip_whitelist");
    whitelist.protocol.clear();
    vendor_.script_authorization(
        {VendorReply::json({{"authorized", true}}), VendorReply::json({{"authorized", true}})});
    client.authorize(QStringLiteral("a"), QStringLiteral("198.51.100.10"), whitelist);
    EXPECT_EQ(error_of([&] {
                  client.authorize(QStringLiteral("a"), QStringLiteral("198.51.100.10"),
                                   std::nullopt);
              }),
              QStringLiteral("白名单同步成功，但本地没有可使用的代理配置。"));
    const auto both = vendor_.requests(QStringLiteral("/api/"));
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].json["requestedProxy"]["password"], "");
    EXPECT_EQ(both[0].json["requestedProxy"]["protocol"], "http");
    EXPECT_FALSE(both[1].json.contains("requestedProxy"));

    // No address given: a fresh read through the echo.
    vendor_.clear_requests();
    vendor_.script_authorization({VendorReply::json({{"authorized", true}})});
    client.authorize(QStringLiteral("a"), QString(), managed());
    EXPECT_EQ(vendor_.requests(QStringLiteral("/api/"))[0].json["publicIp"], "198.51.100.10");
}

TEST_F(AuthorizationClient, RefusalsAndFailures) {
    ProxyAuthorizationClient client(vendor_.direct_origin());
    struct Case {
        const char* what;
        std::vector<VendorReply> replies;
        QString label;
        QString ip;
        QString error;
    } cases[] = {
        {"empty label",
         {},
         "  ",
         "198.51.100.10",
         QStringLiteral("小红书账号名称为空，无法分配代理IP。")},
        {"bad address", {}, "a", "300.1.1.1", QStringLiteral("本机公网出口IP格式无效。")},
        {"200 not authorized, no code or message",
         {VendorReply::json({{"authorized", false}})},
         "a",
         "198.51.100.10",
         QStringLiteral("代理授权失败（HTTP_200）：代理白名单验证失败")},
        {"empty body",
         {VendorReply::text(200, "")},
         "a",
         "198.51.100.10",
         QStringLiteral("代理授权失败（HTTP_200）：代理白名单验证失败")},
        {"authorized as text is not true",
         {VendorReply::json({{"authorized", "true"}})},
         "a",
         "198.51.100.10",
         QStringLiteral("代理授权失败（HTTP_200）：代理白名单验证失败")},
        {"refusal with code and message",
         {VendorReply::json(
             {{"authorized", false}, {"code", "IP_LIMIT"}, {"message", "白名单已满"}})},
         "a",
         "198.51.100.10",
         QStringLiteral("代理授权失败（IP_LIMIT）：白名单已满")},
        {"numeric code",
         {VendorReply::json({{"authorized", false}, {"code", 40301}})},
         "a",
         "198.51.100.10",
         QStringLiteral("代理授权失败（40301）：代理白名单验证失败")},
        {"error status wins over authorized",
         {VendorReply::json({{"authorized", true}, {"message", "维护中"}}, 503)},
         "a",
         "198.51.100.10",
         QStringLiteral("代理授权失败（HTTP_503）：维护中")},
        {"not JSON",
         {VendorReply::text(200, "<html>oops</html>")},
         "a",
         "198.51.100.10",
         QStringLiteral("代理授权服务连接失败：")},
    };
    for (const Case& c : cases) {
        vendor_.script_authorization(c.replies);
        const QString got = error_of([&] { client.authorize(c.label, c.ip, managed()); });
        if (c.error.endsWith(QStringLiteral("：")) && !c.error.contains(QStringLiteral("（"))) {
            EXPECT_TRUE(got.startsWith(c.error)) << c.what << ": " << got.toStdString();
        } else {
            EXPECT_EQ(got, c.error) << c.what;
        }
        EXPECT_FALSE(got.contains(kSecret)) << c.what;
    }
    ProxyAuthorizationClient dead(QStringLiteral("http://127.0.0.1:1"));
    const QString refused = error_of(
        [&] { dead.authorize(QStringLiteral("a"), QStringLiteral("198.51.100.10"), managed()); });
    EXPECT_TRUE(refused.startsWith(QStringLiteral("代理授权服务连接失败：")))
        << refused.toStdString();
}

TEST_F(AuthorizationClient, GrantUpdatesACopy) {
    ProxyAuthorizationClient client(vendor_.direct_origin());
    struct Case {
        const char* what;
        Json reply;
        QString provider;
        QString expires;
        QString last_ip;
        QString region;
        QString country, detected_region, city;
    } cases[] = {
        {"bare grant keeps everything",
         {{"authorized", true}},
         "代理管理后台",
         "2030-01-01",
         "",
         "四川 · 成都",
         "中国",
         "四川",
         "成都"},
        {"expiresAt and exitIp",
         {{"authorized", true},
          {"provider", "池A"},
          {"expiresAt", " 2031-02-03 "},
          {"exitIp", "203.0.113.9"},
          {"proxyIp", "203.0.113.1"}},
         "池A",
         "2031-02-03",
         "203.0.113.9",
         "四川 · 成都",
         "中国",
         "四川",
         "成都"},
        {"expireTime in Unix seconds, proxyIp",
         {{"authorized", true}, {"expireTime", 1700000000}, {"proxyIp", "203.0.113.1"}},
         "代理管理后台",
         "1700000000",
         "203.0.113.1",
         "四川 · 成都",
         "中国",
         "四川",
         "成都"},
        {"expires_at last",
         {{"authorized", true}, {"expires_at", "2032-01-01"}},
         "代理管理后台",
         "2032-01-01",
         "",
         "四川 · 成都",
         "中国",
         "四川",
         "成都"},
        {"location from the reply, province as region",
         {{"authorized", true},
          {"country", "China"},
          {"province", "Chongqing Shi"},
          {"city", "Yuzhong"}},
         "代理管理后台",
         "2030-01-01",
         "",
         "重庆 · 渝中",
         "China",
         "Chongqing Shi",
         "Yuzhong"},
        {"region wins over province, missing city falls back",
         {{"authorized", true}, {"region", "Beijing"}, {"province", "Hebei"}},
         "代理管理后台",
         "2030-01-01",
         "",
         "北京 · 成都",
         "中国",
         "Beijing",
         "成都"},
    };
    for (const Case& c : cases) {
        vendor_.script_authorization({VendorReply::json(c.reply)});
        const ProxyEndpoint in = managed();
        const double before = QDateTime::currentMSecsSinceEpoch() / 1000.0;
        const ProxyEndpoint out =
            client.authorize(QStringLiteral("a"), QStringLiteral("198.51.100.10"), in);
        EXPECT_EQ(out.status, QStringLiteral("白名单已同步")) << c.what;
        EXPECT_EQ(
            out.status_detail,
            QStringLiteral("本机出口IP 198.51.100.10 已同步到本软件代理白名单；服务提供方：") +
                c.provider)
            << c.what;
        EXPECT_GE(out.last_checked, before - 1) << c.what;
        EXPECT_EQ(out.expires_at, c.expires) << c.what;
        EXPECT_EQ(out.last_ip, c.last_ip) << c.what;
        EXPECT_EQ(out.region, c.region) << c.what;
        EXPECT_EQ(out.detected_country, c.country) << c.what;
        EXPECT_EQ(out.detected_region, c.detected_region) << c.what;
        EXPECT_EQ(out.detected_city, c.city) << c.what;
        EXPECT_EQ(out.proxy_id, in.proxy_id) << c.what;
        EXPECT_EQ(out.password_secret, in.password_secret) << c.what;
    }
}
