#pragma once

#include <QString>
#include <memory>
#include <vector>

#include "net/devtools/tab.h"
#include "support/json_io.h"

namespace chenglan::devtools {

struct Options {
    int connect_timeout_ms = 5000;
    int element_timeout_ms = 10000;    // Tab::find without a time-out
    int page_load_timeout_ms = 20000;  // navigate and reload
    int script_timeout_ms = 10000;     // run_js
    int command_timeout_ms = 10000;    // every other call to the browser
    bool wait_for_load = false;        // navigate returns without waiting for the load event
};

// A connection to one browser's DevTools endpoint. Blocking calls, usable from any thread; one
// I/O thread inside does the talking. Destroying it (or disconnect()) closes the connection and
// leaves the browser running; quit() closes the browser.
class Browser {
  public:
    // `ws_url` is the browser endpoint ("webSocketDebuggerUrl" of /json/version), on 127.0.0.1 or
    // localhost. Every page tab is attached on the way in.
    static Browser attach(const QString& ws_url, const Options& options = {});

    Browser(Browser&&) noexcept;
    Browser& operator=(Browser&&) noexcept;
    ~Browser();

    const Options& options() const;
    bool connected() const;

    // Page tabs, oldest first (tabs that were open before attaching in the browser's order).
    std::vector<Tab> tabs();
    // The newest page tab; chenglan::Error when there is none.
    Tab latest_tab();
    Tab new_tab(const QString& url = QStringLiteral("about:blank"));

    // Every cookie of every domain, with all attributes, as the browser reports them.
    Json cookies();
    // Sets cookies given as objects in the form cookies() returns (name, value, domain, path,
    // expires, httpOnly, secure, sameSite, priority, ...); fields the browser does not accept
    // back (size, session) are left out, and a session cookie stays a session cookie.
    void set_cookies(const Json& cookies);
    void clear_cookies();

    // Closes the browser gracefully (this is what writes its cookies to the profile) and waits
    // until it has closed the connection.
    void quit(int timeout_ms = 10000);
    void disconnect();

  private:
    explicit Browser(std::shared_ptr<detail::Core> core);
    std::shared_ptr<detail::Core> core_;
};

}  // namespace chenglan::devtools
