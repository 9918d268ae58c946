#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <functional>

#include "services/proxies/proxy_ops.h"
#include "support/error.h"

using namespace chenglan;

namespace {

const QString kUnrecognised =
    QStringLiteral("无法识别代理格式。请粘贴 HTTP/SOCKS5 地址、IP|端口|用户名|密码，或 IP:端口。");
const QString kBadHostPort = QStringLiteral("代理 IP/域名或端口无效。");
const QString kPairs = QStringLiteral("代理用户名和密码必须同时存在。");
const QString kProtocol = QStringLiteral("代理协议只支持 HTTP、HTTPS 或 SOCKS5。");
const QString kPipe = QStringLiteral("竖线格式应为：IP|端口|用户名|密码。");
const QString kPortDigits = QStringLiteral("代理端口必须是数字。");

ProxyEndpoint proxy(const QString& protocol, const QString& host, int port) {
    ProxyEndpoint p;
    p.protocol = protocol;
    p.host = host;
    p.port = port;
    return p;
}

// A proxy as a passing test leaves it.
ProxyEndpoint ready_proxy() {
    ProxyEndpoint p = proxy(QStringLiteral("socks5"), QStringLiteral("203.0.113.7"), 1080);
    p.auth_mode = QStringLiteral("username_password");
    p.username = QStringLiteral("alice");
    p.password_secret = QStringLiteral("dpapi:AAAA");
    p.status = QStringLiteral("连接正常");
    p.last_checked = 1700000000.0;
    p.last_ip = QStringLiteral("203.0.113.9");
    p.validated_fingerprint = proxy_fingerprint(p);
    return p;
}

QString error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return QString();
}

const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1750000000);

}  // namespace

TEST(ProxyServer, NormalisesProtocolAndRefusesIncompleteAddresses) {
    struct Case {
        QString protocol, host;
        int port;
        QString expected;
    } cases[] = {
        {"http", "1.2.3.4", 8080, "http://1.2.3.4:8080"},
        {" SOCKS5 ", " proxy.example ", 1080, "socks5://proxy.example:1080"},
        {"HTTPS", "h", 443, "https://h:443"},
        {"", "h", 1, "http://h:1"},
        {"socks4", "h", 65535, "http://h:65535"},
        {"http", "  ", 80, ""},
        {"http", "h", 0, ""},
        {"http", "h", 65536, ""},
        {"http", "h", -1, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(proxy_server(proxy(c.protocol, c.host, c.port)), c.expected)
            << c.protocol.toStdString() << " " << c.host.toStdString() << " " << c.port;
    }
}

TEST(ProxyDisplay, FirstMatchingRowWins) {
    auto make = [](auto change) {
        ProxyEndpoint p = ready_proxy();
        change(p);
        return p;
    };
    struct Case {
        const char* what;
        ProxyEndpoint p;
        QString expected;
    } cases[] = {
        {"disabled and expired", make([](ProxyEndpoint& p) {
             p.enabled = false;
             p.expires_at = QStringLiteral("1000");
         }),
         QStringLiteral("已停用")},
        {"expired and incomplete", make([](ProxyEndpoint& p) {
             p.expires_at = QStringLiteral("2001-01-01");
             p.host.clear();
         }),
         QStringLiteral("已过期")},
        {"incomplete", make([](ProxyEndpoint& p) { p.port = 0; }), QStringLiteral("配置不完整")},
        {"tested with exit ip", ready_proxy(), QStringLiteral("正常 · 203.0.113.9")},
        {"tested without exit ip", make([](ProxyEndpoint& p) { p.last_ip.clear(); }),
         QStringLiteral("连接正常")},
        {"failed", make([](ProxyEndpoint& p) { p.status = QStringLiteral("检测失败"); }),
         QStringLiteral("检测失败")},
        {"empty status", make([](ProxyEndpoint& p) { p.status.clear(); }),
         QStringLiteral("待检测")},
    };
    for (const Case& c : cases) EXPECT_EQ(proxy_display(c.p), c.expected) << c.what;
}

TEST(ProxyFingerprint, CoversConnectionFieldsOnly) {
    const ProxyEndpoint base = ready_proxy();
    const QString fp = proxy_fingerprint(base);
    EXPECT_EQ(fp.size(), 64);
    EXPECT_EQ(fp, fp.toLower());

    // Same digest as the seven lines hashed by hand.
    const QByteArray lines = "socks5\n203.0.113.7\n1080\nusername_password\nalice\ndpapi:AAAA\n";
    EXPECT_EQ(fp, QString::fromLatin1(
                      QCryptographicHash::hash(lines, QCryptographicHash::Sha256).toHex()));

    struct Case {
        const char* what;
        std::function<void(ProxyEndpoint&)> change;
        bool changes;
    } cases[] = {
        {"name", [](ProxyEndpoint& p) { p.name = QStringLiteral("新名字"); }, false},
        {"region", [](ProxyEndpoint& p) { p.region = QStringLiteral("上海"); }, false},
        {"enabled", [](ProxyEndpoint& p) { p.enabled = false; }, false},
        {"status and results", [](ProxyEndpoint& p) {
             p.status = QStringLiteral("检测失败");
             p.last_ip = QStringLiteral("1.1.1.1");
             p.latency_ms = 99;
         }, false},
        {"host case and spaces", [](ProxyEndpoint& p) { p.host = QStringLiteral(" 203.0.113.7 "); }, false},
        {"protocol case", [](ProxyEndpoint& p) { p.protocol = QStringLiteral("SOCKS5"); }, false},
        {"username spaces", [](ProxyEndpoint& p) { p.username = QStringLiteral(" alice "); }, false},
        {"port", [](ProxyEndpoint& p) { p.port = 1081; }, true},
        {"username case", [](ProxyEndpoint& p) { p.username = QStringLiteral("Alice"); }, true},
        {"password re-entered", [](ProxyEndpoint& p) { p.password_secret = QStringLiteral("dpapi:BBBB"); }, true},
        {"auth mode", [](ProxyEndpoint& p) { p.auth_mode = QStringLiteral("ip_whitelist"); }, true},
        {"expected ip", [](ProxyEndpoint& p) { p.expected_ip = QStringLiteral("9.9.9.9"); }, true},
        {"host", [](ProxyEndpoint& p) { p.host = QStringLiteral("203.0.113.8"); }, true},
    };
    for (const Case& c : cases) {
        ProxyEndpoint p = base;
        c.change(p);
        EXPECT_EQ(proxy_fingerprint(p) != fp, c.changes) << c.what;
    }
    ProxyEndpoint host_case = proxy(QStringLiteral("http"), QStringLiteral("Proxy.Example"), 80);
    ProxyEndpoint host_lower = proxy(QStringLiteral("http"), QStringLiteral("proxy.example"), 80);
    EXPECT_EQ(proxy_fingerprint(host_case), proxy_fingerprint(host_lower));
}

TEST(ProxyExpiry, ReadsNumbersAndIsoDates) {
    const QDateTime local_now(QDate(2025, 6, 15), QTime(12, 0), Qt::LocalTime);
    const qint64 now_s = local_now.toSecsSinceEpoch();
    struct Case {
        QString expires;
        bool expired;
    } cases[] = {
        {"", false},
        {"   ", false},
        {QString::number(now_s - 10), true},            // ten digits: seconds
        {QString::number(now_s + 1000), false},
        {QString::number(now_s), true},                 // at now counts as expired
        {QString::number((now_s - 10) * 1000), true},   // thirteen digits: milliseconds
        {QString::number((now_s + 1000) * 1000), false},
        {QString::number(now_s - 10) + ".5", true},     // decimal
        {"2025-06-14", true},                           // a date means its midnight
        {"2025-06-15", true},
        {"2025-06-16", false},
        {"2025-06-15T11:59:59", true},                  // local wall-clock time
        {"2025-06-15 12:00:01", false},
        {"2099-01-01T00:00:00Z", false},
        {"2001-01-01T00:00:00Z", true},
        {"2001-01-01T00:00:00+08:00", true},
        {"2099-12-31T23:59:59.123456-05:00", false},
        {"next tuesday", false},
        {"2025-13-40", false},
        {"永久", false},
    };
    for (const Case& c : cases) {
        ProxyEndpoint p;
        p.expires_at = c.expires;
        EXPECT_EQ(proxy_explicit_expired(p, local_now), c.expired) << c.expires.toStdString();
    }
    // A zone offset compares instants, not wall-clock texts.
    const QDateTime utc_now(QDate(2030, 1, 1), QTime(10, 0), Qt::UTC);
    ProxyEndpoint p;
    p.expires_at = QStringLiteral("2030-01-01T17:30:00+08:00");  // 09:30 UTC
    EXPECT_TRUE(proxy_explicit_expired(p, utc_now));
    p.expires_at = QStringLiteral("2030-01-01T10:30:00Z");
    EXPECT_FALSE(proxy_explicit_expired(p, utc_now));
}

TEST(ProxyValidation, FirstFailingCheckDecides) {
    const QString retest = QStringLiteral("请先重新检测代理");
    struct Case {
        const char* what;
        std::function<void(ProxyEndpoint&)> change;
        QString expected;
    } cases[] = {
        {"ready", [](ProxyEndpoint&) {}, QString()},
        {"disabled wins over everything", [](ProxyEndpoint& p) {
             p.enabled = false;
             p.status = QStringLiteral("检测失败");
         }, QStringLiteral("代理已停用，请先启用并重新检测代理")},
        {"untested", [](ProxyEndpoint& p) { p.status = QStringLiteral("待检测"); }, retest},
        {"whitelist synced", [](ProxyEndpoint& p) { p.status = QStringLiteral("白名单已同步"); }, retest},
        {"never checked", [](ProxyEndpoint& p) { p.last_checked = 0; }, retest},
        {"no validated fingerprint", [](ProxyEndpoint& p) { p.validated_fingerprint.clear(); }, retest},
        {"modified", [](ProxyEndpoint& p) { p.port = 2080; },
         QStringLiteral("代理配置已修改，请先重新检测代理")},
        {"expired", [](ProxyEndpoint& p) { p.expires_at = QStringLiteral("1000000000"); },
         QStringLiteral("代理已过期，请先重新检测代理")},
        {"no exit ip", [](ProxyEndpoint& p) { p.last_ip.clear(); },
         QStringLiteral("代理没有保存出口IP，请先重新检测代理")},
        {"renamed stays ready", [](ProxyEndpoint& p) { p.name = QStringLiteral("改名"); }, QString()},
    };
    for (const Case& c : cases) {
        ProxyEndpoint p = ready_proxy();
        c.change(p);
        EXPECT_EQ(proxy_validation_error(p, kNow), c.expected) << c.what;
    }
}

TEST(ParseProxyText, AcceptsTheThreeForms) {
    struct Case {
        QString text;
        QString protocol, host;
        int port;
        QString username, password, auth_mode;
    } cases[] = {
        {"1.2.3.4:8080", "http", "1.2.3.4", 8080, "", "", "ip_whitelist"},
        {"  proxy.example:3128  ", "http", "proxy.example", 3128, "", "", "ip_whitelist"},
        {"SOCKS5://user:p%40ss@Host.Example:1080", "socks5", "host.example", 1080, "user", "p@ss",
         "username_password"},
        {"https://u%3Ax:%E5%AF%86@10.0.0.1:443", "https", "10.0.0.1", 443, "u:x",
         QStringLiteral("密"), "username_password"},
        {"http://[2001:db8::1]:8080", "http", "2001:db8::1", 8080, "", "", "ip_whitelist"},
        {"socks5://a:b@[::1]:1", "socks5", "::1", 1, "a", "b", "username_password"},
        {"5.6.7.8|9000|User|Pa%40ss", "http", "5.6.7.8", 9000, "User", "Pa%40ss",
         "username_password"},
        {" Host.Example | 65535 |  | ", "http", "Host.Example", 65535, "", "", "ip_whitelist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        ParsedProxyText r;
        ASSERT_NO_THROW(r = parse_proxy_text(c.text));
        EXPECT_EQ(r.protocol, c.protocol);
        EXPECT_EQ(r.host, c.host);
        EXPECT_EQ(r.port, c.port);
        EXPECT_EQ(r.username, c.username);
        EXPECT_EQ(r.password, c.password);
        EXPECT_EQ(r.auth_mode, c.auth_mode);
    }
}

TEST(ParseProxyText, RefusesWithTheOperatorsMessage) {
    struct Case {
        QString text, message;
    } cases[] = {
        {"", QStringLiteral("请粘贴代理地址。")},
        {"   ", QStringLiteral("请粘贴代理地址。")},
        {"http://user@1.2.3.4:8080", kPairs},
        {"http://:pass@1.2.3.4:8080", kPairs},
        {"1.2.3.4|8080|user|", kPairs},
        {"http://1.2.3.4", kBadHostPort},
        {"http://1.2.3.4:0", kBadHostPort},
        {"http://:8080", kBadHostPort},
        {"user:pass@1.2.3.4:8080", kUnrecognised},
        {"1.2.3.4:0", kBadHostPort},
        {"1.2.3.4:65536", kBadHostPort},
        {"1.2.3.4:123456", kUnrecognised},
        {"1.2.3.4", kUnrecognised},
        {"1.2.3.4 :80", kUnrecognised},
        {"::1:80", kUnrecognised},
        {"socks4://1.2.3.4:1080", kProtocol},
        {"ftp://1.2.3.4:21", kProtocol},
        {"1.2.3.4|8080|user", kPipe},
        {"1.2.3.4|8080|user|pass|extra", kPipe},
        {"1.2.3.4|port|user|pass", kPortDigits},
        {"1.2.3.4|0|user|pass", kBadHostPort},
        {"|8080|user|pass", kBadHostPort},
        // Far longer than any line of proxy text, and quick to refuse.
        {QStringLiteral("socks5://") + QStringLiteral("名字:密码@").repeated(2000) + "1.2.3.4:1080",
         kUnrecognised},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { parse_proxy_text(c.text); }), c.message) << c.text.toStdString();
    }
}

TEST(ParseProxyText, InvalidUrlPortNeverEchoesThePassword) {
    for (const QString& text : {QStringLiteral("http://u:TopSecret9@1.2.3.4:99999"),
                               QStringLiteral("http://u:TopSecret9@1.2.3.4:8x")}) {
        const QString message = error_of([&] { parse_proxy_text(text); });
        EXPECT_FALSE(message.isEmpty());
        EXPECT_FALSE(message.contains(QStringLiteral("TopSecret9"))) << message.toStdString();
    }
}

TEST(ManagedProxy, MatchesUsernameIgnoringCaseAndSpaces) {
    ProxyEndpoint p;
    struct Case {
        QString stored, configured;
        bool managed;
    } cases[] = {
        {"relaypool7788", kManagedProxyUsername, true},
        {"  RelayPool7788 ", kManagedProxyUsername, true},
        {"relaypool77889", kManagedProxyUsername, false},
        {"", kManagedProxyUsername, false},
        {"Pool-B", " pool-b ", true},
        {"relaypool7788", "pool-b", false},
    };
    for (const Case& c : cases) {
        p.username = c.stored;
        EXPECT_EQ(is_managed_proxy(&p, c.configured), c.managed) << c.stored.toStdString();
    }
    EXPECT_FALSE(is_managed_proxy(nullptr));
}
