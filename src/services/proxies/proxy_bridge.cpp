#include "services/proxies/proxy_bridge.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QStringList>
#include <QUrl>
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/browser_host.h"
#include "platform/process_streams.h"
#include "platform/socket_relay.h"
#include "services/model/protected_secret.h"
#include "services/proxies/bridge_wire.h"
#include "services/proxies/proxy_ops.h"
#include "support/error.h"

namespace chenglan {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kHeadPiece = 8192;
constexpr std::size_t kHeadLimit = 131072;
constexpr std::size_t kBodyPiece = 65536;
// Accept failures (descriptors or memory exhausted) wait this long, doubling up to the cap, so
// that a connection left in the backlog does not make the loop spin.
constexpr std::chrono::milliseconds kAcceptBackoffFirst{20};
constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};
const std::string kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
const std::string kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";

using bridge_wire::Target;

bool same_target(const Target& a, const Target& b) {
    return a.port == b.port &&
           QString::fromStdString(a.host).toLower() == QString::fromStdString(b.host).toLower();
}

std::string strip_brackets(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

// The threads every bridge of the process runs on; lives while any bridge does.
class Pool {
  public:
    static std::shared_ptr<Pool> get() {
        static std::mutex mutex;
        static std::weak_ptr<Pool> current;
        std::lock_guard<std::mutex> lock(mutex);
        std::shared_ptr<Pool> pool = current.lock();
        if (!pool) {
            pool = std::make_shared<Pool>();
            current = pool;
        }
        return pool;
    }

    Pool() {
        const int count = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this] {
                for (;;) {
                    try {
                        io.run();
                        return;
                    } catch (...) {
                        // A handler must never take the bridges down; keep serving.
                    }
                }
            });
            platform::set_thread_name(threads_.back(), "proxy-bridge");
        }
    }

    ~Pool() {
        work_.reset();
        io.stop();
        for (auto& t : threads_) {
            if (t.get_id() == std::this_thread::get_id()) {
                t.detach();
            } else if (t.joinable()) {
                t.join();
            }
        }
    }

    asio::io_context io;

  private:
    asio::executor_work_guard<asio::io_context::executor_type> work_{io.get_executor()};
    std::vector<std::thread> threads_;
};

// Where a request's body ends in the client's byte stream: Content-Length, or the chunked coding
// read as it passes (the bytes go on unchanged).
class BodyFraming {
  public:
    // False when the head's framing cannot be trusted (two lengths, a length that is no number).
    bool start(const std::string& head, bool* upgrade) {
        *this = BodyFraming();
        *upgrade = false;
        std::optional<std::uint64_t> length;
        std::size_t pos = head.find("\r\n");
        while (pos != std::string::npos && pos + 2 < head.size()) {
            const std::size_t begin = pos + 2;
            const std::size_t end = head.find("\r\n", begin);
            if (end == std::string::npos || end == begin) break;
            const std::string line = head.substr(begin, end - begin);
            pos = end;
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            const QByteArray name =
                QByteArray::fromStdString(line.substr(0, colon)).trimmed().toLower();
            const QByteArray value = QByteArray::fromStdString(line.substr(colon + 1)).trimmed();
            if (name == "transfer-encoding") {
                chunked_ = value.toLower().endsWith("chunked");
                if (!chunked_) return false;  // a body that ends only when the client closes
            } else if (name == "content-length") {
                bool ok = false;
                const qulonglong n = value.toULongLong(&ok);
                if (!ok || (length && *length != n)) return false;
                length = n;
            } else if (name == "upgrade") {
                *upgrade = true;
            }
        }
        if (!chunked_ && length) remaining_ = *length;
        return true;
    }

    bool done() const { return chunked_ ? state_ == State::Done : remaining_ == 0; }
    bool broken() const { return broken_; }

    // How many of the n bytes at `data` still belong to the body.
    std::size_t take(const char* data, std::size_t n) {
        if (!chunked_) {
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n));
            remaining_ -= k;
            return k;
        }
        std::size_t i = 0;
        while (i < n && state_ != State::Done && !broken_) {
            if (state_ == State::Data) {
                const std::size_t k =
                    static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n - i));
                i += k;
                remaining_ -= k;
                if (remaining_ == 0) state_ = State::DataEnd;
                continue;
            }
            const char c = data[i++];
            if (c != '\n') {
                if (line_.size() >= kHeadPiece) broken_ = true;
                line_ += c;
                continue;
            }
            if (!line_.empty() && line_.back() == '\r') line_.pop_back();
            if (state_ == State::Size) {
                const std::string digits = line_.substr(0, line_.find(';'));
                bool ok = false;
                remaining_ = QByteArray::fromStdString(digits).trimmed().toULongLong(&ok, 16);
                if (!ok) broken_ = true;
                state_ = remaining_ == 0 ? State::Trailer : State::Data;
            } else if (state_ == State::DataEnd) {
                if (!line_.empty()) broken_ = true;
                state_ = State::Size;
            } else if (line_.empty()) {  // Trailer: an empty line ends the body
                state_ = State::Done;
            }
            line_.clear();
        }
        return i;
    }

  private:
    enum class State { Size, Data, DataEnd, Trailer, Done };
    bool chunked_ = false;
    bool broken_ = false;
    State state_ = State::Size;
    std::uint64_t remaining_ = 0;
    std::string line_;
};

class Connection;

// One bridge: the upstream's address and credentials (read-only once listening), its listening
// socket and the connections it serves. Shared by those connections, so that it outlives the
// bridge object while their handlers are pending.
struct Core : std::enable_shared_from_this<Core> {
    explicit Core(asio::io_context& io) : acceptor(io), backoff(io) {}
    ~Core() {
        std::fill(password.begin(), password.end(), '\0');
        std::fill(basic.begin(), basic.end(), '\0');
    }

    bool socks5 = false;
    std::string host;
    std::string port;
    std::string username;  // UTF-8
    std::string password;  // UTF-8, plain, memory only
    std::string basic;     // "Basic " + Base64("user:pass")
    ProxyBridgeOptions options;
    int listen_port = 0;
    std::atomic<int> open{0};

    // The acceptor, the back-off timer and `live` are used under the mutex only.
    std::mutex mutex;
    tcp::acceptor acceptor;
    asio::steady_timer backoff;
    std::chrono::milliseconds backoff_delay{0};
    bool closed = false;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> live;

    void accept();
    void on_accept(error_code ec, tcp::socket socket);
    void close() noexcept;
};

}  // namespace

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(tcp::socket client, std::shared_ptr<Core> core)
        : br_(std::move(core)),
          client_(std::move(client)),
          upstream_(client_.get_executor()),
          resolver_(client_.get_executor()),
          timer_(client_.get_executor()),
          deadline_(client_.get_executor()) {}  // accept took its place in `open`
    ~Connection() {
        {
            std::lock_guard<std::mutex> lock(br_->mutex);
            br_->live.erase(this);
        }
        --br_->open;
    }

    void start() {
        // An unfinished head holds a socket and a buffer; it gets a fixed time to arrive.
        deadline_.expires_after(br_->options.head_timeout);
        deadline_.async_wait([self = shared_from_this()](error_code ec) {
            if (!ec && !self->head_done_) self->close_all();
        });
        read_head();
    }

    // From any thread: ends the connection on its own strand.
    void end_soon() {
        asio::post(client_.get_executor(), [self = shared_from_this()] { self->close_all(); });
    }

  private:
    // ---- request head -------------------------------------------------------------------
    void read_head() {
        client_.async_read_some(asio::buffer(piece_),
                                [self = shared_from_this()](error_code ec, std::size_t n) {
                                    self->on_head_piece(ec, n);
                                });
    }

    void on_head_piece(error_code ec, std::size_t n) {
        if (done_) return;
        if (ec) {
            if (ec == asio::error::eof && head_.empty()) return close_all();  // no reply
            if (ec == asio::error::eof) {  // client closed: take what came
                client_ended_ = true;
                return on_head();
            }
            return fail();
        }
        const std::size_t from = head_.size() >= 3 ? head_.size() - 3 : 0;
        head_.append(piece_.data(), n);
        if (head_.size() > kHeadLimit) return fail();
        if (head_.find("\r\n\r\n", from) != std::string::npos) return on_head();
        read_head();
    }

    void on_head() {
        head_done_ = true;
        deadline_.cancel();
        bridge_wire::RequestHead request;
        if (!bridge_wire::parse_request_head(head_, &request)) return fail();
        connect_ = request.connect;
        target_ = request.where;
        // A request that cannot be forwarded is refused before the upstream is bothered.
        if (!connect_ && head_.find("\r\n\r\n") == std::string::npos) return fail();
        // Plain HTTP: every request of the connection, this one included, goes through
        // next_request(), which reads them from pending_.
        if (!connect_) pending_.swap(head_);
        connect_upstream();
    }

    // ---- upstream -----------------------------------------------------------------------
    void arm() {
        const unsigned generation = ++timer_generation_;
        timer_.expires_after(br_->options.upstream_timeout);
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
        tunnel_target_ = target_;
        resolver_.async_resolve(
            br_->host, br_->port,
            [self = shared_from_this()](error_code ec, tcp::resolver::results_type results) {
                if (self->done_) return;
                if (ec) return self->fail();
                asio::async_connect(self->upstream_, results,
                                    [self](error_code ec2, const tcp::endpoint&) {
                                        if (self->done_) return;
                                        if (ec2) return self->fail();
                                        error_code ignored;
                                        self->upstream_.set_option(tcp::no_delay(true), ignored);
                                        if (self->br_->socks5) return self->socks_greeting();
                                        if (self->connect_) return self->http_connect();
                                        self->disarm();
                                        self->plain_ready();
                                    });
            });
    }

    // Upstream HTTP, method CONNECT.
    void http_connect() {
        const std::string hp = target_.host + ":" + std::to_string(target_.port);
        out_ = "CONNECT " + hp + " HTTP/1.1\r\nHost: " + hp +
               "\r\nProxy-Authorization: " + br_->basic +
               "\r\nProxy-Connection: Keep-Alive\r\n\r\n";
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

    // ---- SOCKS5 (RFC 1928, RFC 1929) ----------------------------------------------------
    void socks_greeting() {
        if (br_->username.empty()) {
            out_ = std::string("\x05\x01\x00", 3);
        } else {
            out_ = std::string("\x05\x02\x00\x02", 4);
        }
        write_upstream([](Connection& c) {
            c.read_upstream(2, [](Connection& c2) {
                const auto* b = reinterpret_cast<const unsigned char*>(c2.in_.data());
                switch (bridge_wire::socks_method(b, !c2.br_->username.empty())) {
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
        const std::string& user = br_->username;
        const std::string& pass = br_->password;
        if (user.size() > 255 || pass.size() > 255) return fail();
        out_.clear();
        out_ += '\x01';
        out_ += static_cast<char>(user.size());
        out_ += user;
        out_ += static_cast<char>(pass.size());
        out_ += pass;
        write_upstream([](Connection& c) {
            std::fill(c.out_.begin(), c.out_.end(), '\0');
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
                c2.read_upstream(
                    1,
                    [](Connection& c3) {
                        c3.socks_skip(static_cast<unsigned char>(c3.in_[0]) + 2u);
                    },
                    true);
            });
        });
    }

    // The bound address is of no use to us; an upstream that closes meanwhile is not a failure
    // here (the relay then ends at once).
    void socks_skip(std::size_t n) {
        read_upstream(
            n, [](Connection& c) { c.socks_tunnel(); }, true);
    }

    void socks_tunnel() {
        disarm();
        if (connect_) return tunnel_ready();
        plain_ready();
    }

    template <typename Next>
    void write_upstream(Next next) {
        arm();
        asio::async_write(upstream_, asio::buffer(out_),
                          [self = shared_from_this(), next](error_code ec, std::size_t) {
                              if (self->done_) return;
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
                             if (self->done_) return;
                             if (ec && !(eof_ok && ec == asio::error::eof)) return self->fail();
                             next(*self);
                         });
    }

    // ---- plain HTTP: one request after another ---------------------------------------------
    // Each request on a kept-alive connection is routed and given credentials of its own: an
    // HTTP upstream reads the target from every absolute-form line, so all of them share one
    // upstream connection; a SOCKS5 tunnel leads to one site, so a request for another site gets
    // a tunnel of its own. Clients that reuse a connection (Chrome, curl) send the next request
    // only once the last response has arrived, so the old tunnel has nothing left to deliver.
    void plain_ready() {
        if (!start_relay()) return;
        pump(kToClient);
        next_request();
    }

    void next_request() {
        if (done_) return;
        const std::size_t blank = pending_.find("\r\n\r\n");
        if (blank == std::string::npos) {
            if (pending_.size() > kHeadLimit) return refuse();
            if (client_ended_) return close_all();
            return read_client(&Connection::next_request);
        }
        const std::string head = pending_.substr(0, blank + 4);
        bridge_wire::RequestHead request;
        if (!bridge_wire::parse_request_head(head, &request) || request.connect) return refuse();
        bool upgrade = false;
        if (!framing_.start(head, &upgrade)) return refuse();
        if (br_->socks5 && !same_target(request.where, tunnel_target_)) {
            // Another site: a tunnel of its own. The head stays in pending_ and is read again.
            target_ = request.where;
            return replace_upstream();
        }
        pending_.erase(0, blank + 4);
        upgrade_ = upgrade;
        if (br_->socks5) {
            const std::size_t eol = head.find("\r\n");
            out_ = request.method + " " + bridge_wire::origin_form(request.target) + " " +
                   request.version + head.substr(eol);
        } else {
            out_ = bridge_wire::forward_head(head, br_->basic);
        }
        write_then(&Connection::forward_body);
    }

    void forward_body() {
        if (done_) return;
        if (framing_.done() && upgrade_) {
            // From here on the bytes are no longer HTTP: a tunnel, whatever the reply says.
            if (pending_.empty()) return pump(kToUpstream);
            out_.swap(pending_);
            pending_.clear();
            return write_then(&Connection::forward_body);
        }
        if (framing_.done()) return next_request();
        const std::size_t n = framing_.take(pending_.data(), pending_.size());
        if (framing_.broken()) return refuse();
        if (n > 0) {
            out_.assign(pending_, 0, n);
            pending_.erase(0, n);
            return write_then(&Connection::forward_body);
        }
        if (client_ended_) return close_all();
        read_client(&Connection::forward_body);
    }

    void read_client(void (Connection::*next)()) {
        body_piece_.resize(kBodyPiece);
        client_.async_read_some(asio::buffer(body_piece_),
                                [self = shared_from_this(), next](error_code ec, std::size_t n) {
                                    if (self->done_) return;
                                    // The client ending its stream ends the connection, as in a
                                    // tunnel.
                                    if (ec) return self->relay_end(ec);
                                    self->touch();
                                    self->pending_.append(self->body_piece_.data(), n);
                                    ((*self).*next)();
                                });
    }

    void write_then(void (Connection::*next)()) {
        const unsigned generation = upstream_generation_;
        asio::async_write(
            upstream_, asio::buffer(out_),
            [self = shared_from_this(), next, generation](error_code ec, std::size_t) {
                if (self->done_ || generation != self->upstream_generation_) return;
                if (ec) return self->relay_end(ec);
                self->touch();
                ((*self).*next)();
            });
    }

    void replace_upstream() {
        ++upstream_generation_;
        error_code ignored;
        upstream_.close(ignored);
        down_.reset();
        sent_to_client_ = false;
        connect_upstream();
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

    // Both sockets non-blocking for the relays, a fresh relay for the upstream's side, and the
    // idle watch running.
    bool start_relay() {
        head_.clear();
        head_.shrink_to_fit();
        error_code ec;
        client_.native_non_blocking(true, ec);
        if (!ec) upstream_.native_non_blocking(true, ec);
        if (ec) {
            relay_end(ec);
            return false;
        }
        down_.emplace();
        touch();
        if (!idle_watch_) {
            idle_watch_ = true;
            watch_idle();
        }
        return true;
    }

    // Each direction reads and writes what its sockets allow whenever they are ready, in buffers
    // that grow during a burst: a bulk transfer costs a few wakeups per megabyte instead of two
    // asynchronous operations per 64 KiB.
    void relay() {
        if (!start_relay()) return;
        pump(kToClient);
        pump(kToUpstream);
    }

    void pump(int way) {
        if (done_) return;
        platform::SocketRelay& relay = way == kToClient ? *down_ : up_;
        tcp::socket& from = way == kToClient ? upstream_ : client_;
        tcp::socket& to = way == kToClient ? client_ : upstream_;
        const std::uint64_t before = relay.received();
        const auto next = relay.pump(from.native_handle(), to.native_handle());
        if (relay.received() != before) {
            touch();
            if (way == kToClient) sent_to_client_ = true;
        }
        const unsigned generation = upstream_generation_;
        auto again = [self = shared_from_this(), way, generation](error_code ec = {}) {
            // A tunnel replaced by one to another site: its waits end here, quietly.
            if (generation != self->upstream_generation_) return;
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

    void touch() { last_active_ = Clock::now(); }

    // The timer wakes once per idle period at most and looks at when bytes last moved, so that
    // the relay itself never touches a timer.
    void watch_idle() {
        deadline_.expires_at(last_active_ + br_->options.idle_timeout);
        deadline_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || self->done_) return;
            if (Clock::now() - self->last_active_ >= self->br_->options.idle_timeout) {
                return self->close_all();
            }
            self->watch_idle();
        });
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
    // A request the bridge cannot pass on: a 502 unless a response is already under way.
    void refuse() {
        if (sent_to_client_) return close_all();
        fail();
    }

    void fail() {
        if (done_) return;
        done_ = true;
        disarm();
        deadline_.cancel();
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
        deadline_.cancel();
        error_code ignored;
        resolver_.cancel();
        upstream_.close(ignored);
        client_.shutdown(tcp::socket::shutdown_both, ignored);
        client_.close(ignored);
    }

    std::shared_ptr<Core> br_;
    tcp::socket client_;
    tcp::socket upstream_;
    tcp::resolver resolver_;
    asio::steady_timer timer_;     // the upstream handshake
    asio::steady_timer deadline_;  // the head, then idleness
    unsigned timer_generation_ = 0;
    unsigned upstream_generation_ = 0;
    std::array<char, kHeadPiece> piece_{};
    std::string head_;
    std::string reply_;
    std::string out_;
    std::string in_;
    bool connect_ = false;
    Target target_;         // where the request being set up goes
    Target tunnel_target_;  // where the current upstream connection was asked to go
    // Plain HTTP: client bytes not yet forwarded, and where the current body ends.
    std::string pending_;
    std::string body_piece_;
    BodyFraming framing_;
    bool upgrade_ = false;
    bool client_ended_ = false;
    static constexpr int kToClient = 0;
    static constexpr int kToUpstream = 1;
    std::optional<platform::SocketRelay> down_;  // upstream → client; new for each upstream
    platform::SocketRelay up_;                   // client → upstream (tunnels)
    Clock::time_point last_active_ = Clock::now();
    bool head_done_ = false;
    bool idle_watch_ = false;
    bool sent_to_client_ = false;
    bool done_ = false;
};

void Core::accept() {
    acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                          [self = shared_from_this()](error_code ec, tcp::socket socket) {
                              self->on_accept(ec, std::move(socket));
                          });
}

void Core::on_accept(error_code ec, tcp::socket socket) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed || ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors or memory: the connection stays in the backlog and accepting
            // again at once fails again. Wait, then try.
            backoff_delay =
                std::min(kAcceptBackoffMax,
                         backoff_delay.count() == 0 ? kAcceptBackoffFirst : backoff_delay * 2);
            backoff.expires_after(backoff_delay);
            backoff.async_wait([self = shared_from_this()](error_code wait_ec) {
                std::lock_guard<std::mutex> relock(self->mutex);
                if (wait_ec || self->closed) return;
                self->accept();
            });
            return;
        }
        backoff_delay = std::chrono::milliseconds(0);
        accept();
    }
    error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    // Only this user's processes may spend the account's credentials; a full bridge takes no
    // more. Either way the socket is simply closed.
    // Accepts finish on several threads at once: the place is taken before the check.
    const bool full = open.fetch_add(1) >= options.max_connections;
    if (full || peer_ec || !browser_host::loopback_peer_is_own_user(peer.port(), listen_port)) {
        --open;
        error_code ignored;
        socket.close(ignored);
        return;
    }
    socket.set_option(tcp::no_delay(true), peer_ec);
    // Made and dropped outside the lock: a connection that ends at once is destroyed here, and
    // its destructor takes the lock.
    auto connection = std::make_shared<Connection>(std::move(socket), shared_from_this());
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) return;  // the connection's destructor gives its place back
        live.emplace(connection.get(), connection);
    }
    connection->start();
}

void Core::close() noexcept {
    std::vector<std::shared_ptr<Connection>> ending;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) return;
        closed = true;
        error_code ignored;
        acceptor.close(ignored);
        backoff.cancel();
        for (auto& entry : live) {
            if (auto c = entry.second.lock()) ending.push_back(std::move(c));
        }
    }
    for (auto& c : ending) c->end_soon();
}

}  // namespace

struct AuthenticatedProxyBridge::Impl {
    std::shared_ptr<Pool> pool = Pool::get();
    std::shared_ptr<Core> core = std::make_shared<Core>(pool->io);
};

AuthenticatedProxyBridge::AuthenticatedProxyBridge(const ProxyEndpoint& upstream,
                                                   const QString& password,
                                                   const ProxyBridgeOptions& options)
    : impl_(std::make_unique<Impl>()) {
    ProxyEndpoint checked = upstream;
    if (!password.isEmpty() || !upstream.username.isEmpty()) {
        checked.auth_mode = proxy_auth_mode_text(ProxyAuthMode::UsernamePassword);
    }
    const QString refused = proxy_protocol_error(checked);
    if (!refused.isEmpty()) throw Error(refused);

    Core& core = *impl_->core;
    core.socks5 = upstream.protocol.trimmed().toLower() == QLatin1String("socks5");
    core.host = strip_brackets(upstream.host.trimmed().toStdString());
    core.port = std::to_string(upstream.port);
    core.username = upstream.username.toStdString();
    core.password = password.toStdString();
    core.basic =
        "Basic " +
        (upstream.username + QLatin1Char(':') + password).toUtf8().toBase64().toStdString();
    core.options = options;
    core.options.max_connections = std::max(1, options.max_connections);

    error_code ec;
    const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
    std::lock_guard<std::mutex> lock(core.mutex);
    core.acceptor.open(local.protocol(), ec);
    if (!ec) core.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) core.acceptor.bind(local, ec);
    if (!ec) core.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        throw Error(QStringLiteral("本地代理中转无法启动：%1")
                        .arg(QString::fromLocal8Bit(ec.message().c_str())));
    }
    core.listen_port = core.acceptor.local_endpoint().port();
    core.accept();
}

AuthenticatedProxyBridge::~AuthenticatedProxyBridge() {
    shutdown();
}

int AuthenticatedProxyBridge::port() const {
    return impl_->core->listen_port;
}

int AuthenticatedProxyBridge::open_connections() const {
    return impl_->core->open.load();
}

void AuthenticatedProxyBridge::shutdown() noexcept {
    impl_->core->close();
}

// ---- registry -------------------------------------------------------------------------------

ProxyBridgeRegistry::ProxyBridgeRegistry(ProxyBridgeOptions options) : options_(options) {}

ProxyBridgeRegistry::~ProxyBridgeRegistry() {
    close();
}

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
    if (it == bridges_.end()) {
        Entry entry{std::make_shared<AuthenticatedProxyBridge>(proxy, password, options_), {}};
        it = bridges_.emplace(key, std::move(entry)).first;
    }
    it->second.proxy_ids.insert(proxy.proxy_id);
    return it->second.bridge;
}

QString ProxyBridgeRegistry::endpoint(const ProxyEndpoint& proxy) {
    return QStringLiteral("http://127.0.0.1:%1").arg(bridge(proxy)->port());
}

int ProxyBridgeRegistry::size() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return static_cast<int>(bridges_.size());
}

void ProxyBridgeRegistry::release(const QString& proxy_id, const QString& keep_key) noexcept {
    std::vector<std::shared_ptr<AuthenticatedProxyBridge>> closing;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (auto it = bridges_.begin(); it != bridges_.end();) {
            if (it->first == keep_key || it->second.proxy_ids.erase(proxy_id) == 0 ||
                !it->second.proxy_ids.empty()) {
                ++it;
                continue;
            }
            closing.push_back(it->second.bridge);
            it = bridges_.erase(it);
        }
    }
    for (auto& bridge : closing) bridge->shutdown();
}

void ProxyBridgeRegistry::record_saved(const ProxyEndpoint& proxy) noexcept {
    QString keep;
    try {
        keep = bridge_key(proxy, unprotect_local_secret(proxy.password_secret));
    } catch (...) {
        // A password that cannot be read matches no bridge: all of the record's bridges go.
    }
    release(proxy.proxy_id, keep);
}

void ProxyBridgeRegistry::record_deleted(const QString& proxy_id) noexcept {
    release(proxy_id, QString());
}

void ProxyBridgeRegistry::close() noexcept {
    std::map<QString, Entry> taken;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        taken.swap(bridges_);
    }
    for (auto& entry : taken) entry.second.bridge->shutdown();
}

}  // namespace chenglan
