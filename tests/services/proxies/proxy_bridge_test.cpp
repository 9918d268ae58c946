/*
 * Drives the proxy bridge over loopback sockets: a test client sends raw bytes to the bridge's
 * port, and an upstream behind it, scripted, in-process or a real proxy process, answers, relays
 * or fails. The client side compares the exact reply, while the upstream side compares the exact
 * bytes the bridge sent. Those bytes are recorded on the upstream's own thread and become visible
 * only when its script ends, so tests close or finish the client connection before they ask for
 * them. After a connection ends, tests wait for the bridge's connection count to fall to zero,
 * which shows that nothing was left open. The registry tests add sharing and closing of bridges by
 * record, and the last tests set small limits and measure time-outs, descriptors and threads.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "loopback.h"
#include "services/model/protected_secret.h"
#include "services/proxies/proxy_bridge.h"
#include "services/proxies/proxy_ops.h"
#include "support/error.h"
#include "test_support/temp_dir.h"

using namespace chenglan;
using namespace chenglan::testing;

namespace {

// Compared byte for byte with what the client receives, so even an extra header in the bridge's
// own replies makes tests fail.
const QByteArray k502 = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
const QByteArray k200 = "HTTP/1.1 200 Connection Established\r\n\r\n";

// An empty user selects the mode without credentials. The password is not part of this record:
// tests hand it to the bridge's constructor, or set password_secret when they go through the
// registry.
ProxyEndpoint upstream(const QString& protocol, int port, const QString& user = QString()) {
    ProxyEndpoint p;
    p.protocol = protocol;
    p.host = QStringLiteral("127.0.0.1");
    p.port = port;
    p.username = user;
    p.auth_mode =
        user.isEmpty() ? QStringLiteral("ip_whitelist") : QStringLiteral("username_password");
    return p;
}

// 400 ms keeps the scripts that never answer short, and lies far below the 10 s after which the
// test client itself stops waiting, so the 502 has time to arrive.
ProxyBridgeOptions fast_timeout() {
    ProxyBridgeOptions o;
    o.upstream_timeout = std::chrono::milliseconds(400);
    return o;
}

// Polls up to 250 times 20 ms, about 5 s. The client can see the end of its connection before the
// bridge has lowered its count, so a single look could fail by chance.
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
    // This text equals none of the expected replies, so a failed connection shows up in the
    // caller's comparison.
    if (fd < 0) return "connect failed";
    send_all(fd, request);
    // Ends only the sending direction: the bridge sees the end of the input while its reply can
    // still be read.
    if (half_close) ::shutdown(fd, SHUT_WR);
    // Returns when the bridge closes or the socket's time-out passes, so a request whose
    // connection would be kept open makes this wait.
    QByteArray reply = recv_all(fd);
    close_fd(fd);
    return reply;
}

// CONNECT through the bridge, then bytes both ways through the tunnel.
void expect_tunnel_echo(int bridge_port, int echo_port,
                        const QByteArray& target_host = "127.0.0.1") {
    const int fd = connect_loopback(bridge_port);
    ASSERT_GE(fd, 0);
    const QByteArray target = target_host + ":" + QByteArray::number(echo_port);
    send_all(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    // recv_head stops right after the blank line, so the tunnel's first bytes stay in the socket
    // for the reads below.
    EXPECT_EQ(recv_head(fd), k200);
    QByteArray payload(300000, '\0');
    // The cast keeps the low byte, so i = 37 gives 259 and is stored as 3. As 7 is odd, the
    // pattern takes all 256 byte values before it repeats, which shows lost or shifted bytes.
    for (int i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    // Writing needs its own thread because the echo comes back while the payload is still going
    // out. Sending all 300000 bytes before reading could fill the buffers in both directions and
    // leave both ends blocked.
    std::thread writer([&] { send_all(fd, payload); });
    EXPECT_EQ(recv_exact(fd, static_cast<std::size_t>(payload.size())), payload);
    writer.join();
    close_fd(fd);
}

// A scripted upstream that records what the bridge sent it.
class FakeUpstream {
  public:
    // Each connection gets its own buffer, which joins the shared record only after the script
    // returns. A script that is still reading or echoing has therefore added nothing yet.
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
        // The predicate covers a script that ended before the wait began. After a time-out the
        // record is returned as it stands, so the caller's comparison fails instead of hanging.
        done_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                       [this] { return finished_ > 0; });
        return seen_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_;
    int finished_ = 0;
    QByteArray seen_;
    // Declared last, so that it is built after the lock, the condition and the record its handlers
    // use, and destroyed before them.
    LoopbackServer server_;
};

// The whole SOCKS5 request (after the greeting and an optional RFC 1929 exchange).
QByteArray read_socks_request(int fd, QByteArray& seen) {
    // Five bytes are version, command, reserved byte, address type and the length of a domain
    // name. This only fits requests that name their target by domain (type 3), which is the form
    // these tests expect even for an address such as 10.1.2.3.
    QByteArray head = recv_exact(fd, 5);
    seen += head;
    // A short read must return here, since head[4] below would be out of range.
    if (head.size() < 5) return seen;
    // The name and two port bytes remain: for site.test the length byte is 9, so 11 more bytes are
    // read.
    seen += recv_exact(fd, static_cast<unsigned char>(head[4]) + 2u);
    return seen;
}

// Points the user's configuration directory at a temporary one while a test protects and
// unprotects passwords, so the real directory is left alone and tests do not share state through
// it.
class ProtectedPasswords : public ::testing::Test {
  protected:
    void SetUp() override {
        // qgetenv returns an empty array both for an unset variable and for an empty one, so this
        // flag is needed to restore the right one of the two.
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

// ---- who may connect ----

namespace {

// Whether the peer ends the connection within the time: readable with nothing to read.
bool ended_by_peer(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    // A time-out or a poll error counts as not ended. A time-out of 0 only looks at the present
    // state.
    if (poll(&p, 1, timeout_ms) != 1) return false;
    char c;
    // Takes one byte out of the stream when there is data, so this is for connections on which no
    // further data matters.
    const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    // A reset counts as an end too: the system may send one instead of an orderly close when the
    // bridge closes with unread input.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Linux lists one directory per thread of the process here, so the count covers threads started by
// libraries as well.
int thread_count() {
    return int(QDir(QStringLiteral("/proc/self/task"))
                   .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                   .size());
}

// An HTTP upstream that accepts any CONNECT and then echoes.
void connect_then_echo(int fd, QByteArray& seen) {
    // Only the request head is recorded, not the tunnel's bytes, and it becomes visible only after
    // the echo ends with the tunnel.
    seen += recv_head(fd);
    send_all(fd, QByteArray("HTTP/1.1 200 OK\r\n\r\n"));
    echo_handler(fd);
}

// An HTTP proxy that, unlike tinyproxy, keeps its client connection open from one request to the
// next and asks for Basic credentials on every request (407 otherwise, connection kept).
class KeepAliveProxy {
  public:
    // Holds the whole header value, so the check in serve() is one comparison of scheme and
    // credentials together.
    KeepAliveProxy(const QByteArray& user, const QByteArray& password)
        : expected_("Basic " + (user + ":" + password).toBase64()),
          server_([this](int fd) { serve(fd); }) {}
    int port() const { return server_.port(); }
    int refused() const { return refused_.load(); }

  private:
    // Each round of the loop handles one request: read head and body, check the credentials, fetch
    // from the origin over a fresh connection, and answer on the same client connection. It ends
    // when the client closes or the origin cannot be reached.
    void serve(int fd) {
        for (;;) {
            const QByteArray head = recv_head(fd);
            // recv_head returns an incomplete head when the client closes or the time-out passes,
            // which is the normal end between requests.
            if (!head.endsWith("\r\n\r\n")) return;
            const QList<QByteArray> lines = head.trimmed().split('\n');
            const QList<QByteArray> first = lines[0].trimmed().split(' ');
            QByteArray auth, headers, body;
            int length = 0;
            bool chunked = false;
            for (int i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const QByteArray name = line.left(line.indexOf(':')).trimmed().toLower();
                const QByteArray value = line.mid(line.indexOf(':') + 1).trimmed();
                if (name == "proxy-authorization") auth = value;
                if (name == "content-length") length = value.toInt();
                if (name == "transfer-encoding") chunked = true;
                // Leaves out the headers meant for the proxy itself, so a site behind it sees no
                // credentials. Transfer-Encoding and Content-Length pass, because the body is
                // forwarded with its framing unchanged.
                if (!name.startsWith("proxy-") && name != "connection") headers += line + "\r\n";
            }
            if (chunked) {
                while (!body.endsWith("0\r\n\r\n")) {
                    // Reading single bytes stops exactly at the end of the last chunk. A larger
                    // read could swallow the start of the next request on this connection.
                    const QByteArray piece = recv_exact(fd, 1);
                    if (piece.isEmpty()) return;
                    body += piece;
                }
            } else if (length > 0) {
                body = recv_exact(fd, std::size_t(length));
            }
            // Checked only after the body has been read, so that after a 407 the connection stands
            // at the start of the next request and the loop can go on.
            if (auth != expected_) {
                ++refused_;
                send_all(fd, QByteArray("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                        "Proxy-Authenticate: Basic realm=\"k\"\r\n"
                                        "Content-Length: 0\r\n\r\n"));
                continue;
            }
            const QByteArray target = first.value(1);
            const int slash = target.indexOf('/', 7);
            const QByteArray authority = target.mid(7, slash - 7);
            const int origin =
                connect_loopback(authority.mid(authority.lastIndexOf(':') + 1).toInt());
            if (origin < 0) return;
            // Sends the request in origin form, with the path alone. Connection: close makes the
            // origin end the stream, which is how recv_all below finds the end of the response.
            send_all(origin, first[0] + ' ' + target.mid(slash) + " HTTP/1.1\r\n" + headers +
                                 "Connection: close\r\n\r\n" + body);
            QByteArray response = recv_all(origin);
            close_fd(origin);
            // The close was agreed with the origin only. Passed on, it would tell the client to
            // give up the connection that this proxy is there to keep.
            response.replace("Connection: close\r\n", "");
            send_all(fd, response);
        }
    }

    QByteArray expected_;
    std::atomic<int> refused_{0};
    LoopbackServer server_;
};
}  // namespace

// ---- request heads that end the connection at the bridge itself ----

TEST(ProxyBridgeRequests, MalformedHeadsGet502AndTheBridgeKeepsServing) {
    LoopbackServer echo(echo_handler);
    // Records a word as soon as anything connects, so the check after the loop also catches a
    // connection on which no byte was sent.
    FakeUpstream never_used([](int, QByteArray& seen) { seen += "connected"; });
    AuthenticatedProxyBridge bridge(upstream(QStringLiteral("http"), never_used.port(), "u"),
                                    QStringLiteral("p"));
    // The first head is 131103 bytes long. The second has 28 bytes before its filler, 131043 of
    // filler and 4 at the end, 131075 in all: it passes 131072 by three bytes, and only with its
    // closing blank line.
    const QByteArray oversize =
        "GET http://a/ HTTP/1.1\r\nX: " + QByteArray(131072, 'x') + "\r\n\r\n";
    // Head completed by the piece that crossed the limit still fails.
    const QByteArray just_over =
        "GET / HTTP/1.1\r\nHost: a\r\nX: " + QByteArray(131073 - 30, 'y') + "\r\n\r\n";
    // Only the case without a blank line closes its sending side: the head can then never be
    // completed, and the bridge has to answer at the end of input instead of waiting for more.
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
        // Waiting here gives each case a bridge with no connection left over from the case before.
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
        // LEFTOVER goes out in the same write as the reply head, so the bridge may well receive
        // both in one read. If it passed them on, the client below would read LEFT instead of
        // ping.
        send_all(fd, QByteArray("HTTP/1.0 200 Connection established\r\n\r\nLEFTOVER"));
        echo_handler(fd);
    });
    // The user name is not ASCII and the password holds a colon and a space, so the test covers
    // the UTF-8 encoding and shows that the password goes into the credentials unchanged.
    AuthenticatedProxyBridge bridge(upstream(QStringLiteral("http"), fake.port(), "用户"),
                                    QStringLiteral("pa:ss word"));
    const int fd = connect_loopback(bridge.port());
    send_all(fd,
             QByteArray("CONNECT www.example.test: HTTP/1.1\r\nHost: www.example.test\r\n\r\n"));
    // The upstream answered with HTTP/1.0 and its own reason text, yet the client must see exactly
    // the bridge's own reply.
    EXPECT_EQ(recv_head(fd), k200);
    send_all(fd, QByteArray("ping"));
    EXPECT_EQ(recv_exact(fd, 4), QByteArray("ping")) << "the upstream's extra bytes are dropped";
    // The upstream's script echoes until its peer closes, so the record checked below exists only
    // after this close has passed through the bridge.
    close_fd(fd);
    EXPECT_TRUE(wait_idle(bridge));
    const QByteArray basic = QStringLiteral("用户:pa:ss word").toUtf8().toBase64();
    // The request named the host with a colon but no port, and the bridge fills in 443 in both the
    // request line and the Host header.
    EXPECT_EQ(fake.seen_when_done(),
              "CONNECT www.example.test:443 HTTP/1.1\r\n"
              "Host: www.example.test:443\r\n"
              "Proxy-Authorization: Basic " +
                  basic +
                  "\r\n"
                  "Proxy-Connection: Keep-Alive\r\n\r\n");
}

// An HTTP upstream needs the full URL to find the site, so the request line must arrive unchanged.
// The client's own proxy-authorization header, in lower case here, is dropped, and one with the
// bridge's credentials (u:p, in Base64 dTpw) goes at the end of the head, before the five body
// bytes.
TEST(ProxyBridgeHttp, AbsoluteFormRequestKeepsItsLineAndGetsOurCredentialsOnly) {
    FakeUpstream fake([](int fd, QByteArray& seen) {
        seen = recv_head(fd);
        seen += recv_exact(fd, 5);
        send_all(fd, QByteArray("HTTP/1.1 204 No Content\r\n\r\n"));
    });
    AuthenticatedProxyBridge bridge(upstream(QStringLiteral("http"), fake.port(), "u"),
                                    QStringLiteral("p"));
    const QByteArray reply =
        exchange(bridge.port(),
                 "POST http://site.test/a?b=1 HTTP/1.1\r\nHost: site.test\r\n"
                 "proxy-authorization: Basic Zm9vOmJhcg==\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(reply, "HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_EQ(fake.seen_when_done(),
              "POST http://site.test/a?b=1 HTTP/1.1\r\nHost: site.test\r\n"
              "Content-Length: 5\r\nProxy-Authorization: Basic dTpw\r\n\r\nhello");
    EXPECT_TRUE(wait_idle(bridge));
}

// Whatever goes wrong at the upstream, the client gets the same plain 502. Because the whole reply
// is compared, neither the upstream's 407 nor its Proxy-Authenticate header may come through.
TEST(ProxyBridgeHttp, UpstreamFaultsGive502) {
    struct Case {
        const char* what;
        std::function<void(int, QByteArray&)> script;
    } cases[] = {
        {"407",
         [](int fd, QByteArray& seen) {
             seen = recv_head(fd);
             send_all(fd, QByteArray("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                     "Proxy-Authenticate: Basic realm=\"x\"\r\n\r\n"));
         }},
        {"200 only inside the reason",
         [](int fd, QByteArray& seen) {
             seen = recv_head(fd);
             // The text 200 stands in the reason phrase while the status is 403, so a search for
             // 200 anywhere in the line would wrongly open the tunnel.
             send_all(fd, QByteArray("HTTP/1.1 403 not 200 \r\n\r\n"));
         }},
        {"closed without reply", [](int fd, QByteArray& seen) { seen = recv_head(fd); }},
        {"reply cut short",
         [](int fd, QByteArray& seen) {
             seen = recv_head(fd);
             // The line breaks off within the status code and the script's return closes the
             // connection, so the bridge meets the end of the stream before a complete head.
             send_all(fd, QByteArray("HTTP/1.1 20"));
         }},
        {"never answers",
         [](int fd, QByteArray& seen) {
             seen = recv_head(fd);
             recv_all(fd);  // until the bridge gives up and closes
         }},
        {"oversize reply head",
         [](int fd, QByteArray& seen) {
             seen = recv_head(fd);
             // No blank line ever comes, so the bridge must give up because of the size. The
             // recv_all after it keeps the connection open, so that a close by the upstream is not
             // what ends the exchange.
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
    // A refused connection needs no short time-out, so this bridge runs with the default options.
    // Both request forms are tried, tunnel and plain.
    AuthenticatedProxyBridge bridge(upstream(QStringLiteral("http"), dead, "u"), "p");
    EXPECT_EQ(exchange(bridge.port(), "CONNECT a.test:443 HTTP/1.1\r\n\r\n"), k502);
    EXPECT_EQ(exchange(bridge.port(), "GET http://a.test/ HTTP/1.1\r\n\r\n"), k502);
    EXPECT_TRUE(wait_idle(bridge));
}

// ---- SOCKS5 upstreams ----

TEST(ProxyBridgeSocks, HandshakeBytesFollowRfc1928And1929) {
    LoopbackServer echo(echo_handler);
    FakeUpstream fake([](int fd, QByteArray& seen) {
        // Two methods are offered, none (00) and user name with password (02), since this endpoint
        // has a user.
        seen += recv_exact(fd, 4);  // 05 02 00 02
        send_all(fd, QByteArray("\x05\x02", 2));
        // The exchange is version, name length, name, password length, password. Each length is
        // read before the bytes it counts, and auth.back() is the password length at that moment.
        // With these credentials the lengths are 2 and 6, counted in UTF-8 bytes and not in
        // characters.
        QByteArray auth = recv_exact(fd, 2);
        auth += recv_exact(fd, static_cast<unsigned char>(auth[1]));
        auth += recv_exact(fd, 1);
        auth += recv_exact(fd, static_cast<unsigned char>(auth.back()));
        seen += auth;
        // The size is given because the bytes include a zero, at which a plain string literal
        // would end.
        send_all(fd, QByteArray("\x01\x00", 2));
        read_socks_request(fd, seen);
        // Bound address as a domain name, which the bridge must read past.
        send_all(fd, QByteArray("\x05\x00\x00\x03\x04host\x01\xbb", 11));
        echo_handler(fd);
    });
    AuthenticatedProxyBridge bridge(upstream(QStringLiteral("socks5"), fake.port(), "ü"),
                                    QStringLiteral("密码"));
    const int fd = connect_loopback(bridge.port());
    // The bridge has to turn the host into its ASCII form, as the 21-byte name in the expected
    // bytes shows. Port 8443 is 20 fb in hexadecimal.
    send_all(fd, QByteArray("CONNECT bücher.example:8443 HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(recv_head(fd), k200);
    send_all(fd, QByteArray("abc"));
    EXPECT_EQ(recv_exact(fd, 3), QByteArray("abc"))
        << "no bound-address byte leaks into the tunnel";
    close_fd(fd);
    EXPECT_TRUE(wait_idle(bridge));
    // The expected record joins greeting, credentials and request in the order they were sent.
    // Both sides are compared as hexadecimal text, so a mismatch can be read in the test output.
    QByteArray expected("\x05\x02\x00\x02", 4);
    expected += QByteArray("\x01\x02", 2) + QStringLiteral("ü").toUtf8() + "\x06" +
                QStringLiteral("密码").toUtf8();
    expected += QByteArray("\x05\x01\x00\x03", 4) + char(21) + "xn--bcher-kva.example" +
                QByteArray("\x20\xfb", 2);
    EXPECT_EQ(fake.seen_when_done().toHex(), expected.toHex());
}

// A SOCKS5 upstream only opens a connection, so the bridge itself must find the target in the URL
// or the Host header and rewrite the request for the site.
TEST(ProxyBridgeSocks, TargetsAndOriginFormRewrite) {
    // Method 0 chosen although credentials exist: no RFC 1929 exchange follows.
    auto no_auth_upstream = [](int fd, QByteArray& seen) {
        seen += recv_exact(fd, 4);
        send_all(fd, QByteArray("\x05\x00", 2));
        read_socks_request(fd, seen);
        send_all(fd, QByteArray("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
        // The bar separates the SOCKS bytes from the HTTP head in the record, so the comparison
        // also shows where one ends and the other begins.
        seen += "|" + recv_head(fd);
        send_all(fd, QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    };
    // Ports without a number come from the scheme: 01 bb is 443 and 00 50 is 80, while 1f 90 is
    // the written 8080. The target host is lower-cased, an empty path becomes a slash and the
    // #frag part is dropped, but query, HTTP version and headers stay as sent.
    struct Case {
        const char* what;
        QByteArray request;
        QByteArray target;  // length-prefixed host and port bytes
        QByteArray forwarded;
    } cases[] = {
        {"absolute https URL without port",
         "GET https://Site.Test/p/q?x=1&y=%20#frag HTTP/1.1\r\nHost: site.test\r\n\r\n",
         QByteArray("\x09site.test\x01\xbb", 12),
         "GET /p/q?x=1&y=%20 HTTP/1.1\r\nHost: site.test\r\n\r\n"},
        {"absolute http URL with port and empty path",
         "HEAD http://10.1.2.3:8080 HTTP/1.0\r\nX: y\r\n\r\n",
         QByteArray("\x08"
                    "10.1.2.3\x1f\x90",
                    11),
         "HEAD / HTTP/1.0\r\nX: y\r\n\r\n"},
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
        // The eight fixed bytes are the greeting and the start of the connect request. They stand
        // side by side because no credentials are sent between them once the upstream chose method
        // 0.
        EXPECT_EQ(fake.seen_when_done().toHex(),
                  (QByteArray("\x05\x02\x00\x02\x05\x01\x00\x03", 8) + c.target + "|" + c.forwarded)
                      .toHex())
            << c.what;
    }
}

TEST(ProxyBridgeSocks, UpstreamFaultsGive502) {
    // Reads the whole four-byte greeting before it answers, so each script fails at the step it is
    // meant to test.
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
        {"authentication refused",
         [&](int fd, QByteArray& s) {
             greet(fd, s, QByteArray("\x05\x02", 2));
             // Version, length 1, u, length 1, p make five bytes. They are read in full, and the
             // nonzero second byte of the answer then means refusal.
             s += recv_exact(fd, 5);
             send_all(fd, QByteArray("\x01\x01", 2));
         }},
        {"reply code 5",
         [&](int fd, QByteArray& s) {
             greet(fd, s, QByteArray("\x05\x00", 2));
             read_socks_request(fd, s);
             // A reply of full length, with an IPv4 address and port of zeros, so the reply code 5
             // is the only thing wrong with it.
             send_all(fd, QByteArray("\x05\x05\x00\x01\0\0\0\0\0\0", 10));
         }},
        {"reply cut short",
         [&](int fd, QByteArray& s) {
             greet(fd, s, QByteArray("\x05\x00", 2));
             read_socks_request(fd, s);
             // Stops after a code that means success. The bridge must not report a tunnel before
             // it has read the complete reply.
             send_all(fd, QByteArray("\x05\x00", 2));
         }},
        {"never answers",
         [&](int fd, QByteArray& s) {
             s += recv_exact(fd, 4);
             // Holds the connection open without a word until the bridge closes it, so the 400 ms
             // upstream time-out has to produce the 502.
             recv_all(fd);
         }},
        {"silent after the request",
         [&](int fd, QByteArray& s) {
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
    const QString started =
        tiny.start(dir.path(), QStringLiteral("tpuser"), QStringLiteral("tp-pass"));
    // A failed ASSERT returns from the test, so this stands before origin_thread is started:
    // leaving with a thread that was not joined would end the whole program.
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
    // The thread may not be listening yet when this line is reached, and a request sent too early
    // could be refused for that reason alone.
    wait_for_port(origin_port);

    AuthenticatedProxyBridge bridge(upstream(QStringLiteral("http"), tiny.port(), "tpuser"),
                                    QStringLiteral("tp-pass"));
    expect_tunnel_echo(bridge.port(), echo.port());
    EXPECT_TRUE(wait_idle(bridge));

    // Connection: close is sent because exchange() reads until the connection ends.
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
    // listen_after_bind returns only once the server is stopped, so the join must come second.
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
    // Answers with the request line it received as the body, so the client can check how the
    // bridge rewrote the request on its way through dante.
    LoopbackServer origin([](int fd) {
        const QByteArray head = recv_head(fd);
        const QByteArray line = head.left(head.indexOf("\r\n"));
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(line.size()) +
                         "\r\nConnection: close\r\n\r\n" + line);
    });

    AuthenticatedProxyBridge bridge(
        upstream(QStringLiteral("socks5"), dante.port(), DanteProxy::user()),
        DanteProxy::password());
    expect_tunnel_echo(bridge.port(), echo.port());
    // Once more with a name instead of an address, so the target has to be resolved on the way.
    expect_tunnel_echo(bridge.port(), echo.port(), "localhost");
    EXPECT_TRUE(wait_idle(bridge));

    const QByteArray reply =
        exchange(bridge.port(), "GET http://127.0.0.1:" + QByteArray::number(origin.port()) +
                                    "/a/b?c=d#e HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The origin must have seen the path form without scheme, host and port, and without the
    // fragment: /a/b?c=d, not /a/b?c=d#e.
    EXPECT_TRUE(reply.endsWith("\r\n\r\nGET /a/b?c=d HTTP/1.1")) << reply.toStdString();
    EXPECT_TRUE(wait_idle(bridge));

    // Same server and user, only the password differs, so the 502 comes from the refused
    // credentials.
    AuthenticatedProxyBridge wrong(
        upstream(QStringLiteral("socks5"), dante.port(), DanteProxy::user()),
        QStringLiteral("nope"));
    EXPECT_EQ(exchange(wrong.port(), "CONNECT 127.0.0.1:" + QByteArray::number(echo.port()) +
                                         " HTTP/1.1\r\n\r\n"),
              k502);
    EXPECT_TRUE(wait_idle(wrong));
}

TEST(ProxyBridgeRelay, ManyConcurrentTunnelsAndEitherSideEndingClosesBoth) {
    LoopbackServer echo(echo_handler);
    FakeUpstream fake([](int fd, QByteArray&) {
        // Three bytes here instead of four: without a user the bridge offers only the one method
        // that needs no credentials.
        recv_exact(fd, 3);
        send_all(fd, QByteArray("\x05\x00", 2));
        QByteArray ignored;
        read_socks_request(fd, ignored);
        send_all(fd, QByteArray("\x05\x00\x00\x01\0\0\0\0\0\0", 10));
        // Acts as the target: says hello, then ends the stream itself.
        send_all(fd, QByteArray("bye"));
    });
    // The short reply and bye are sent right after each other and may reach the bridge together.
    // The client must still get bye, since it follows the ten bytes of the SOCKS reply and belongs
    // to the tunnel.
    AuthenticatedProxyBridge bridge(upstream(QStringLiteral("socks5"), fake.port()), QString());
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int i = 0; i < 40; ++i) {
        clients.emplace_back([&] {
            // exchange() returns when its connection ends, and here the client never closes first,
            // so the bridge has to pass on the close that came from the upstream.
            if (exchange(bridge.port(), "CONNECT x.test:1 HTTP/1.1\r\n\r\n") == k200 + "bye")
                ++good;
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
    // b differs from a only in name, id and protected text, so it must share a's bridge. c keeps
    // a's id but has another password, so it must get its own.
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
    // Asking for c, which carries the same id, did not replace or close the bridge made for a.
    EXPECT_EQ(registry.endpoint(a), ea) << "the old bridge keeps listening";

    // Concurrent first requests for one upstream get one bridge.
    ProxyEndpoint d = a;
    d.port = 3129;
    std::vector<std::thread> askers;
    std::vector<QString> answers(8);
    // answers already has its full size and each thread writes only its own element, so no lock is
    // needed. The index is captured by value because the loop changes it.
    for (int i = 0; i < 8; ++i) askers.emplace_back([&, i] { answers[i] = registry.endpoint(d); });
    for (auto& t : askers) t.join();
    for (const QString& e : answers) EXPECT_EQ(e, answers[0]);
    // One bridge for a and b, one for c, and one for d in spite of its eight simultaneous
    // requests.
    EXPECT_EQ(registry.size(), 3);

    // Taken before close(), since the last check needs the port of a bridge that is gone by then.
    const int port = registry.bridge(a)->port();
    registry.close();
    EXPECT_EQ(registry.size(), 0);
    EXPECT_LT(connect_loopback(port), 0) << "closed bridges stop listening";
}

TEST_F(ProtectedPasswords, RegistryClosesABridgeWhoseRecordChangedOrWasDeleted) {
    FakeUpstream fake(connect_then_echo);
    ProxyBridgeRegistry registry;
    ProxyEndpoint a = upstream(QStringLiteral("http"), fake.port(), QStringLiteral("user"));
    a.password_secret = protect_local_secret(QStringLiteral("old-pw"));
    ProxyEndpoint twin = a;  // another record, same connection values
    twin.proxy_id = ProxyEndpoint::new_proxy_id();
    // Kept so that the connections of the old bridge can still be counted at the end, when the
    // registry no longer lists it.
    const auto old_bridge = registry.bridge(a);
    EXPECT_EQ(registry.bridge(twin), old_bridge);
    const int old_port = old_bridge->port();
    const int tunnel = connect_loopback(old_port);
    send_all(tunnel, QByteArray("CONNECT a.test:443 HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(recv_head(tunnel), k200);

    // A renamed record keeps its bridge.
    a.name = QStringLiteral("改名");
    registry.record_saved(a);
    EXPECT_EQ(registry.bridge(a), old_bridge);

    // A new password: the bridge stays while the twin still uses the old values...
    a.password_secret = protect_local_secret(QStringLiteral("new-pw"));
    registry.record_saved(a);
    // Saving a record makes no new bridge: the one counted here is the old one, kept for the twin.
    // The request for an endpoint in the next line adds the second, and deleting the twin brings
    // the count back to 1.
    EXPECT_EQ(registry.size(), 1);
    EXPECT_NE(registry.endpoint(a), QStringLiteral("http://127.0.0.1:%1").arg(old_port));
    // ...and closes, with its open tunnel, once the twin is deleted.
    registry.record_deleted(twin.proxy_id);
    EXPECT_EQ(registry.size(), 1);
    EXPECT_TRUE(ended_by_peer(tunnel, 5000)) << "a tunnel on the old password kept running";
    close_fd(tunnel);
    EXPECT_LT(connect_loopback(old_port), 0) << "the old bridge still listens";
    EXPECT_TRUE(wait_idle(*old_bridge));

    registry.record_deleted(a.proxy_id);
    EXPECT_EQ(registry.size(), 0);
}

TEST_F(ProtectedPasswords, RegistryPassesUnprotectErrorsWithoutThePassword) {
    ProxyBridgeRegistry registry;
    ProxyEndpoint p = upstream(QStringLiteral("http"), 3128, QStringLiteral("user"));
    // This value has no protected form, so it must be refused. The exact comparison of the message
    // also proves that the text of the password is not in it.
    p.password_secret = QStringLiteral("plain-Secret-123");
    try {
        registry.endpoint(p);
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), QStringLiteral("代理密码不是受保护格式，请在代理设置中重新填写。"));
    }
    // This one has the prefix of a protected value but cannot be unprotected. Only the start of
    // the message is compared, as the reason after the colon may vary.
    p.password_secret = QStringLiteral("dpapi:bm90LWEtYmxvYg==");
    try {
        registry.endpoint(p);
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_TRUE(
            e.message().startsWith(QStringLiteral("代理密码无法由当前 Windows 用户解密：")));
    }
    // Neither failed request may leave an entry behind in the registry.
    EXPECT_EQ(registry.size(), 0);
}

TEST(ProxyBridgePeers, ConnectionsFromAnotherUserAreClosedUnanswered) {
    if (geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t other = nobody->pw_uid;
    FakeUpstream fake(connect_then_echo);
    AuthenticatedProxyBridge bridge(upstream(QStringLiteral("http"), fake.port(), "u"),
                                    QStringLiteral("p"));
    const QByteArray request = "CONNECT a.test:443 HTTP/1.1\r\n\r\n";

    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    // Only the forking thread goes on in the child, so the bridge that answers is the one in the
    // parent. The child leaves through _exit on each path: returning would run the rest of the
    // tests and the destructors a second time.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(answer[0]);
        // The group has to change first, because after setuid the process no longer has the right
        // to change it. Exit codes 3 and 4 tell a failed switch from a failed connection.
        if (setgid(other) != 0 || setuid(other) != 0) _exit(3);
        const int fd = connect_loopback(bridge.port(), 5000);
        if (fd < 0) _exit(4);
        send_all(fd, request);
        const QByteArray reply = recv_all(fd);
        const char got = reply.isEmpty() ? '0' : '1';
        (void)!write(answer[1], &got, 1);
        _exit(0);
    }
    // With the parent's own writing end closed, the read below returns 0 if the child ends without
    // writing, instead of blocking.
    close(answer[1]);
    char got = '?';
    EXPECT_EQ(read(answer[0], &got, 1), 1);
    close(answer[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(got, '0') << "another user's connection got an answer";
    EXPECT_EQ(fake.seen(), QByteArray()) << "another user's connection reached the upstream";

    // Our own user is served as before.
    const int fd = connect_loopback(bridge.port());
    // The same request on the same bridge now opens a tunnel, which shows that the missing answer
    // above was due to the other user.
    send_all(fd, request);
    EXPECT_EQ(recv_head(fd), k200);
    close_fd(fd);
    EXPECT_TRUE(wait_idle(bridge));
}

// ---- kept-alive plain HTTP ----

TEST(ProxyBridgeKeepAlive, CurlReusingOneConnectionReachesEachSiteWithCredentials) {
    // Two sites on their own ports; each names itself, the path, the body and whether a proxy
    // credential reached it.
    auto site = [](const char* name) {
        auto server = std::make_unique<httplib::Server>();
        auto answer = [name](const httplib::Request& req, httplib::Response& res) {
            // The bar at the end marks where one answer stops, since curl prints all the bodies
            // one after another.
            res.set_content(
                std::string("site=") + name + " path=" + req.target + " body=" + req.body +
                    " auth=" + (req.has_header("Proxy-Authorization") ? "leaked" : "none") + "|",
                "text/plain");
        };
        server->Get(".*", answer);
        server->Post(".*", answer);
        return server;
    };
    auto a = site("A");
    auto b = site("B");
    const int port_a = a->bind_to_any_port("127.0.0.1");
    const int port_b = b->bind_to_any_port("127.0.0.1");
    std::thread ta([&] { a->listen_after_bind(); });
    std::thread tb([&] { b->listen_after_bind(); });
    wait_for_port(port_a);
    wait_for_port(port_b);
    const QString url_a = QStringLiteral("http://127.0.0.1:%1").arg(port_a);
    const QString url_b = QStringLiteral("http://127.0.0.1:%1").arg(port_b);

    KeepAliveProxy keep_alive("kauser", "kapass");
    struct Kind {
        const char* what;
        ProxyEndpoint proxy;
        QString password;
    };
    // The HTTP kind is tested for every user. The SOCKS5 kind joins it only for root with dante
    // running, and a dante that fails to start is reported without stopping the HTTP kind.
    std::vector<Kind> kinds = {{"HTTP upstream",
                                upstream(QStringLiteral("http"), keep_alive.port(), "kauser"),
                                QStringLiteral("kapass")}};
    TempDir dante_dir;
    std::unique_ptr<DanteProxy> dante;
    if (geteuid() == 0 && DanteProxy::ensure_user().isEmpty()) {
        dante = std::make_unique<DanteProxy>();
        const QString started = dante->start(dante_dir.path());
        if (started.isEmpty()) {
            kinds.push_back({"SOCKS5 upstream (dante)",
                             upstream(QStringLiteral("socks5"), dante->port(), DanteProxy::user()),
                             DanteProxy::password()});
        } else {
            ADD_FAILURE() << started.toStdString();
        }
    }

    for (const Kind& kind : kinds) {
        AuthenticatedProxyBridge bridge(kind.proxy, kind.password);
        const QString proxy = QStringLiteral("http://127.0.0.1:%1").arg(bridge.port());
        QProcess curl;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"NO_PROXY", "no_proxy", "http_proxy", "HTTP_PROXY", "ALL_PROXY"}) {
            env.remove(QString::fromLatin1(name));
        }
        curl.setProcessEnvironment(env);
        // One curl process sends five requests, alternating between the sites: three GETs, a POST
        // with a length and a POST in chunks. Options do not carry over --next, so each group
        // names the proxy again.
        curl.start(QStringLiteral("curl"), {"-sS",
                                            "-v",
                                            "-x",
                                            proxy,
                                            url_a + "/one",
                                            url_b + "/two",
                                            url_a + "/three",
                                            "--next",
                                            "-sS",
                                            "-v",
                                            "-x",
                                            proxy,
                                            "-d",
                                            "hello",
                                            url_b + "/four",
                                            "--next",
                                            "-sS",
                                            "-v",
                                            "-x",
                                            proxy,
                                            "-H",
                                            "Transfer-Encoding: chunked",
                                            "-d",
                                            "chunked-body",
                                            url_a + "/five"});
        ASSERT_TRUE(curl.waitForFinished(30000)) << kind.what;
        const QByteArray out = curl.readAllStandardOutput();
        const QByteArray err = curl.readAllStandardError();
        // The order of the sites shows that each request went to its own target although they
        // share a connection. auth=none shows that the proxy's credentials stopped before the
        // sites.
        EXPECT_EQ(out,
                  "site=A path=/one body= auth=none|site=B path=/two body= auth=none|"
                  "site=A path=/three body= auth=none|site=B path=/four body=hello auth=none|"
                  "site=A path=/five body=chunked-body auth=none|")
            << kind.what << "\n"
            << err.toStdString();
        // A single connection for five requests proves the reuse. Without this check the answers
        // would look the same over five separate connections.
        EXPECT_EQ(err.count("Connected to 127.0.0.1"), 1) << kind.what << "\n" << err.toStdString();
        EXPECT_TRUE(err.contains("Re-using existing connection")) << kind.what;
        EXPECT_TRUE(wait_idle(bridge)) << kind.what;
    }
    // This proxy checks credentials on every request, so the count would rise if the bridge added
    // them only to the first request of a connection.
    EXPECT_EQ(keep_alive.refused(), 0) << "a request reached the HTTP upstream without credentials";
    a->stop();
    b->stop();
    ta.join();
    tb.join();
}

// ---- https upstreams ----

TEST(ProxyBridgeHttps, HttpsUpstreamWithCredentialsIsRefusedBeforeAnyByteIsSent) {
    FakeUpstream listener([](int fd, QByteArray& seen) { seen += recv_all(fd); });
    ProxyEndpoint https = upstream(QStringLiteral("https"), listener.port(), "u");
    const QString message = QStringLiteral(
        "HTTPS 代理暂不支持用户名密码认证，请改用 HTTP / SOCKS5 协议或 IP 白名单认证。");
    try {
        AuthenticatedProxyBridge bridge(https, QStringLiteral("secret-pw"));
        // Reached only if the constructor did not throw. It then sends a real request, so that the
        // listener's record would show any bytes that went out.
        exchange(bridge.port(), "CONNECT a.test:443 HTTP/1.1\r\n\r\n");
        ADD_FAILURE() << "a bridge was made for an https upstream with a password";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), message);
    }
    EXPECT_EQ(listener.seen(), QByteArray()) << "the password went out in clear";
    EXPECT_EQ(proxy_validation_error(https), message) << "the launch gate refuses it too";
    // Without credentials Chrome talks TLS to the proxy itself; nothing is refused.
    EXPECT_EQ(proxy_protocol_error(upstream(QStringLiteral("https"), 443)), QString());
}

// ---- limits ----

TEST(ProxyBridgeLimits, IdleConnectionsAndUnfinishedHeadsAreClosedAfterTheirDeadlines) {
    FakeUpstream fake(connect_then_echo);
    ProxyBridgeOptions options;
    // Two separate deadlines of the same length: the silent connections run into the one for the
    // request head, the opened tunnels into the one for idle time.
    options.head_timeout = std::chrono::milliseconds(800);
    options.idle_timeout = std::chrono::milliseconds(800);
    AuthenticatedProxyBridge bridge(upstream(QStringLiteral("http"), fake.port(), "u"),
                                    QStringLiteral("p"), options);
    std::vector<int> silent, tunnels;
    for (int i = 0; i < 150; ++i) {
        silent.push_back(connect_loopback(bridge.port()));
        ASSERT_GE(silent.back(), 0);
    }
    // Half a head: the deadline runs from accept, not from the last byte.
    send_all(silent[0], QByteArray("GET http://a.test/ HTTP/1.1\r\n"));
    for (int i = 0; i < 150; ++i) {
        const int fd = connect_loopback(bridge.port());
        ASSERT_GE(fd, 0);
        send_all(fd, QByteArray("CONNECT a.test:443 HTTP/1.1\r\n\r\n"));
        ASSERT_EQ(recv_head(fd), k200);
        tunnels.push_back(fd);
    }
    const int busy = connect_loopback(bridge.port());
    send_all(busy, QByteArray("CONNECT a.test:443 HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(recv_head(busy), k200);

    // The busy tunnel talks every 200 ms for 2 s: well past the idle deadline.
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        send_all(busy, QByteArray("x"));
        EXPECT_EQ(recv_exact(busy, 1), QByteArray("x"));
        // About 600 ms into the loop the unfinished head grows by a line but still has no blank
        // line. Such progress must not keep the connection open.
        if (i == 2) send_all(silent[0], QByteArray("X: y\r\n"));
    }
    int ended = 0;
    for (int fd : silent) ended += ended_by_peer(fd, 1000) ? 1 : 0;
    for (int fd : tunnels) ended += ended_by_peer(fd, 1000) ? 1 : 0;
    // All 150 silent connections, including the one with half a head, and all 150 unused tunnels.
    EXPECT_EQ(ended, 300);
    EXPECT_FALSE(ended_by_peer(busy, 0)) << "a tunnel in use is kept";
    for (int fd : silent) close_fd(fd);
    for (int fd : tunnels) close_fd(fd);
    // Only the busy tunnel is left, so the bridge has also released its own side of the 300
    // others.
    EXPECT_EQ(bridge.open_connections(), 1);
    close_fd(busy);
    EXPECT_TRUE(wait_idle(bridge));
}

TEST(ProxyBridgeLimits, ConnectionsPastTheCapAreClosedAtOnce) {
    ProxyBridgeOptions options;
    options.max_connections = 20;
    AuthenticatedProxyBridge bridge(upstream(QStringLiteral("http"), free_loopback_port(), "u"),
                                    QStringLiteral("p"), options);
    std::vector<int> fds;
    for (int i = 0; i < 25; ++i) fds.push_back(connect_loopback(bridge.port()));
    int ended = 0;
    // The first 20 should stay open, so each gets only a short wait of 100 ms. The last five
    // should be closed and get up to 2 s for it, which makes the expected total 25 - 20 = 5.
    for (int i = 0; i < 25; ++i) ended += ended_by_peer(fds[i], i < 20 ? 100 : 2000) ? 1 : 0;
    EXPECT_EQ(ended, 5);
    EXPECT_EQ(bridge.open_connections(), 20);
    for (int fd : fds) close_fd(fd);
    // The count must be back at zero before the next connection, or that one could still be turned
    // away. Nothing listens at the upstream port, so the 502 proves that the connection was
    // accepted and handled, not closed unanswered.
    EXPECT_TRUE(wait_idle(bridge));
    // Room again once they are gone.
    EXPECT_EQ(exchange(bridge.port(), "CONNECT a.test:443 HTTP/1.1\r\n\r\n"), k502);
}

TEST(ProxyBridgeLimits, OutOfDescriptorsTheAcceptLoopWaitsInsteadOfSpinning) {
    const int dead = free_loopback_port();
    int report[2], go[2];
    // report carries the port and the measured time from child to parent; go carries the parent's
    // two signals to the child.
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The bridge in a process of its own whose descriptors run out.
        rlimit limit{256, 256};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(3);
        // Built before the descriptors are used up, since the bridge needs some for itself.
        AuthenticatedProxyBridge bridge(upstream(QStringLiteral("http"), dead, "u"),
                                        QStringLiteral("p"));
        std::vector<int> fillers;
        // Copies one descriptor until dup fails, at the limit of 256 set above. From here on the
        // bridge cannot accept, while report[1] itself stays usable for the writes below.
        for (int fd; (fd = dup(report[1])) >= 0;) fillers.push_back(fd);
        const int port = bridge.port();
        (void)!write(report[1], &port, sizeof port);
        char c;
        (void)!read(go[0], &c, 1);  // the parent's connection waits in the backlog
        rusage before{}, after{};
        // RUSAGE_SELF adds up the processor time of all threads in the process, so a bridge thread
        // that spins is counted while this one sleeps.
        getrusage(RUSAGE_SELF, &before);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        getrusage(RUSAGE_SELF, &after);
        // User and system time together in milliseconds: 0 s and 150000 microseconds give 150.
        auto ms = [](const rusage& u) {
            return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 +
                   (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
        };
        const long spent = long(ms(after) - ms(before));
        // Gives back 32 descriptors, enough to accept the waiting connection and open one to the
        // upstream.
        for (int i = 0; i < 32 && !fillers.empty(); ++i) {
            close(fillers.back());
            fillers.pop_back();
        }
        (void)!write(report[1], &spent, sizeof spent);
        (void)!read(go[0], &c, 1);  // until the parent got its answer
        _exit(0);
    }
    int port = 0;
    ASSERT_EQ(read(report[0], &port, sizeof port), ssize_t(sizeof port));
    // This succeeds although the bridge cannot accept: the system completes the connection and
    // keeps it in the listening queue.
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    send_all(fd, QByteArray("CONNECT a.test:443 HTTP/1.1\r\n\r\n"));
    // The signal comes after the request, so a connection is waiting during the whole measured
    // time.
    ASSERT_EQ(write(go[1], "g", 1), 1);
    long spent = -1;
    ASSERT_EQ(read(report[0], &spent, sizeof spent), ssize_t(sizeof spent));
    EXPECT_GE(spent, 0);
    // 150 ms in 1500 ms is a tenth of one processor, whereas a loop that retries without a pause
    // would use nearly all of one.
    EXPECT_LT(spent, 150) << "processor milliseconds in 1.5 s without descriptors";
    // With descriptors back, the waiting connection is served.
    EXPECT_EQ(recv_all(fd), k502);
    close_fd(fd);
    // The child holds the bridge, so it may exit only after the reply has been read.
    ASSERT_EQ(write(go[1], "g", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ProxyBridgeLimits, BridgesShareOnePoolOfThreads) {
    const int before = thread_count();
    {
        // The inner scope destroys all twelve bridges before the last count.
        std::vector<std::unique_ptr<AuthenticatedProxyBridge>> bridges;
        for (int i = 0; i < 12; ++i) {
            bridges.push_back(std::make_unique<AuthenticatedProxyBridge>(
                upstream(QStringLiteral("socks5"), free_loopback_port()), QString()));
        }
        // hardware_concurrency may return 0, and max covers that as well. With 8 hardware threads
        // the 12 bridges may add at most 8 threads in all, so one thread per bridge would fail.
        const int pool = std::max(2, int(std::thread::hardware_concurrency()));
        EXPECT_LE(thread_count() - before, pool);
    }
    // Counted at once, without polling, so the pool's threads must be gone when the last bridge's
    // destructor returns.
    EXPECT_EQ(thread_count(), before) << "the pool ends with the last bridge";
}
