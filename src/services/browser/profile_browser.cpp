#include "services/browser/profile_browser.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include "net/devtools/endpoints.h"
#include "platform/processes.h"
#include "support/error.h"

namespace chenglan::profile_browser {

bool devtools_ready(int port) {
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

void close_profile_chrome(const QString& profile_dir, const Clock& waits) {
    if (profile_dir.trimmed().isEmpty()) return;
    // Chrome was started with the path as stored; a link in it may have been spelled either way.
    const QFileInfo info(profile_dir);
    QStringList spellings = {QDir::cleanPath(info.absoluteFilePath())};
    const QString resolved = info.canonicalFilePath();
    if (!resolved.isEmpty() && !spellings.contains(resolved)) spellings.append(resolved);
    if (!spellings.contains(profile_dir)) spellings.append(profile_dir);
    QSet<qint64> done;
    for (const QString& spelling : spellings) {
        for (qint64 pid : platform::profile_processes(spelling)) {
            if (done.contains(pid)) continue;
            done.insert(pid);
            platform::terminate_process(pid);  // gone or denied: nothing to do
        }
    }
    waits.sleep_ms(1000);
}

void terminate_process_tree(qint64 pid) {
    if (pid <= 1) return;
    platform::terminate_process_tree(pid, 3000);
}

}  // namespace chenglan::profile_browser
