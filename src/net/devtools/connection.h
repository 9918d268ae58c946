#pragma once

#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "support/json_io.h"

namespace chenglan::devtools {

// One WebSocket to a browser's DevTools endpoint with its own I/O thread. Every function here may
// be called from any thread; replies and events are delivered on the I/O thread, in the order the
// browser sent them. Internal to the client: users hold Browser, Tab and Element.
class Connection {
  public:
    // Exactly one of result / error is set.
    using ReplyHandler = std::function<void(Json* result, std::exception_ptr error)>;
    using EventHandler =
        std::function<void(const std::string& session_id, const std::string& method, Json& params)>;
    using ClosedHandler = std::function<void()>;

    // Connects to ws://127.0.0.1:port/path or ws://localhost:port/path; other hosts are refused
    // so that an account's browser is only ever driven over loopback.
    static std::unique_ptr<Connection> open(const QString& ws_url, int connect_timeout_ms,
                                            EventHandler on_event, ClosedHandler on_closed);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Queues a command; `on_reply` runs on the I/O thread, or at once on this thread when the
    // connection is already closed. Returns the command's id.
    quint64 send(const std::string& method, Json params, const std::string& session_id,
                 ReplyHandler on_reply);
    // Sends and waits. Throws Timeout, Disconnected or CommandError. Never call it on the I/O
    // thread (an event handler): that would wait for itself.
    Json call(const std::string& method, Json params, const std::string& session_id,
              int timeout_ms);
    // Sends without waiting; a failure is dropped. For event handlers.
    void post(const std::string& method, Json params, const std::string& session_id);

    // Fails the pending calls of one session at once (the tab went away).
    void fail_session(const std::string& session_id, const QString& message);

    bool is_open() const;
    bool in_io_thread() const;
    // Waits until the browser has closed the connection; false on time-out.
    bool wait_closed(int timeout_ms);
    // Closes the WebSocket and stops the I/O thread; pending calls fail with Disconnected.
    void close();

  private:
    struct Impl;
    explicit Connection(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace chenglan::devtools
