/*
 * Keeps a shared record of a browser's page tabs and their DevTools sessions, and offers blocking
 * calls on top of it. Events reach the shared core on the connection's I/O thread, which updates
 * the page table, answers dialogs and wakes waiting callers. Caller threads send commands and read
 * the same table under one mutex, which is released before a caller waits for a reply, because the
 * I/O thread needs it to process events. Attaching must come first, since it opens the connection
 * and turns on the events that fill the table. Cookie and tab operations then run on the browser's
 * own session, which is written as an empty session id.
 */
#include "net/devtools/browser.h"

#include <algorithm>
#include <chrono>

#include "net/devtools/browser_core.h"
#include "net/devtools/errors.h"

namespace chenglan::devtools {

namespace detail {

Json Core::call(const std::string& method, Json params, const std::string& session,
                int timeout_ms) {
    if (!connection) throw Disconnected();
    return connection->call(method, std::move(params), session,
                            timeout_ms < 0 ? options.command_timeout_ms : timeout_ms);
}

void Core::post(const std::string& method, Json params, const std::string& session) {
    if (connection) connection->post(method, std::move(params), session);
}

// The caller must hold the mutex. Order 0 means not yet numbered, so a page keeps the number it
// got when first seen: the first target gets 1, and a later event for the same id leaves it at 1.
void Core::note_page(const std::string& target_id) {
    Page& page = pages[target_id];
    if (page.order == 0) page.order = next_order++;
}

// An id that was never recorded counts as gone. A lost connection throws instead, so a caller can
// tell a closed tab from a lost browser.
bool Core::page_gone(const std::string& target_id) {
    if (!connection || !connection->is_open()) throw Disconnected();
    std::lock_guard<std::mutex> lock(mutex);
    auto it = pages.find(target_id);
    return it == pages.end() || it->second.gone;
}

// Uses the recorded session if there is one, and otherwise attaches explicitly, for example after
// a detach event cleared it. A page marked gone is refused before its old session id is looked at.
std::string Core::session_for(const std::string& target_id) {
    if (!connection || !connection->is_open()) throw Disconnected();
    {
        // This lock must end before the call below: the I/O thread takes the same mutex to handle
        // the attach event that precedes the reply, so holding it would stall both until the
        // time-out.
        std::lock_guard<std::mutex> lock(mutex);
        auto it = pages.find(target_id);
        if (it != pages.end()) {
            if (it->second.gone) throw Error(QStringLiteral("标签页已关闭"));
            if (!it->second.session.empty()) return it->second.session;
        }
    }
    Json params = {{"targetId", target_id}, {"flatten", true}};
    Json reply;
    try {
        reply = call("Target.attachToTarget", std::move(params));
    } catch (const CommandError&) {
        throw Error(QStringLiteral("标签页已关闭"));
    }
    // The attach event, which arrives before this reply, has set the session up already.
    return reply.value("sessionId", std::string());
}

std::shared_ptr<Core::EventWait> Core::expect(const std::string& method,
                                              const std::string& session) {
    auto wait = std::make_shared<EventWait>();
    wait->method = method;
    wait->session = session;
    std::lock_guard<std::mutex> lock(mutex);
    waits.push_back(wait);
    return wait;
}

// Removes by pointer identity. A wait that was already fulfilled has left the list, so forgetting
// it changes nothing.
void Core::forget(const std::shared_ptr<EventWait>& wait) {
    std::lock_guard<std::mutex> lock(mutex);
    waits.erase(std::remove(waits.begin(), waits.end(), wait), waits.end());
}

quint64 Core::listen(const std::string& session, Listener listener) {
    std::lock_guard<std::mutex> lock(mutex);
    const quint64 id = next_listener++;
    listeners.emplace(id, std::make_pair(session, std::move(listener)));
    return id;
}

void Core::unlisten(quint64 id) {
    std::lock_guard<std::mutex> lock(mutex);
    // on_event copies the matching handlers before running them, so erasing the entry here does
    // not stop a copy already taken.
    listeners.erase(id);
}

// Runs on the I/O thread, so it may only post commands; a blocking call would be refused there.
void Core::attached(Json& params) {
    const std::string session = params.value("sessionId", std::string());
    const Json& info = params["targetInfo"];
    const bool waiting = params.value("waitingForDebugger", false);
    if (!info.is_object() || session.empty()) return;
    if (info.value("type", std::string()) != "page") {
        // Only pages are wanted; let anything else run on without us.
        if (waiting) post("Runtime.runIfWaitingForDebugger", Json::object(), session);
        // Detaching is a browser-level command that names the session in its parameters. It comes
        // after the resume command, which needs the session to still exist.
        post("Target.detachFromTarget", {{"sessionId", session}}, "");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        const std::string target_id = info.value("targetId", std::string());
        note_page(target_id);
        // The session is stored before the notification at the end, so a thread waiting in new_tab
        // finds it when it wakes.
        pages[target_id].session = session;
        pages[target_id].gone = false;
    }
    // Queued in this order before anything a caller can send on the session, and before a new
    // page runs its first script, so no dialog or chooser of the page is ever missed.
    post("Page.enable", Json::object(), session);
    post("Page.setInterceptFileChooserDialog", {{"enabled", true}}, session);
    if (waiting) post("Runtime.runIfWaitingForDebugger", Json::object(), session);
    changed.notify_all();
}

// Browser-level events carry no session and update the page table first; waits and listeners are
// served afterwards, so a caller woken by an event sees the state that event produced.
void Core::on_event(const std::string& session, const std::string& method, Json& params) {
    if (session.empty()) {
        if (method == "Target.attachedToTarget") {
            attached(params);
        } else if (method == "Target.detachedFromTarget") {
            const std::string gone = params.value("sessionId", std::string());
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (auto& [id, page] : pages) {
                    // The page is not marked gone here, because losing a session does not mean the
                    // tab closed. The next session_for attaches to it again.
                    if (page.session == gone) page.session.clear();
                }
            }
            // Commands still pending on that session can get no answer, so they fail now instead
            // of running into their time-outs.
            if (connection) connection->fail_session(gone, QStringLiteral("标签页已关闭"));
            changed.notify_all();
        } else if (method == "Target.targetCreated") {
            const Json& info = params["targetInfo"];
            if (info.is_object() && info.value("type", std::string()) == "page") {
                std::lock_guard<std::mutex> lock(mutex);
                note_page(info.value("targetId", std::string()));
            }
        } else if (method == "Target.targetDestroyed") {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = pages.find(params.value("targetId", std::string()));
            // The entry is kept and flagged, so later use of the tab gets the closed-tab message
            // without asking the browser.
            if (it != pages.end()) it->second.gone = true;
            changed.notify_all();
        }
    } else if (method == "Page.javascriptDialogOpening") {
        // Never wait here: the page is blocked until the dialog is answered.
        post("Page.handleJavaScriptDialog",
             {{"accept", true}, {"promptText", params.value("defaultPrompt", std::string())}},
             session);
    }

    // Matches are collected under the lock and served after it is released, so a woken caller or a
    // handler can take the mutex itself.
    std::vector<std::shared_ptr<EventWait>> matched;
    std::vector<Listener> listening;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [id, entry] : listeners) {
            if (entry.first == session) listening.push_back(entry.second);
        }
        for (auto it = waits.begin(); it != waits.end();) {
            if ((*it)->method == method && (*it)->session == session) {
                // A wait leaves the list as it matches, which makes it one-shot and keeps its
                // promise from being set twice. Several waits for the same event are all served,
                // each with its own copy of the parameters.
                matched.push_back(*it);
                it = waits.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& wait : matched) {
        wait->done = true;
        wait->promise.set_value(params);
    }
    for (const Listener& listener : listening) listener(method, params);
}

void Core::on_closed() {
    std::vector<std::shared_ptr<EventWait>> orphans;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Taking the whole list under the lock means a wait is either failed here or fulfilled by
        // on_event, never both.
        orphans.swap(waits);
    }
    for (auto& wait : orphans) wait->promise.set_exception(std::make_exception_ptr(Disconnected()));
    changed.notify_all();
}

// Chooses by fragments of the browser's message text. For example "Could not find object with
// given id" becomes the stale-element message, while an unmatched error is thrown on unchanged.
void rethrow_element_error(const CommandError& e) {
    const QString m = e.browser_message();
    if (m.contains(QLatin1String("Could not find object")) ||
        m.contains(QLatin1String("Cannot find context")) || m.contains(QLatin1String("detached")) ||
        m.contains(QLatin1String("Node with given id"))) {
        throw Error(QStringLiteral("页面元素已失效：页面已刷新或元素已被移除"));
    }
    if (m.contains(QLatin1String("Session with given id not found"))) {
        throw Error(QStringLiteral("标签页已关闭"));
    }
    throw e;
}

}  // namespace detail

namespace {

// The CookieParam fields Storage.setCookies takes; what getCookies adds beyond them (size,
// session) is derived by the browser and refused or misread when sent back.
const char* const kCookieFields[] = {
    "name",     "value",   "url",      "domain",    "path",         "secure",     "httpOnly",
    "sameSite", "expires", "priority", "sameParty", "sourceScheme", "sourcePort", "partitionKey"};

// Copies the listed fields and drops nulls. For example, name "a", value "b", domain "x", size 2,
// session true, expires -1 becomes just name, value and domain: size and session are not listed,
// and expires is erased below.
Json cookie_param(const Json& cookie) {
    if (!cookie.is_object() || !cookie.contains("name") || !cookie["name"].is_string() ||
        (!cookie.contains("domain") && !cookie.contains("url"))) {
        throw Error(QStringLiteral("Cookie 数据不完整：每个 Cookie 需要名称和域名"));
    }
    Json param = Json::object();
    for (const char* field : kCookieFields) {
        auto it = cookie.find(field);
        if (it != cookie.end() && !it->is_null()) param[field] = *it;
    }
    if (!param.contains("value")) param["value"] = "";
    const bool session = cookie.value("session", false);
    auto exp = param.find("expires");
    // A cookie sent without an expiry is a session cookie. An expiry of 0 or -1, or one that is
    // not a number, is therefore removed instead of being sent as a date.
    if (exp != param.end() && (session || !exp->is_number() || exp->get<double>() <= 0)) {
        param.erase("expires");
    }
    return param;
}

}  // namespace

Browser Browser::attach(const QString& ws_url, const Options& options) {
    auto core = std::make_shared<detail::Core>(options);
    // The core owns the connection and the connection owns these callbacks, so a strong pointer in
    // them would form a cycle and neither would be freed.
    std::weak_ptr<detail::Core> weak = core;
    core->connection = Connection::open(
        ws_url, options.connect_timeout_ms,
        [weak](const std::string& session, const std::string& method, Json& params) {
            if (auto c = weak.lock()) c->on_event(session, method, params);
        },
        [weak] {
            if (auto c = weak.lock()) c->on_closed();
        });
    // Discovery comes before auto-attach, so existing pages are reported and numbered in the
    // browser's order.
    core->call("Target.setDiscoverTargets", {{"discover", true}});
    // Browser-wide auto-attach gives every page a flat session, existing ones now and new ones
    // paused until their set-up commands are queued.
    core->call("Target.setAutoAttach", {{"autoAttach", true},
                                        {"waitForDebuggerOnStart", true},
                                        {"flatten", true},
                                        {"filter", Json::array({{{"type", "page"}}})}});
    return Browser(std::move(core));
}

Browser::Browser(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
Browser::Browser(Browser&&) noexcept = default;
Browser& Browser::operator=(Browser&& other) noexcept {
    if (this != &other) {
        // Closes the connection held so far, which also ends it for Tab handles sharing that core.
        // The self-assignment test keeps a browser from closing its own connection.
        disconnect();
        core_ = std::move(other.core_);
    }
    return *this;
}
Browser::~Browser() {
    // Tab handles can keep the core alive after this object, so the connection is closed
    // explicitly rather than left to the core's destructor.
    disconnect();
}

const Options& Browser::options() const {
    return core_->options;
}

bool Browser::connected() const {
    return core_ && core_->connection && core_->connection->is_open();
}

// Reconciles the table with the browser's current list. With A numbered 1 and B numbered 2, a
// reply listing B and a new C marks A gone, gives C number 3 and returns B, C.
std::vector<Tab> Browser::tabs() {
    const Json reply = core_->call("Target.getTargets");
    std::vector<std::pair<quint64, std::string>> ordered;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        std::map<std::string, bool> live;
        for (const Json& info : reply.value("targetInfos", Json::array())) {
            if (info.value("type", std::string()) != "page") continue;
            const std::string id = info.value("targetId", std::string());
            live[id] = true;
            detail::Core::Page& page = core_->pages[id];
            if (page.order == 0) page.order = core_->next_order++;
            page.gone = false;
        }
        for (auto& [id, page] : core_->pages) {
            if (!live.count(id)) page.gone = true;
            if (!page.gone) ordered.emplace_back(page.order, id);
        }
    }
    std::sort(ordered.begin(), ordered.end());
    std::vector<Tab> result;
    for (const auto& [order, id] : ordered) {
        // Done after the lock is released, because session_for takes the same non-recursive mutex
        // and may have to wait for the browser. It throws if the tab has closed in the meantime.
        core_->session_for(id);
        result.emplace_back(core_, id);
    }
    return result;
}

Tab Browser::latest_tab() {
    std::vector<Tab> all = tabs();
    if (all.empty()) throw Error(QStringLiteral("浏览器没有打开的标签页"));
    return all.back();
}

Tab Browser::new_tab(const QString& url) {
    const Json reply = core_->call("Target.createTarget", {{"url", json::str(url)}});
    const std::string id = reply.value("targetId", std::string());
    {
        std::unique_lock<std::mutex> lock(core_->mutex);
        // The reply with the new id may come before the attach event is processed. If the wait
        // runs out, session_for below still attaches itself or throws.
        core_->changed.wait_for(lock, std::chrono::milliseconds(core_->options.command_timeout_ms),
                                [&] {
                                    auto it = core_->pages.find(id);
                                    return it != core_->pages.end() && !it->second.session.empty();
                                });
    }
    core_->session_for(id);
    return Tab(core_, id);
}

Json Browser::cookies() {
    const Json reply = core_->call("Storage.getCookies");
    return reply.value("cookies", Json::array());
}

void Browser::set_cookies(const Json& cookies) {
    if (!cookies.is_array()) throw Error(QStringLiteral("Cookie 数据应为列表"));
    Json params = Json::array();
    // The whole list is converted before anything is sent, so one malformed cookie throws and
    // leaves the browser's cookies untouched.
    for (const Json& cookie : cookies) params.push_back(cookie_param(cookie));
    if (params.empty()) return;
    core_->call("Storage.setCookies", {{"cookies", std::move(params)}});
}

void Browser::clear_cookies() {
    core_->call("Storage.clearCookies");
}

void Browser::quit(int timeout_ms) {
    // Closing nothing must not look like success: the browser would keep running.
    if (!connected()) throw Disconnected();
    try {
        core_->call("Browser.close", Json::object(), "", timeout_ms);
    } catch (const Disconnected&) {
        // The browser may drop the connection before it answers.
    } catch (const Timeout&) {
    }
    // The closed connection is the proof of success, not the reply. As the command and this wait
    // each get the full time-out, 10000 ms can take about 20 seconds. The result must be read
    // before close(), which marks the connection closed itself.
    const bool closed = core_->connection->wait_closed(timeout_ms);
    core_->connection->close();
    if (!closed) throw Error(QStringLiteral("浏览器没有在限定时间内关闭"));
}

void Browser::disconnect() {
    // The core stays in place, so later calls report a lost connection. A moved-from browser has
    // no core and is skipped.
    if (core_ && core_->connection) core_->connection->close();
}

}  // namespace chenglan::devtools
