/*
 * Drives one browser tab by sending DevTools commands through the shared core. Navigation and
 * reload send their command, then poll the main frame's loader id until the new document is in
 * place and, if the options ask for it, poll the page's ready state too. Element look-ups run a
 * script in the page and turn the remote object ids it yields into Element values, trying again
 * until a deadline. The polling loops take a CommandError to mean that the page is between
 * documents and simply look again. A Tab stores just the core and a target id, and asks the core
 * for the session when a call needs it.
 */
#include "net/devtools/tab.h"

#include <QThread>
#include <algorithm>
#include <chrono>

#include "net/devtools/browser_core.h"
#include "net/devtools/errors.h"
#include "net/devtools/locator.h"
#include "net/devtools/page_script.h"

namespace chenglan::devtools {

namespace {

using Clock = std::chrono::steady_clock;

// How often find() looks again while nothing matches.
constexpr int kPollMs = 100;
// How often navigate() asks whether the new document is in place.
constexpr int kCommitPollMs = 20;
// A look-up call may take this long even when the caller's time-out is nearly spent.
constexpr int kMinLookupMs = 1000;

// Never negative: a deadline that has passed gives 0. Fractions are cut off, so 0.9 ms left also
// gives 0.
int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return int(std::max<qint64>(0, left));
}

// Picks the most telling text on offer. An Error object has a description whose first line is the
// message and whose other lines are the stack, so only the first is kept. A thrown plain value is
// shown as it is: `throw 42` gives "42". The general text field comes last.
QString exception_text(const Json& details) {
    const Json& ex = details.contains("exception") ? details["exception"] : Json();
    if (ex.is_object()) {
        if (ex.contains("description") && ex["description"].is_string()) {
            const QString d = json::to_qstring(ex["description"]);
            return d.section(QLatin1Char('\n'), 0, 0);
        }
        if (ex.contains("value")) {
            const Json& v = ex["value"];
            return v.is_string() ? json::to_qstring(v) : QString::fromStdString(v.dump());
        }
    }
    return json::get_string(details, "text", QStringLiteral("未知错误"));
}

}  // namespace

Tab::Tab(std::shared_ptr<detail::Core> core, std::string target_id)
    : core_(std::move(core)), target_id_(std::move(target_id)) {}

std::string Tab::session() const {
    return core_->session_for(target_id_);
}

// A tab known to be gone and a tab the browser refuses to describe end in the same error, so url()
// and title() report a closed tab in one way.
Json Tab::target_info() const {
    if (core_->page_gone(target_id_)) throw Error(QStringLiteral("标签页已关闭"));
    try {
        const Json reply = core_->call("Target.getTargetInfo", {{"targetId", target_id_}});
        return reply.value("targetInfo", Json::object());
    } catch (const CommandError&) {
        throw Error(QStringLiteral("标签页已关闭"));
    }
}

QString Tab::navigate(const QString& url) {
    const std::string s = session();
    const int budget = core_->options.page_load_timeout_ms;
    // One deadline covers all the steps. With a budget of 30000 ms and a reply after 12000 ms, the
    // waits for the commit and for the load share the remaining 18000 ms.
    const auto deadline = Clock::now() + std::chrono::milliseconds(budget);
    auto give_up = [&] { return Error(QStringLiteral("页面加载超时：%1").arg(url)); };
    Json reply;
    try {
        reply = core_->call("Page.navigate", {{"url", json::str(url)}}, s, budget);
    } catch (const Timeout&) {
        throw give_up();
    }
    const QString error = json::get_string(reply, "errorText");
    // The browser leaves the loader id out when the document stays the same, as in a jump to a
    // fragment. There is then no commit to wait for.
    const std::string loader = reply.value("loaderId", std::string());
    // The reply can come just before the new document replaces the old one; a look-up in that
    // moment would act on the page being left. Wait for the commit (an error page commits too).
    if (!loader.empty() && !reply.value("isDownload", false)) {
        // The reply names the new document, so only that exact id will do. After a failed load the
        // wait is cut to 2000 ms at most, and running out of it is not an error, because the
        // browser's error text is the result.
        const bool committed = wait_commit(
            [&](const std::string& now) { return now == loader; },
            error.isEmpty() ? remaining_ms(deadline) : std::min(remaining_ms(deadline), 2000));
        if (!committed && error.isEmpty()) throw give_up();
    }
    if (core_->options.wait_for_load && error.isEmpty() && !wait_loaded(remaining_ms(deadline))) {
        throw give_up();
    }
    return error;
}

void Tab::reload() {
    const std::string s = session();
    const int budget = core_->options.page_load_timeout_ms;
    const auto deadline = Clock::now() + std::chrono::milliseconds(budget);
    // Has to be read before the reload is sent: the new document is recognised by its id being
    // different from this one.
    const std::string before = committed_loader();
    // The address is looked up only when the message is needed. If the tab has closed by then,
    // target_info() throws its own error instead.
    auto give_up = [&] {
        return Error(
            QStringLiteral("页面加载超时：%1").arg(json::get_string(target_info(), "url")));
    };
    try {
        core_->call("Page.reload", Json::object(), s, budget);
    } catch (const Timeout&) {
        throw give_up();
    }
    if (!wait_commit([&](const std::string& now) { return !now.empty() && now != before; },
                     remaining_ms(deadline))) {
        throw give_up();
    }
    if (core_->options.wait_for_load && !wait_loaded(remaining_ms(deadline))) throw give_up();
}

// The loader id of the main frame's current document, or an empty string when the browser refuses
// the command or names no id.
std::string Tab::committed_loader() const {
    try {
        const Json tree = core_->call("Page.getFrameTree", Json::object(), session());
        const Json& frame = tree.value("frameTree", Json::object()).value("frame", Json::object());
        return frame.value("loaderId", std::string());
    } catch (const CommandError&) {
        return std::string();  // between documents
    }
}

// Asked of the page itself, not taken from events: a first navigation that moves the tab to a
// new renderer process commits before the session's page events are wired to that process.
bool Tab::wait_commit(const std::function<bool(const std::string&)>& done, int timeout_ms) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    bool committed = false;
    for (;;) {
        // Once seen, the commit is remembered and done() is not asked again. Later rounds wait
        // only for the script context.
        committed = committed || done(committed_loader());
        // The new document's script context comes a moment after the commit.
        if (committed) {
            try {
                // Evaluating a bare 0 has no effect on the page. It succeeds as soon as a script
                // context exists, and a CommandError means another round.
                core_->call("Runtime.evaluate", {{"expression", "0"}}, session(),
                            std::max(remaining_ms(deadline), kMinLookupMs));
                return true;
            } catch (const CommandError&) {
            }
        }
        // The clock is checked after the look, so even a time-out of 0 gets one full attempt.
        if (Clock::now() >= deadline) return false;
        QThread::msleep(kCommitPollMs);
    }
}

// Polled for the same reason: the load event of such a first navigation may never be delivered.
bool Tab::wait_loaded(int timeout_ms) const {
    // Each round gets at least kMinLookupMs for its call. With 300 ms left the call may still take
    // 1000 ms, so the method can return about 700 ms after its deadline.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        try {
            const Json reply =
                core_->call("Runtime.evaluate",
                            {{"expression", "document.readyState"}, {"returnByValue", true}},
                            session(), std::max(remaining_ms(deadline), kMinLookupMs));
            if (reply.value("result", Json::object()).value("value", std::string()) == "complete") {
                return true;
            }
        } catch (const CommandError&) {
        } catch (const Timeout&) {
        }
        if (Clock::now() >= deadline) return false;
        QThread::msleep(kCommitPollMs);
    }
}

QString Tab::url() const {
    return json::get_string(target_info(), "url");
}

QString Tab::title() const {
    return json::get_string(target_info(), "title");
}

// Two limits work together. With a script time-out of 5000 ms the browser stops the script at 5000
// and the call gives up at 7000, which leaves the browser's own answer time to arrive.
Json Tab::run_js(const QString& expression) const {
    const int limit = core_->options.script_timeout_ms;
    const auto start = Clock::now();
    Json reply;
    try {
        // The browser stops a script that runs past `timeout`; the call's own limit covers a
        // promise that never settles.
        reply = core_->call("Runtime.evaluate",
                            {{"expression", json::str(expression)},
                             {"returnByValue", true},
                             {"awaitPromise", true},
                             {"timeout", limit}},
                            session(), limit + 2000);
    } catch (const CommandError&) {
        // A command that fails after the full script time has passed is taken as the browser
        // stopping the script. An earlier failure has another cause and is passed on unchanged.
        if (Clock::now() - start >= std::chrono::milliseconds(limit)) {
            throw Error(QStringLiteral("页面脚本运行超时"));
        }
        throw;
    } catch (const Timeout&) {
        throw Error(QStringLiteral("页面脚本运行超时"));
    }
    // A script that throws still yields a successful reply, so the exception has to be looked for
    // inside it.
    if (reply.contains("exceptionDetails")) {
        throw Error(
            QStringLiteral("页面脚本出错：%1").arg(exception_text(reply["exceptionDetails"])));
    }
    const Json& result = reply.contains("result") ? reply["result"] : Json();
    if (!result.is_object()) return Json();
    if (result.contains("value")) return result["value"];
    // Values that JSON cannot hold, such as NaN or Infinity, arrive under this key as text and are
    // returned as strings.
    if (result.contains("unserializableValue")) return result["unserializableValue"];
    return Json();
}

// One look at the page: the remote object of the first match / the array of matches, or null.
Json Tab::query(const QString& locator_text, bool first_only, int timeout_ms) const {
    const Locator locator = parse_locator(locator_text);
    // Builds a call of the form (function)(locator, true). The locator is written as JSON, so
    // quotes and backslashes in its text are already escaped for the script.
    const std::string expression = std::string("(") + page_script::kFind + ")(" +
                                   locator.to_json().dump() + ", " +
                                   (first_only ? "true" : "false") + ")";
    const std::string s = session();
    const Json reply = core_->call(
        "Runtime.evaluate",
        {{"expression", expression}, {"returnByValue", false}, {"silent", true}}, s, timeout_ms);
    if (reply.contains("exceptionDetails")) {
        throw Error(
            QStringLiteral("查找页面元素出错：%1").arg(exception_text(reply["exceptionDetails"])));
    }
    const Json& result = reply.contains("result") ? reply["result"] : Json();
    // A script result of null carries no object id. It becomes a null Json here, which is what
    // find() and find_all() test to decide whether to look again.
    if (!result.is_object() || !result.contains("objectId")) return Json();
    return result;
}

std::optional<Element> Tab::find(const QString& locator, int timeout_ms) const {
    parse_locator(locator);  // a malformed locator fails at once, not after the wait
    const int limit = timeout_ms < 0 ? core_->options.element_timeout_ms : timeout_ms;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        try {
            const Json found = query(locator, true, int(std::max<qint64>(left, kMinLookupMs)));
            if (!found.is_null()) {
                return Element(core_, session(), found["objectId"].get<std::string>());
            }
        } catch (const CommandError&) {
            // The page is between documents; look again.
        } catch (const Timeout&) {
            // One slow look does not end the search by itself; only the deadline does.
            if (Clock::now() >= deadline) return std::nullopt;
        }
        const auto now = Clock::now();
        if (now >= deadline) return std::nullopt;
        // The pause shrinks near the end: with 40 ms left it is 40 rather than 100. Less than 1 ms
        // left would round to 0, so the sleep below is kept at 1 ms or more.
        const auto wait = std::min<qint64>(
            kPollMs, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
        QThread::msleep(static_cast<unsigned long>(std::max<qint64>(1, wait)));
    }
}

// Works like find(), but the script's answer is one remote array, so a second command has to fetch
// the handles of its members. An answer that is not null ends the search, even if no element comes
// out of it.
std::vector<Element> Tab::find_all(const QString& locator, int timeout_ms) const {
    parse_locator(locator);
    const int limit = timeout_ms < 0 ? core_->options.element_timeout_ms : timeout_ms;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        try {
            const int call_limit = int(std::max<qint64>(left, kMinLookupMs));
            const Json found = query(locator, false, call_limit);
            if (!found.is_null()) {
                const std::string s = session();
                const std::string array_id = found["objectId"].get<std::string>();
                const Json props =
                    core_->call("Runtime.getProperties",
                                {{"objectId", array_id}, {"ownProperties", true}}, s, call_limit);
                // The array was only a container. Its members have handles of their own and stay
                // usable after it is released, and nothing needs the answer.
                core_->post("Runtime.releaseObject", {{"objectId", array_id}}, s);
                std::vector<std::pair<int, std::string>> indexed;
                for (const Json& p : props.value("result", Json::array())) {
                    bool numeric = false;
                    const int index = json::get_string(p, "name").toInt(&numeric);
                    // The array's own properties include "length" as well as the indexes. Names
                    // that are not numbers are skipped.
                    if (!numeric || !p.contains("value")) continue;
                    const Json& v = p["value"];
                    if (v.is_object() && v.contains("objectId")) {
                        indexed.emplace_back(index, v["objectId"].get<std::string>());
                    }
                }
                // Sorted by number to restore the order of the array. Sorted as text, "10" would
                // come before "2".
                std::sort(indexed.begin(), indexed.end());
                std::vector<Element> elements;
                for (auto& [index, id] : indexed) elements.emplace_back(core_, s, id);
                return elements;
            }
        } catch (const CommandError&) {
        } catch (const Timeout&) {
            if (Clock::now() >= deadline) return {};
        }
        const auto now = Clock::now();
        if (now >= deadline) return {};
        const auto wait = std::min<qint64>(
            kPollMs, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
        QThread::msleep(static_cast<unsigned long>(std::max<qint64>(1, wait)));
    }
}

std::unique_ptr<RequestWatch> Tab::watch_requests() const {
    return std::make_unique<RequestWatch>(core_, session());
}

QByteArray Tab::capture_png() const {
    const Json reply = core_->call("Page.captureScreenshot", {{"format", "png"}}, session(),
                                   core_->options.command_timeout_ms);
    const QByteArray png =
        QByteArray::fromBase64(QByteArray::fromStdString(reply.value("data", std::string())));
    // A reply without data and data that does not decode both end up as an empty array, so this
    // one test covers them.
    if (png.isEmpty()) throw Error(QStringLiteral("浏览器没有返回页面截图。"));
    return png;
}

void Tab::close() {
    // Closing a tab that is already gone does nothing, whether that is known beforehand or only
    // learned from the refused command.
    if (core_->page_gone(target_id_)) return;
    try {
        core_->call("Target.closeTarget", {{"targetId", target_id_}});
    } catch (const CommandError&) {
        // Already gone.
    }
}

}  // namespace chenglan::devtools
