/*
 * Keeps a running list of the requests that one DevTools session reports through its Network
 * events. The constructor registers a listener first and switches the events on second, so none
 * can slip past in between. The listener fills a mutex-guarded log, and requests() copies the list
 * out under the same lock. The listener holds the log only weakly, so an event that arrives after
 * the watch has died is dropped.
 */
#include "net/devtools/request_watch.h"

#include <map>
#include <mutex>

#include "net/devtools/browser_core.h"
#include "net/devtools/errors.h"

namespace chenglan::devtools {

// Filled on the I/O thread, read by the caller's thread.
struct RequestWatch::Log {
    mutable std::mutex mutex;
    std::vector<Request> requests;
    std::map<std::string, size_t> by_id;

    // The caller must hold the mutex. The pointer is good only until the next push_back, which may
    // move the elements.
    Request* find(const Json& params) {
        const auto it = by_id.find(params.value("requestId", std::string()));
        return it == by_id.end() ? nullptr : &requests[it->second];
    }

    void on_event(const std::string& method, const Json& params) {
        std::lock_guard<std::mutex> lock(mutex);
        if (method == "Network.requestWillBeSent") {
            const std::string id = params.value("requestId", std::string());
            if (by_id.count(id)) return;  // a redirect of a request already listed
            const Json& request = params.contains("request") ? params["request"] : Json();
            Request r;
            r.method = json::get_string(request, "method");
            r.url = json::get_string(request, "url");
            r.type = json::get_string(params, "type");
            // An index, unlike a pointer, stays right when the vector grows. It is taken before
            // the push, so the first request gets 0.
            by_id[id] = requests.size();
            requests.push_back(r);
        } else if (method == "Network.responseReceived" || method == "Network.loadingFinished") {
            if (Request* r = find(params)) r->answered = true;
        } else if (method == "Network.loadingFailed") {
            if (Request* r = find(params)) {
                // A transfer that breaks off after its response keeps failed false but still
                // records the error text.
                if (!r->answered) r->failed = true;
                r->error = json::get_string(params, "errorText");
            }
        }
    }
};

RequestWatch::RequestWatch(std::shared_ptr<detail::Core> core, std::string session)
    : core_(std::move(core)), session_(std::move(session)), log_(std::make_shared<Log>()) {
    std::weak_ptr<Log> weak = log_;
    listener_ = core_->listen(session_, [weak](const std::string& method, const Json& params) {
        if (method.rfind("Network.", 0) != 0) return;
        if (auto log = weak.lock()) log->on_event(method, params);
    });
    try {
        core_->call("Network.enable", Json::object(), session_);
    } catch (...) {
        // A constructor that throws gets no destructor call, so the listener has to be removed
        // here.
        core_->unlisten(listener_);
        throw;
    }
}

RequestWatch::~RequestWatch() {
    core_->unlisten(listener_);
    // Nothing waits for the answer: a tab that is gone has nothing left to switch off.
    core_->post("Network.disable", Json::object(), session_);
}

std::vector<RequestWatch::Request> RequestWatch::requests() const {
    std::lock_guard<std::mutex> lock(log_->mutex);
    return log_->requests;
}

}  // namespace chenglan::devtools
