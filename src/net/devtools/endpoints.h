#pragma once

#include "support/json_io.h"

// The browser's plain-HTTP DevTools endpoints on 127.0.0.1, read directly (never via a proxy).
namespace chenglan::devtools {

// GET /json/version: the object with "Browser", "webSocketDebuggerUrl", ... Throws
// HttpError / HttpTimeout when nothing answers, chenglan::Error for a bad reply.
Json read_version(int port, int timeout_ms = 2000);

// GET /json/list: every target object (pages have "type": "page", with "url" and "title").
Json list_targets(int port, int timeout_ms = 2000);

}  // namespace chenglan::devtools
