/*
 * Drives one page element through its DevTools session: questions and focus go through
 * call_function as page scripts, while mouse, key and file actions are sent as protocol commands.
 * Both ways end in core_->call with this element's session id, and a CommandError goes to
 * detail::rethrow_element_error unless the method first recognises a more specific cause. Key
 * events and inserted text go to whatever holds the focus, not to object_id_, so clear() and
 * type() depend on focus() having succeeded. Both upload methods finish in put_files.
 */
#include "net/devtools/element.h"

#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <future>

#include "net/devtools/browser_core.h"
#include "net/devtools/errors.h"
#include "net/devtools/page_script.h"

namespace chenglan::devtools {

namespace {

// Input.dispatchKeyEvent's modifier bit for Ctrl.
constexpr int kCtrl = 2;

// The whole list is checked before a result exists, so one bad path stops the upload instead of
// leaving it half filled; isFile() also turns down folders. The paths are made absolute because
// the browser is another process and may have a different working folder.
Json absolute_files(const QStringList& paths) {
    if (paths.isEmpty()) throw Error(QStringLiteral("没有要上传的文件"));
    Json files = Json::array();
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (!info.isFile()) throw Error(QStringLiteral("要上传的文件不存在：%1").arg(path));
        files.push_back(json::str(info.absoluteFilePath()));
    }
    return files;
}

// V8 puts the stack trace below the first line of the description, so "TypeError: x\n    at f" is
// cut to "TypeError: x". When there is no description the details' own "text" is used.
QString exception_text(const Json& details) {
    if (details.contains("exception") && details["exception"].is_object()) {
        const QString d = json::get_string(details["exception"], "description");
        if (!d.isEmpty()) return d.section(QLatin1Char('\n'), 0, 0);
    }
    return json::get_string(details, "text", QStringLiteral("未知错误"));
}

}  // namespace

Element::Element(std::shared_ptr<detail::Core> core, std::string session_id, std::string object_id)
    : core_(std::move(core)),
      session_id_(std::move(session_id)),
      object_id_(std::move(object_id)) {}

// For commands whose refusals all get the same treatment. Nothing follows the catch, so this
// relies on rethrow_element_error not returning.
Json Element::call(const std::string& method, Json params) const {
    try {
        return core_->call(method, std::move(params), session_id_);
    } catch (const CommandError& e) {
        detail::rethrow_element_error(e);
    }
}

// Runs the declaration with this element as `this`. Each argument is wrapped as {"value": a}, and
// returnByValue asks for a copy of the result instead of a handle to it, so plain JSON passes both
// ways.
Json Element::call_function(const char* declaration, Json arguments) const {
    Json args = Json::array();
    for (Json& a : arguments) args.push_back({{"value", std::move(a)}});
    const Json reply = call("Runtime.callFunctionOn", {{"functionDeclaration", declaration},
                                                       {"objectId", object_id_},
                                                       {"arguments", std::move(args)},
                                                       {"returnByValue", true},
                                                       {"silent", true}});
    // A script that throws still gives a successful protocol reply, so no CommandError is raised
    // and the exception has to be looked for here.
    if (reply.contains("exceptionDetails")) {
        throw Error(
            QStringLiteral("页面脚本出错：%1").arg(exception_text(reply["exceptionDetails"])));
    }
    // A function that returns undefined yields a reply without "value"; callers then get a null
    // Json, the same as for a returned null.
    const Json& result = reply.contains("result") ? reply["result"] : Json();
    return result.is_object() && result.contains("value") ? result["value"] : Json();
}

// The order matters: scrolling moves the box, so its quads are read afterwards, and the mouse
// events take the same viewport coordinates as the quads.
void Element::click() const {
    try {
        core_->call("DOM.scrollIntoViewIfNeeded", {{"objectId", object_id_}}, session_id_);
    } catch (const CommandError& e) {
        // This wording means the node has no rendered box, which is a different failure from a
        // stale element, so it is told apart before the general translation.
        if (e.browser_message().contains(QLatin1String("layout object"))) {
            throw Error(QStringLiteral("页面元素不可见，无法点击"));
        }
        detail::rethrow_element_error(e);
    }
    Json quads;
    try {
        quads = core_->call("DOM.getContentQuads", {{"objectId", object_id_}}, session_id_)
                    .value("quads", Json::array());
    } catch (const CommandError& e) {
        if (e.browser_message().contains(QLatin1String("compute"))) {
            throw Error(QStringLiteral("页面元素不可见，无法点击"));
        }
        detail::rethrow_element_error(e);
    }
    // Missing metrics leave width and height at 0, which switches off the clipping below instead
    // of rejecting every box.
    const Json metrics = call("Page.getLayoutMetrics", Json::object());
    const Json& viewport = metrics.value("cssLayoutViewport", Json::object());
    const double width = viewport.value("clientWidth", 0.0);
    const double height = viewport.value("clientHeight", 0.0);

    // The centre of the first box part that lies inside the viewport.
    bool found = false;
    double x = 0;
    double y = 0;
    for (const Json& quad : quads) {
        // A quad is four corner points written as x, y pairs, hence eight numbers.
        if (!quad.is_array() || quad.size() != 8) continue;
        double left = quad[0].get<double>(), right = left;
        double top = quad[1].get<double>(), bottom = top;
        // The corners of a rotated or skewed box come in no useful order, so the bounding
        // rectangle is taken over all four.
        for (int i = 0; i < 8; i += 2) {
            left = std::min(left, quad[i].get<double>());
            right = std::max(right, quad[i].get<double>());
            top = std::min(top, quad[i + 1].get<double>());
            bottom = std::max(bottom, quad[i + 1].get<double>());
        }
        // A box from x -40 to 100 and y 10 to 30 in an 800 by 600 viewport is cut to x 0 to 100,
        // so the click lands at (50, 20) and not at (30, 20).
        if (width > 0 && height > 0) {
            left = std::max(left, 0.0);
            top = std::max(top, 0.0);
            right = std::min(right, width);
            bottom = std::min(bottom, height);
        }
        // A box wholly outside comes out negative here: one starting at x 900 with its right edge
        // cut to 800 has width -100. The next quad is then tried, for instance the second line of
        // a wrapped link.
        if (right - left < 1 || bottom - top < 1) continue;
        x = (left + right) / 2;
        y = (top + bottom) / 2;
        found = true;
        break;
    }
    if (!found) throw Error(QStringLiteral("页面元素不可见，无法点击"));

    call("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}});
    // "buttons" is the set of buttons held down after the event, so it is 1 on the press and 0 on
    // the release, while "button" names the one that changed.
    call("Input.dispatchMouseEvent", {{"type", "mousePressed"},
                                      {"x", x},
                                      {"y", y},
                                      {"button", "left"},
                                      {"buttons", 1},
                                      {"clickCount", 1}});
    call("Input.dispatchMouseEvent", {{"type", "mouseReleased"},
                                      {"x", x},
                                      {"y", y},
                                      {"button", "left"},
                                      {"buttons", 0},
                                      {"clickCount", 1}});
}

void Element::click_and_choose_files(const QStringList& paths, int timeout_ms) const {
    // Checked before the click so that a bad path fails while the page is still untouched.
    // Afterwards only the count is used, as put_files resolves the paths again.
    const Json files = absolute_files(paths);
    // Registered before the click, because the event is delivered on the I/O thread and may arrive
    // before click() has returned.
    auto opened = core_->expect("Page.fileChooserOpened", session_id_);
    std::future<Json> event = opened->promise.get_future();
    try {
        click();
    } catch (...) {
        // Nobody will read the event any more, so the expectation is withdrawn before the error
        // travels on.
        core_->forget(opened);
        throw;
    }
    // The wait starts once the click has been answered; a zero or negative time-out still waits
    // one millisecond.
    if (event.wait_for(std::chrono::milliseconds(std::max(1, timeout_ms))) !=
        std::future_status::ready) {
        core_->forget(opened);
        throw Error(QStringLiteral("点击后没有打开文件选择框"));
    }
    const Json chooser = event.get();
    // The browser names a node only when the chooser came from an <input type=file>; one opened by
    // a script call has no input to fill.
    if (!chooser.contains("backendNodeId")) {
        throw Error(QStringLiteral("文件选择框不是由文件输入框打开的，无法填入文件"));
    }
    if (json::get_string(chooser, "mode") == QLatin1String("selectSingle") && files.size() > 1) {
        throw Error(QStringLiteral("该上传入口一次只接受一个文件"));
    }
    // The input that opened the chooser is often not the clicked element, as with a button in
    // front of a hidden input, so the files go to the node named by the event.
    put_files(paths, {{"backendNodeId", chooser["backendNodeId"]}});
}

void Element::set_files(const QStringList& paths) const {
    // A single path needs no look at the page, so the attribute is fetched only for two or more.
    if (paths.size() > 1 && !attribute(QStringLiteral("multiple"))) {
        // Called for its exception alone: a missing file is reported ahead of the one-file limit.
        absolute_files(paths);
        throw Error(QStringLiteral("该上传入口一次只接受一个文件"));
    }
    put_files(paths, {{"objectId", object_id_}});
}

void Element::put_files(const QStringList& paths, Json target) const {
    Json params = std::move(target);
    // Outside the try block, so a path error reaches the caller unchanged.
    params["files"] = absolute_files(paths);
    try {
        core_->call("DOM.setFileInputFiles", std::move(params), session_id_);
    } catch (const CommandError& e) {
        if (e.browser_message().contains(QLatin1String("file input"))) {
            throw Error(QStringLiteral("该元素不是文件输入框，无法填入文件"));
        }
        detail::rethrow_element_error(e);
    }
}

void Element::focus() const {
    if (!call_function(page_script::kFocus, Json::array()).get<bool>()) {
        throw Error(QStringLiteral("页面元素无法获得输入焦点"));
    }
}

// Each call waits for its reply, so the key-up cannot overtake the key-down.
void Element::press_key(const Json& key_down, const Json& key_up) const {
    call("Input.dispatchKeyEvent", key_down);
    call("Input.dispatchKeyEvent", key_up);
}

void Element::clear() const {
    focus();
    // The selectAll command makes the browser select the content as part of the key event, without
    // depending on how the platform maps Ctrl+A. A rawKeyDown produces no character, so no "a" is
    // typed.
    const Json select_all = {{"type", "rawKeyDown"},
                             {"modifiers", kCtrl},
                             {"key", "a"},
                             {"code", "KeyA"},
                             {"windowsVirtualKeyCode", 65},
                             {"nativeVirtualKeyCode", 65},
                             {"commands", Json::array({"selectAll"})}};
    const Json select_all_up = {
        {"type", "keyUp"}, {"modifiers", kCtrl},          {"key", "a"},
        {"code", "KeyA"},  {"windowsVirtualKeyCode", 65}, {"nativeVirtualKeyCode", 65}};
    const Json backspace = {{"type", "rawKeyDown"},
                            {"key", "Backspace"},
                            {"code", "Backspace"},
                            {"windowsVirtualKeyCode", 8},
                            {"nativeVirtualKeyCode", 8}};
    Json backspace_up = backspace;
    backspace_up["type"] = "keyUp";
    // Editors sometimes keep a trailing block after the first delete; a second pass clears it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        press_key(select_all, select_all_up);
        press_key(backspace, backspace_up);
        // For inputs and text areas this script also empties the value itself, so the second pass
        // matters mainly for content-editable editors.
        if (call_function(page_script::kIsCleared, Json::array()).get<bool>()) return;
    }
    throw Error(QStringLiteral("无法清空输入框内容"));
}

void Element::type(const QString& text, bool clear_first) const {
    if (clear_first) {
        clear();
    } else {
        focus();
    }
    // With clear_first set, an empty text therefore just clears the field.
    if (text.isEmpty()) return;
    // The whole text arrives in one step, without a key-down and key-up for each character.
    call("Input.insertText", {{"text", json::str(text)}});
}

QString Element::text() const {
    return json::to_qstring(call_function(page_script::kText, Json::array()));
}

std::optional<QString> Element::attribute(const QString& name) const {
    const Json value = call_function(page_script::kAttribute, Json::array({json::str(name)}));
    // An attribute without a value, such as a bare "multiple", arrives as "" and gives an engaged
    // optional; set_files relies on that.
    if (!value.is_string()) return std::nullopt;
    return json::to_qstring(value);
}

}  // namespace chenglan::devtools
