#pragma once

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <mutex>

#include "product/app_constants.h"
#include "support/clock.h"
#include "services/browser/proxy_gate.h"
#include "services/config/json_store.h"
#include "services/model/account.h"
#include "services/model/proxy_endpoint.h"
#include "support/json_io.h"

namespace chenglan {

// The account service's browser side: profiles, debug ports, finding and launching Chrome.
class AccountService {
  public:
    // Creates `<app_dir>/账号文件夹` and repairs saved ports: every account ends up with its own
    // port inside the range, and the first account holding a port keeps it. Every Chrome of an
    // account passes `gate`; without one, every account that has a proxy is refused rather than
    // started on the computer's own connection.
    AccountService(QString app_dir, JsonStore& store, const AccountProxyGate* gate = nullptr,
                   Clock waits = Clock::real());

    QString app_dir() const { return app_dir_; }
    QString profile_root() const { return profile_root_; }
    JsonStore& store() { return store_; }

    static QString chrome_path();

    // The lowest port of the inclusive range that is not excluded and on which nothing accepts
    // a TCP connection at 127.0.0.1; "没有可用的 Chrome 调试端口。" when there is none.
    static int free_port(int start = XHS_DEBUG_PORT_START, int end = XHS_DEBUG_PORT_END,
                         const QSet<int>& excluded = {});
    // A free port for a new account: searched from `port_search_start()` to the end of the
    // debug range, then from its start.
    static int free_account_port(const QSet<int>& excluded = {});
    // XHS_DEBUG_PORT_START, unless CHENGLAN_PORT_SEARCH_START names a port inside the range:
    // two installations (or two test suites) started side by side then rarely pick the same
    // port in the moment before either Chrome has bound it.
    static int port_search_start();

    // Creates the record and profile of a new account and opens its browser for the first
    // login. Errors carry the operator's messages.
    Account create_and_launch(const QString& group, const QString& label);

    // Chrome flags for the account's effective proxy (looked up and admitted once); none
    // without one.
    QStringList proxy_args(const Account& account) const;

    // Login operations (login_operations.cpp). Each updates `account`, saves it and returns it;
    // failures are errors with the operator's messages.
    // Takes the account's browser to the creator home, waits for the identity (restoring the
    // cookie backup when a login page shows), stores identity, cookie backup and status.
    Account confirm_login(Account& account, bool close_browser = true);
    // The same from the creator page already open; never navigates, reloads or closes. A page
    // still rendering its account panel is looked at again for up to REREAD_RENDER_WAIT_MS.
    Account reread_account_from_current_page(Account& account);
    static constexpr int REREAD_RENDER_WAIT_MS = 8000;
    // Whether the creator site still admits the account, from the browser's page list only.
    struct LoginCheck {
        bool ok = false;
        QString text;
    };
    LoginCheck validate_login(Account& account);

    // Account maintenance (account_maintenance.cpp).
    // A visible browser of the account on the creator home, answering on its debug port.
    void open_visual(const Account& account);
    // Closes the account's browser, deletes its profile (only inside the profile root) and then
    // the record.
    void delete_account(const Account& account);
    // Takes over the legacy edition's accounts; returns how many records were added.
    int import_legacy_accounts(const QString& config_path);

    // The Chrome this service started for an account's visible window (0 when none).
    qint64 process_for(const QString& account_name) const;
    // Forgets it and returns it (0 when none).
    qint64 take_process(const QString& account_name);

    static void _terminate_process_tree(qint64 pid);
    static Json _devtools_targets(int port);
    static bool _devtools_ready(int port);
    void _close_profile_chrome(const QString& profile_dir) const;

  private:
    void migrate_ports();
    // proxy_args on a proxy already looked up.
    QStringList proxy_args_for(const EffectiveProxy& effective) const;

    QString app_dir_;
    JsonStore& store_;
    const AccountProxyGate* gate_;
    Clock waits_;
    QString profile_root_;
    mutable std::mutex processes_mutex_;
    QMap<QString, qint64> processes_;
};

}  // namespace chenglan
