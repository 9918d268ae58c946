#pragma once

#include <QtGlobal>
#include <string>
#include <string_view>

#include "support/json_io.h"

// The DevTools message format, kept apart from the transport so it can be tested on its own.
namespace chenglan::devtools::protocol {

// {"id":…,"method":…,"params":…,"sessionId":…}; sessionId only when not empty (the browser's own
// session has none).
std::string encode_command(quint64 id, const std::string& method, const Json& params,
                           const std::string& session_id);

struct Incoming {
    enum class Kind { Reply, Event, Invalid };
    Kind kind = Kind::Invalid;
    std::string session_id;  // empty for the browser session
    // Reply
    quint64 id = 0;
    bool failed = false;
    int error_code = 0;
    std::string error_message;
    Json result;
    // Event
    std::string method;
    Json params;
};

Incoming decode(std::string_view text);

}  // namespace chenglan::devtools::protocol
