#pragma once

// Internal to the DevTools client: the state that Browser, Tab and Element handles share.

#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/devtools/browser.h"
#include "net/devtools/connection.h"
#include "net/devtools/errors.h"

namespace chenglan::devtools::detail {

struct Core {
    explicit Core(const Options& o) : options(o) {}

    Options options;
    std::unique_ptr<Connection> connection;  // set once by Browser::attach

    // Sends on the browser's own session when `session` is empty. A negative time-out means
    // Options::command_timeout_ms.
    Json call(const std::string& method, Json params = Json::object(),
              const std::string& session = {}, int timeout_ms = -1);
    void post(const std::string& method, Json params, const std::string& session);

    // The session of a page target, attaching with Target.attachToTarget when it has none.
    std::string session_for(const std::string& target_id);
    bool page_gone(const std::string& target_id);

    // A one-shot wait for an event of one session, registered before the action that causes it.
    struct EventWait {
        std::string method;
        std::string session;
        std::promise<Json> promise;
        bool done = false;
    };
    std::shared_ptr<EventWait> expect(const std::string& method, const std::string& session);
    void forget(const std::shared_ptr<EventWait>& wait);

    // A standing subscription to every event of one session. The handler runs on the I/O thread
    // and must not block or call the browser; it may still run once after unlisten() returns.
    using Listener = std::function<void(const std::string& method, const Json& params)>;
    quint64 listen(const std::string& session, Listener listener);
    void unlisten(quint64 id);

    // I/O thread.
    void on_event(const std::string& session, const std::string& method, Json& params);
    void on_closed();

    struct Page {
        std::string session;
        quint64 order = 0;
        bool gone = false;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Page> pages;  // by target id
    quint64 next_order = 1;
    std::vector<std::shared_ptr<EventWait>> waits;
    std::map<quint64, std::pair<std::string, Listener>> listeners;
    quint64 next_listener = 1;

  private:
    void note_page(const std::string& target_id);
    void attached(Json& params);
};

// Turns the browser's complaint about an element into a message an operator can act on.
[[noreturn]] void rethrow_element_error(const CommandError& e);

}  // namespace chenglan::devtools::detail
