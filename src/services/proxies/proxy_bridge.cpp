#include "services/proxies/proxy_bridge.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QStringList>
#include <QUrl>
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <atomic>
#include <boost/asio.hpp>
#include <thread>
#include <vector>

#include "platform/process_streams.h"
#include "platform/socket_relay.h"
#include "services/proxies/bridge_wire.h"
#include "services/model/protected_secret.h"
#include "support/error.h"

namespace chenglan {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kHeadPiece = 8192;
constexpr std::size_t kHeadLimit = 131072;
const std::string kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
const std::string kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";

using bridge_wire::Target;

// Shared read-only by every connection of one bridge; outlives the io_context's handlers.
struct Upstream {
    bool socks5 = false;
    std::string host;
    std::string port;
    std::string username;   // UTF-8
    std::string password;   // UTF-8, plain, memory only
    std::string basic;      // "Basic " + Base64("user:pass")
    std::chrono::milliseconds timeout{15000};
    std::atomic<int> open{0};

    ~Upstream() {
        std::fill(password.begin(), password.end(), '\0');
        std::fill(basic.begin(), basic.end(), '\0');
    }
};

std::string strip_brackets(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

}  // namespace

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket client, std::shared_ptr<Upstream> up)
        : up_(std::move(up)),
          client_(std::move(client)),
          upstream_(client_.get_executor()),
          resolver_(client_.get_executor()),
          timer_(client_.get_executor()) {
        ++up_->open;
    }
    ~Connection() { --up_->open; }

    void start() { read_head(); }

private:
    using Self = std::shared_ptr<Connection>;

    // ---- request head -------------------------------------------------------------------
    void read_head() {
        client_.async_read_some(asio::buffer(piece_), [self = shared_from_this()](
                                                          error_code ec, std::size_t n) {
            self->on_head_piece(ec, n);
        });
    }

    void on_head_piece(error_code ec, std::size_t n) {
        if (ec) {
            if (ec == asio::error::eof && head_.empty()) return close_all();  // no reply
            if (ec == asio::error::eof) return on_head();  // client closed: take what came
            return fail();
        }
        const std::size_t from = head_.size() >= 3 ? head_.size() - 3 : 0;
        head_.append(piece_.data(), n);
        if (head_.size() > kHeadLimit) return fail();
        if (head_.find("\r\n\r\n", from) != std::string::npos) return on_head();
        read_head();
    }

    void on_head() {
        bridge_wire::RequestHead request;
        if (!bridge_wire::parse_request_head(head_, &request)) return fail();
        method_ = request.method;
        request_target_ = request.target;
        version_ = request.version;
        connect_ = request.connect;
        target_ = request.where;
        // A request that cannot be forwarded is refused before the upstream is bothered.
        if (!connect_ && !up_->socks5 && head_.find("\r\n\r\n") == std::string::npos) {
            return fail();
        }
        connect_upstream();
    }

    // ---- upstream -----------------------------------------------------------------------
    void arm() {
        const unsigned generation = ++timer_generation_;
        timer_.expires_after(up_->timeout);
        timer_.async_wait([self = shared_from_this(), generation](error_code ec) {
            if (ec || generation != self->timer_generation_) return;
            self->resolver_.cancel();
            error_code ignored;
            self->upstream_.close(ignored);
        });
    }

    void disarm() {
        ++timer_generation_;
        timer_.cancel();
    }

    void connect_upstream() {
        arm();
        resolver_.async_resolve(
            up_->host, up_->port,
            [self = shared_from_this()](error_code ec, tcp::resolver::results_type results) {
                if (ec) return self->fail();
                asio::async_connect(self->upstream_, results,
                                    [self](error_code ec2, const tcp::endpoint&) {
                                        if (ec2) return self->fail();
                                        error_code ignored;
                                        self->upstream_.set_option(tcp::no_delay(true), ignored);
                                        if (self->up_->socks5) return self->socks_greeting();
                                        if (self->connect_) return self->http_connect();
                                        self->http_forward();
                                    });
            });
    }

    // Upstream HTTP, method CONNECT.
    void http_connect() {
        const std::string hp = target_.host + ":" + std::to_string(target_.port);
        out_ = "CONNECT " + hp + " HTTP/1.1\r\nHost: " + hp + "\r\nProxy-Authorization: " +
               up_->basic + "\r\nProxy-Connection: Keep-Alive\r\n\r\n";
        arm();
        asio::async_write(upstream_, asio::buffer(out_),
                          [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec) return self->fail();
                              self->reply_.clear();
                              self->read_connect_reply();
                          });
    }

    void read_connect_reply() {
        arm();
        upstream_.async_read_some(
            asio::buffer(piece_), [self = shared_from_this()](error_code ec, std::size_t n) {
                Connection& c = *self;
                if (ec && ec != asio::error::eof) return c.fail();
                if (!ec) {
                    const std::size_t from = c.reply_.size() >= 3 ? c.reply_.size() - 3 : 0;
                    c.reply_.append(c.piece_.data(), n);
                    if (c.reply_.size() > kHeadLimit) return c.fail();
                    if (c.reply_.find("\r\n\r\n", from) == std::string::npos) {
                        return c.read_connect_reply();
                    }
                }
                if (!bridge_wire::connect_reply_accepted(c.reply_)) return c.fail();
                c.disarm();
                c.tunnel_ready();
            });
    }

    // Upstream HTTP, any other method: the absolute-form request goes on with our credentials.
    void http_forward() {
        disarm();
        out_ = bridge_wire::forward_head(head_, up_->basic);
        if (out_.empty()) return fail();
        send_then_relay();
    }

    // ---- SOCKS5 (RFC 1928, RFC 1929) ----------------------------------------------------
    void socks_greeting() {
        if (up_->username.empty()) {
            out_ = std::string("\x05\x01\x00", 3);
        } else {
            out_ = std::string("\x05\x02\x00\x02", 4);
        }
        write_upstream([](Connection& c) {
            c.read_upstream(2, [](Connection& c2) {
                const auto* b = reinterpret_cast<const unsigned char*>(c2.in_.data());
                switch (bridge_wire::socks_method(b, !c2.up_->username.empty())) {
                    case bridge_wire::SocksMethod::Refused:
                        return c2.fail();
                    case bridge_wire::SocksMethod::Password:
                        return c2.socks_auth();
                    case bridge_wire::SocksMethod::None:
                        return c2.socks_request();
                }
            });
        });
    }

    void socks_auth() {
        const std::string& user = up_->username;
        const std::string& pass = up_->password;
        if (user.size() > 255 || pass.size() > 255) return fail();
        out_.clear();
        out_ += '\x01';
        out_ += static_cast<char>(user.size());
        out_ += user;
        out_ += static_cast<char>(pass.size());
        out_ += pass;
        write_upstream([](Connection& c) {
            c.read_upstream(2, [](Connection& c2) {
                const auto* b = reinterpret_cast<const unsigned char*>(c2.in_.data());
                if (!bridge_wire::socks_auth_accepted(b)) return c2.fail();
                c2.socks_request();
            });
        });
    }

    void socks_request() {
        // Chrome sends ASCII (already IDNA) names; a raw UTF-8 name from another client is
        // read as UTF-8 rather than Latin-1 so that it encodes to the name the user meant.
        const QString host = QString::fromUtf8(strip_brackets(target_.host).c_str());
        QByteArray ace = QUrl::toAce(host);
        if (ace.isEmpty()) ace = host.toUtf8();
        if (ace.isEmpty() || ace.size() > 255) return fail();
        out_ = std::string("\x05\x01\x00\x03", 4);
        out_ += static_cast<char>(ace.size());
        out_.append(ace.constData(), static_cast<std::size_t>(ace.size()));
        out_ += static_cast<char>((target_.port >> 8) & 0xFF);
        out_ += static_cast<char>(target_.port & 0xFF);
        write_upstream([](Connection& c) {
            c.read_upstream(4, [](Connection& c2) {
                const int rest = bridge_wire::socks_connect_rest(
                    reinterpret_cast<const unsigned char*>(c2.in_.data()));
                if (rest == bridge_wire::kSocksRefused) return c2.fail();
                if (rest != bridge_wire::kSocksNameFollows) return c2.socks_skip(std::size_t(rest));
                c2.read_upstream(1, [](Connection& c3) {
                    c3.socks_skip(static_cast<unsigned char>(c3.in_[0]) + 2u);
                }, true);
            });
        });
    }

    // The bound address is of no use to us; an upstream that closes meanwhile is not a failure
    // here (the relay then ends at once).
    void socks_skip(std::size_t n) {
        read_upstream(n, [](Connection& c) { c.socks_tunnel(); }, true);
    }

    void socks_tunnel() {
        disarm();
        if (connect_) return tunnel_ready();
        const std::size_t eol = head_.find("\r\n");
        const std::string rest = eol == std::string::npos ? std::string() : head_.substr(eol);
        out_ = method_ + " " + bridge_wire::origin_form(request_target_) + " " + version_ + rest;
        send_then_relay();
    }

    template <typename Next>
    void write_upstream(Next next) {
        arm();
        asio::async_write(upstream_, asio::buffer(out_),
                          [self = shared_from_this(), next](error_code ec, std::size_t) {
                              if (ec) return self->fail();
                              next(*self);
                          });
    }

    // Exactly n bytes into in_; `eof_ok` lets a close by the upstream count as done.
    template <typename Next>
    void read_upstream(std::size_t n, Next next, bool eof_ok = false) {
        arm();
        in_.assign(n, '\0');
        asio::async_read(upstream_, asio::buffer(in_),
                         [self = shared_from_this(), next, eof_ok](error_code ec, std::size_t) {
                             if (ec && !(eof_ok && ec == asio::error::eof)) return self->fail();
                             next(*self);
                         });
    }

    // ---- relay --------------------------------------------------------------------------
    void tunnel_ready() {
        // Bytes the client sent after its CONNECT head go on through the tunnel.
        const std::size_t blank = head_.find("\r\n\r\n");
        out_ = blank == std::string::npos ? std::string() : head_.substr(blank + 4);
        asio::async_write(client_, asio::buffer(kEstablished),
                          [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec) return self->close_all();
                              self->send_then_relay();
                          });
    }

    void send_then_relay() {
        if (out_.empty()) return relay();
        asio::async_write(upstream_, asio::buffer(out_),
                          [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec) return self->fail();
                              self->relay();
                          });
    }

    // Each direction reads and writes what its sockets allow whenever they are ready, in buffers
    // that grow during a burst: a bulk transfer costs a few wakeups per megabyte instead of two
    // asynchronous operations per 64 KiB.
    void relay() {
        head_.clear();
        head_.shrink_to_fit();
        error_code ec;
        client_.native_non_blocking(true, ec);
        if (!ec) upstream_.native_non_blocking(true, ec);
        if (ec) return relay_end(ec);
        pump(kToClient);
        pump(kToUpstream);
    }

    void pump(int way) {
        if (done_) return;
        platform::SocketRelay& relay = relays_[way];
        tcp::socket& from = way == kToClient ? upstream_ : client_;
        tcp::socket& to = way == kToClient ? client_ : upstream_;
        const auto next = relay.pump(from.native_handle(), to.native_handle());
        if (way == kToClient && relay.received() > 0) sent_to_client_ = true;
        auto again = [self = shared_from_this(), way](error_code ec = {}) {
            if (ec) return self->relay_end(ec);
            self->pump(way);
        };
        switch (next) {
            case platform::SocketRelay::Next::Readable:
                return from.async_wait(tcp::socket::wait_read, again);
            case platform::SocketRelay::Next::Writable:
                return to.async_wait(tcp::socket::wait_write, again);
            case platform::SocketRelay::Next::Again:
                // Lets the other direction and other tunnels on this thread have their turn.
                return asio::post(client_.get_executor(), [again] { again(); });
            case platform::SocketRelay::Next::Ended:
                return relay_end(asio::error::eof);
            case platform::SocketRelay::Next::Failed:
                return relay_end(error_code(relay.error(), asio::error::get_system_category()));
        }
    }

    void relay_end(error_code ec) {
        if (done_) return;
        // End of stream from either side ends the relay. A failure before the upstream sent the
        // client anything still gets the 502; later, a 502 would land inside the byte stream.
        if (ec == asio::error::eof || ec == asio::error::operation_aborted || sent_to_client_) {
            return close_all();
        }
        fail();
    }

    // ---- endings ------------------------------------------------------------------------
    void fail() {
        if (done_) return;
        done_ = true;
        disarm();
        error_code ignored;
        resolver_.cancel();
        upstream_.close(ignored);
        asio::async_write(client_, asio::buffer(kBadGateway),
                          [self = shared_from_this()](error_code, std::size_t) {
                              error_code ignored2;
                              self->client_.shutdown(tcp::socket::shutdown_both, ignored2);
                              self->client_.close(ignored2);
                          });
    }

    void close_all() {
        if (done_) return;
        done_ = true;
        disarm();
        error_code ignored;
        resolver_.cancel();
        upstream_.close(ignored);
        client_.shutdown(tcp::socket::shutdown_both, ignored);
        client_.close(ignored);
    }

    std::shared_ptr<Upstream> up_;
    tcp::socket client_;
    tcp::socket upstream_;
    tcp::resolver resolver_;
    asio::steady_timer timer_;
    unsigned timer_generation_ = 0;
    std::array<char, kHeadPiece> piece_{};
    std::string head_;
    std::string reply_;
    std::string out_;
    std::string in_;
    std::string method_, request_target_, version_;
    bool connect_ = false;
    Target target_;
    static constexpr int kToClient = 0;
    static constexpr int kToUpstream = 1;
    platform::SocketRelay relays_[2];
    bool sent_to_client_ = false;
    bool done_ = false;
};

}  // namespace

struct AuthenticatedProxyBridge::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    tcp::acceptor acceptor{io};
    std::shared_ptr<Upstream> up = std::make_shared<Upstream>();
    std::vector<std::thread> threads;
    int port = 0;
    std::once_flag stopped;

    void accept() {
        acceptor.async_accept(asio::make_strand(io), [this](error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            if (!ec) {
                error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);
                std::make_shared<Connection>(std::move(socket), up)->start();
            }
            accept();
        });
    }
};

AuthenticatedProxyBridge::AuthenticatedProxyBridge(const ProxyEndpoint& upstream,
                                                   const QString& password,
                                                   const ProxyBridgeOptions& options)
    : impl_(std::make_unique<Impl>()) {
    Upstream& up = *impl_->up;
    up.socks5 = upstream.protocol.trimmed().toLower() == QLatin1String("socks5");
    up.host = strip_brackets(upstream.host.trimmed().toStdString());
    up.port = std::to_string(upstream.port);
    up.username = upstream.username.toStdString();
    up.password = password.toStdString();
    up.basic = "Basic " + (upstream.username + QLatin1Char(':') + password)
                              .toUtf8()
                              .toBase64()
                              .toStdString();
    up.timeout = options.upstream_timeout;

    error_code ec;
    const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl_->acceptor.open(local.protocol(), ec);
    if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl_->acceptor.bind(local, ec);
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        throw Error(QStringLiteral("本地代理中转无法启动：%1")
                        .arg(QString::fromLocal8Bit(ec.message().c_str())));
    }
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->accept();

    int count = options.threads;
    if (count <= 0) count = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
    const std::string name = "proxybr-" + std::to_string(impl_->port);
    for (int i = 0; i < count; ++i) {
        impl_->threads.emplace_back([io = &impl_->io] {
            for (;;) {
                try {
                    io->run();
                    return;
                } catch (...) {
                    // A handler must never take the bridge down; keep serving.
                }
            }
        });
        platform::set_thread_name(impl_->threads.back(), name);
    }
}

AuthenticatedProxyBridge::~AuthenticatedProxyBridge() { shutdown(); }

int AuthenticatedProxyBridge::port() const { return impl_->port; }

int AuthenticatedProxyBridge::open_connections() const { return impl_->up->open.load(); }

void AuthenticatedProxyBridge::shutdown() noexcept {
    std::call_once(impl_->stopped, [this] {
        try {
            impl_->work.reset();
            impl_->io.stop();
            for (auto& t : impl_->threads) {
                if (t.joinable()) t.join();
            }
            impl_->threads.clear();
            error_code ignored;
            impl_->acceptor.close(ignored);
            // Open connections end when the io_context drops their pending handlers, that is
            // when the last owner of this bridge lets it go.
        } catch (...) {
            // shutdown() must not throw (the destructor calls it); what failed to close here
            // holds only this process's sockets, which end with it.
        }
    });
}

// ---- registry -------------------------------------------------------------------------------

ProxyBridgeRegistry::ProxyBridgeRegistry(ProxyBridgeOptions options) : options_(options) {}

ProxyBridgeRegistry::~ProxyBridgeRegistry() { close(); }

namespace {
QString bridge_key(const ProxyEndpoint& proxy, const QString& password) {
    const QString text = QStringLiteral("%1|%2|%3|%4|%5")
                             .arg(proxy.protocol, proxy.host)
                             .arg(proxy.port)
                             .arg(proxy.username, password);
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}
}  // namespace

std::shared_ptr<AuthenticatedProxyBridge> ProxyBridgeRegistry::bridge(const ProxyEndpoint& proxy) {
    const QString password = unprotect_local_secret(proxy.password_secret);
    const QString key = bridge_key(proxy, password);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = bridges_.find(key);
    if (it != bridges_.end()) return it->second;
    auto created = std::make_shared<AuthenticatedProxyBridge>(proxy, password, options_);
    bridges_.emplace(key, created);
    return created;
}

QString ProxyBridgeRegistry::endpoint(const ProxyEndpoint& proxy) {
    return QStringLiteral("http://127.0.0.1:%1").arg(bridge(proxy)->port());
}

int ProxyBridgeRegistry::size() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return static_cast<int>(bridges_.size());
}

void ProxyBridgeRegistry::close() noexcept {
    std::map<QString, std::shared_ptr<AuthenticatedProxyBridge>> taken;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        taken.swap(bridges_);
    }
    for (auto& entry : taken) entry.second->shutdown();
}

}  // namespace chenglan
