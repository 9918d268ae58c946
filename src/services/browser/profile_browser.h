#pragma once

#include <QString>
#include <QStringList>
#include <functional>

#include "support/clock.h"
#include "support/json_io.h"

// Small helpers on a profile's browser that the account operations, the proxy test and the
// publish run share. None of them needs a service instance.
namespace chenglan::profile_browser {

// GET /json/version with a 1 s time-out: true exactly when it names a non-empty
// webSocketDebuggerUrl. Never fails.
bool devtools_ready(int port);

// The "page" entries of GET /json/list (2 s time-out); any connection or HTTP error fails.
Json devtools_targets(int port);

// webSocketDebuggerUrl of GET /json/version (2 s time-out); fails with an error, and with
// "浏览器没有返回 DevTools WebSocket 地址。" when the reply lacks it.
QString devtools_ws(int port);

// Closes this profile's Chrome over its DevTools port, as its own window would close (which
// writes its cookies), waits up to 5 s for every process of it to end, then signals what is
// left to end and waits 1 s. A process belongs to the profile when its command line holds the
// whole argument "--user-data-dir=<profile>", so the browser of ".../门店1" is not the browser
// of ".../门店10".
void close_profile_chrome(const QString& profile_dir, const Clock& waits = Clock::real());

// Whether the process is still one of this profile's Chrome processes (its command line holds
// the profile's "--user-data-dir="): a process id kept from earlier may name another program by
// now, whose tree must not be ended.
bool is_profile_browser(qint64 pid, const QString& profile_dir);

// At the window's start, before anything attaches to a browser: closes (as close_profile_chrome)
// every browser of these profiles whose proxy is a loopback address that `live` does not know.
// Such a browser was left by a worker or window that has gone, and its proxy names a bridge port
// that is free now and that any local program could take. Returns the profiles closed.
QStringList close_browsers_behind_dead_proxies(const QStringList& profiles,
                                               const std::function<bool(const QString&)>& live,
                                               const Clock& waits = Clock::real());

// Terminates the process and all its descendants, waits up to 3 s, then kills what is left.
// A missing process, a denied access or an invalid pid ends it silently.
void terminate_process_tree(qint64 pid);

}  // namespace chenglan::profile_browser
