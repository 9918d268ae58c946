/*
 * Gives accounts their debug ports, creates new accounts with their profile folders, and decides
 * with which proxy flags Chrome may start. Construction repairs the saved ports before any other
 * method can run. Creating an account goes from port and label checks through the proxy decision
 * to the folder, the saved record and the launch, so that refusals come as early as possible. The
 * ids of started browsers are kept by account name in processes_, which is touched only under
 * processes_mutex_.
 */
#include "services/accounts/account_service.h"

#include <QDir>
#include <QFileInfo>
#include <optional>

#include "product/app_constants.h"
#include "platform/browser_host.h"
#include "services/browser/chrome_launch.h"
#include "platform/chrome_search.h"
#include "services/browser/profile_browser.h"
#include "services/proxies/proxy_ops.h"
#include "support/error.h"

namespace chenglan {

namespace {

// The label becomes a folder name, and Windows allows none of these characters in one.
const QString kForbiddenLabelChars = QStringLiteral("<>:\"/\\|?*");

QString forbidden_label_message() {
    QStringList chars;
    for (QChar c : kForbiddenLabelChars) chars << QString(c);
    return QStringLiteral("账号备注名称不能包含 ") + chars.join(QLatin1Char(' ')) +
           QStringLiteral("，也不能以点或空格结尾。");
}

bool in_range(int port) {
    return port >= XHS_DEBUG_PORT_START && port <= XHS_DEBUG_PORT_END;
}

}  // namespace

// Keeps `store` by reference and `gate` as a plain pointer, so both must outlive the service. The
// port repair writes to the store, so constructing a service can change saved accounts.
AccountService::AccountService(QString app_dir, JsonStore& store, const AccountProxyGate* gate,
                               Clock waits)
    : app_dir_(std::move(app_dir)),
      store_(store),
      gate_(gate),
      waits_(std::move(waits)) {
    profile_root_ = QDir(app_dir_).filePath(ACCOUNT_DIR_NAME);
    QDir().mkpath(profile_root_);
    migrate_ports();
}

// Works in two passes so that a moved account cannot take a port that a later one rightly holds.
// With a search from the range start S, and A and B both on S and C on S+1, A and C keep theirs
// and B gets S+2 if nothing listens there. Ports that are kept are not probed, so an account whose
// browser is running does not lose its port.
void AccountService::migrate_ports() {
    QSet<int> reserved;
    QList<Account> to_move;
    for (const Account& account : store_.account_book().accounts()) {
        if (in_range(account.port) && !reserved.contains(account.port)) {
            reserved.insert(account.port);
        } else {
            to_move.append(account);
        }
    }
    for (Account account : to_move) {
        account.port = free_account_port(reserved);
        reserved.insert(account.port);
        store_.account_book().upsert_account(account);
    }
}

QString AccountService::chrome_path() {
    return chenglan::chrome_path();
}

int AccountService::port_search_start() {
    // Read once per process; later changes to the variable have no effect. An unset, non-numeric
    // or out-of-range value falls back to the range start.
    static const int start = [] {
        bool ok = false;
        const int port = qEnvironmentVariableIntValue("CHENGLAN_PORT_SEARCH_START", &ok);
        return ok && in_range(port) ? port : XHS_DEBUG_PORT_START;
    }();
    return start;
}

int AccountService::free_account_port(const QSet<int>& excluded) {
    const int start = port_search_start();
    try {
        // Searches in two parts: with a range S..E and a start of S+50, first S+50..E, then
        // S..S+49. When the search began at S there is no second part, and the error goes on to
        // the caller.
        return free_port(start, XHS_DEBUG_PORT_END, excluded);
    } catch (const Error&) {
        if (start == XHS_DEBUG_PORT_START) throw;
        return free_port(XHS_DEBUG_PORT_START, start - 1, excluded);
    }
}

// The port is only probed, not reserved: another program can still bind it before Chrome does. An
// empty range, with start above end, ends in the error.
int AccountService::free_port(int start, int end, const QSet<int>& excluded) {
    for (int port = start; port <= end; ++port) {
        if (!excluded.contains(port) && !browser_host::loopback_port_accepts(port)) return port;
    }
    throw Error(QStringLiteral("没有可用的 Chrome 调试端口。"));
}

QStringList AccountService::proxy_args(const Account& account) const {
    return proxy_args_for(effective_proxy(store_, account));
}

QStringList AccountService::proxy_args_for(const EffectiveProxy& effective) const {
    // With a gate, accounts without a proxy go through it too. Without one, only an account that
    // has no proxy gets past, with no flags; a missing proxy and an existing one differ just in
    // the message.
    if (gate_) return gate_->arguments_for(AccountProxyGate::admit(effective));
    if (effective.proxy_id.isEmpty()) return {};
    if (!effective.proxy) {
        throw Error(QStringLiteral("分组绑定的代理已不存在，请先重新检测代理。"));
    }
    throw Error(QStringLiteral("账号绑定的代理IP暂时无法接入浏览器，已阻止使用本机直连启动。"));
}

Account AccountService::create_and_launch(const QString& group, const QString& label_text) {
    QSet<int> taken;
    const QList<Account> saved = store_.account_book().accounts();
    for (const Account& a : saved) taken.insert(a.port);
    const int port = free_account_port(taken);

    const QString label = label_text.trimmed();
    if (label.isEmpty()) throw Error(QStringLiteral("请先填写账号备注名称。"));
    // back() needs at least one character, which the check for an empty label above ensures.
    bool forbidden = label.endsWith(QLatin1Char('.')) || label.back().isSpace();
    for (QChar c : kForbiddenLabelChars) forbidden = forbidden || label.contains(c);
    if (forbidden) throw Error(forbidden_label_message());
    for (const Account& a : saved) {
        // Names are compared exactly. On a file system that ignores case, "Shop" and "shop" pass
        // here, and the folder check below stops the second.
        if (a.name == label) {
            throw Error(QStringLiteral("已经存在同名账号记录，请换一个备注名称。"));
        }
    }
    const QString profile_dir = QDir(profile_root_).filePath(label);
    if (QFileInfo::exists(profile_dir)) {
        throw Error(QStringLiteral("账号文件夹“%1”已经存在，请换一个备注名称。").arg(label));
    }

    Account account = Account::make(label, group, profile_dir, port);
    account.proxy_id = store_.account_book().group_proxy_id(group);
    // Decided once. With a gate, before anything exists on disk, so a refused account leaves no
    // trace; the operator reads the creation's own texts first, then the gate's.
    const EffectiveProxy effective = effective_proxy(store_, account);
    if (!effective.proxy_id.isEmpty()) {
        if (!effective.proxy) {
            throw Error(QStringLiteral("分组绑定的代理已不存在，请先重新检测代理。"));
        }
        const QString problem = gate_ ? proxy_validation_error(*effective.proxy) : QString();
        if (!problem.isEmpty()) throw Error(problem);
    }
    QStringList gated_proxy_args;
    // The gate can still refuse by throwing, so its flags are fetched while neither folder nor
    // record exists.
    if (gate_) gated_proxy_args = proxy_args_for(effective);

    QDir().mkpath(profile_dir);
    // Saved before the launch, so a browser that fails to start leaves an account that can show
    // why.
    store_.account_book().upsert_account(account);

    const QString executable = chrome_path();
    ChromeLaunch launch;
    launch.kind = ChromeLaunchKind::FirstLogin;
    launch.proxy_args = gate_ ? gated_proxy_args : proxy_args_for(effective);
    launch.profile_dir = profile_dir;
    launch.port = port;
    launch.as_root = browser_host::running_as_root();
    try {
        const StartedChrome chrome =
            start_chrome(executable, chrome_launch_arguments(launch), profile_dir, port);
        std::lock_guard<std::mutex> lock(processes_mutex_);
        processes_.insert(account.name, chrome.pid);
    } catch (const Error& e) {
        // The account and its folder stay, marked as failed with the reason, and the caller still
        // gets the error.
        account.status = QStringLiteral("启动失败");
        account.status_detail =
            QStringLiteral("Chrome 使用已保存代理启动失败：%1；请先重新检测代理。")
                .arg(e.message());
        store_.account_book().upsert_account(account);
        throw;
    }
    return account;
}

qint64 AccountService::process_for(const QString& account_name) const {
    std::lock_guard<std::mutex> lock(processes_mutex_);
    return processes_.value(account_name, 0);
}

// Reading and removing happen under one lock, so two callers cannot both receive the same id.
qint64 AccountService::take_process(const QString& account_name) {
    std::lock_guard<std::mutex> lock(processes_mutex_);
    return processes_.take(account_name);
}

void AccountService::_terminate_process_tree(qint64 pid) {
    profile_browser::terminate_process_tree(pid);
}

Json AccountService::_devtools_targets(int port) {
    return profile_browser::devtools_targets(port);
}

bool AccountService::_devtools_ready(int port) {
    return profile_browser::devtools_ready(port);
}

void AccountService::_close_profile_chrome(const QString& profile_dir) const {
    profile_browser::close_profile_chrome(profile_dir, waits_);
}

}  // namespace chenglan
