#include "chromium.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include "local_server.h"
#include "net/devtools/endpoints.h"
#include "platform/processes.h"
#include "product/origins.h"

namespace chenglan::testing {

namespace {

constexpr int kStartTimeoutMs = 20000;

// "/devtools/browser/<id>" as the browser announced it, or "" while it has not.
QString announced_browser_path(const QString& log_path) {
    QFile log(log_path);
    if (!log.open(QIODevice::ReadOnly)) return QString();
    const QByteArray text = log.readAll();
    const int at = text.indexOf("DevTools listening on ws://");
    if (at < 0) return QString();
    const int end = text.indexOf('\n', at);
    const int path = text.indexOf("/devtools/browser/", at);
    if (end < 0 || path < 0 || path > end) return QString();
    return QString::fromUtf8(text.mid(path, end - path)).trimmed();
}

}  // namespace

Chromium::Chromium()
    : profile_(QDir::tempPath() + QStringLiteral("/chenglan-chromium-XXXXXX")),
      logs_(QDir::tempPath() + QStringLiteral("/chenglan-chromium-log-XXXXXX")) {
    // A port can be taken between our check and the browser's bind; one more try covers it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (start()) return;
        kill();
    }
}

Chromium::~Chromium() {
    kill();
}

bool Chromium::start() {
    port_ = free_loopback_port();
    QString binary = origins::chrome_override();
    if (binary.isEmpty()) binary = QStringLiteral("/usr/lib/chromium/chromium");
    const QStringList args = {
        QStringLiteral("--headless=new"),
        QStringLiteral("--no-sandbox"),
        QStringLiteral("--disable-gpu"),
        QStringLiteral("--no-first-run"),
        QStringLiteral("--no-default-browser-check"),
        QStringLiteral("--disable-background-networking"),
        QStringLiteral("--disable-component-update"),
        QStringLiteral("--disable-sync"),
        QStringLiteral("--disable-features=Translate,MediaRouter"),
        QStringLiteral("--user-data-dir=") + profile_.path(),
        QStringLiteral("--remote-debugging-port=") + QString::number(port_),
        QStringLiteral("about:blank"),
    };
    process_.setStandardOutputFile(QProcess::nullDevice());
    // To a file, not a pipe: a pipe nobody drains would stall the browser once it is full.
    const QString log_path = logs_.filePath(QStringLiteral("stderr-%1.log").arg(port_));
    process_.setStandardErrorFile(log_path);
    process_.start(binary, args);
    if (!process_.waitForStarted(5000)) {
        error_ = QStringLiteral("cannot start %1").arg(binary);
        return false;
    }
    // The endpoint on the port must be this browser, not another one that holds the port: the
    // browser id it announces on stderr must be the one /json/version reports. (Headless
    // Chromium writes no DevToolsActivePort file for a fixed port.)
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < kStartTimeoutMs) {
        if (process_.state() == QProcess::NotRunning) {
            error_ = QStringLiteral("browser exited at start");
            return false;
        }
        const QString announced = announced_browser_path(log_path);
        if (!announced.isEmpty()) {
            try {
                const Json version = devtools::read_version(port_, 1000);
                const QString ws = json::get_string(version, "webSocketDebuggerUrl");
                if (ws == QStringLiteral("ws://127.0.0.1:%1%2").arg(port_).arg(announced)) {
                    ws_url_ = ws;
                    error_.clear();
                    return true;
                }
                error_ = QStringLiteral("another browser answers on port %1").arg(port_);
                return false;
            } catch (const std::exception& e) {
                error_ = QString::fromUtf8(e.what());
            }
        }
        QThread::msleep(50);
    }
    error_ = QStringLiteral("browser not ready in time: ") + error_;
    return false;
}

bool Chromium::wait_exited(int timeout_ms) {
    if (process_.state() == QProcess::NotRunning) return true;
    return process_.waitForFinished(timeout_ms);
}

void Chromium::kill() {
    if (process_.state() == QProcess::NotRunning) return;
    platform::terminate_process_tree(process_.processId(), 3000);
    process_.waitForFinished(5000);
}

}  // namespace chenglan::testing
