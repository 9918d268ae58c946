#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <QFile>
#include <chrono>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "loopback.h"
#include "services/proxies/proxy_bridge.h"
#include "services/model/protected_secret.h"
#include "support/error.h"
#include "test_support/temp_dir.h"

using namespace chenglan;
using namespace chenglan::testing;

namespace {

const QByteArray k502 = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
const QByteArray k200 = "HTTP/1.1 200 Connection Established\r\n\r\n";

ProxyEndpoint upstream(const QString& protocol, int port, const QString& user = QString()) {
    ProxyEndpoint p;
    p.protocol = protocol;
    p.host = QStringLiteral("127.0.0.1");
    p.port = port;
    p.username = user;
    p.auth_mode = user.isEmpty() ? QStringLiteral("ip_whitelist")
                                 : QStringLiteral("username_password");
    return p;
}

ProxyBridgeOptions fast_timeout() {
    ProxyBridgeOptions o;
    o.upstream_timeout = std::chrono::milliseconds(400);
    return o;
}

bool wait_idle(const AuthenticatedProxyBridge& bridge) {
    for (int i = 0; i < 250; ++i) {
        if (bridge.open_connections() == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Sends `request` to the bridge and returns everything it answers until it closes.
QByteArray exchange(int port, const QByteArray& request, bool half_close = false) {
    const int fd = connect_loopback(port);
    if (fd < 0) return "connect failed";
    send_all(fd, request);
    if (half_close) ::shutdown(fd, SHUT_WR);
    QByteArray reply = recv_all(fd);
    close_fd(fd);
    return reply;
}

// CONNECT through the bridge, then bytes both ways through the tunnel.
void expect_tunnel_echo(int bridge_port, int echo_port, const QByteArray& target_host = "127.0.0.1") {
    const int fd = connect_loopback(bridge_port);
    ASSERT_GE(fd, 0);
    const QByteArray target = target_host + ":" + QByteArray::number(echo_port);
    send_all(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    EXPECT_EQ(recv_head(fd), k200);
    QByteArray payload(300000, '\0');
    for (int i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    std::thread writer([&] { send_all(fd, payload); });
    EXPECT_EQ(recv_exact(fd, static_cast<std::size_t>(payload.size())), payload);
    writer.join();
    close_fd(fd);
}

// A scripted upstream that records what the bridge sent it.
class FakeUpstream {
public:
    explicit FakeUpstream(std::function<void(int, QByteArray&)> script)
        : server_([this, script](int fd) {
              QByteArray seen;
              script(fd, seen);
              std::lock_guard<std::mutex> lock(mutex_);
              seen_ += seen;
              ++finished_;
              done_.notify_all();
          }) {}
    int port() const { return server_.port(); }
    QByteArray seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    // What the first connection sent, once its script has run to the end: the bridge may close
    // its side before the upstream's thread has finished reading.
    QByteArray seen_when_done(int timeout_ms = 5000) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return finished_ > 0; });
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    int finished_ = 0;
    QByteArray seen_;
    LoopbackServer server_;
};

// The whole SOCKS5 request (after the greeting and an optional RFC 1929 exchange).
QByteArray read_socks_request(int fd, QByteArray& seen) {
    QByteArray head = recv_exact(fd, 5);
    seen += head;
    if (head.size() < 5) return seen;
    seen += recv_exact(fd, static_cast<unsigned char>(head[4]) + 2u);
    return seen;
}

class ProtectedPasswords : public ::testing::Test {
protected:
    void SetUp() override {
        had_xdg_ = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        saved_xdg_ = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir_.file(QStringLiteral("xdg"))));
    }
    void TearDown() override {
        if (had_xdg_) {
            qputenv("XDG_CONFIG_HOME", saved_xdg_);
        } else {
            qunsetenv("XDG_CONFIG_HOME");
        }
    }
    TempDir dir_;
    bool had_xdg_ = false;
    QByteArray saved_xdg_;
};

}  // namespace

// ---- request heads that end the connection at the bridge itself ----

TEST(ProxyBridgeRequests, MalformedHeadsGet502AndTheBridgeKeepsServing) {
    LoopbackServer echo(echo_handler);
    FakeUpstream never_used([](int, QByteArray& seen) { seen += "connected"; });
    AuthenticatedProxyBridge bridge(upstream(QStringLiteral("http"), never_used.port(), "u"),
                                    QStringLiteral("p"));
    const QByteArray oversize = "GET http://a/ HTTP/1.1\r\nX: " + QByteArray(131072, 'x') + "\r\n\r\n";
    // Head completed by the piece that crossed the limit still fails.
    const QByteArray just_over = "GET / HTTP/1.1\r\nHost: a\r\nX: " +
                                 QByteArray(131073 - 30, 'y') + "\r\n\r\n";
    struct Case {
        const char* what;
        QByteArray request;
        bool half_close;
    } cases[] = {
        {"oversize head", oversize, false},
        {"head completed past the limit", just_over, false},
        {"no blank line before close", "GET /x HTTP/1.1\r\nHost: a:80\r\n", true},
        {"CONNECT without colon", "CONNECT example.test HTTP/1.1\r\n\r\n", false},
        {"CONNECT with port zero", "CONNECT example.test:0 HTTP/1.1\r\n\r\n", false},
        {"CONNECT with a word for a port", "CONNECT example.test:https HTTP/1.1\r\n\r\n", false},
        {"one word", "GARBAGE\r\n\r\n", false},
        {"path without Host header", "GET /x HTTP/1.1\r\nAccept: */*\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exchange(bridge.port(), c.request, c.half_close), k502) << c.what;
        EXPECT_TRUE(wait_idle(bridge)) << c.what;
    }
    EXPECT_EQ(never_used.seen(), QByteArray()) << "no malformed request reached the upstream";

    // Connect and close without a byte: no reply at all.
    EXPECT_EQ(exchange(bridge.port(), QByteArray(), true), QByteArray());
    EXPECT_TRUE(wait_idle(bridge));
}

// ---- HTTP upstreams: what the bridge sends ----

TEST(ProxyBridgeHttp, ConnectCarriesBasicCredentialsAndDropsExtraReplyBytes) {
    LoopbackServer echo(echo_handler);
    // Accepts any CONNECT, then relays to the echo server itself.
    FakeUpstream fake([&](int fd, QByteArray& seen) {
        seen = recv_head(fd);
        send_all(fd, QByteArray("HTTP/1.0 200 Connection established\r\n\r\nLEFTOVER"));
        echo_handler(fd);
    });
    AuthenticatedProxyBridge bridge(upstream(QStringLiteral("https"), fake.port(), "用户"),
                                    QStringLiteral("pa:ss word"));
    const int fd = connect_loopback(bridge.port());
    send_all(fd, QByteArray("CONNECT www.example.test: HTTP/1.1\r\nHost: www.example.test\r\n\r\n"));
    EXPECT_EQ(recv_head(fd), k200);
    send_all(fd, QByteArray("ping"));
    EXPECT_EQ(recv_exact(fd, 4), QByteArray("ping")) << "the upstream's extra bytes are dropped";
    close_fd(fd);
    EXPECT_TRUE(wait_idle(bridge));
    const QByteArray basic = QStringLiteral("用户:pa:ss word").toUtf8().toBase64();
    EXPECT_EQ(fake.seen_when_done(), "CONNECT www.example.test:443 HTTP/1.1\r\n"
                           "Host: www.example.test:443\r\n"
                           "Proxy-Authorization: Basic " + basic + "\r\n"
                           "Proxy-Connection: Keep-Alive\r\n\r\n");
}

TEST(ProxyBridgeHttp, AbsoluteFormRequestKeepsItsLineAndGetsOurCredentialsOnly) {
    FakeUpstream fake([](int fd, QByteArray& seen) {
        seen = recv_head(fd);
        seen += recv_exact(fd, 5);
        send_all(fd, QByteArray("HTTP/1.1 204 No Content\r\n\r\n"));
    });
    AuthenticatedProxyBridge bridge(upstream(QStringLiteral("http"), fake.port(), "u"),
                                    QStringLiteral("p"));
    const QByteArray reply = exchange(
        bridge.port(), "POST http://site.test/a?b=1 HTTP/1.1\r\nHost: site.test\r\n"
                       "proxy-authorization: Basic Zm9vOmJhcg==\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(reply, "HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_EQ(fake.seen_when_done(), "POST http://site.test/a?b=1 HTTP/1.1\r\nHost: site.test\r\n"
                           "Content-Length: 5\r\nProxy-Authorization: Basic dTpw\r\n\r\nhello");
    EXPECT_TRUE(wait_idle(bridge));
}

TEST(ProxyBridgeHttp, UpstreamFaultsGive502) {
    struct Case {
        const char* what;
        std::function<void(int, QByteArray&)> script;
    } cases[] = {
        {"407", [](int fd, QByteArray& seen) {
             seen = recv_head(fd);
             send_all(fd, QByteArray("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                     "Proxy-Authenticate: Basic realm=\"x\"\r\n\r\n"));
         }},
        {"200 only inside the reason", [](int fd, QByteArray& seen) {
             seen = recv_head(fd);
             send_all(fd, QByteArray("HTTP/1.1 403 not 200 \r\n\r\n"));
         }},
        {"closed without reply", [](int fd, QByteArray& seen) { seen = recv_head(fd); }},
        {"reply cut short", [](int fd, QByteArray& seen) {
             seen = recv_head(fd);
             send_all(fd, QByteArray("HTTP/1.1 20"));
         }},
        {"never answers", [](int fd, QByteArray& seen) {
             seen = recv_head(fd);
             recv_all(fd);  // until the bridge gives up and closes
         }},
        {"oversize reply head", [](int fd, QByteArray& seen) {
             seen = recv_head(fd);
             send_all(fd, "HTTP/1.1 200 OK\r\nX: " + QByteArray(140000, 'z'));
             recv_all(fd);
         }},
    };
    for (const Case& c : cases) {
        FakeUpstream fake(c.script);
        AuthenticatedProxyBridge bridge(upstream(QStringLiteral("http"), fake.port(), "u"),
                                        QStringLiteral("secret-pw"), fast_timeout());
        EXPECT_EQ(exchange(bridge.port(), "CONNECT a.test:443 HTTP/1.1\r\n\r\n"), k502) << c.what;
        EXPECT_TRUE(wait_idle(bridge)) << c.what;
    }
    // Nothing listening at all.
    const int dead = free_loopback_port();
    AuthenticatedProxyBridge bridge(upstream(QStringLiteral("http"), dead, "u"), "p");
    EXPECT_EQ(exchange(bridge.port(), "CONNECT a.test:443 HTTP/1.1\r\n\r\n"), k502);
    EXPECT_EQ(exchange(bridge.port(), "GET http://a.test/ HTTP/1.1\r\n\r\n"), k502);
    EXPECT_TRUE(wait_idle(bridge));
}

// ---- SOCKS5 upstreams ----

TEST(ProxyBridgeSocks, HandshakeBytesFollowRfc1928And1929) {
    LoopbackServer echo(echo_handler);
    FakeUpstream fake([](int fd, QByteArray& seen) {
        seen += recv_exact(fd, 4);  // 05 02 00 02
        send_all(fd, QByteArray("\x05\x02", 2));
        QByteArray auth = recv_exact(fd, 2);
        auth += recv_exact(fd, static_cast<unsigned char>(auth[1]));
        auth += recv_exact(fd, 1);
        auth += recv_exact(fd, static_cast<unsigned char>(auth.back()));
        seen += auth;
        send_all(fd, QByteArray("\x01\x00", 2));
        read_socks_request(fd, seen);
        // Bound address as a domain name, which the bridge must read past.
        send_all(fd, QByteArray("\x05\x00\x00\x03\x04host\x01\xbb", 11));
        echo_handler(fd);
    });
    AuthenticatedProxyBridge bridge(upstream(QStringLiteral("socks5"), fake.port(), "ü"),
                                    QStringLiteral("密码"));
    const int fd = connect_loopback(bridge.port());
    send_all(fd, QByteArray("CONNECT bücher.example:8443 HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(recv_head(fd), k200);
    send_all(fd, QByteArray("abc"));
    EXPECT_EQ(recv_exact(fd, 3), QByteArray("abc")) << "no bound-address byte leaks into the tunnel";
    close_fd(fd);
    EXPECT_TRUE(wait_idle(bridge));
    QByteArray expected("\x05\x02\x00\x02", 4);
    expected += QByteArray("\x01\x02", 2) + QStringLiteral("ü").toUtf8() + "\x06" +
                QStringLiteral("密码").toUtf8();
    expected += QByteArray("\x05\x01\x00\x03", 4) + char(21) + "xn--bcher-kva.example" +
                QByteArray("\x20\xfb", 2);
    EXPECT_EQ(fake.seen_when_done().toHex(), expected.toHex());
}

TEST(ProxyBridgeSocks, TargetsAndOriginFormRewrite) {
    // Method 0 chosen although credentials exist: no RFC 1929 exchange follows.
    auto no_auth_upstream = [](int fd, QByteArray& seen) {
        seen += recv_exact(fd, 4);
        send_all(fd, QByteArray("\x05\x00", 2));
        read_socks_request(fd, seen);
        send_all(fd, QByteArray("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
        seen += "|" + recv_head(fd);
        send_all(fd, QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    };
    struct Case {
        const char* what;
        QByteArray request;
        QByteArray target;  // length-prefixed host and port bytes
        QByteArray forwarded;
    } cases[] = {
        {"absolute https URL without port", "GET https://Site.Test/p/q?x=1&y=%20#frag HTTP/1.1\r\nHost: site.test\r\n\r\n",
         QByteArray("\x09site.test\x01\xbb", 12),
         "GET /p/q?x=1&y=%20 HTTP/1.1\r\nHost: site.test\r\n\r\n"},
        {"absolute http URL with port and empty path", "HEAD http://10.1.2.3:8080 HTTP/1.0\r\nX: y\r\n\r\n",
         QByteArray("\x08" "10.1.2.3\x1f\x90", 11), "HEAD / HTTP/1.0\r\nX: y\r\n\r\n"},
        {"path with Host without port", "GET /only/path HTTP/1.1\r\nhOsT: plain.test\r\n\r\n",
         QByteArray("\x0aplain.test\x00\x50", 13),
         "GET /only/path HTTP/1.1\r\nhOsT: plain.test\r\n\r\n"},
        {"path with Host and port", "GET / HTTP/1.1\r\nHost: plain.test:81\r\n\r\n",
         QByteArray("\x0aplain.test\x00\x51", 13), "GET / HTTP/1.1\r\nHost: plain.test:81\r\n\r\n"},
    };
    for (const Case& c : cases) {
        FakeUpstream fake(no_auth_upstream);
        AuthenticatedProxyBridge bridge(upstream(QStringLiteral("socks5"), fake.port(), "u"), "p");
        const QByteArray reply = exchange(bridge.port(), c.request);
        EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") << c.what;
        EXPECT_TRUE(wait_idle(bridge));
        EXPECT_EQ(fake.seen_when_done().toHex(),
                  (QByteArray("\x05\x02\x00\x02\x05\x01\x00\x03", 8) + c.target + "|" + c.forwarded)
                      .toHex())
            << c.what;
    }
}

TEST(ProxyBridgeSocks, UpstreamFaultsGive502) {
    auto greet = [](int fd, QByteArray& seen, const QByteArray& answer) {
        seen += recv_exact(fd, 4);
        send_all(fd, answer);
    };
    struct Case {
        const char* what;
        std::function<void(int, QByteArray&)> script;
    } cases[] = {
        {"method 255", [&](int fd, QByteArray& s) { greet(fd, s, QByteArray("\x05\xff", 2)); }},
        {"wrong version", [&](int fd, QByteArray& s) { greet(fd, s, QByteArray("\x04\x00", 2)); }},
        {"greeting cut short", [&](int fd, QByteArray& s) { greet(fd, s, QByteArray("\x05", 1)); }},
        {"authentication refused", [&](int fd, QByteArray& s) {
             greet(fd, s, QByteArray("\x05\x02", 2));
             s += recv_exact(fd, 5);
             send_all(fd, QByteArray("\x01\x01", 2));
         }},
        {"reply code 5", [&](int fd, QByteArray& s) {
             greet(fd, s, QByteArray("\x05\x00", 2));
             read_socks_request(fd, s);
             send_all(fd, QByteArray("\x05\x05\x00\x01\0\0\0\0\0\0", 10));
         }},
        {"reply cut short", [&](int fd, QByteArray& s) {
             greet(fd, s, QByteArray("\x05\x00", 2));
             read_socks_request(fd, s);
             send_all(fd, QByteArray("\x05\x00", 2));
         }},
        {"never answers", [&](int fd, QByteArray& s) {
             s += recv_exact(fd, 4);
             recv_all(fd);
         }},
        {"silent after the request", [&](int fd, QByteArray& s) {
             greet(fd, s, QByteArray("\x05\x00", 2));
             read_socks_request(fd, s);
             recv_all(fd);
         }},
    };
    for (const Case& c : cases) {
        FakeUpstream fake(c.script);
        AuthenticatedProxyBridge bridge(upstream(QStringLiteral("socks5"), fake.port(), "u"),
                                        QStringLiteral("p"), fast_timeout());
        EXPECT_EQ(exchange(bridge.port(), "CONNECT a.test:443 HTTP/1.1\r\n\r\n"), k502) << c.what;
        EXPECT_TRUE(wait_idle(bridge)) << c.what;
    }
}

// ---- real servers ----

TEST(ProxyBridgeTinyproxy, TunnelAndAbsoluteFormThroughRealTinyproxy) {
    TempDir dir;
    TinyProxy tiny;
    const QString started = tiny.start(dir.path(), QStringLiteral("tpuser"), QStringLiteral("tp-pass"));
    ASSERT_TRUE(started.isEmpty()) << started.toStdString();
    LoopbackServer echo(echo_handler);
    httplib::Server origin;
    origin.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("path=" + req.target + " proxy-auth=" +
                            (req.has_header("Proxy-Authorization") ? "leaked" : "none"),
                        "text/plain");
    });
    const int origin_port = origin.bind_to_any_port("127.0.0.1");
    std::thread origin_thread([&] { origin.listen_after_bind(); });
    wait_for_port(origin_port);

    AuthenticatedProxyBridge bridge(upstream(QStringLiteral("http"), tiny.port(), "tpuser"),
                                    QStringLiteral("tp-pass"));
    expect_tunnel_echo(bridge.port(), echo.port());
    EXPECT_TRUE(wait_idle(bridge));

    const QByteArray reply = exchange(
        bridge.port(), "GET http://127.0.0.1:" + QByteArray::number(origin_port) +
                           "/hello?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.startsWith("HTTP/1.")) << reply.toStdString();
    EXPECT_TRUE(reply.contains(" 200 ")) << reply.toStdString();
    EXPECT_TRUE(reply.contains("path=/hello?x=1 ")) << reply.toStdString();
    EXPECT_TRUE(wait_idle(bridge));

    // Wrong password: tinyproxy answers 407, Chrome gets 502.
    AuthenticatedProxyBridge wrong(upstream(QStringLiteral("http"), tiny.port(), "tpuser"),
                                   QStringLiteral("not-it"));
    EXPECT_EQ(exchange(wrong.port(), "CONNECT 127.0.0.1:" + QByteArray::number(echo.port()) +
                                         " HTTP/1.1\r\n\r\n"),
              k502);
    EXPECT_TRUE(wait_idle(wrong));
    origin.stop();
    origin_thread.join();
}

TEST(ProxyBridgeDante, TunnelAndAbsoluteFormThroughRealDante) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "dante's username method needs a local user; creating it needs root";
    }
    const QString user_ready = DanteProxy::ensure_user();
    ASSERT_TRUE(user_ready.isEmpty()) << user_ready.toStdString();
    TempDir dir;
    DanteProxy dante;
    const QString started = dante.start(dir.path());
    ASSERT_TRUE(started.isEmpty()) << started.toStdString();
    LoopbackServer echo(echo_handler);
    LoopbackServer origin([](int fd) {
        const QByteArray head = recv_head(fd);
        const QByteArray line = head.left(head.indexOf("\r\n"));
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(line.size()) +
                         "\r\nConnection: close\r\n\r\n" + line);
    });

    AuthenticatedProxyBridge bridge(
        upstream(QStringLiteral("socks5"), dante.port(), DanteProxy::user()), DanteProxy::password());
    expect_tunnel_echo(bridge.port(), echo.port());
    expect_tunnel_echo(bridge.port(), echo.port(), "localhost");
    EXPECT_TRUE(wait_idle(bridge));

    const QByteArray reply =
        exchange(bridge.port(), "GET http://127.0.0.1:" + QByteArray::number(origin.port()) +
                                    "/a/b?c=d#e HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(reply.endsWith("\r\n\r\nGET /a/b?c=d HTTP/1.1")) << reply.toStdString();
    EXPECT_TRUE(wait_idle(bridge));

    AuthenticatedProxyBridge wrong(
        upstream(QStringLiteral("socks5"), dante.port(), DanteProxy::user()), QStringLiteral("nope"));
    EXPECT_EQ(exchange(wrong.port(), "CONNECT 127.0.0.1:" + QByteArray::number(echo.port()) +
                                         " HTTP/1.1\r\n\r\n"),
              k502);
    EXPECT_TRUE(wait_idle(wrong));
}

TEST(ProxyBridgeRelay, ManyConcurrentTunnelsAndEitherSideEndingClosesBoth) {
    LoopbackServer echo(echo_handler);
    FakeUpstream fake([](int fd, QByteArray&) {
        recv_exact(fd, 3);
        send_all(fd, QByteArray("\x05\x00", 2));
        QByteArray ignored;
        read_socks_request(fd, ignored);
        send_all(fd, QByteArray("\x05\x00\x00\x01\0\0\0\0\0\0", 10));
        // Acts as the target: says hello, then ends the stream itself.
        send_all(fd, QByteArray("bye"));
    });
    AuthenticatedProxyBridge bridge(upstream(QStringLiteral("socks5"), fake.port()), QString());
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int i = 0; i < 40; ++i) {
        clients.emplace_back([&] {
            if (exchange(bridge.port(), "CONNECT x.test:1 HTTP/1.1\r\n\r\n") == k200 + "bye") ++good;
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(good.load(), 40);
    EXPECT_TRUE(wait_idle(bridge));
}

// ---- registry ----

TEST_F(ProtectedPasswords, RegistrySharesBridgesByConnectionValues) {
    ProxyBridgeRegistry registry;
    ProxyEndpoint a = upstream(QStringLiteral("http"), 3128, QStringLiteral("user"));
    a.name = QStringLiteral("甲");
    a.password_secret = protect_local_secret(QStringLiteral("pw-1"));
    ProxyEndpoint b = a;
    b.name = QStringLiteral("乙");
    b.proxy_id = ProxyEndpoint::new_proxy_id();
    b.password_secret = protect_local_secret(QStringLiteral("pw-1"));  // new text, same password
    ProxyEndpoint c = a;
    c.password_secret = protect_local_secret(QStringLiteral("pw-2"));

    const QString ea = registry.endpoint(a);
    EXPECT_TRUE(ea.startsWith(QStringLiteral("http://127.0.0.1:")));
    EXPECT_EQ(registry.endpoint(b), ea);
    const QString ec = registry.endpoint(c);
    EXPECT_NE(ec, ea);
    EXPECT_EQ(registry.size(), 2);
    EXPECT_EQ(registry.endpoint(a), ea) << "the old bridge keeps listening";

    // Concurrent first requests for one upstream get one bridge.
    ProxyEndpoint d = a;
    d.port = 3129;
    std::vector<std::thread> askers;
    std::vector<QString> answers(8);
    for (int i = 0; i < 8; ++i) askers.emplace_back([&, i] { answers[i] = registry.endpoint(d); });
    for (auto& t : askers) t.join();
    for (const QString& e : answers) EXPECT_EQ(e, answers[0]);
    EXPECT_EQ(registry.size(), 3);

    const int port = registry.bridge(a)->port();
    registry.close();
    EXPECT_EQ(registry.size(), 0);
    EXPECT_LT(connect_loopback(port), 0) << "closed bridges stop listening";
}

TEST_F(ProtectedPasswords, RegistryPassesUnprotectErrorsWithoutThePassword) {
    ProxyBridgeRegistry registry;
    ProxyEndpoint p = upstream(QStringLiteral("http"), 3128, QStringLiteral("user"));
    p.password_secret = QStringLiteral("plain-Secret-123");
    try {
        registry.endpoint(p);
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), QStringLiteral("代理密码不是受保护格式，请在代理设置中重新填写。"));
    }
    p.password_secret = QStringLiteral("dpapi:bm90LWEtYmxvYg==");
    try {
        registry.endpoint(p);
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("代理密码无法由当前 Windows 用户解密：")));
    }
    EXPECT_EQ(registry.size(), 0);
}
