/*
 * Checks that a browser is never started on the machine's own connection when its account is bound
 * to a proxy that cannot be used. Proxies and accounts go into a real JsonStore; AccountProxyGate
 * then finds the proxy of an account, decides whether it is ready, and yields Chrome's switches or
 * throws Error. The last test calls chrome_proxy_arguments directly, without the gate's readiness
 * checks, to examine the switches themselves. Both paths share one ProxyBridgeRegistry, which
 * supplies a local address for proxies that need a password, so that credentials stay off the
 * command line.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <functional>

#include "services/config/json_store.h"
#include "services/browser/proxy_gate.h"
#include "services/proxies/proxy_ops.h"
#include "services/model/protected_secret.h"
#include "support/error.h"
#include "test_support/temp_dir.h"

using namespace chenglan;
using chenglan::testing::TempDir;

namespace {

// The gate appends this to each reason for a proxy that is not ready, so the cases below list only
// the reason.
const QString kBlocked = QStringLiteral("；已阻止使用本机直连启动。");
const QString kSecret = QStringLiteral("Gate-Secret-42");

class LaunchGate : public ::testing::Test {
protected:
    void SetUp() override {
        // qgetenv returns an empty value both for an unset and for an empty variable, so whether
        // it was set has to be remembered separately for TearDown.
        had_xdg_ = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        saved_xdg_ = qgetenv("XDG_CONFIG_HOME");
        // Redirected before the store is created, so nothing in these tests reads or writes the
        // real user's configuration folder.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir_.file(QStringLiteral("xdg"))));
        store_ = std::make_unique<JsonStore>(dir_.file(QStringLiteral("config.json")));
    }
    void TearDown() override {
        // The bridges are shut down while the redirected folder is still in force; the environment
        // is restored afterwards.
        registry_.close();
        if (had_xdg_) {
            qputenv("XDG_CONFIG_HOME", saved_xdg_);
        } else {
            qunsetenv("XDG_CONFIG_HOME");
        }
    }

    // A proxy as a passing test leaves it.
    ProxyEndpoint ready(const QString& protocol, bool credentials) {
        ProxyEndpoint p;
        p.name = QStringLiteral("线路");
        p.protocol = protocol;
        p.host = QStringLiteral("198.51.100.4");
        p.port = 8000;
        if (credentials) {
            p.auth_mode = QStringLiteral("username_password");
            p.username = QStringLiteral("buyer");
            p.password_secret = protect_local_secret(kSecret);
        }
        p.status = QStringLiteral("连接正常");
        p.last_checked = 1700000000.0;
        p.last_ip = QStringLiteral("198.51.100.99");
        // Comes after the protocol, address and credentials are set, since the fingerprint
        // describes the proxy as tested. Changing such a field later makes the stored value stale.
        p.validated_fingerprint = proxy_fingerprint(p);
        return p;
    }

    // An account in a group of its own bound to `proxy_id` ("" for none): the store gives every
    // group a binding, and a binding decides over the account's own field.
    Account account_with(const QString& proxy_id) {
        // The counter makes the group, name, profile folder and port unique: the first account
        // gets 组1, p1 and port 12001.
        ++accounts_;
        const QString group = QStringLiteral("组%1").arg(accounts_);
        store_->account_book().add_group(group);
        if (!proxy_id.isEmpty()) store_->account_book().set_group_proxy(group, proxy_id);
        Account a = Account::make(QStringLiteral("账号%1").arg(accounts_), group,
                                  dir_.file(QStringLiteral("p%1").arg(accounts_)), 12000 + accounts_);
        a.proxy_id = proxy_id;
        store_->account_book().upsert_account(a);
        return a;
    }

    TempDir dir_;
    bool had_xdg_ = false;
    QByteArray saved_xdg_;
    std::unique_ptr<JsonStore> store_;
    int accounts_ = 0;
    ProxyBridgeRegistry registry_;
};

// Returns the message of a thrown Error, or an empty string when nothing was thrown. Checks for a
// refusal therefore also need the text to be non-empty or to match.
QString error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return QString();
}

}  // namespace

// Starts each case from a proxy that passes and spoils it, so the reason reported can be traced to
// that change. The first case changes nothing and proves that the starting point is accepted.
TEST_F(LaunchGate, RefusesEveryProxyThatIsNotReady) {
    struct Case {
        const char* what;
        // The never-tested case also clears the fingerprint, yet expects the plain request for a
        // test: that reason wins over the one about a changed configuration. Changing the host
        // alone leaves the old fingerprint and gives the latter.
        std::function<void(ProxyEndpoint&)> change;
        QString reason;
    } cases[] = {
        {"ready", [](ProxyEndpoint&) {}, QString()},
        {"disabled", [](ProxyEndpoint& p) { p.enabled = false; },
         QStringLiteral("代理已停用，请先启用并重新检测代理")},
        {"never tested", [](ProxyEndpoint& p) {
             p.status = QStringLiteral("待检测");
             p.last_checked = 0;
             p.validated_fingerprint.clear();
         }, QStringLiteral("请先重新检测代理")},
        {"test failed", [](ProxyEndpoint& p) { p.status = QStringLiteral("检测失败"); },
         QStringLiteral("请先重新检测代理")},
        {"fingerprint changed", [](ProxyEndpoint& p) { p.host = QStringLiteral("198.51.100.5"); },
         QStringLiteral("代理配置已修改，请先重新检测代理")},
        {"expired", [](ProxyEndpoint& p) { p.expires_at = QStringLiteral("2001-01-01T00:00:00Z"); },
         QStringLiteral("代理已过期，请先重新检测代理")},
        {"no exit ip", [](ProxyEndpoint& p) { p.last_ip.clear(); },
         QStringLiteral("代理没有保存出口IP，请先重新检测代理")},
    };
    AccountProxyGate gate(*store_, registry_);
    for (const Case& c : cases) {
        ProxyEndpoint p = ready(QStringLiteral("http"), true);
        c.change(p);
        store_->account_book().upsert_proxy(p);
        const Account a = account_with(p.proxy_id);
        // Looking up the proxy succeeds even when it is not ready; the refusal comes only when the
        // arguments are asked for.
        ASSERT_TRUE(gate.proxy_for(a).has_value()) << c.what;
        const QString message = error_of([&] { gate.proxy_args(a); });
        if (c.reason.isEmpty()) {
            EXPECT_EQ(message, QString()) << c.what;
            EXPECT_EQ(gate.resolve_proxy(a)->proxy_id, p.proxy_id);
        } else {
            EXPECT_EQ(message, c.reason + kBlocked) << c.what;
        }
    }
}

TEST_F(LaunchGate, MissingAndAbsentProxies) {
    AccountProxyGate gate(*store_, registry_);
    const Account direct = account_with(QString());
    EXPECT_FALSE(gate.proxy_for(direct).has_value());
    EXPECT_FALSE(gate.resolve_proxy(direct).has_value());
    EXPECT_EQ(gate.proxy_args(direct), QStringList()) << "no proxy bound: direct connection";

    // A configuration file whose group binding names a proxy that is not stored.
    const QString orphan_config = dir_.file(QStringLiteral("orphan.json"));
    chenglan::testing::write_file(orphan_config, QStringLiteral(R"({
        "accounts": [{"name": "孤", "group": "孤组", "profile_dir": "/x/orphan",
                      "proxy_id": "0123456789abcdef0123456789abcdef"}],
        "groups": ["孤组"],
        "group_proxy_bindings": {"孤组": "0123456789abcdef0123456789abcdef"},
        "group_proxy_enabled": {"孤组": true}})").toUtf8());
    JsonStore orphan_store(orphan_config);
    AccountProxyGate orphan_gate(orphan_store, registry_);
    const Account orphan = orphan_store.account_book().accounts().value(0);
    // Makes sure that the store keeps the dangling id. If it were dropped on loading, the account
    // would count as unbound and the checks below would say nothing.
    ASSERT_EQ(orphan_store.account_book().effective_proxy_id(orphan),
              QStringLiteral("0123456789abcdef0123456789abcdef"));
    // The lookup reports a missing proxy just as it reports no binding, with an empty result. Only
    // resolve_proxy and proxy_args tell the two apart, by throwing for the dangling one.
    EXPECT_FALSE(orphan_gate.proxy_for(orphan).has_value());
    EXPECT_EQ(error_of([&] { orphan_gate.resolve_proxy(orphan); }),
              QStringLiteral("账号分组绑定的代理IP已经不存在，已阻止使用本机直连启动。"));
    EXPECT_EQ(error_of([&] { orphan_gate.proxy_args(orphan); }),
              QStringLiteral("账号分组绑定的代理IP已经不存在，已阻止使用本机直连启动。"));

    // Bound through the group, then the proxy deleted.
    ProxyEndpoint p = ready(QStringLiteral("socks5"), false);
    store_->account_book().upsert_proxy(p);
    store_->account_book().add_group(QStringLiteral("组A"));
    store_->account_book().set_group_proxy(QStringLiteral("组A"), p.proxy_id);
    Account grouped = Account::make(QStringLiteral("组员"), QStringLiteral("组A"),
                                    dir_.file(QStringLiteral("grouped")), 12999);
    store_->account_book().upsert_account(grouped);
    EXPECT_EQ(gate.resolve_proxy(grouped)->proxy_id, p.proxy_id);
    store_->account_book().delete_proxy(p.proxy_id);
    // Deleting a proxy may also clear the group's binding, and then the account is simply unbound.
    // The message applies only while an id is still in effect.
    if (!store_->account_book().effective_proxy_id(grouped).isEmpty()) {
        EXPECT_EQ(error_of([&] { gate.resolve_proxy(grouped); }),
                  QStringLiteral("账号分组绑定的代理IP已经不存在，已阻止使用本机直连启动。"));
    }
}

TEST_F(LaunchGate, ChromeArgumentsUseTheBridgeOnlyForCredentials) {
    // These switches must follow the server argument in this order, whatever the protocol. With
    // the server before them and the bypass list after them the list has 1 + 6 + 1 = 8 entries.
    const QStringList tail{
        QStringLiteral("--disable-background-networking"),
        QStringLiteral("--disable-component-update"),
        QStringLiteral("--disable-sync"),
        QStringLiteral("--disable-default-apps"),
        QStringLiteral("--metrics-recording-only"),
        QStringLiteral("--disable-domain-reliability"),
    };
    struct Case {
        QString protocol;
        bool credentials;
        QString server;  // empty: expect the bridge
    } cases[] = {
        {"http", false, "http://198.51.100.4:8000"},
        {"https", false, "https://198.51.100.4:8000"},
        {"socks5", false, "socks5://198.51.100.4:8000"},
        {"http", true, ""},
        {"socks5", true, ""},
    };
    for (const Case& c : cases) {
        const ProxyEndpoint p = ready(c.protocol, c.credentials);
        const QStringList args = chrome_proxy_arguments(p, registry_);
        ASSERT_EQ(args.size(), 8) << c.protocol.toStdString();
        // Asking the registry again must give the address already used in the arguments, so one
        // proxy has to keep one bridge between calls.
        const QString expected_server =
            c.server.isEmpty() ? registry_.endpoint(p) : c.server;
        EXPECT_EQ(args[0], QStringLiteral("--proxy-server=") + expected_server);
        if (c.server.isEmpty()) {
            // The bridge is an HTTP proxy on loopback even when the proxy behind it speaks SOCKS5.
            EXPECT_TRUE(args[0].startsWith(QStringLiteral("--proxy-server=http://127.0.0.1:")));
        }
        EXPECT_EQ(args.mid(1, 6), tail);
        EXPECT_TRUE(args[7].startsWith(QStringLiteral("--proxy-bypass-list=")));
        EXPECT_EQ(args[7].section(QLatin1Char('='), 1).split(QLatin1Char(';')).size(), 6);
        EXPECT_FALSE(args.join(QLatin1Char(' ')).contains(kSecret));
        EXPECT_FALSE(args.join(QLatin1Char(' ')).contains(QStringLiteral("buyer")));
    }

    // The bridge speaks no TLS: an https proxy with a password is refused, never sent in clear.
    try {
        // Written in capitals on purpose: the protocol has to be recognised whatever its case, or
        // this combination would slip past the refusal.
        chrome_proxy_arguments(ready(QStringLiteral("HTTPS"), true), registry_);
        ADD_FAILURE() << "an https proxy with a password was accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), QStringLiteral("HTTPS 代理暂不支持用户名密码认证，请改用 HTTP / "
                                              "SOCKS5 协议或 IP 白名单认证。"));
    }

    ProxyEndpoint disabled = ready(QStringLiteral("http"), true);
    disabled.enabled = false;
    // At this level a disabled or absent proxy gives an empty list and no error. Refusing a
    // disabled proxy is the gate's work, so a caller that skips the gate would get a direct
    // connection.
    EXPECT_EQ(chrome_proxy_arguments(disabled, registry_), QStringList());
    EXPECT_EQ(chrome_proxy_arguments(std::nullopt, registry_), QStringList());

    const QString incomplete = QStringLiteral("账号绑定的代理IP配置不完整，已阻止使用本机直连启动。");
    // A host of blanks counts as empty, and a port must lie between 1 and 65535, so both 0 and
    // 70000 are refused.
    for (auto change : std::initializer_list<std::function<void(ProxyEndpoint&)>>{
             [](ProxyEndpoint& p) { p.host = QStringLiteral("  "); },
             [](ProxyEndpoint& p) { p.port = 0; },
             [](ProxyEndpoint& p) { p.port = 70000; }}) {
        ProxyEndpoint p = ready(QStringLiteral("http"), true);
        change(p);
        EXPECT_EQ(error_of([&] { chrome_proxy_arguments(p, registry_); }), incomplete);
    }
    // A password that cannot be unprotected stops the launch, without showing it.
    ProxyEndpoint plain = ready(QStringLiteral("http"), true);
    // Stores the bare text where the protected form is expected, so unprotecting it fails. The
    // error must say something without repeating the stored value.
    plain.password_secret = kSecret;
    const QString message = error_of([&] { chrome_proxy_arguments(plain, registry_); });
    EXPECT_FALSE(message.isEmpty());
    EXPECT_FALSE(message.contains(kSecret));
}
