#pragma once

#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <functional>
#include <optional>

#include "services/model/account.h"

class QComboBox;
class QPushButton;
class QTableWidget;

namespace chenglan {

class AccountOperationWorker;
class PaginationBar;
struct AppServices;

// The legacy edition's account file, three folders above the program inside its suite's folder.
QString legacy_accounts_config(const QString& app_dir);

// "账号中心": the accounts with their login and proxy state, the window's account selection, and
// every account operation.
class AccountCenterPage : public QWidget {
    Q_OBJECT
  public:
    struct Hooks {
        std::function<void()> refresh_dashboard;
        // Opens the proxy manager; the page redraws itself afterwards.
        std::function<void()> open_proxy_manager;
    };
    AccountCenterPage(AppServices& services, Hooks hooks, QWidget* parent = nullptr);
    ~AccountCenterPage() override;

    // The accounts whose profile is selected, in file order.
    QList<Account> selected_accounts() const;
    void refresh_accounts();
    void refresh_account_table();

    void toggle_page_selection();
    void move_selected_to_group();
    void open_group_management();
    void add_account();
    void import_legacy_accounts();
    void reread_current_account();
    void open_account(const QString& profile_dir);
    void delete_account(const QString& profile_dir);
    bool reread_running() const;
    // "创作者中心" starts the profile's browser off the window thread; its button waits meanwhile.
    bool opening(const QString& profile_dir) const;

    QComboBox* group_filter() const { return filter_; }
    QTableWidget* table() const { return table_; }
    PaginationBar* pager() const { return pager_; }
    QPushButton* select_page_button() const { return select_page_; }
    QPushButton* reread_button() const { return reread_; }
    QPushButton* add_button() const { return add_; }
    QPushButton* proxy_button() const { return proxies_; }
    QPushButton* groups_button() const { return groups_; }
    QPushButton* move_button() const { return move_; }
    QPushButton* import_button() const { return import_; }

  private:
    QString filter_group() const;  // "" for all accounts
    std::optional<Account> account_by_profile(const QString& profile_dir) const;

    AppServices& services_;
    Hooks hooks_;
    QSet<QString> selected_;
    QSet<QString> known_;
    QList<QString> page_profiles_;  // the profiles shown, in row order
    QComboBox* filter_ = nullptr;
    QTableWidget* table_ = nullptr;
    PaginationBar* pager_ = nullptr;
    QPushButton* select_page_ = nullptr;
    QPushButton* reread_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* proxies_ = nullptr;
    QPushButton* groups_ = nullptr;
    QPushButton* move_ = nullptr;
    QPushButton* import_ = nullptr;
    QPointer<AccountOperationWorker> reread_worker_;
    QHash<QString, QPointer<AccountOperationWorker>> openers_;  // by profile folder
};

}  // namespace chenglan
