#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/devtools/element.h"
#include "net/devtools/request_watch.h"
#include "support/json_io.h"

namespace chenglan::devtools {

// One page (tab) of the browser. Copies are cheap and refer to the same tab; calls from several
// threads at once are safe. JavaScript dialogs in the tab are accepted automatically, and file
// choosers never open a native dialog.
class Tab {
  public:
    const std::string& id() const { return target_id_; }

    // Loads `url` and returns once the new document has replaced the old one (so no later call
    // acts on the page being left), without waiting for it to finish loading unless
    // Options::wait_for_load is set. A page that failed to load is not an error: the browser's
    // error text is returned (e.g. "net::ERR_CONNECTION_REFUSED", "" on success) and the page's
    // elements are simply not found later. No answer within the page-load time-out is an error.
    QString navigate(const QString& url);
    void reload();
    QString url() const;
    QString title() const;

    // Evaluates a JavaScript expression (a promise is awaited) and returns its value as JSON;
    // undefined becomes null. A thrown exception becomes chenglan::Error with the script's message.
    Json run_js(const QString& expression) const;

    // The first element matching the locator (see locator.h), polling until `timeout_ms` has
    // passed; nullopt when none appeared. A negative time-out means Options::element_timeout_ms.
    // An invalid locator throws at once.
    std::optional<Element> find(const QString& locator, int timeout_ms = -1) const;
    // All elements matching, in document order, as soon as at least one matches; empty after the
    // time-out.
    std::vector<Element> find_all(const QString& locator, int timeout_ms = -1) const;

    // A PNG picture of what the tab shows now.
    QByteArray capture_png() const;

    void close();

    // Starts recording the requests this tab sends, from now until the watch is dropped.
    std::unique_ptr<RequestWatch> watch_requests() const;

    Tab(std::shared_ptr<detail::Core> core, std::string target_id);

  private:
    std::string session() const;
    Json target_info() const;
    Json query(const QString& locator, bool first_only, int timeout_ms) const;
    std::string committed_loader() const;
    bool wait_commit(const std::function<bool(const std::string&)>& done, int timeout_ms) const;
    bool wait_loaded(int timeout_ms) const;

    std::shared_ptr<detail::Core> core_;
    std::string target_id_;
};

}  // namespace chenglan::devtools
