/*
 * Finds the Chrome processes that run on a profile directory by their command lines and closes
 * them, over DevTools where their port answers and by termination otherwise. The identity check
 * and both closing functions work from the same list of path spellings, so a profile reached
 * through a link is still recognised. The DevTools readers at the top wrap one request each, and
 * closing takes its WebSocket address from them. Nothing is remembered between calls: process
 * lists are read afresh, because ids and command lines go stale.
 */
#include "services/browser/profile_browser.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <algorithm>

#include "net/devtools/browser.h"
#include "net/devtools/endpoints.h"
#include "platform/processes.h"
#include "services/browser/chrome_launch.h"
#include "support/error.h"

namespace chenglan::profile_browser {

bool devtools_ready(int port) {
    // Any exception counts as "not ready", so this can be polled while a browser is still
    // starting.
    try {
        const Json version = devtools::read_version(port, 1000);
        return !json::get_string(version, "webSocketDebuggerUrl").isEmpty();
    } catch (...) {
        return false;
    }
}

Json devtools_targets(int port) {
    const Json all = devtools::list_targets(port, 2000);
    Json pages = Json::array();
    for (const Json& entry : all) {
        // Other target types, such as service workers, are dropped. Without a page the result is
        // an empty array, not null.
        if (json::get_string(entry, "type") == QLatin1String("page")) pages.push_back(entry);
    }
    return pages;
}

QString devtools_ws(int port) {
    const Json version = devtools::read_version(port, 2000);
    const QString ws = json::get_string(version, "webSocketDebuggerUrl");
    if (ws.isEmpty()) throw Error(QStringLiteral("浏览器没有返回 DevTools WebSocket 地址。"));
    return ws;
}

namespace {

// Chrome was started with the path as stored; a link in it may have been spelled either way.
QStringList profile_spellings(const QString& profile_dir) {
    const QFileInfo info(profile_dir);
    // For a directory /data/p that links to /mnt/p, the text "/data/./p" gives three spellings:
    // "/data/p", "/mnt/p" and "/data/./p".
    QStringList spellings = {QDir::cleanPath(info.absoluteFilePath())};
    const QString resolved = info.canonicalFilePath();
    // canonicalFilePath is empty for a directory that does not exist; an empty spelling would look
    // for a bare "--user-data-dir=".
    if (!resolved.isEmpty() && !spellings.contains(resolved)) spellings.append(resolved);
    if (!spellings.contains(profile_dir)) spellings.append(profile_dir);
    return spellings;
}

bool holds_profile(const platform::ProcessInfo& p, const QStringList& spellings) {
    for (const QString& spelling : spellings) {
        if (platform::command_line_has_argument(p.command_line,
                                                QStringLiteral("--user-data-dir=") + spelling)) {
            return true;
        }
    }
    return false;
}

bool is_loopback_proxy(const QString& server) {
    const QUrl url(server.contains(QLatin1String("://")) ? server
                                                         : QStringLiteral("http://") + server);
    const QString host = url.host();
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") ||
           host == QLatin1String("::1");
}

}  // namespace

bool is_profile_browser(qint64 pid, const QString& profile_dir) {
    if (pid <= 1 || profile_dir.trimmed().isEmpty()) return false;
    const QStringList spellings = profile_spellings(profile_dir);
    for (const platform::ProcessInfo& p : platform::list_processes()) {
        if (p.pid == pid) return holds_profile(p, spellings);
    }
    // The id is no longer in the list: that process has ended.
    return false;
}

QStringList close_browsers_behind_dead_proxies(const QStringList& profiles,
                                               const std::function<bool(const QString&)>& live,
                                               const Clock& waits) {
    static const QRegularExpression proxy_argument(QStringLiteral("--proxy-server=(\\S+)"));
    // One snapshot serves the search through all profiles; close_profile_chrome reads the list
    // again before it acts.
    const QList<platform::ProcessInfo> all = platform::list_processes();
    QStringList closed;
    for (const QString& profile : profiles) {
        if (profile.trimmed().isEmpty()) continue;
        const QStringList spellings = profile_spellings(profile);
        bool stale = false;
        for (const platform::ProcessInfo& p : all) {
            // Helpers carry no proxy of their own; the browser's is the one that matters.
            if (p.command_line.contains(QLatin1String("--type=")) || !holds_profile(p, spellings)) {
                continue;
            }
            QString server = proxy_argument.match(p.command_line).captured(1);
            const int nul = server.indexOf(QChar(0));
            if (nul >= 0) server.truncate(nul);
            // Without a `live` callback every loopback proxy counts as dead. A remote proxy never
            // makes a profile stale.
            if (!server.isEmpty() && is_loopback_proxy(server) && !(live && live(server))) {
                stale = true;
            }
        }
        if (!stale) continue;
        close_profile_chrome(profile, waits);
        closed.append(profile);
    }
    return closed;
}

void close_profile_chrome(const QString& profile_dir, const Clock& waits) {
    if (profile_dir.trimmed().isEmpty()) return;
    const QStringList spellings = profile_spellings(profile_dir);
    // A process found under two spellings is held once.
    QSet<qint64> pids;
    for (const QString& spelling : spellings) {
        for (qint64 pid : platform::profile_processes(spelling)) pids.insert(pid);
    }
    if (pids.isEmpty()) {
        waits.sleep_ms(1000);
        return;
    }

    // Closed over DevTools, as its own window would close, the browser writes the profile's
    // cookies first; a signal ends it before that, and a login made minutes ago is lost.
    static const QRegularExpression port_argument(QStringLiteral("--remote-debugging-port=(\\d+)"));
    bool asked = false;
    for (const platform::ProcessInfo& p : platform::list_processes()) {
        if (!pids.contains(p.pid) || p.command_line.contains(QLatin1String("--type="))) continue;
        // Without the port argument the capture is empty and toInt gives 0, so that browser is
        // left to the termination below.
        const int port = port_argument.match(p.command_line).captured(1).toInt();
        // The port on a command line may be answered by another browser, so ownership is confirmed
        // before quit is sent there.
        if (port <= 0 || !profile_owns_port(profile_dir, port)) continue;
        try {
            devtools::Browser::attach(devtools_ws(port)).quit(5000);
            asked = true;
        } catch (const std::exception&) {
            // Not answering: the signals below end it.
        }
    }
    // 100 rounds of 50 ms make the 5 s. The wait is skipped when no browser took the request,
    // since nothing would then end by itself.
    for (int i = 0; asked && i < 100; ++i) {
        if (std::none_of(pids.begin(), pids.end(), platform::process_exists)) return;
        waits.sleep_ms(50);
    }
    for (qint64 pid : pids) platform::terminate_process(pid);  // gone or denied: nothing to do
    waits.sleep_ms(1000);
}

void terminate_process_tree(qint64 pid) {
    // A kept id of 0 or -1 stands for no process of ours and must not reach the platform call.
    if (pid <= 1) return;
    platform::terminate_process_tree(pid, 3000);
}

}  // namespace chenglan::profile_browser
