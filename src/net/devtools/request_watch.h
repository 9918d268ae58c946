#pragma once

#include <QString>
#include <memory>
#include <string>
#include <vector>

namespace chenglan::devtools {

namespace detail {
struct Core;
}

// The requests one tab sends while the watch lives, as the browser reports them. Lets a caller
// see whether something the page was asked to send has really left and been answered.
class RequestWatch {
  public:
    struct Request {
        QString method;  // "GET", "POST", ...
        QString url;
        QString type;  // the browser's resource type: "XHR", "Fetch", "Document", "Ping", ...
        bool answered = false;  // a response arrived
        bool failed = false;    // ended without a response (refused, cancelled, blocked)
        QString error;          // the browser's text for a failure
    };

    ~RequestWatch();
    RequestWatch(const RequestWatch&) = delete;
    RequestWatch& operator=(const RequestWatch&) = delete;

    // Every request seen so far, in the order they were sent.
    std::vector<Request> requests() const;

    // Starts watching the tab's network traffic. Internal: use Tab::watch_requests().
    RequestWatch(std::shared_ptr<detail::Core> core, std::string session);

  private:
    struct Log;
    std::shared_ptr<detail::Core> core_;
    std::string session_;
    std::shared_ptr<Log> log_;
    unsigned long long listener_ = 0;
};

}  // namespace chenglan::devtools
