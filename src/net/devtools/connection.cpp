// The only file of the client that sees Asio and Beast: they are slow to compile.
#include "net/devtools/connection.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <QUrl>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "net/devtools/errors.h"
#include "net/devtools/protocol.h"

namespace chenglan::devtools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
// The browser sends whole cookie jars and target lists in one message.
constexpr std::size_t kMaxMessageBytes = 64u * 1024u * 1024u;
}  // namespace

// Holds the socket and the one thread that runs it. A command is recorded in `pending`, then
// posted to the I/O thread, which queues and writes it; the read loop there matches each reply to
// its entry by id and runs the handler. Other threads never touch the stream once the thread has
// started: they use the fields under the mutex and post work to `ioc`.
struct Connection::Impl {
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
    beast::flat_buffer read_buffer;
    // Touched on the I/O thread only: a Beast stream allows one write at a time.
    std::deque<std::string> outbox;
    bool writing = false;

    std::thread thread;
    // Atomic because the I/O thread writes it while others compare against it. Until then it holds
    // the default id, which matches no running thread.
    std::atomic<std::thread::id> io_thread_id{};

    EventHandler on_event;
    ClosedHandler on_closed;

    struct Pending {
        std::string method;
        std::string session;
        ReplyHandler handler;
    };
    // Guards the flags, the id counter and `pending`. Handlers are run without it, since a handler
    // may send a command and would lock it again.
    mutable std::mutex mutex;
    std::condition_variable state_changed;
    bool open = false;
    // Separate from `open` because both are false until the handshake succeeds. Once true it is
    // never reset, so a connection cannot be reused.
    bool closed = false;
    bool finished = false;  // the I/O thread has left its loop
    // Starts at 1, so that send() can use 0 for a command that was not sent.
    quint64 next_id = 1;
    std::map<quint64, Pending> pending;

    // The thread's lambda holds a shared pointer, so this object lives at least as long as the
    // loop using it, even if the Connection is already destroyed.
    void start(const std::shared_ptr<Impl>& self) {
        thread = std::thread([self] {
            self->io_thread_id = std::this_thread::get_id();
            try {
                self->ioc.run();
            } catch (...) {
                // A handler let something through; the connection is unusable either way.
            }
            // Also covers a loop that ended by itself or through an exception, so no caller is
            // left waiting for a reply that cannot come.
            self->fail_all();
            std::lock_guard<std::mutex> lock(self->mutex);
            self->finished = true;
            self->state_changed.notify_all();
        });
    }

    // Only starts the first step; the handlers run once start() has the loop going. One path
    // fulfils `done`: a failed connect, a failed handshake or success.
    void connect(unsigned short port, const std::string& host_header, const std::string& target,
                 int timeout_ms, std::shared_ptr<std::promise<void>> done) {
        auto& socket = beast::get_lowest_layer(ws);
        socket.expires_after(std::chrono::milliseconds(timeout_ms));
        // The address is fixed to IPv4 loopback, whichever of the two accepted host names the URL
        // used.
        const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
        socket.async_connect(
            endpoint, [this, port, host_header, target, timeout_ms, done](beast::error_code ec) {
                if (ec) {
                    const QString why = ec == beast::error::timeout
                                            ? QStringLiteral("连接超时")
                                            : QString::fromStdString(ec.message());
                    done->set_exception(std::make_exception_ptr(
                        Error(QStringLiteral("无法连接浏览器调试端口 %1：%2").arg(port).arg(why))));
                    return;
                }
                // The WebSocket layer keeps its own time-outs from here on.
                beast::get_lowest_layer(ws).expires_never();
                websocket::stream_base::timeout limits{};
                limits.handshake_timeout = std::chrono::milliseconds(timeout_ms);
                // A browser may have nothing to report for a long time, so silence must not end
                // the connection.
                limits.idle_timeout = websocket::stream_base::none();
                limits.keep_alive_pings = false;
                ws.set_option(limits);
                ws.read_message_max(kMaxMessageBytes);
                ws.async_handshake(host_header, target, [this, done](beast::error_code hec) {
                    if (hec) {
                        done->set_exception(std::make_exception_ptr(
                            Error(QStringLiteral("浏览器拒绝了调试连接：%1")
                                      .arg(QString::fromStdString(hec.message())))));
                        return;
                    }
                    ws.text(true);
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        // Set before `done` is fulfilled, because the thread released by it may
                        // send a command at once and send() refuses while this is false.
                        open = true;
                    }
                    done->set_value();
                    read_next();
                });
            });
    }

    // Keeps one read outstanding by starting the next from the handler of the last. After an error
    // no new read starts, which lets the loop run out of work and the thread finish.
    void read_next() {
        ws.async_read(read_buffer, [this](beast::error_code ec, std::size_t) {
            if (ec) {
                fail_all();
                return;
            }
            const std::string text = beast::buffers_to_string(read_buffer.data());
            // async_read appends to the buffer, so without this the next message would be decoded
            // with the previous one still in front of it.
            read_buffer.consume(read_buffer.size());
            dispatch(text);
            read_next();
        });
    }

    void dispatch(const std::string& text) {
        protocol::Incoming in = protocol::decode(text);
        if (in.kind == protocol::Incoming::Kind::Reply) {
            Pending p;
            {
                std::lock_guard<std::mutex> lock(mutex);
                auto it = pending.find(in.id);
                if (it == pending.end()) return;  // the caller gave up on it
                // The handler is taken out under the lock and run outside it. Removing the entry
                // also means fail_all cannot run the same handler again.
                p = std::move(it->second);
                pending.erase(it);
            }
            try {
                if (in.failed) {
                    // The method name comes from the stored entry, since a reply identifies its
                    // command by id alone.
                    p.handler(nullptr, std::make_exception_ptr(CommandError(
                                           QString::fromStdString(p.method), in.error_code,
                                           QString::fromStdString(in.error_message))));
                } else {
                    p.handler(&in.result, nullptr);
                }
            } catch (...) {
                // A handler only fulfils its caller's promise; whatever it throws must not end
                // the I/O thread that every other call of this browser depends on.
            }
        } else if (in.kind == protocol::Incoming::Kind::Event && on_event) {
            try {
                on_event(in.session_id, in.method, in.params);
            } catch (...) {
                // Same for event handlers: one bad event must not stop the reading.
            }
        }
    }

    void queue_write(std::string text) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Dropping the text loses nothing: closing has already failed the handler of this
            // command.
            if (closed) return;
        }
        outbox.push_back(std::move(text));
        // If a write is under way, its completion handler picks up the new text.
        if (!writing) write_next();
    }

    // The text stays at the front of the queue until its write completes, because the buffer
    // refers to it without copying. With A being written and B and C queued, completion removes A
    // and starts B, then C follows the same way.
    void write_next() {
        writing = true;
        ws.async_write(asio::buffer(outbox.front()), [this](beast::error_code ec, std::size_t) {
            if (ec) {
                fail_all();
                return;
            }
            outbox.pop_front();
            if (outbox.empty()) {
                writing = false;
            } else {
                write_next();
            }
        });
    }

    // Marks the connection closed and fails everything still waiting. Safe to call repeatedly.
    void fail_all() {
        std::map<quint64, Pending> orphans;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The first caller does the work and later ones return here, so the owner's hook runs
            // at most once.
            if (closed) return;
            // Set before the handlers run, so one that sends another command gets a disconnect at
            // once instead of adding an entry nobody would fail.
            closed = true;
            open = false;
            orphans.swap(pending);
            state_changed.notify_all();
        }
        for (auto& [id, p] : orphans) {
            try {
                p.handler(nullptr, std::make_exception_ptr(Disconnected()));
            } catch (...) {
                // The caller gets its failure from the handler; the others must still get theirs.
            }
        }
        try {
            if (on_closed) on_closed();
        } catch (...) {
            // The connection is closed whatever the owner's hook does.
        }
    }

    // I/O thread: drop the socket; the outstanding read then ends and so does the loop.
    void shut_socket() {
        // Errors are ignored because the browser may have closed its side already, and the outcome
        // wanted is the same.
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(ws).socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        outbox.clear();
    }

    bool in_io_thread() const { return std::this_thread::get_id() == io_thread_id.load(); }

    // A repeated call finds no joinable thread and returns, so quit() followed by the destructor
    // works.
    void stop_and_join() {
        if (!thread.joinable()) return;
        // The socket belongs to the I/O thread, so the shutdown is posted there. Pending calls are
        // failed first, then the closed socket ends the read.
        asio::post(ioc, [this] {
            fail_all();
            shut_socket();
        });
        // A thread cannot join itself. The posted shutdown runs after the current handler returns.
        if (in_io_thread()) {
            // Called from a handler: the thread keeps this object alive until its loop ends.
            thread.detach();
            return;
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Gives the loop three seconds to end by itself. After that stop() makes it return
            // without waiting for outstanding operations, and the join below follows.
            if (!state_changed.wait_for(lock, std::chrono::seconds(3),
                                        [this] { return finished; })) {
                lock.unlock();
                ioc.stop();
            }
        }
        thread.join();
    }
};

std::unique_ptr<Connection> Connection::open(const QString& ws_url, int connect_timeout_ms,
                                             EventHandler on_event, ClosedHandler on_closed) {
    const QUrl url(ws_url);
    const QString host = url.host().toLower();
    // An explicit port is required, as port() gives -1 when the URL has none. The range test also
    // makes the narrowing cast below lossless.
    if (!url.isValid() || url.scheme() != QLatin1String("ws") || url.port() <= 0 ||
        url.port() > 65535 ||
        (host != QLatin1String("127.0.0.1") && host != QLatin1String("localhost"))) {
        throw Error(
            QStringLiteral("浏览器调试地址无效（只接受本机 ws://127.0.0.1:端口）：%1").arg(ws_url));
    }
    const auto port = static_cast<unsigned short>(url.port());
    // The browser accepts a Host header only when it is an IP address or "localhost".
    const std::string host_header = (host + QLatin1Char(':') + QString::number(port)).toStdString();
    std::string target = url.path(QUrl::FullyEncoded).toStdString();
    if (url.hasQuery()) target += "?" + url.query(QUrl::FullyEncoded).toStdString();
    if (target.empty()) target = "/";

    auto impl = std::make_shared<Impl>();
    // Both hooks are set before the thread starts, because it reads them without a lock.
    impl->on_event = std::move(on_event);
    impl->on_closed = std::move(on_closed);
    // Shared with the connect handlers, which may still fulfil it after this function has given up
    // waiting.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> connected = done->get_future();
    const int timeout = std::max(1, connect_timeout_ms);
    // Must come before start(): a loop with no work returns at once, and the thread would then
    // mark the connection closed.
    impl->connect(port, host_header, target, timeout, done);
    impl->start(impl);

    // Both steps carry their own time-out; the margin only covers a stuck I/O thread.
    if (connected.wait_for(std::chrono::milliseconds(2 * timeout + 1000)) !=
        std::future_status::ready) {
        // The default 5000 ms leads here after 2 * 5000 + 1000 = 11000 ms.
        impl->stop_and_join();
        throw Error(QStringLiteral("无法连接浏览器调试端口 %1：连接超时").arg(port));
    }
    try {
        connected.get();
    } catch (...) {
        // The thread has to be joined before the error leaves, since destroying a std::thread that
        // is still joinable ends the program.
        impl->stop_and_join();
        throw;
    }
    return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
    close();
}

// Returns the command's id, or 0 if the connection is not open. In that case the handler runs
// right here on the caller's thread.
quint64 Connection::send(const std::string& method, Json params, const std::string& session_id,
                         ReplyHandler on_reply) {
    quint64 id = 0;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // The test and the insertion share one lock, so a closing connection either finds the
        // entry and fails it or is noticed here. Registering before the write also means a fast
        // reply finds its entry.
        if (impl_->open && !impl_->closed) {
            id = impl_->next_id++;
            impl_->pending.emplace(id, Impl::Pending{method, session_id, std::move(on_reply)});
        }
    }
    if (id == 0) {
        on_reply(nullptr, std::make_exception_ptr(Disconnected()));
        return 0;
    }
    std::string text = protocol::encode_command(id, method, params, session_id);
    Impl* impl = impl_.get();
    asio::post(impl->ioc,
               [impl, text = std::move(text)]() mutable { impl->queue_write(std::move(text)); });
    return id;
}

Json Connection::call(const std::string& method, Json params, const std::string& session_id,
                      int timeout_ms) {
    // The I/O thread would be waiting for a reply that it has to read itself, so this is refused
    // instead of hanging until the time-out.
    if (impl_->in_io_thread()) {
        throw Error(QStringLiteral("程序错误：浏览器事件处理中不能等待浏览器响应（%1）")
                        .arg(QString::fromStdString(method)));
    }
    // Shared with the handler, which can outlive this call when the wait times out while the reply
    // is being handled.
    auto promise = std::make_shared<std::promise<Json>>();
    std::future<Json> reply = promise->get_future();
    const quint64 id =
        send(method, std::move(params), session_id, [promise](Json* result, std::exception_ptr e) {
            if (e) {
                promise->set_exception(e);
            } else {
                promise->set_value(std::move(*result));
            }
        });
    if (reply.wait_for(std::chrono::milliseconds(std::max(1, timeout_ms))) !=
        std::future_status::ready) {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // A late reply then finds no entry and is dropped. If the handler was already taken, it
        // fulfils a promise that nobody reads. The time-out does not undo the command, which the
        // browser may still carry out.
        impl_->pending.erase(id);
        throw Timeout(QString::fromStdString(method));
    }
    return reply.get();
}

// Never waits, so it may be used on the I/O thread. Errors, including a lost connection, are
// discarded.
void Connection::post(const std::string& method, Json params, const std::string& session_id) {
    send(method, std::move(params), session_id, [](Json*, std::exception_ptr) {});
}

// Fails the calls of one session and leaves the connection and other sessions running. An empty id
// matches the commands sent on the browser's own session.
void Connection::fail_session(const std::string& session_id, const QString& message) {
    std::vector<ReplyHandler> orphans;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        for (auto it = impl_->pending.begin(); it != impl_->pending.end();) {
            if (it->second.session == session_id) {
                // Handlers are moved out first and run after the lock is released; erasing the
                // entry makes a late reply be ignored.
                orphans.push_back(std::move(it->second.handler));
                it = impl_->pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& handler : orphans) {
        try {
            handler(nullptr, std::make_exception_ptr(Error(message)));
        } catch (...) {
            // Each waiting caller is failed by its own handler; one that throws stops no other.
        }
    }
}

bool Connection::is_open() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->open && !impl_->closed;
}

bool Connection::in_io_thread() const {
    return impl_->in_io_thread();
}

// Returns true at once if the connection has already closed, and false if the time runs out. The
// read loop reports the close, so waiting on the I/O thread would block the very thread that has
// to notice it.
bool Connection::wait_closed(int timeout_ms) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->state_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                         [this] { return impl_->closed; });
}

void Connection::close() {
    impl_->stop_and_join();
}

}  // namespace chenglan::devtools
