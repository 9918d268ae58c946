/*
 * Builds two modal dialogs for account groups. The batch dialog changes nothing: it closes with a
 * chosen group that its caller reads afterwards. The management dialog edits the account book
 * directly: a row button makes its group current and runs the action, the action asks the operator
 * where needed, the book does the change or throws, and refresh_groups() draws the table anew from
 * the book. An error ends in a warning with the table left as it was.
 */
#include "app/group_dialogs.h"

#include <QComboBox>
#include <QDateTime>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <optional>

#include "app/dialogs.h"
#include "app/styled_button.h"
#include "product/app_constants.h"
#include "services/accounts/account_service.h"
#include "services/config/json_store.h"
#include "services/proxies/proxy_ops.h"
#include "support/error.h"

namespace chenglan {

namespace {
// An empty id and an id with no matching proxy give the same empty result, so the table shows both
// as unbound. The proxy is returned as a copy.
std::optional<ProxyEndpoint> find_proxy(const JsonStore& store, const QString& id) {
    if (id.isEmpty()) return std::nullopt;
    for (const ProxyEndpoint& p : store.account_book().proxies()) {
        if (p.proxy_id == id) return p;
    }
    return std::nullopt;
}

// An account with an empty group belongs to the default one.
QString group_of(const Account& account) {
    // White space alone counts as empty: "  " is trimmed to "" and becomes the default group,
    // while " A " becomes "A".
    const QString group = account.group.trimmed();
    return group.isEmpty() ? DEFAULT_GROUP : group;
}

// Counting goes through group_of(), so accounts without a group are counted under the default one.
int accounts_in(const JsonStore& store, const QString& group) {
    int count = 0;
    for (const Account& a : store.account_book().accounts()) count += group_of(a) == group ? 1 : 0;
    return count;
}

QStringList group_choices(const QStringList& groups) {
    return groups.isEmpty() ? QStringList{DEFAULT_GROUP} : groups;
}
}  // namespace

BatchGroupDialog::BatchGroupDialog(int count, const QStringList& groups, const QString& preset,
                                   QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("批量设置账号分组"));
    setModal(true);
    setMinimumSize(560, 360);
    resize(600, 380);
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(QStringLiteral("批量设置账号分组"));
    heading->setObjectName(QStringLiteral("title"));
    auto* note = new QLabel(
        QStringLiteral("已选择 %1 个账号。请选择目标分组，确认后这些账号会统一移动到该分组。")
            .arg(count));
    note->setObjectName(QStringLiteral("muted"));
    note->setWordWrap(true);
    layout->addWidget(heading);
    layout->addWidget(note);
    auto* form = new QFormLayout;
    group_ = new QComboBox;
    group_->addItems(group_choices(groups));
    // A preset that is not in the list leaves the first group chosen.
    if (group_->findText(preset) >= 0) group_->setCurrentText(preset);
    form->addRow(QStringLiteral("目标分组"), group_);
    layout->addLayout(form);
    layout->addStretch(1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = styled_button(QStringLiteral("取消"));
    auto* confirm = styled_button(QStringLiteral("确认设置分组"), "primary");
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(confirm, &QPushButton::clicked, this, &QDialog::accept);
}

QString BatchGroupDialog::group() const {
    return group_->currentText().trimmed();
}

GroupManagementDialog::GroupManagementDialog(AccountService& service, QWidget* parent)
    : QDialog(parent), service_(service), current_(DEFAULT_GROUP) {
    setWindowTitle(QStringLiteral("账号分组管理"));
    setModal(true);
    // The question mark in the title bar sends the event that event() answers with the help text.
    setWindowFlag(Qt::WindowContextHelpButtonHint, true);
    setMinimumSize(1360, 820);
    resize(1480, 900);
    auto* layout = new QVBoxLayout(this);
    auto* head = new QHBoxLayout;
    auto* heading = new QLabel(QStringLiteral("账号分组管理"));
    heading->setObjectName(QStringLiteral("title"));
    auto* done = styled_button(QStringLiteral("完成"));
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    head->addWidget(heading);
    head->addStretch(1);
    head->addWidget(done);
    layout->addLayout(head);

    auto* box = new QGroupBox(QStringLiteral("分组列表"));
    auto* box_layout = new QVBoxLayout(box);
    auto* row = new QHBoxLayout;
    name_ = new QLineEdit;
    name_->setPlaceholderText(QStringLiteral("输入分组名称"));
    auto* create = styled_button(QStringLiteral("＋ 新建分组"), "primary");
    connect(create, &QPushButton::clicked, this, &GroupManagementDialog::add_group);
    row->addWidget(new QLabel(QStringLiteral("新分组名称")));
    row->addWidget(name_, 1);
    row->addWidget(create);
    box_layout->addLayout(row);

    table_ = new QTableWidget(0, 7);
    table_->setHorizontalHeaderLabels({QStringLiteral("账号分组名称"), QStringLiteral("账号数"),
                                       QStringLiteral("是否启用代理"), QStringLiteral("代理城市"),
                                       QStringLiteral("实际出口IP"),
                                       QStringLiteral("检测时间/有效期"), QStringLiteral("操作")});
    table_->verticalHeader()->setVisible(false);
    table_->verticalHeader()->setDefaultSectionSize(50);
    table_->horizontalHeader()->setMinimumHeight(44);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setFixedHeight(584);
    table_->setStyleSheet(QStringLiteral("QTableWidget::item { padding: 0px 8px; }"));
    // The first six columns get these widths; column 5 then stretches, so its 220 gives way to the
    // space left over. Column 6 needs room for four buttons: their minimum widths are 72 + 92 + 92
    // + 72 = 328, within its 430.
    const int widths[] = {160, 80, 130, 125, 140, 220};
    for (int c = 0; c < 6; ++c) table_->setColumnWidth(c, widths[c]);
    table_->horizontalHeader()->setSectionResizeMode(5, QHeaderView::Stretch);
    table_->horizontalHeader()->setSectionResizeMode(6, QHeaderView::Fixed);
    table_->setColumnWidth(6, 430);
    // Column 0 holds the group's name, so a click on another cell of the row selects it too. The
    // buttons in column 6 select their group themselves.
    connect(table_, &QTableWidget::cellClicked, this, [this](int r, int) {
        if (QTableWidgetItem* item = table_->item(r, 0)) make_current(item->text());
    });
    box_layout->addWidget(table_);
    layout->addWidget(box, 1);
    refresh_groups();
}

bool GroupManagementDialog::event(QEvent* event) {
    if (event->type() == QEvent::EnterWhatsThisMode) {
        dialogs::information(
            this, QStringLiteral("分组管理帮助"),
            QStringLiteral(
                "可在这里创建、重命名或删除分组，并绑定分组代理。\n\n"
                "分组代理会应用到该分组的全部账号，也会用于今后新建账号的首次扫码上号。\n\n"
                "如需调整账号所属分组，请返回账号中心，勾选账号后点击“修改分组”。\n\n"
                "更换或停用分组代理时，正在打开的该分组浏览器会关闭；下次进入创作者中心及执行"
                "发布时会使用新的代理设置。"));
        return true;  // the help mode itself is not entered
    }
    return QDialog::event(event);
}

// The default group clears the field, since its name is not one to edit.
void GroupManagementDialog::make_current(const QString& group) {
    current_ = group;
    name_->setText(group == DEFAULT_GROUP ? QString() : group);
}

// Draws every row again from the account book, so it must follow each change to groups, proxies or
// their switches. The table owns its items and cell widgets and disposes of those replaced.
void GroupManagementDialog::refresh_groups() {
    JsonStore& store = service_.store();
    const QStringList groups = store.account_book().groups();
    table_->setRowCount(int(groups.size()));
    for (int r = 0; r < groups.size(); ++r) {
        const QString& group = groups[r];
        // Binding and switch are separate: a bound proxy that is off reads "否" but keeps its
        // region and IP in the row.
        const std::optional<ProxyEndpoint> proxy =
            find_proxy(store, store.account_book().group_proxy_id(group));
        const bool enabled = store.account_book().is_group_proxy_enabled(group);
        QString checked = QStringLiteral("尚未检测");
        if (proxy) {
            // `last_checked` is in seconds and Qt wants milliseconds: 1700000000 becomes
            // 1700000000000, shown in local time. Zero or less means no check yet.
            checked = proxy->last_checked > 0
                          ? QDateTime::fromMSecsSinceEpoch(qint64(proxy->last_checked * 1000))
                                .toString(QStringLiteral("yyyy-MM-dd HH:mm"))
                          : QStringLiteral("尚未检测");
            checked +=
                QStringLiteral(" / 到期 ") +
                (proxy->expires_at.isEmpty() ? QStringLiteral("接口未返回") : proxy->expires_at);
        }
        const QStringList cells = {
            group,
            QString::number(accounts_in(store, group)),
            proxy && enabled ? QStringLiteral("是") : QStringLiteral("否"),
            proxy ? (proxy->region.isEmpty() ? QStringLiteral("尚未检测") : proxy->region)
                  : QStringLiteral("—"),
            proxy && !proxy->last_ip.isEmpty() ? proxy->last_ip : QStringLiteral("—"),
            checked,
        };
        for (int c = 0; c < cells.size(); ++c)
            table_->setItem(r, c, new QTableWidgetItem(cells[c]));

        // `group` and `action` are captured by value because the loop's list is gone when a button
        // is clicked. The group becomes current before the action runs, so it stays selected even
        // when the operator then cancels.
        const auto add = [&](const QString& text, const char* role, int width, auto action) {
            QPushButton* button = styled_button(text, role);
            button->setMinimumWidth(width);
            connect(button, &QPushButton::clicked, this, [this, group, action] {
                make_current(group);
                (this->*action)(group);
            });
            return button;
        };
        QPushButton* remove =
            add(QStringLiteral("删除"), "danger", 72, &GroupManagementDialog::delete_group);
        // Renaming stays enabled for the default group and is refused by rename_group() with a
        // message.
        remove->setEnabled(group != DEFAULT_GROUP);
        table_->setCellWidget(
            r, 6,
            row_actions(
                {add(QStringLiteral("修改"), nullptr, 72, &GroupManagementDialog::rename_group),
                 add(QStringLiteral("设置代理"), nullptr, 92,
                     &GroupManagementDialog::set_group_proxy),
                 add(enabled ? QStringLiteral("停用代理") : QStringLiteral("启用代理"), nullptr, 92,
                     &GroupManagementDialog::toggle_group_proxy),
                 remove}));
    }
}

// Empty or repeated names are not tested here; whatever the book refuses arrives as an Error, and
// the typed name stays in the field for another try.
void GroupManagementDialog::add_group() {
    const QString name = name_->text().trimmed();
    try {
        service_.store().account_book().add_group(name);
    } catch (const Error& e) {
        dialogs::warning(this, QStringLiteral("无法新建分组"), e.message());
        return;
    }
    refresh_groups();
    make_current(name);
}

void GroupManagementDialog::rename_group(const QString& group) {
    if (group == DEFAULT_GROUP) {
        dialogs::information(this, QStringLiteral("不能修改"),
                             QStringLiteral("“未分组”是系统默认分组。"));
        return;
    }
    const std::optional<QString> typed = dialogs::text_input(this, QStringLiteral("修改分组名称"),
                                                             QStringLiteral("新的分组名称"), group);
    // Only a cancel ends here; an emptied name goes on to the book, which decides on it.
    if (!typed) return;
    const QString name = typed->trimmed();
    try {
        service_.store().account_book().rename_group(group, name);
    } catch (const Error& e) {
        dialogs::warning(this, QStringLiteral("无法重命名"), e.message());
        return;
    }
    refresh_groups();
    // The old name is gone from the table, so the new one must become current.
    make_current(name);
}

void GroupManagementDialog::delete_group(const QString& group) {
    // The disabled button covers the table only; the method is public, so it keeps its own guard.
    if (group == DEFAULT_GROUP) {
        dialogs::information(this, QStringLiteral("不能删除"),
                             QStringLiteral("“未分组”是系统默认分组。"));
        return;
    }
    if (!dialogs::question(
            this, QStringLiteral("删除分组"),
            QStringLiteral("确定删除“%1”吗？该分组账号会移入“未分组”，账号数据不会删除。")
                .arg(group))) {
        return;
    }
    try {
        service_.store().account_book().delete_group(group);
    } catch (const Error& e) {
        dialogs::warning(this, QStringLiteral("无法删除"), e.message());
        return;
    }
    refresh_groups();
    // The deleted group cannot stay current, so the selection falls back to the group that takes
    // its accounts.
    make_current(DEFAULT_GROUP);
}

void GroupManagementDialog::close_group_browsers(const QString& group) {
    for (const Account& a : service_.store().account_book().accounts()) {
        if (group_of(a) == group) service_._close_profile_chrome(a.profile_dir);
    }
}

void GroupManagementDialog::set_group_proxy(const QString& group) {
    JsonStore& store = service_.store();
    const QList<ProxyEndpoint> proxies = store.account_book().proxies();
    // Entry 0 is the direct connection, so proxies[i] stands at items[i + 1]. The list is a copy,
    // which keeps this pairing while the choice is open.
    QStringList items = {QStringLiteral("本机直连（不使用代理）")};
    int current = 0;
    const QString bound = store.account_book().group_proxy_id(group);
    for (const ProxyEndpoint& p : proxies) {
        items << QStringLiteral("%1 · %2 · %3")
                     .arg(p.name, p.region.isEmpty() ? QStringLiteral("尚未识别地区") : p.region,
                          proxy_display(p));
        // Taken right after the append, the last index is this proxy's own. An id that matches
        // none leaves the direct connection preset.
        if (p.proxy_id == bound) current = int(items.size()) - 1;
    }
    const std::optional<QString> chosen =
        dialogs::choose_item(this, QStringLiteral("设置“%1”分组代理").arg(group),
                             QStringLiteral("选择代理IP"), items, current);
    if (!chosen) return;
    const int index = int(items.indexOf(*chosen));
    // Choosing the third entry gives index 2 and so proxies[1]; index 0 gives an empty id, which
    // stands for the direct connection.
    const QString proxy_id = index <= 0 ? QString() : proxies[index - 1].proxy_id;
    // This comes after the choice, so a cancel closes no browser, and before the book is changed.
    close_group_browsers(group);
    try {
        store.account_book().set_group_proxy(group, proxy_id);
    } catch (const Error& e) {
        dialogs::warning(this, QStringLiteral("代理分配失败"), e.message());
        return;
    }
    refresh_groups();
    dialogs::information(
        this, QStringLiteral("分组代理已保存"),
        QStringLiteral("“%1”分组的 %2 个现有账号以及今后新增账号，都会统一使用该代理设置。")
            .arg(group)
            .arg(accounts_in(store, group)));
}

void GroupManagementDialog::toggle_group_proxy(const QString& group) {
    JsonStore& store = service_.store();
    // The state is read from the book at the click, not from the button's label, and then
    // reversed.
    const bool enabled = store.account_book().is_group_proxy_enabled(group);
    close_group_browsers(group);
    try {
        store.account_book().set_group_proxy_enabled(group, !enabled);
    } catch (const Error& e) {
        dialogs::warning(this, QStringLiteral("无法启用代理"), e.message());
        return;
    }
    refresh_groups();
}

}  // namespace chenglan
