#include "services/browser/chrome_launch.h"

#include <algorithm>
#include <mutex>
#include <map>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include "net/devtools/endpoints.h"
#include "platform/file_ops.h"
#include "platform/processes.h"
#include "product/pages.h"
#include "platform/browser_host.h"
#include "support/error.h"

namespace chenglan {

namespace {

const QString kUserDataDir = QStringLiteral("--user-data-dir=");

// The process groups of the Chromes this process started, for its last moments.
std::mutex& started_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::map<qint64, QString>& started_groups() {
    static std::map<qint64, QString> groups;
    return groups;
}

// A group id kept from earlier may since name another program's group: it is ended only while
// a process of it still holds the profile on its command line.
bool group_holds_profile(qint64 group, const QString& profile_dir) {
    const QList<qint64> members = platform::process_group_members(group);
    if (members.isEmpty()) return false;
    const QString arg = kUserDataDir + profile_dir;
    for (const platform::ProcessInfo& p : platform::list_processes()) {
        if (members.contains(p.pid) && platform::command_line_has_argument(p.command_line, arg)) {
            return true;
        }
    }
    return false;
}

}  // namespace

QStringList chrome_launch_arguments(const ChromeLaunch& launch) {
    QStringList args = launch.proxy_args;
    if (launch.as_root) args << QStringLiteral("--no-sandbox");
    args << kUserDataDir + launch.profile_dir
         << QStringLiteral("--remote-debugging-port=%1").arg(launch.port);
    switch (launch.kind) {
        case ChromeLaunchKind::FirstLogin:
        case ChromeLaunchKind::OpenForOperator:
            args << QStringLiteral("--new-window") << QStringLiteral("--no-first-run")
                 << QStringLiteral("--no-default-browser-check");
            break;
        case ChromeLaunchKind::LoginCheck:
            args << QStringLiteral("--headless=new") << QStringLiteral("--no-first-run")
                 << QStringLiteral("--no-default-browser-check");
            break;
        case ChromeLaunchKind::Publish:
            args << QStringLiteral("--no-first-run") << QStringLiteral("--no-default-browser-check")
                 << QStringLiteral("--disable-popup-blocking")
                 << QStringLiteral("--window-size=1920,1080");
            if (launch.headless) args << QStringLiteral("--headless=new");
            break;
    }
    switch (launch.kind) {
        case ChromeLaunchKind::FirstLogin:
            args << pages::HOME_URL();
            break;
        case ChromeLaunchKind::OpenForOperator:
        case ChromeLaunchKind::LoginCheck:
            args << pages::CREATOR_HOME_URL();
            break;
        case ChromeLaunchKind::Publish:
            args << QStringLiteral("about:blank");
            break;
    }
    return args;
}

QStringList proxy_check_arguments(const ProxyCheckLaunch& launch) {
    QStringList args{
        QStringLiteral("--headless=new"),
        QStringLiteral("--disable-gpu"),
        QStringLiteral("--disable-quic"),
        QStringLiteral("--disable-logging"),
        QStringLiteral("--log-level=3"),
        QStringLiteral("--no-first-run"),
        QStringLiteral("--no-default-browser-check"),
        QStringLiteral("--disable-features=OptimizationHints,MediaRouter"),
        kUserDataDir + launch.profile_dir,
    };
    // Chromium refuses to start as root without it (see the platform notes).
    if (launch.as_root) args << QStringLiteral("--no-sandbox");
    args << launch.proxy_args;
    args << QStringLiteral("--dump-dom") << launch.url;
    return args;
}

DumpedPage dump_page_through_chrome(const QString& executable, const QStringList& arguments,
                                    const QString& profile_dir, int timeout_ms) {
    DumpedPage page;
    QProcess chrome;
    chrome.setProgram(executable);
    chrome.setArguments(arguments);
    chrome.setStandardErrorFile(QProcess::nullDevice());
    chrome.setStandardInputFile(QProcess::nullDevice());
    chrome.start();
    if (!chrome.waitForStarted(10000)) return page;
    const qint64 pid = chrome.processId();
    // A thread asked to stop (the window is closing) gives up the wait as if it had timed out.
    QElapsedTimer waited;
    waited.start();
    QThread* const self = QThread::currentThread();
    bool finished = false;
    while (!finished && waited.elapsed() < timeout_ms && !self->isInterruptionRequested()) {
        finished = chrome.waitForFinished(int(qMin<qint64>(100, timeout_ms - waited.elapsed())));
    }
    if (!finished) {
        platform::terminate_process_tree(pid, 3000);
        chrome.waitForFinished(3000);
        page.outcome = DumpedPage::Outcome::TimedOut;
        return page;
    }
    // Helpers of a finished browser may linger; the profile must be free before removal.
    if (platform::process_exists(pid)) platform::terminate_process_tree(pid, 3000);
    for (qint64 child : platform::profile_processes(profile_dir)) {
        platform::terminate_process_tree(child, 3000);
    }
    page.outcome = DumpedPage::Outcome::Finished;
    page.clean_exit = chrome.exitStatus() == QProcess::NormalExit && chrome.exitCode() == 0;
    page.output = QString::fromUtf8(chrome.readAllStandardOutput());
    return page;
}

QString foreign_port_message(const Account& account) {
    return QStringLiteral("账号“") + account.name +
           QStringLiteral(
               "”的调试端口 %1 已被其他程序占用，已阻止控制不属于该账号的浏览器。"
               "请关闭占用该端口的程序后重试。")
               .arg(account.port);
}

QString chrome_log_path(const QString& profile_dir) {
    return QDir(profile_dir).filePath(QStringLiteral("chenglan-chrome.log"));
}

StartedChrome start_chrome(const QString& executable, const QStringList& arguments,
                           const QString& profile_dir, int port) {
    StartedChrome started;
    started.port = port;
    started.profile_dir = profile_dir;
    started.log_path = chrome_log_path(profile_dir);
    // The profile holds the account's login and the log its pages' messages: the operator's only.
    QString folder_error;
    platform::make_private_folder(profile_dir, &folder_error);
    {
        QFile log(started.log_path);
        if (log.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            log.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        }
    }
    // A file, never a pipe: a pipe nobody drains stalls the browser once it is full. A process
    // group of its own, so that the process that started it can end it whole.
    started.pid = platform::start_process_group(executable, arguments, started.log_path);
    std::lock_guard<std::mutex> lock(started_mutex());
    started_groups()[started.pid] = profile_dir;
    return started;
}

void end_started_chromes(int grace_ms) {
    std::map<qint64, QString> groups;
    {
        std::lock_guard<std::mutex> lock(started_mutex());
        groups.swap(started_groups());
    }
    for (const auto& [group, profile_dir] : groups) {
        if (group_holds_profile(group, profile_dir)) platform::end_process_group(group, grace_ms);
    }
}

void end_started_chrome(const StartedChrome& chrome, int grace_ms) {
    {
        std::lock_guard<std::mutex> lock(started_mutex());
        started_groups().erase(chrome.pid);
    }
    if (chrome.pid > 0 && group_holds_profile(chrome.pid, chrome.profile_dir)) {
        platform::end_process_group(chrome.pid, grace_ms);
    }
}

QString announced_devtools_url(const QString& log_path) {
    QFile log(log_path);
    if (!log.open(QIODevice::ReadOnly)) return QString();
    const QByteArray text = log.readAll();
    const QByteArray marker = "DevTools listening on ";
    const int at = text.indexOf(marker);
    if (at < 0) return QString();
    const int end = text.indexOf('\n', at);
    if (end < 0) return QString();  // the line is still being written
    return QString::fromUtf8(text.mid(at + marker.size(), end - at - marker.size())).trimmed();
}

bool profile_owns_port(const QString& profile_dir, int port) {
    const QList<qint64> listeners = browser_host::loopback_listener_pids(port);
    if (listeners.isEmpty()) return false;
    const QList<qint64> profile = platform::profile_processes(profile_dir);
    // Listed after the profile's processes, so a listener missing here ended since the
    // socket scan and says nothing. Chrome's children briefly share the socket between
    // fork and exec, named after the forking thread: they count as the profile's, but the
    // browser itself must be among the listeners.
    const QList<platform::ProcessInfo> all = platform::list_processes();
    bool browser = false;
    for (qint64 pid : listeners) {
        const auto found = std::find_if(all.begin(), all.end(),
                                        [&](const platform::ProcessInfo& p) { return p.pid == pid; });
        if (found == all.end()) continue;
        if (!profile.contains(pid)) return false;
        if (found->name.contains(QLatin1String("chrom"), Qt::CaseInsensitive)) browser = true;
    }
    return browser;
}

EndpointState check_started_chrome(const StartedChrome& chrome) {
    const QString expected_prefix =
        QStringLiteral("ws://127.0.0.1:%1/devtools/browser/").arg(chrome.port);
    const QString announced = announced_devtools_url(chrome.log_path);
    // Our browser found the port taken and listens elsewhere: whatever answers is not ours.
    if (!announced.isEmpty() && !announced.startsWith(expected_prefix))
        return EndpointState::Foreign;
    QString answering;
    try {
        answering =
            json::get_string(devtools::read_version(chrome.port, 1000), "webSocketDebuggerUrl");
    } catch (...) {
        // Nothing answering yet reads as "still waiting" below.
    }
    if (answering.isEmpty()) return EndpointState::Waiting;
    if (!announced.isEmpty())
        return answering == announced ? EndpointState::Ours : EndpointState::Foreign;
    if (platform::process_exists(chrome.pid)) return EndpointState::Waiting;
    // Our process ended without listening: Chrome hands a second start of a profile to the
    // instance already running it. Only that instance may answer.
    return profile_owns_port(chrome.profile_dir, chrome.port) ? EndpointState::Ours
                                                              : EndpointState::Foreign;
}

EndpointState wait_for_started_chrome(const StartedChrome& chrome, const Clock& waits,
                                      int timeout_ms, int poll_ms) {
    const qint64 deadline = waits.now_ms() + timeout_ms;
    for (;;) {
        const EndpointState state = check_started_chrome(chrome);
        if (state != EndpointState::Waiting) return state;
        if (waits.now_ms() >= deadline) return EndpointState::Waiting;
        // A window thread's close asks its helpers to stop; a slow browser is no reason to stay.
        if (QThread::currentThread()->isInterruptionRequested()) return EndpointState::Waiting;
        waits.sleep_ms(poll_ms);
    }
}

}  // namespace chenglan
