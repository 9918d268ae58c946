/*
 * Shows the account book as a filtered, paged table and starts the operations on its accounts.
 * Rows are never edited in place: an action changes the store or goes through the account service,
 * and refresh_accounts() or refresh_account_table() then rebuilds them from the book. Rows, ticks
 * and running openers are all keyed by profile_dir, so the selection outlives rebuilds, page turns
 * and filter changes. Opening a browser and rereading an account run in worker threads that report
 * back by signals; deleting, moving and importing run directly in the calling thread.
 */
#include "app/account_center_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/account_workers.h"
#include "app/add_account_dialog.h"
#include "app/app_services.h"
#include "app/background_thread.h"
#include "app/dialogs.h"
#include "app/group_dialogs.h"
#include "app/pagination_bar.h"
#include "app/readable_table.h"
#include "app/styled_button.h"
#include "product/app_constants.h"
#include "services/config/json_store.h"
#include "support/error.h"

namespace chenglan {

namespace {
// First entry of the group filter. filter_group() turns this text into an empty string, which the
// rest of the page reads as no filter.
const char* const kAllAccounts = "全部账号";
// The folder the legacy edition's suite was installed in, beside this program's suite.
const char* const kLegacySuiteDir = "澄岚运营套件";

// Red marks a login that is not good, a deleted proxy or a failed proxy check; amber is kept for a
// login check that did not finish.
const QColor kRed(QStringLiteral("#e6534d"));
const QColor kAmber(QStringLiteral("#e59a23"));

// The columns are narrow: a cell without a tip of its own shows its whole text as one.
QTableWidgetItem* cell(const QString& text, const QString& tip = QString()) {
    // The item is created without an owner; the table takes ownership when the caller passes it to
    // setItem().
    auto* item = new QTableWidgetItem(text);
    item->setToolTip(tip.isEmpty() ? text : tip);
    return item;
}
}  // namespace

// Climbs three folders from app_dir and descends into the legacy suite: D:/apps/suite/pub/bin
// gives D:/apps, then the suite folder, the program folder and ini/config.json. cleanPath() works
// on the text alone, so the result may name a file that does not exist.
QString legacy_accounts_config(const QString& app_dir) {
    return QDir::cleanPath(QDir(app_dir).filePath(
        QStringLiteral("../../../%1/澄岚小红书发布软件/ini/config.json").arg(kLegacySuiteDir)));
}

// Builds and connects the widgets but loads nothing: filter and table stay empty until
// refresh_accounts() is called. The hooks may be left unset, so each is tested before it is
// called.
AccountCenterPage::AccountCenterPage(AppServices& services, Hooks hooks, QWidget* parent)
    : QWidget(parent), services_(services), hooks_(std::move(hooks)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 14, 0, 0);

    auto* toolbar = new QHBoxLayout;
    filter_ = new QComboBox;
    filter_->setMinimumWidth(160);
    groups_ = styled_button(QStringLiteral("分组管理"));
    select_page_ = styled_button(QStringLiteral("全选 / 取消"));
    select_page_->setToolTip(
        QStringLiteral("第一次点击全选当前页，第二次点击取消当前页。跨页选择会一直保留。"));
    move_ = styled_button(QStringLiteral("修改分组"));
    proxies_ = styled_button(QStringLiteral("代理IP管理"));
    add_ = styled_button(QStringLiteral("＋ 添加账号"), "primary");
    import_ = styled_button(QStringLiteral("导入旧版小红书账号"));
    reread_ = styled_button(QStringLiteral("重新读取账号信息"));
    toolbar->addWidget(new QLabel(QStringLiteral("账号分组")));
    for (QWidget* w : std::initializer_list<QWidget*>{filter_, groups_, select_page_, move_,
                                                      proxies_, add_, import_, reread_}) {
        toolbar->addWidget(w);
    }
    toolbar->addStretch(1);
    layout->addLayout(toolbar);

    table_ = readable_table(new QTableWidget(0, 10));
    table_->setHorizontalHeaderLabels({QStringLiteral("选择"), QStringLiteral("小红书昵称"),
                                       QStringLiteral("小红书账号"), QStringLiteral("粉丝"),
                                       QStringLiteral("账号分组"), QStringLiteral("登录状态"),
                                       QStringLiteral("代理状态"), QStringLiteral("端口"),
                                       QStringLiteral("账号目录"), QStringLiteral("账号操作")});
    table_->verticalHeader()->setVisible(false);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    // With no horizontal scroll bar the columns have to fit the view. The first eight take 720 px
    // and the buttons 226, so the folder column, the only stretching one, gets what is left: 254
    // px of a 1200 px view, until the user drags a column.
    table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    const int widths[] = {50, 100, 100, 70, 100, 115, 115, 70};
    for (int c = 0; c < 8; ++c) table_->setColumnWidth(c, widths[c]);
    QHeaderView* header = table_->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setSectionResizeMode(8, QHeaderView::Stretch);
    header->setSectionResizeMode(9, QHeaderView::Fixed);
    table_->setColumnWidth(9, 226);
    layout->addWidget(table_, 1);

    pager_ = new PaginationBar(15, {15, 30, 50, 100, 0});
    layout->addWidget(pager_);

    // activated fires only for a choice made by the user, so the clear() and setCurrentIndex()
    // calls in refresh_accounts() do not come back here. The pager is reset before the rebuild
    // because the rebuild slices the list with the pager's state.
    connect(filter_, QOverload<int>::of(&QComboBox::activated), this, [this] {
        pager_->reset();
        refresh_account_table();
    });
    connect(pager_, &PaginationBar::changed, this, &AccountCenterPage::refresh_account_table);
    connect(groups_, &QPushButton::clicked, this, &AccountCenterPage::open_group_management);
    connect(select_page_, &QPushButton::clicked, this, &AccountCenterPage::toggle_page_selection);
    connect(move_, &QPushButton::clicked, this, &AccountCenterPage::move_selected_to_group);
    connect(proxies_, &QPushButton::clicked, this, [this] {
        if (hooks_.open_proxy_manager) hooks_.open_proxy_manager();
        refresh_accounts();
    });
    connect(add_, &QPushButton::clicked, this, &AccountCenterPage::add_account);
    connect(import_, &QPushButton::clicked, this, &AccountCenterPage::import_legacy_accounts);
    connect(reread_, &QPushButton::clicked, this, &AccountCenterPage::reread_current_account);
}

AccountCenterPage::~AccountCenterPage() {
    // The workers are children of this page, and Qt aborts the program when a QThread is destroyed
    // while it runs. They must therefore be stopped here, before the base class deletes the
    // children.
    stop_background_thread(reread_worker_);
    for (const QPointer<AccountOperationWorker>& opener : openers_) stop_background_thread(opener);
}

QString AccountCenterPage::filter_group() const {
    const QString text = filter_->currentText();
    return text == QString::fromUtf8(kAllAccounts) ? QString() : text;
}

// Returns ticked accounts from every page and group, not just those in view, in the order of the
// account book.
QList<Account> AccountCenterPage::selected_accounts() const {
    QList<Account> out;
    for (const Account& a : services_.store.account_book().accounts()) {
        if (selected_.contains(a.profile_dir)) out.append(a);
    }
    return out;
}

// Row buttons keep only the profile folder, so the account is looked up again at the click. The
// result is empty when the account was removed after the row was built.
std::optional<Account> AccountCenterPage::account_by_profile(const QString& profile_dir) const {
    for (const Account& a : services_.store.account_book().accounts()) {
        if (a.profile_dir == profile_dir) return a;
    }
    return std::nullopt;
}

void AccountCenterPage::refresh_accounts() {
    // Clearing the list loses the current choice, so its text is kept and looked up again
    // afterwards. If that group no longer exists, the filter falls back to the first entry, all
    // accounts.
    const QString current = filter_->currentText();
    filter_->clear();
    filter_->addItem(QString::fromUtf8(kAllAccounts));
    filter_->addItems(services_.store.account_book().groups());
    const int index = filter_->findText(current);
    filter_->setCurrentIndex(index >= 0 ? index : 0);
    refresh_account_table();
    if (hooks_.refresh_dashboard) hooks_.refresh_dashboard();
}

void AccountCenterPage::refresh_account_table() {
    const QList<Account> accounts = services_.store.account_book().accounts();
    // known_ holds the profiles of the previous rebuild, which keeps automatic ticking to the
    // first sight of a profile. Example: A is logged in and B is not, so the first rebuild ticks A
    // and remembers both. If the user unticks A and B logs in later, the next rebuild changes
    // neither.
    QSet<QString> profiles;
    for (const Account& a : accounts) {
        profiles.insert(a.profile_dir);
        // A profile seen for the first time joins the selection once its login is good.
        if (!known_.contains(a.profile_dir) && a.status == QStringLiteral("登录正常")) {
            selected_.insert(a.profile_dir);
        }
    }
    // Drops the ticks of accounts that have left the book. known_ is replaced, not added to, so a
    // profile that is removed and later added again counts as new.
    selected_.intersect(profiles);
    known_ = profiles;

    QList<Account> shown;
    const QString group = filter_group();
    for (const Account& a : accounts) {
        if (group.isEmpty() || a.group == group) shown.append(a);
    }
    // Slicing comes after filtering, so that pages are made of the chosen group's accounts alone.
    shown = pager_->page_slice(shown);

    const AccountBook& book = services_.store.account_book();
    const QList<ProxyEndpoint> proxies = book.proxies();
    // Kept parallel to the table rows; toggle_page_selection() uses it to know which profiles the
    // current page shows.
    page_profiles_.clear();
    table_->setRowCount(int(shown.size()));
    for (int r = 0; r < shown.size(); ++r) {
        const Account& a = shown[r];
        page_profiles_.append(a.profile_dir);

        auto* box_cell = new QWidget;
        auto* box_layout = new QHBoxLayout(box_cell);
        box_layout->setContentsMargins(0, 0, 0, 0);
        box_layout->setAlignment(Qt::AlignCenter);
        auto* box = new QCheckBox;
        // The tick is restored before the signal is connected, so a rebuild does not run the
        // handler below.
        box->setChecked(selected_.contains(a.profile_dir));
        const QString profile = a.profile_dir;
        // The handler changes only the set and needs no rebuild, as the box already shows its new
        // state. It captures a copy of the folder because the account it came from lives in a list
        // local to this method.
        connect(box, &QCheckBox::toggled, this, [this, profile](bool on) {
            if (on) {
                selected_.insert(profile);
            } else {
                selected_.remove(profile);
            }
        });
        box_layout->addWidget(box);
        table_->setCellWidget(r, 0, box_cell);

        table_->setItem(r, 1, cell(a.name));
        table_->setItem(r, 2, cell(a.xhs_id));
        table_->setItem(r, 3, cell(a.followers));
        table_->setItem(r, 4, cell(a.group));

        const bool good = a.status == QStringLiteral("登录正常");
        // A bad login shows its reason in the cell: status 检测未完成 with detail 超时 reads 检测未完成：超时,
        // with 超时 as the tip. A good login shows the status alone and, lacking a detail, gets a
        // fixed tip.
        QTableWidgetItem* login = cell(
            !good && !a.status_detail.isEmpty() ? a.status + QStringLiteral("：") + a.status_detail
                                                : a.status,
            !a.status_detail.isEmpty()
                ? a.status_detail
                : (good ? QStringLiteral("创作者中心发布页可访问") : a.status));
        if (a.status == QStringLiteral("检测未完成")) {
            login->setForeground(kAmber);
        } else if (!good) {
            login->setForeground(kRed);
        }
        table_->setItem(r, 5, login);

        // An empty id means a direct connection. An id that matches no proxy record is a different
        // case, shown in red below as a deleted proxy.
        const QString proxy_id = book.effective_proxy_id(a);
        QTableWidgetItem* route = nullptr;
        if (proxy_id.isEmpty()) {
            route = cell(QStringLiteral("本机直连"), QStringLiteral("当前账号分组使用本机直连"));
        } else {
            // Points into the local list proxies, which is filled before the loop and outlives
            // every row.
            const ProxyEndpoint* proxy = nullptr;
            for (const ProxyEndpoint& p : proxies) {
                if (p.proxy_id == proxy_id) proxy = &p;
            }
            if (!proxy) {
                route =
                    cell(QStringLiteral("代理已删除"), QStringLiteral("分组原代理记录已不存在"));
                route->setForeground(kRed);
            } else {
                const QString location =
                    proxy->region.isEmpty() ? QStringLiteral("未识别地区") : proxy->region;
                // Prefers the last seen IP, then the configured host, then a dash. With no region,
                // no last IP and host proxy-a, the cell reads 未识别地区 · proxy-a. An empty
                // status_detail makes cell() use that same text as the tip.
                const QString address = !proxy->last_ip.isEmpty() ? proxy->last_ip
                                        : !proxy->host.isEmpty()  ? proxy->host
                                                                  : QStringLiteral("—");
                route = cell(location + QStringLiteral(" · ") + address, proxy->status_detail);
                if (proxy->status == QStringLiteral("检测失败")) route->setForeground(kRed);
            }
        }
        table_->setItem(r, 6, route);
        table_->setItem(r, 7, cell(QString::number(a.port)));
        table_->setItem(r, 8, cell(a.profile_dir));

        // The button's state is fixed when the row is built, so open_account() rebuilds the table
        // both after starting a worker and after that worker ends.
        const bool starting = opening(profile);
        QPushButton* open =
            styled_button(starting ? QStringLiteral("正在打开…") : QStringLiteral("创作者中心"));
        open->setToolTip(QStringLiteral("进入小红书创作服务平台"));
        open->setEnabled(!starting);
        open->setMinimumWidth(128);
        QPushButton* remove = styled_button(QStringLiteral("删除"), "danger");
        remove->setMinimumWidth(68);
        connect(open, &QPushButton::clicked, this, [this, profile] { open_account(profile); });
        connect(remove, &QPushButton::clicked, this, [this, profile] { delete_account(profile); });
        QWidget* actions = row_actions({open, remove});
        // The two buttons need 128 + 68 = 196 px, which leaves 20 of these 216; the fixed column
        // of 226 px is 10 wider again. Widen the column too if a button grows.
        actions->setMinimumWidth(216);
        table_->setCellWidget(r, 9, actions);
    }
}

void AccountCenterPage::toggle_page_selection() {
    // Unticks the page only if each of its rows is ticked. With 14 of 15 ticked, the first click
    // ticks the last one and the second clears all 15. An empty page changes nothing, and ticks on
    // other pages are left alone.
    bool all = !page_profiles_.isEmpty();
    for (const QString& p : page_profiles_) all = all && selected_.contains(p);
    for (const QString& p : page_profiles_) {
        if (all) {
            selected_.remove(p);
        } else {
            selected_.insert(p);
        }
    }
    refresh_account_table();
}

void AccountCenterPage::move_selected_to_group() {
    // The selection is read once, before the dialog opens, and that list is used for the count,
    // the closing of browsers and the move.
    const QList<Account> chosen = selected_accounts();
    if (chosen.isEmpty()) {
        dialogs::information(this, QStringLiteral("未选择账号"),
                             QStringLiteral("请先勾选需要重新设置分组的账号。"));
        return;
    }
    BatchGroupDialog dialog(int(chosen.size()), services_.store.account_book().groups(),
                            filter_group(), this);
    if (dialogs::exec(dialog) != QDialog::Accepted) return;
    const QString group = dialog.group();
    QStringList profiles;
    for (const Account& a : chosen) {
        // Runs only after the dialog was accepted, so cancelling closes no browser. The browsers
        // are closed before the new group is stored, and the route shown for an account can depend
        // on its group.
        services_.account_service._close_profile_chrome(a.profile_dir);
        profiles << a.profile_dir;
    }
    try {
        services_.store.account_book().set_accounts_group(profiles, group);
    } catch (const Error& e) {
        dialogs::warning(this, QStringLiteral("设置失败"), e.message());
        return;
    }
    refresh_accounts();
    dialogs::information(
        this, QStringLiteral("设置完成"),
        QStringLiteral("已将 %1 个账号移动到“%2”。").arg(chosen.size()).arg(group));
}

void AccountCenterPage::open_group_management() {
    GroupManagementDialog dialog(services_.account_service, this);
    dialogs::exec(dialog);
    // Refreshes whatever the dialog returned, since it works on the account service itself and may
    // have changed groups before it was closed.
    refresh_accounts();
}

void AccountCenterPage::add_account() {
    QStringList groups = services_.store.account_book().groups();
    const QString group = filter_group();
    // Offers the group being viewed first: groups A, B, C with the filter on B become B, A, C. If
    // the filter names a group that is no longer in the book, removeAll() returns 0 and the order
    // stays.
    if (!group.isEmpty() && groups.removeAll(group) > 0) groups.prepend(group);
    AddAccountDialog dialog(services_.account_service, groups, this);
    dialogs::exec(dialog);
    refresh_accounts();
}

void AccountCenterPage::import_legacy_accounts() {
    int count = 0;
    try {
        count = services_.account_service.import_legacy_accounts(
            legacy_accounts_config(services_.paths.app_dir));
    } catch (const Error& e) {
        dialogs::critical(this, QStringLiteral("导入失败"), e.message());
        return;
    }
    dialogs::information(
        this, QStringLiteral("导入完成"),
        QStringLiteral("成功导入 %1 个旧版账号。已有同名账号会自动跳过。").arg(count));
    refresh_accounts();
}

bool AccountCenterPage::reread_running() const {
    return reread_worker_ && reread_worker_->isRunning();
}

// Works on the table's current row, not on the ticked accounts. Without a current row there is no
// name cell, and the user is asked to choose one.
void AccountCenterPage::reread_current_account() {
    const int row = table_->currentRow();
    QTableWidgetItem* name_cell = row >= 0 ? table_->item(row, 1) : nullptr;
    if (!name_cell) {
        dialogs::information(this, QStringLiteral("请选择账号"),
                             QStringLiteral("请先点击选择一个账号。"));
        return;
    }
    std::optional<Account> account;
    for (const Account& a : services_.store.account_book().accounts()) {
        if (a.name == name_cell->text()) {
            account = a;
            break;
        }
    }
    // The account has left the book since the table was built; nothing is started.
    if (!account) return;
    // One reread at a time for the whole page, whichever account it is for. Openers, by contrast,
    // are limited per profile.
    if (reread_running()) {
        dialogs::information(this, QStringLiteral("正在读取"),
                             QStringLiteral("已有账号正在读取信息，请稍候。"));
        return;
    }
    reread_->setEnabled(false);
    reread_->setText(QStringLiteral("正在读取…"));
    reread_worker_ = new AccountOperationWorker(services_.account_service, *account,
                                                AccountOperationWorker::Operation::Reread, this);
    // Shared by both outcomes, so the button comes back after success and failure alike. The
    // handlers capture it by value because this local is gone by the time they run.
    const auto restore = [this] {
        reread_->setEnabled(true);
        reread_->setText(QStringLiteral("重新读取账号信息"));
    };
    // With the page as the receiver, Qt delivers a signal emitted in the worker thread through the
    // page's own event loop. The handler may therefore touch widgets, which Qt allows only in the
    // GUI thread.
    connect(reread_worker_, &AccountOperationWorker::succeeded, this,
            [this, restore](const Account& a) {
                restore();
                refresh_accounts();
                dialogs::information(this, QStringLiteral("读取完成"),
                                     QStringLiteral("小红书昵称：%1\n小红书账号：%2\n粉丝：%3")
                                         .arg(a.name, a.xhs_id, a.followers));
            });
    connect(reread_worker_, &AccountOperationWorker::failed, this,
            [this, restore](const QString& message) {
                restore();
                dialogs::warning(this, QStringLiteral("读取失败"),
                                 message + QStringLiteral("\n\n现有创作者中心页面不会被刷新或关闭。"
                                                          "请确认页面已完全加载后再重试。"));
            });
    // The worker frees itself once its thread has ended; the destructor covers a page that closes
    // earlier.
    connect(reread_worker_, &QThread::finished, reread_worker_, &QObject::deleteLater);
    reread_worker_->start();
}

void AccountCenterPage::open_account(const QString& profile_dir) {
    const std::optional<Account> account = account_by_profile(profile_dir);
    if (!account) {
        dialogs::warning(this, QStringLiteral("账号不存在"),
                         QStringLiteral("该账号记录已经不存在，请刷新后重试。"));
        return;
    }
    // Keeps one opener per profile even if a click arrives from a row that has not been rebuilt
    // yet. Different profiles can be opened side by side.
    if (opening(profile_dir)) return;
    // Starting Chrome and waiting for it takes seconds; the window stays live meanwhile.
    auto* worker = new AccountOperationWorker(services_.account_service, *account,
                                              AccountOperationWorker::Operation::OpenVisual, this);
    // Recorded before start() and before the rebuild at the end, because opening() reads this map
    // to disable the row's button.
    openers_.insert(profile_dir, worker);
    connect(worker, &AccountOperationWorker::failed, this, [this](const QString& message) {
        dialogs::critical(this, QStringLiteral("打开失败"), message);
    });
    // Runs after success and failure alike. The entry goes only if it still holds this worker:
    // once the thread has ended, a rebuild can enable the button and a new click can store a
    // second worker before this handler runs, and that newer entry must stay. Removal comes before
    // the rebuild so the button is enabled again.
    connect(worker, &QThread::finished, this, [this, profile_dir, worker] {
        if (openers_.value(profile_dir) == worker) openers_.remove(profile_dir);
        worker->deleteLater();
        refresh_account_table();
    });
    worker->start();
    refresh_account_table();
}

bool AccountCenterPage::opening(const QString& profile_dir) const {
    const QPointer<AccountOperationWorker> worker = openers_.value(profile_dir);
    // Tests isFinished() and not isRunning(), so a worker that is created but not yet started
    // already counts as opening. The QPointer turns null when the worker is deleted, which reads
    // as not opening.
    return worker && !worker->isFinished();
}

void AccountCenterPage::delete_account(const QString& profile_dir) {
    const std::optional<Account> account = account_by_profile(profile_dir);
    if (!account) {
        // The row was out of date; rebuilding removes it without asking anything.
        refresh_accounts();
        return;
    }
    if (!dialogs::question(
            this, QStringLiteral("删除账号"),
            QStringLiteral("确定删除账号“%1”吗？\n\n将同时关闭该账号浏览器，并永久删除对应的"
                           "浏览器分身文件夹和本地登录数据。\n此操作不会影响其他账号。")
                .arg(account->name))) {
        return;
    }
    try {
        services_.account_service.delete_account(*account);
    } catch (const Error& e) {
        dialogs::critical(this, QStringLiteral("删除失败"), e.message());
        return;
    }
    // The rebuild also drops the deleted profile from the selection. The message after it can
    // still give the name because account is a local copy, not a reference into the book.
    refresh_accounts();
    dialogs::information(this, QStringLiteral("删除完成"),
                         QStringLiteral("账号“%1”及其浏览器分身已删除。").arg(account->name));
}

}  // namespace chenglan
