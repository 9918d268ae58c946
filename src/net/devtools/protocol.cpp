/*
 * Converts between the client's values and DevTools JSON messages, and builds the texts of its
 * error types. encode_command writes one outgoing command; decode sorts incoming text into a
 * reply, which carries the command's id, or an event, which carries a method name. Input that is
 * neither comes back with the kind it was constructed with, not as an exception.
 */
#include "net/devtools/protocol.h"

#include "net/devtools/errors.h"

namespace chenglan::devtools {

Disconnected::Disconnected() : Error(QStringLiteral("浏览器控制连接已断开")) {}

Timeout::Timeout(const QString& method) : Error(QStringLiteral("浏览器响应超时：%1").arg(method)) {}

// The browser's wording is also kept on its own, because Element matches parts of it to tell an
// invisible element from other refusals.
CommandError::CommandError(const QString& method, int code, const QString& browser_message)
    : Error(QStringLiteral("浏览器拒绝了操作 %1：%2").arg(method, browser_message)),
      code_(code),
      browser_message_(browser_message) {}

namespace protocol {

std::string encode_command(quint64 id, const std::string& method, const Json& params,
                           const std::string& session_id) {
    Json msg = Json::object();
    msg["id"] = id;
    msg["method"] = method;
    // A null or other non-object value is sent as {}. The session id below is left out when empty,
    // which addresses the browser itself and not a tab.
    msg["params"] = params.is_object() ? params : Json::object();
    if (!session_id.empty()) msg["sessionId"] = session_id;
    // Replacing invalid UTF-8 keeps one bad string from killing the connection.
    return msg.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Incoming decode(std::string_view text) {
    Incoming in;
    // The last argument turns parse exceptions off; malformed text yields a discarded value,
    // caught on the next line.
    Json msg = Json::parse(text.begin(), text.end(), nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) return in;

    if (auto it = msg.find("sessionId"); it != msg.end() && it->is_string()) {
        in.session_id = it->get<std::string>();
    }
    // Tested before "method", so a message with an id is not taken for an event. An id that is not
    // an integer leaves the kind unset.
    if (auto it = msg.find("id"); it != msg.end()) {
        if (!it->is_number_unsigned() && !it->is_number_integer()) return in;
        in.kind = Incoming::Kind::Reply;
        in.id = it->get<quint64>();
        if (auto err = msg.find("error"); err != msg.end()) {
            in.failed = true;
            if (err->is_object()) {
                if (auto c = err->find("code"); c != err->end() && c->is_number_integer()) {
                    in.error_code = c->get<int>();
                }
                if (auto m = err->find("message"); m != err->end() && m->is_string()) {
                    in.error_message = m->get<std::string>();
                }
                // The detail is appended in brackets: message "Invalid parameters" with data "x:
                // number expected" reads "Invalid parameters (x: number expected)".
                if (auto data = err->find("data"); data != err->end() && data->is_string()) {
                    in.error_message += " (" + data->get<std::string>() + ")";
                }
            }
            // Covers an error that is not an object or has no text, so a failed reply still has
            // something to show.
            if (in.error_message.empty()) in.error_message = "unknown error";
        } else if (auto res = msg.find("result"); res != msg.end()) {
            in.result = std::move(*res);
        } else {
            // A reply with neither field counts as success with an empty object.
            in.result = Json::object();
        }
        return in;
    }
    if (auto it = msg.find("method"); it != msg.end() && it->is_string()) {
        in.kind = Incoming::Kind::Event;
        in.method = it->get<std::string>();
        if (auto p = msg.find("params"); p != msg.end()) in.params = std::move(*p);
        // Event handlers can thus look up keys without checking the type first.
        if (!in.params.is_object()) in.params = Json::object();
    }
    return in;
}

}  // namespace protocol
}  // namespace chenglan::devtools
