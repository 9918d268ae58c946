/*
 * Lets the operator keep a list of proxies: one dialog turns a pasted proxy line into a record,
 * the other shows the stored records in a table and edits, tests and deletes them. Saving and
 * deleting go through the test service, while the table is rebuilt from the store's account book
 * after each change, so no proxy data is held between refreshes. Tests run on worker threads that
 * usually belong to the parent window; the table dialog follows them by proxy id through signals.
 * A followed worker counts as testing until it reports or is destroyed, and during that time its
 * row is locked.
 */
#include "app/proxy_manager_dialog.h"

#include <QColor>
#include <QDateTime>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/background_thread.h"
#include "app/dialogs.h"
#include "app/proxy_test_worker.h"
#include "app/readable_table.h"
#include "app/styled_button.h"
#include "services/config/json_store.h"
#include "services/proxies/proxy_ops.h"
#include "services/proxy_testing/proxy_test.h"
#include "support/error.h"

namespace chenglan {

namespace {

// The first two texts are stored or compared as a record's status, so changing them would stop
// matching records saved earlier. The testing text and the dash are put on screen here and are not
// written into a record.
const QString kUntested = QStringLiteral("待检测");
const QString kFailed = QStringLiteral("检测失败");
const QString kTesting = QStringLiteral("检测中…");
const QString kNone = QStringLiteral("—");
// Which proxy a running worker tests, so that a manager opened later can find it.
const char* const kProxyIdProperty = "chenglan_proxy_id";

// The label is made without a parent; the layout it is added to hands it to the dialog, which then
// deletes it.
QLabel* wrapped_label(const QString& text, const QString& style, int min_height) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    label->setStyleSheet(style);
    label->setMinimumHeight(min_height);
    return label;
}

// Blank means empty after trimming, but text that is not blank is returned untrimmed.
QString or_dash(const QString& text) {
    return text.trimmed().isEmpty() ? kNone : text;
}

// Names at most two groups after the count: none gives "0 个", A and B give "2 个（A、B）", and A, B
// and C give "3 个（A、B…）".
QString groups_text(const QStringList& groups) {
    QString text = QString::number(groups.size()) + QStringLiteral(" 个");
    if (groups.isEmpty()) return text;
    text += QStringLiteral("（") + groups.mid(0, 2).join(QStringLiteral("、"));
    if (groups.size() > 2) text += QStringLiteral("…");
    return text + QStringLiteral("）");
}

}  // namespace

// ---- editor ----

ProxyEditorDialog::ProxyEditorDialog(ProxyTestService& service, JsonStore& store,
                                     std::optional<ProxyEndpoint> proxy, QWidget* parent)
    : QDialog(parent), service_(service), store_(store), proxy_(std::move(proxy)) {
    // Read from the member, because the parameter has been moved into it by now.
    const bool editing = proxy_.has_value();
    setWindowTitle(editing ? QStringLiteral("编辑代理IP") : QStringLiteral("新增代理IP"));
    setMinimumSize(960, 760);
    resize(1040, 800);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 24, 28, 24);
    layout->setSpacing(14);
    heading_ =
        new QLabel(editing ? QStringLiteral("编辑代理IP") : QStringLiteral("粘贴一条代理即可完成"));
    heading_->setObjectName(QStringLiteral("title"));
    auto* note = new QLabel(QStringLiteral(
        "支持直接粘贴供应商复制的 HTTP、SOCKS5 或竖线格式。协议、IP、端口、用户名和密码由软件"
        "自动识别；同一代理可以分配给多个账号。"));
    note->setObjectName(QStringLiteral("muted"));
    note->setWordWrap(true);
    layout->addWidget(heading_);
    layout->addWidget(note);

    auto* box = new QGroupBox(QStringLiteral("代理信息"));
    auto* fields = new QVBoxLayout(box);
    fields->setSpacing(10);
    address_ = new QLineEdit;
    address_->setEchoMode(QLineEdit::Password);
    address_->setMinimumHeight(60);
    kind_hint_ = wrapped_label(
        QStringLiteral("代理类型：等待粘贴代理地址"),
        QStringLiteral("background:#f0f5ff;color:#53698d;padding:10px;border-radius:8px;"), 84);
    name_ = new QLineEdit;
    name_->setMinimumHeight(60);
    name_->setPlaceholderText(QStringLiteral("选填备注，例如：重庆静态IP；留空自动使用 IP:端口"));
    if (editing) {
        const ProxyEndpoint& p = *proxy_;
        name_->setText(p.name);
        const QString user =
            p.username.isEmpty() ? QString() : p.username + QStringLiteral(":******@");
        address_->setPlaceholderText(QStringLiteral("当前：") + p.protocol + QStringLiteral("://") +
                                     user + p.host + QLatin1Char(':') + QString::number(p.port) +
                                     QStringLiteral("；留空表示保留"));
        kind_hint_->setText(
            is_managed_proxy(&p)
                ? QStringLiteral("代理类型：本软件代理配置（点击检测时同步白名单）")
                : QStringLiteral("代理类型：第三方代理IP配置（不会访问本软件代理后台）"));
    } else {
        address_->setPlaceholderText(
            QStringLiteral("粘贴 http://用户名:密码@IP:端口、socks5://… 或 IP|端口|用户名|密码"));
    }
    fields->addWidget(new QLabel(QStringLiteral("代理地址")));
    fields->addWidget(address_);
    fields->addWidget(kind_hint_);
    fields->addWidget(new QLabel(QStringLiteral("备注名称")));
    fields->addWidget(name_);
    layout->addWidget(box);

    warning_ = wrapped_label(
        QStringLiteral(
            "保存后请点击“检测”，软件会自动获取实际出口 IP、城市和地区，无需手工填写。代理密码使用"
            "当前 Windows 用户的 DPAPI 加密，不写入任务表格和运行日志。自动白名单将通过你的授权服务"
            "器完成，51 主账号和 appkey 不会进入客户端。"),
        QStringLiteral("background:#fff8e8;color:#8b6518;padding:12px;border:1px solid #f4d99a;"
                       "border-radius:8px;"),
        124);
    layout->addWidget(warning_);
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = styled_button(QStringLiteral("取消"));
    save_ = styled_button(QStringLiteral("保存代理IP"), "primary");
    buttons->addWidget(cancel_);
    buttons->addWidget(save_);
    layout->addLayout(buttons);

    // Connected after the fields are filled, so when editing, the hint chosen above from the
    // stored record stands until something is typed or pasted.
    connect(address_, &QLineEdit::textChanged, this, &ProxyEditorDialog::update_kind_hint);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, [this] { save(); });
}

void ProxyEditorDialog::update_kind_hint(const QString& text) {
    if (text.trimmed().isEmpty()) return;  // the last hint stays while the field is emptied
    QString hint;
    // This runs on every change of the text, so a half-typed address is normal here: the parser's
    // error becomes a mild hint, whereas save() shows the same error as a warning. The user name
    // is compared without regard to case or outer spaces.
    try {
        const ParsedProxyText parsed = parse_proxy_text(text);
        hint = parsed.username.trimmed().toLower() == kManagedProxyUsername.toLower()
                   ? QStringLiteral("代理类型：本软件代理配置；点击检测时回传公网IP并同步白名单。")
                   : QStringLiteral("代理类型：第三方代理IP配置；直接使用，不经过本软件代理后台。");
    } catch (const Error&) {
        hint = QStringLiteral("代理类型：格式尚未完整，继续粘贴即可");
    }
    kind_hint_->setText(hint);
}

// Builds a fresh record from three sources: the connection from the pasted line or else the stored
// record, the name from its field, and the identity and test outcome from the stored record where
// they still apply. Each refusal returns before accept(), so the dialog stays open with the input
// in place.
bool ProxyEditorDialog::save() {
    // The stored record as it is now, not as it was when the dialog opened: a test may have
    // stored an outcome meanwhile.
    std::optional<ProxyEndpoint> before = proxy_;
    // Matched by id. If the record is no longer in the store, the copy taken when the dialog
    // opened is used.
    if (before) {
        for (const ProxyEndpoint& p : store_.account_book().proxies()) {
            if (p.proxy_id == before->proxy_id) before = p;
        }
    }

    const QString text = address_->text().trimmed();
    std::optional<ParsedProxyText> pasted;
    // An empty field is allowed when editing and means keep the connection; for a new proxy it is
    // refused. After this block at least one of pasted and before is set, which the unchecked
    // reads of before further down rely on.
    if (!text.isEmpty()) {
        try {
            pasted = parse_proxy_text(text);
        } catch (const Error& e) {
            dialogs::warning(this, QStringLiteral("代理格式错误"), e.message());
            return false;
        }
    } else if (!before) {
        dialogs::warning(this, QStringLiteral("请填写代理"), QStringLiteral("请先粘贴代理地址。"));
        return false;
    }

    ProxyEndpoint record;
    if (pasted) {
        record.protocol = pasted->protocol;
        record.host = pasted->host;
        record.port = pasted->port;
        record.auth_mode = pasted->auth_mode;
        record.username = pasted->username;
    } else {
        record.protocol = before->protocol;
        record.host = before->host;
        record.port = before->port;
        record.auth_mode = before->auth_mode;
        record.username = before->username;
    }
    record.name = name_->text().trimmed();
    // A blank name falls back to the address: host h with port 8080 is stored as "h:8080". When
    // editing, clearing the name therefore renames the proxy to its address, taken from the new
    // line if one was pasted.
    if (record.name.isEmpty()) {
        record.name = record.host + QLatin1Char(':') + QString::number(record.port);
    }
    record.expected_ip.clear();
    // Group bindings are looked up by proxy_id, so carrying it over keeps them attached to the
    // edited proxy. The stored secret is copied as well because, without a pasted line, no
    // password is handed to the service below.
    if (before) {
        record.proxy_id = before->proxy_id;
        record.password_secret = before->password_secret;
        record.region = before->region;
        record.enabled = before->enabled;
    }
    // A pasted line counts as a new address even if it equals the stored one: the old outcome no
    // longer vouches for it, so the last exit IP, detected place, expiry and fingerprint stay at
    // their defaults. The zero in last_checked makes the table show a dash for the test time.
    if (pasted || !before) {
        record.status = kUntested;
        record.status_detail = QStringLiteral("代理地址已修改，请重新检测。");
        record.latency_ms = 0;
        record.last_checked = 0.0;
    } else {
        // Nothing but the name can have changed here, so the test outcome is kept whole and a
        // rename does not ask for a new test. An empty stored status is read as untested.
        record.status = before->status.isEmpty() ? kUntested : before->status;
        record.status_detail = before->status_detail;
        record.last_ip = before->last_ip;
        record.detected_city = before->detected_city;
        record.detected_region = before->detected_region;
        record.detected_country = before->detected_country;
        record.expires_at = before->expires_at;
        record.latency_ms = before->latency_ms;
        record.last_checked = before->last_checked;
        record.local_public_ip = before->local_public_ip;
        record.validated_fingerprint = before->validated_fingerprint;
    }

    try {
        // An absent password and an empty one differ: absent means no line was pasted, while a
        // pasted line passes its password on even when that is empty. If the call throws, saved_
        // keeps its former value.
        saved_ = service_.save_proxy(
            record, pasted ? std::optional<QString>(pasted->password) : std::nullopt);
    } catch (const Error& e) {
        dialogs::warning(this, QStringLiteral("保存失败"), e.message());
        return false;
    }
    address_->clear();  // the pasted password leaves the widget with the dialog's close
    accept();
    return true;
}

// ---- manager ----

ProxyManagerDialog::ProxyManagerDialog(ProxyTestService& service, JsonStore& store, QWidget* parent)
    : QDialog(parent), service_(service), store_(store) {
    setWindowTitle(QStringLiteral("代理IP管理"));
    setMinimumSize(1320, 720);
    resize(1460, 800);

    auto* layout = new QVBoxLayout(this);
    // Narrow sides: at the minimum width the columns (1276 px) and a vertical scroll bar just fit.
    layout->setContentsMargins(12, 16, 12, 16);
    layout->setSpacing(14);

    auto* head = new QHBoxLayout;
    heading_ = new QLabel(QStringLiteral(
        "<div style=\"font-size:20px;font-weight:700;\">代理IP管理</div>"
        "<div style=\"color:#7f899b;\">统一维护静态代理，再到“分组管理”中绑定账号分组</div>"));
    heading_->setTextFormat(Qt::RichText);
    add_ = styled_button(QStringLiteral("＋ 新增代理IP"), "primary");
    head->addWidget(heading_, 1);
    head->addWidget(add_, 0, Qt::AlignVCenter);
    layout->addLayout(head);

    tip_ = wrapped_label(
        QStringLiteral(
            "新增时只需粘贴供应商复制的整条代理地址。软件自动解析并检测出口IP；同一代理可"
            "绑定多个账号分组，检测失败时不会自动改用本机直连。"),
        QStringLiteral("background:#eefaf4;color:#207854;padding:12px;border-radius:8px;"), 78);
    layout->addWidget(tip_);

    table_ = readable_table(new QTableWidget(0, COLUMN_COUNT));
    // The labels here and the widths below are matched to columns by position, so both must follow
    // the order of the Column enum.
    table_->setHorizontalHeaderLabels({QStringLiteral("备注名称"), QStringLiteral("代理地址"),
                                       QStringLiteral("协议"), QStringLiteral("实际出口IP"),
                                       QStringLiteral("城市/地区"), QStringLiteral("检测时间"),
                                       QStringLiteral("有效期"), QStringLiteral("检测状态"),
                                       QStringLiteral("绑定分组"), QStringLiteral("操作")});
    table_->verticalHeader()->setVisible(false);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QHeaderView* header = table_->horizontalHeader();
    header->setStretchLastSection(false);
    // The widths add up to 1276. The minimum window of 1320 less two side margins of 12 leaves
    // 1296, so 20 px remain for the frame and the vertical scroll bar. The horizontal scroll bar
    // is switched off, so a wider column here needs a wider minimum window.
    const int widths[COLUMN_COUNT] = {100, 120, 70, 110, 120, 150, 90, 140, 90, 286};
    for (int column = 0; column < COLUMN_COUNT; ++column) {
        // The action column cannot be dragged, since it must hold three buttons of at least 78 px:
        // 234 of its 286 px, with the rest for spacing and margins.
        header->setSectionResizeMode(
            column, column == ACTIONS ? QHeaderView::Fixed : QHeaderView::Interactive);
        table_->setColumnWidth(column, widths[column]);
    }
    layout->addWidget(table_, 1);

    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    done_ = styled_button(QStringLiteral("完成"));
    bottom->addWidget(done_);
    layout->addLayout(bottom);

    connect(add_, &QPushButton::clicked, this, &ProxyManagerDialog::add_proxy);
    connect(done_, &QPushButton::clicked, this, &QDialog::accept);

    // Tests started from an earlier manager on the same parent are still shown as running.
    QObject* owner = test_owner();
    if (owner != this) {
        for (ProxyTestWorker* worker :
             owner->findChildren<ProxyTestWorker*>(QString(), Qt::FindDirectChildrenOnly)) {
            // The id property marks a worker started by test_proxy(). One whose thread has already
            // ended is skipped, as it has nothing more to report. These are followed without a
            // message box, so their end just refreshes the table.
            const QString id = worker->property(kProxyIdProperty).toString();
            if (!id.isEmpty() && worker->isRunning()) follow(worker, id, false);
        }
    }
    // Comes after the search above, so that rows with a test still running are drawn locked from
    // the start.
    refresh();
}

ProxyManagerDialog::~ProxyManagerDialog() {
    // Entries turn null when their worker is deleted and are not removed from the list, hence the
    // check. A worker of our own must be stopped here, because Qt aborts the program when a
    // QThread is destroyed while still running.
    for (const QPointer<ProxyTestWorker>& worker : workers_) {
        if (!worker) continue;
        // Our own workers are deleted with our children, after our members are gone; nothing
        // of theirs may reach us any more.
        disconnect(worker, nullptr, this, nullptr);
        // Tests owned by the parent go on and store their outcome; ours cannot outlive us.
        if (worker->parent() == this) stop_background_thread(worker);
    }
}

// Both the constructor's search and test_proxy() use this, which is how a later manager on the
// same parent finds the tests of an earlier one.
QObject* ProxyManagerDialog::test_owner() {
    return parentWidget() ? static_cast<QObject*>(parentWidget()) : this;
}

// Returns a copy read from the store at the time of the call. Absent means the proxy has been
// deleted, and the edit, test and delete methods then do nothing.
std::optional<ProxyEndpoint> ProxyManagerDialog::stored(const QString& proxy_id) const {
    for (const ProxyEndpoint& p : store_.account_book().proxies()) {
        if (p.proxy_id == proxy_id) return p;
    }
    return std::nullopt;
}

// Stays true a little longer than test_running(): a test that has reported has left testing_, but
// its worker still counts here until it is deleted after its thread ends.
bool ProxyManagerDialog::tests_running() const {
    for (const QPointer<ProxyTestWorker>& worker : workers_) {
        if (worker) return true;
    }
    return false;
}

bool ProxyManagerDialog::test_running(const QString& proxy_id) const {
    return testing_.contains(proxy_id);
}

// The index is the button's place in the row's layout, so it depends on the order edit, test,
// remove given in action_cell(). A row or index out of range gives null.
QPushButton* ProxyManagerDialog::row_button(int row, int index) const {
    QWidget* widget = table_->cellWidget(row, ACTIONS);
    if (!widget || !widget->layout()) return nullptr;
    QLayoutItem* item = widget->layout()->itemAt(index);
    return item ? qobject_cast<QPushButton*>(item->widget()) : nullptr;
}

void ProxyManagerDialog::refresh() {
    const QList<ProxyEndpoint> proxies = store_.account_book().proxies();
    // Going through zero rows throws away the old cells and buttons together with the selection,
    // so nothing from the previous list stays on a row that now shows another proxy.
    table_->setRowCount(0);
    table_->setRowCount(int(proxies.size()));
    for (int row = 0; row < proxies.size(); ++row) {
        const ProxyEndpoint& p = proxies[row];
        const bool testing = test_running(p.proxy_id);
        table_->setItem(row, NAME, read_only_cell(p.name));
        table_->setItem(row, ADDRESS,
                        read_only_cell(p.host + QLatin1Char(':') + QString::number(p.port)));
        table_->setItem(row, PROTOCOL, read_only_cell(p.protocol.toUpper()));
        table_->setItem(row, EXIT_IP, read_only_cell(or_dash(p.last_ip)));
        table_->setItem(row, REGION, read_only_cell(or_dash(p.region)));
        // The time is kept in seconds and Qt wants milliseconds, so 1.5 becomes 1500. Exactly 0.0
        // means not tested, the value save() writes for a new address.
        table_->setItem(
            row, CHECKED,
            read_only_cell(p.last_checked == 0.0
                               ? kNone
                               : QDateTime::fromMSecsSinceEpoch(qint64(p.last_checked * 1000.0))
                                     .toLocalTime()
                                     .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
        table_->setItem(row, EXPIRES, read_only_cell(or_dash(p.expires_at)));
        const QString label = proxy_display(p);
        QTableWidgetItem* status = read_only_cell(testing ? kTesting : label);
        // The tooltip comes from the stored record even during a test, so it then still describes
        // the state before that test. Red is likewise held back until the test is over.
        status->setToolTip(p.status_detail.isEmpty() ? label : p.status_detail);
        if (!testing && p.status == kFailed)
            status->setForeground(QColor(QStringLiteral("#e6534d")));
        table_->setItem(row, STATUS, status);
        table_->setItem(
            row, GROUPS,
            read_only_cell(groups_text(store_.account_book().groups_for_proxy(p.proxy_id))));
        table_->setCellWidget(row, ACTIONS, action_cell(p));
    }
}

QWidget* ProxyManagerDialog::action_cell(const ProxyEndpoint& proxy) {
    auto* edit = styled_button(QStringLiteral("编辑"));
    auto* test = styled_button(QStringLiteral("检测"));
    auto* remove = styled_button(QStringLiteral("删除"), "danger");
    for (QPushButton* button : {edit, test, remove}) button->setMinimumWidth(78);
    QWidget* widget = row_actions({edit, test, remove});
    // While its test runs a proxy is neither edited nor deleted: the test's outcome is written
    // over the record it started with.
    if (test_running(proxy.proxy_id)) {
        test->setText(kTesting);
        for (QPushButton* button : {edit, test, remove}) button->setEnabled(false);
    }
    // The handlers capture a copy of the id, because the record passed in belongs to a list that
    // is gone once refresh() returns. They look the proxy up again on each click and so do not act
    // on old data.
    const QString id = proxy.proxy_id;
    connect(edit, &QPushButton::clicked, this, [this, id] { edit_proxy(id); });
    connect(test, &QPushButton::clicked, this, [this, id] { test_proxy(id); });
    connect(remove, &QPushButton::clicked, this, [this, id] { delete_proxy(id); });
    return widget;
}

void ProxyManagerDialog::add_proxy() {
    ProxyEditorDialog editor(service_, store_, std::nullopt, this);
    if (editor.exec() == QDialog::Accepted) refresh();
}

void ProxyManagerDialog::edit_proxy(const QString& proxy_id) {
    const std::optional<ProxyEndpoint> proxy = stored(proxy_id);
    // A locked row has its buttons disabled, but this method is public and can be called without
    // them, so it checks again. Testing and deleting do the same.
    if (!proxy || test_running(proxy_id)) return;
    ProxyEditorDialog editor(service_, store_, proxy, this);
    if (editor.exec() == QDialog::Accepted) refresh();
}

void ProxyManagerDialog::test_proxy(const QString& proxy_id) {
    const std::optional<ProxyEndpoint> proxy = stored(proxy_id);
    if (!proxy || test_running(proxy_id)) return;
    // Everything is set up before start(): the property lets a later manager find the worker, and
    // follow() connects the reports so that a quick outcome is not missed. The deletion is tied to
    // the worker itself and not to this dialog, so it also happens after the dialog is closed.
    auto* worker = new ProxyTestWorker(service_, *proxy, test_owner());
    worker->setProperty(kProxyIdProperty, proxy_id);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    follow(worker, proxy_id, true);
    worker->start();
    refresh();
}

void ProxyManagerDialog::follow(ProxyTestWorker* worker, const QString& proxy_id, bool report) {
    workers_.append(worker);
    testing_.insert(proxy_id, worker);
    connect(worker, &ProxyTestWorker::succeeded, this,
            [this, proxy_id, report](const QVariantMap& result) {
                // Removed before anything is redrawn: refresh() asks test_running(), and with the
                // entry still there the row would be drawn as testing and stay locked. The failure
                // handler below keeps the same order.
                testing_.remove(proxy_id);
                if (report) {
                    test_succeeded(proxy_id, result);
                } else {
                    refresh();
                }
            });
    connect(worker, &ProxyTestWorker::failed, this,
            [this, proxy_id, report](const QString& message) {
                testing_.remove(proxy_id);
                if (report) {
                    test_failed(proxy_id, message);
                } else {
                    refresh();
                }
            });
    // A worker whose report went to a manager that is gone is seen off by its end.
    connect(worker, &QObject::destroyed, this, [this, proxy_id] {
        const auto it = testing_.constFind(proxy_id);
        // The null check protects a newer test. If this worker reported and the proxy was tested
        // again before the worker was deleted, the entry now points to the new, live worker and
        // must stay. An entry left by this worker is already null here, since QPointer is cleared
        // before destroyed is sent.
        if (it != testing_.constEnd() && it.value().isNull()) {
            testing_.remove(proxy_id);
            refresh();
        }
    });
}

void ProxyManagerDialog::test_succeeded(const QString& proxy_id, const QVariantMap& result) {
    // The table is redrawn before the message box, which blocks until it is closed, so the
    // unlocked row and the new outcome are already visible behind it.
    refresh();
    // A missing key and a blank value both give the fallback, or an empty text where none is
    // passed, as for the exit IP. A missing latency reads as 0 ms.
    auto value = [&result](const char* key, const QString& fallback = QString()) {
        const QString text = result.value(QLatin1String(key)).toString().trimmed();
        return text.isEmpty() ? fallback : text;
    };
    // The region is taken from the stored record and not from the result, so the box agrees with
    // the table. It reads as unrecognised if the proxy is gone or its region is blank.
    const std::optional<ProxyEndpoint> after = stored(proxy_id);
    const QString region =
        after && !after->region.trimmed().isEmpty() ? after->region : QStringLiteral("未识别");
    const QStringList lines = {
        QStringLiteral("本机公网IP：") + value("public_ip", QStringLiteral("未返回")),
        QStringLiteral("实际出口IP：") + value("exit_ip"),
        QStringLiteral("识别地区：") + region,
        QStringLiteral("连接耗时：%1 ms").arg(result.value(QStringLiteral("latency_ms")).toInt()),
        QStringLiteral("有效期：") + value("expires_at", QStringLiteral("接口未返回")),
        QStringLiteral("白名单、小红书创作服务平台、真实 Chrome 出口：全部通过"),
    };
    dialogs::information(this, QStringLiteral("代理检测通过"), lines.join(QLatin1Char('\n')));
}

void ProxyManagerDialog::test_failed(const QString&, const QString& message) {
    refresh();
    dialogs::warning(this, QStringLiteral("代理检测失败"), message);
}

void ProxyManagerDialog::delete_proxy(const QString& proxy_id) {
    const std::optional<ProxyEndpoint> proxy = stored(proxy_id);
    if (!proxy || test_running(proxy_id)) return;
    const int bound = int(store_.account_book().groups_for_proxy(proxy_id).size());
    QString text = QStringLiteral("确定删除“%1”吗？").arg(proxy->name);
    if (bound > 0) {
        // The count is filled into this sentence before it is appended, so a proxy name that
        // itself contains %1 is left as it is.
        text += QStringLiteral("\n\n该代理当前绑定 %1 个分组，删除后这些分组将恢复为本机直连。")
                    .arg(bound);
    }
    // Anything but a yes leaves the store untouched, and the table needs no refresh.
    if (!dialogs::question(this, QStringLiteral("删除代理IP"), text)) return;
    service_.delete_proxy(proxy_id);
    refresh();
}

}  // namespace chenglan
