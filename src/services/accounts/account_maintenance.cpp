/*
 * Opens an account's visible browser, deletes an account with its profile folder, and imports
 * accounts from an older JSON configuration. Opening and deleting both work on the profile's
 * running Chrome processes and on the process ids that AccountService keeps under
 * processes_mutex_: opening records an id, deleting takes it out again. Deleting has a fixed order
 * of browser, folder, record, because a live browser still writes to the folder and the record is
 * what a repeated attempt starts from.
 */
#include "services/accounts/account_maintenance.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <exception>
#include <filesystem>
#include <system_error>

#include "platform/browser_host.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "services/accounts/account_service.h"
#include "services/browser/chrome_launch.h"
#include "services/browser/profile_browser.h"
#include "services/accounts/login_operations.h"
#include "support/error.h"

namespace chenglan {

namespace account_maintenance {

// Compares resolved paths as text keys. The slash added to the root keeps siblings out: with root
// "/data/acc", "/data/acc/p1" is inside, while "/data/acc2" does not start with "/data/acc/". The
// root itself fails too, so it can never pass as a deletable profile.
bool lies_inside(const QString& path, const QString& root) {
    const QString resolved = QFileInfo(path).canonicalFilePath();
    const QString resolved_root = QFileInfo(root).canonicalFilePath();
    if (resolved.isEmpty() || resolved_root.isEmpty()) return false;
    QString root_key = platform::path_compare_key(resolved_root);
    if (!root_key.endsWith(QLatin1Char('/'))) root_key += QLatin1Char('/');
    const QString key = platform::path_compare_key(resolved);
    return key.size() > root_key.size() && key.startsWith(root_key);
}

}  // namespace account_maintenance

namespace {

bool is_chrome_process(const platform::ProcessInfo& p) {
    // The shortened text matches both "chrome" and "chromium", in any letter case.
    return p.name.contains(QLatin1String("chrom"), Qt::CaseInsensitive);
}

// A legacy value as text: strings as they are, numbers as written, anything else "".
QString legacy_text(const Json& row, const char* key) {
    if (!row.is_object()) return QString();
    const auto it = row.find(key);
    if (it == row.end() || it->is_null()) return QString();
    if (it->is_string()) return json::to_qstring(*it);
    // Booleans come through as well, as "true" or "false".
    if (it->is_number() || it->is_boolean()) return QString::fromStdString(it->dump());
    return QString();
}

}  // namespace

void AccountService::open_visual(const Account& account) {
    // The profile's Chrome processes, by the exact --user-data-dir argument, so that opening
    // ".../p1" never ends the browser of ".../p10".
    QSet<qint64> profile_pids;
    // The folder is looked up as saved and with links resolved, as a browser may have been started
    // with either spelling. The resolved form is empty when the folder does not exist, and the set
    // drops processes found twice.
    for (const QString& dir :
         {account.profile_dir, QFileInfo(account.profile_dir).canonicalFilePath()}) {
        if (dir.isEmpty()) continue;
        for (qint64 pid : platform::profile_processes(dir)) profile_pids.insert(pid);
    }
    QList<qint64> found;
    bool headless_found = false;
    for (const platform::ProcessInfo& p : platform::list_processes()) {
        if (!profile_pids.contains(p.pid) || !is_chrome_process(p)) continue;
        found.append(p.pid);
        if (p.command_line.contains(QLatin1String("--headless"))) headless_found = true;
    }

    const bool answered = _devtools_ready(account.port);
    // A headless browser has no window to show, and one that does not answer on its port cannot be
    // used, so both are ended. A visible browser that answers stays open.
    if (headless_found || (!found.isEmpty() && !answered)) {
        for (qint64 pid : found) platform::terminate_process(pid);
        // Gives the ended processes a second to go before the same profile and port are used
        // again.
        waits_.sleep_ms(1000);
    }

    ChromeLaunch launch;
    launch.kind = ChromeLaunchKind::OpenForOperator;
    launch.proxy_args = proxy_args(account);
    launch.profile_dir = account.profile_dir;
    launch.port = account.port;
    launch.as_root = browser_host::running_as_root();
    const StartedChrome chrome = start_chrome(chrome_path(), chrome_launch_arguments(launch),
                                              account.profile_dir, account.port);
    {
        // Replaces an id kept earlier for this name. The lock covers just the map, not the launch.
        std::lock_guard<std::mutex> lock(processes_mutex_);
        processes_.insert(account.name, chrome.pid);
    }
    // The running browser takes the new window over.
    if (answered && !headless_found) return;
    // A slow browser is no error here: the callers probe again and say what to do.
    wait_for_started_chrome(chrome, waits_, 12000, 250);
}

// The record goes last: when the folder is refused or cannot be removed, the error leaves the
// record in place and the deletion can be tried again. A folder that is already gone skips
// straight to the record.
void AccountService::delete_account(const Account& account) {
    // Asks the browser to quit by itself first. A failure to attach or quit is ignored, because
    // the kept process id is dealt with next.
    if (browser_host::loopback_port_accepts(account.port)) {
        try {
            devtools::Browser browser = login_ops::attach_profile_browser(account);
            browser.quit();
        } catch (const std::exception&) {
        }
    }
    const qint64 pid = take_process(account.name);
    // The id was kept since the launch; by now it may name another program.
    if (profile_browser::is_profile_browser(pid, account.profile_dir)) _terminate_process_tree(pid);

    const QFileInfo profile(account.profile_dir);
    if (profile.exists()) {
        if (!account_maintenance::lies_inside(account.profile_dir, profile_root_)) {
            throw Error(QStringLiteral(
                "账号目录不在软件的“账号文件夹”内，为避免误删，仅取消账号记录失败。"));
        }
        // A browser that is still exiting can write into the folder while it goes.
        const qint64 deadline = waits_.now_ms() + 5000;
        // Waits at most 5 s, looking every 100 ms. After that the removal goes ahead anyway and
        // reports its own error.
        while (!platform::profile_processes(account.profile_dir).isEmpty() &&
               waits_.now_ms() < deadline) {
            waits_.sleep_ms(100);
        }
        // remove_all unlinks symbolic links inside the tree instead of following them.
        std::error_code ec;
        // Removes the resolved path, the same form that lies_inside compared. The error_code
        // overload does not throw for file system errors, but part of the tree may be gone when it
        // reports one.
        std::filesystem::remove_all(
            std::filesystem::u8path(profile.canonicalFilePath().toStdString()), ec);
        if (ec) {
            throw Error(QStringLiteral("删除账号文件夹失败：") +
                        QString::fromLocal8Bit(ec.message().c_str()));
        }
    }
    store_.account_book().delete_account(account.profile_dir);
}

// Reads an object of groups under "账户管理", each a list of account rows. Every account is saved as
// soon as it is read, so an invalid group further on ends the import with the earlier accounts
// kept; a second run skips those by name. Skipped rows are not counted in the result.
int AccountService::import_legacy_accounts(const QString& config_path) {
    if (!QFileInfo(config_path).isFile()) {
        throw Error(QStringLiteral("没有找到旧版账号配置：") + config_path);
    }
    QFile file(config_path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw Error(QStringLiteral("无法读取旧版账号配置：") + file.errorString());
    }
    const Json doc = json::parse(file.readAll());
    const auto groups_it = doc.is_object() ? doc.find("账户管理") : doc.end();
    if (!doc.is_object() || groups_it == doc.end() || !groups_it->is_object()) {
        throw Error(QStringLiteral("旧版账号配置格式无效：缺少“账户管理”。"));
    }

    // Start with the saved accounts and grow with each import, so duplicates within the file are
    // caught like those against the store.
    QSet<QString> names;
    QSet<QString> profiles;
    QSet<int> ports;
    for (const Account& a : store_.account_book().accounts()) {
        names.insert(a.name);
        profiles.insert(platform::path_compare_key(a.profile_dir));
        ports.insert(a.port);
    }

    int added = 0;
    for (auto group = groups_it->begin(); group != groups_it->end(); ++group) {
        if (!group.value().is_array()) {
            throw Error(QStringLiteral("旧版账号配置格式无效：分组“") +
                        QString::fromStdString(group.key()) + QStringLiteral("”不是账号列表。"));
        }
        for (const Json& row : group.value()) {
            const QString name = legacy_text(row, "昵称").trimmed();
            QString profile = legacy_text(row, "账号目录").trimmed();
            if (profile.isEmpty()) profile = legacy_text(row, "用户路径").trimmed();
            // A row that is not an object yields empty texts and is skipped here as well.
            if (name.isEmpty() || profile.isEmpty() || names.contains(name)) continue;
            // The store merges records by profile: a second name for a saved profile would
            // overwrite that account.
            const QString profile_key = platform::path_compare_key(profile);
            if (profiles.contains(profile_key)) continue;

            QString group_name = legacy_text(row, "账号组");
            // The row's own group wins, then the key of the list it stands in, then "未分组".
            // Trimming serves the blank test alone; the name is stored with its spaces.
            if (group_name.trimmed().isEmpty()) group_name = QString::fromStdString(group.key());
            if (group_name.trimmed().isEmpty()) group_name = QStringLiteral("未分组");

            // The port is chosen anew, not read from the row. `ports` has to be passed because a
            // saved account whose Chrome is not running leaves its port looking free.
            const int port = free_account_port(ports);
            Account account = Account::make(name, group_name, profile, port);
            account.xhs_id = legacy_text(row, "小红书账号");
            account.followers = legacy_text(row, "粉丝");
            account.status = QStringLiteral("登录正常");
            store_.account_book().upsert_account(account);
            names.insert(name);
            profiles.insert(profile_key);
            ports.insert(port);
            ++added;
        }
    }
    return added;
}

}  // namespace chenglan
