/*
 * Edits the webhook robots, the events to report and the daily summary hour as one configuration,
 * and sends a test message on a thread. Rows and stored hooks correspond by position, so saving
 * and clearing work by index and reload() redraws the rows from the store afterwards. Stored
 * addresses and secrets aren't put back into their fields: an empty field means "keep the stored
 * value", which save() resolves against the stored configuration. A test saves first, so it goes
 * to the robots on screen.
 */
#include "app/alert_settings_box.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QThread>
#include <memory>

#include "app/dialogs.h"
#include "app/styled_button.h"
#include "services/alerts/alert_service.h"
#include "services/alerts/webhook_formats.h"
#include "services/config/json_store.h"
#include "support/error.h"

namespace chenglan {

AlertSettingsBox::AlertSettingsBox(JsonStore& store, AlertService& alerts, QWidget* parent)
    : QGroupBox(QStringLiteral("告警通知"), parent), store_(store), alerts_(alerts) {
    auto* form = new QFormLayout(this);
    auto* hint = new QLabel(
        QStringLiteral("账号需要处理时，消息发到企业微信、飞书或钉钉群机器人。地址须以 https:// "
                       "开头；飞书、钉钉机器人开启“加签”时填写签名密钥。"));
    hint->setWordWrap(true);
    form->addRow(hint);
    // There is one row per permitted hook from the start, so rows are never added or removed
    // later, only refilled.
    for (int i = 0; i < ALERT_HOOK_LIMIT; ++i) {
        Row row;
        row.kind = new QComboBox;
        row.kind->addItem(QStringLiteral("自动识别"), QString());
        for (WebhookKind kind : {WebhookKind::WeCom, WebhookKind::Feishu, WebhookKind::DingTalk}) {
            row.kind->addItem(webhook_kind_label(kind), webhook_kind_id(kind));
        }
        row.address = new QLineEdit;
        row.address->setMinimumWidth(360);
        row.secret = new QLineEdit;
        row.secret->setEchoMode(QLineEdit::Password);
        row.secret->setMinimumWidth(200);
        row.clear = styled_button(QStringLiteral("清除"), "danger");
        auto* line = new QHBoxLayout;
        line->addWidget(row.kind);
        line->addWidget(row.address, 3);
        line->addWidget(row.secret, 2);
        line->addWidget(row.clear);
        form->addRow(QStringLiteral("机器人 %1").arg(i + 1), line);
        // The index is captured by value, so each button keeps its own row number after the loop
        // moves on.
        connect(row.clear, &QPushButton::clicked, this, [this, i] { clear_hook(i); });
        rows_.append(row);
    }

    auto* events = new QGridLayout;
    for (AlertKind kind : alert_kinds()) {
        auto* box = new QCheckBox(alert_kind_label(kind));
        // The count before appending is the column: the first box goes to column 0, the second to
        // column 1. `events_` thereby keeps the order of alert_kinds(), which the lookups by index
        // depend on.
        events->addWidget(box, 0, int(events_.size()));
        events_.append(box);
    }
    // After the loop the count is the first free column; giving it the stretch keeps the boxes
    // together on the left.
    events->setColumnStretch(int(events_.size()), 1);
    form->addRow(QStringLiteral("通知事件"), events);
    hour_ = new QSpinBox;
    hour_->setRange(0, 23);
    hour_->setSuffix(QStringLiteral(" 点"));
    auto* hour_row = new QHBoxLayout;
    hour_row->addWidget(hour_);
    hour_row->addWidget(
        new QLabel(QStringLiteral("每天此时发送近 24 小时的发布成功、失败条数和各账号明细")));
    hour_row->addStretch(1);
    form->addRow(QStringLiteral("汇总时间"), hour_row);

    status_ = new QLabel;
    status_->setWordWrap(true);
    form->addRow(QString(), status_);
    save_button_ = styled_button(QStringLiteral("保存告警设置"), "primary");
    test_button_ = styled_button(QStringLiteral("发送测试消息"));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(save_button_);
    buttons->addWidget(test_button_);
    buttons->addStretch(1);
    form->addRow(QString(), buttons);
    connect(save_button_, &QPushButton::clicked, this, [this] { save(); });
    connect(test_button_, &QPushButton::clicked, this, &AlertSettingsBox::send_test);
    // Filling comes last because it touches the rows, the event boxes and the hour field, which
    // must all exist.
    reload();
}

AlertSettingsBox::~AlertSettingsBox() {
    if (test_thread_) {
        test_thread_->requestInterruption();  // its requests give up at once
        // The thread reaches `alerts_` through this object, so destruction has to wait until it
        // has ended.
        test_thread_->wait();
    }
}

QCheckBox* AlertSettingsBox::event_box(AlertKind kind) const {
    // A kind that isn't in the list gives index -1, for which value() returns a null pointer.
    return events_.value(alert_kinds().indexOf(kind));
}

void AlertSettingsBox::reload() {
    const AlertConfig config = store_.settings().alert_config();
    for (int i = 0; i < rows_.size(); ++i) {
        const Row& row = rows_[i];
        // With two stored hooks, rows 0 and 1 show as saved; a later row gets a default hook, the
        // entry hints and a disabled clear button.
        const bool saved = i < config.hooks.size();
        const AlertHookConfig hook = saved ? config.hooks[i] : AlertHookConfig{};
        // findData() gives -1 for a kind the box doesn't offer; the lower bound turns that into
        // entry 0, automatic detection.
        row.kind->setCurrentIndex(std::max(0, row.kind->findData(hook.kind)));
        row.address->clear();
        row.address->setPlaceholderText(
            saved ? QStringLiteral("已加密保存（%1）；留空继续使用").arg(hook.host)
                  : QStringLiteral("https://… 机器人 Webhook 地址"));
        row.secret->clear();
        row.secret->setPlaceholderText(hook.secret_saved
                                           ? QStringLiteral("签名密钥已加密保存；留空继续使用")
                                           : QStringLiteral("签名密钥（可选）"));
        row.clear->setEnabled(saved);
    }
    for (int i = 0; i < events_.size(); ++i) {
        events_[i]->setChecked(config.events.contains(alert_kind_id(alert_kinds()[i])));
    }
    hour_->setValue(config.summary_hour);
}

bool AlertSettingsBox::save(bool show_message) {
    try {
        // The merge below needs the stored addresses and secrets themselves, hence the `true` that
        // reload() leaves out.
        const AlertConfig stored = store_.settings().alert_config(true);
        AlertConfig next;
        for (int i = 0; i < rows_.size(); ++i) {
            const Row& row = rows_[i];
            const AlertHookConfig earlier =
                i < stored.hooks.size() ? stored.hooks[i] : AlertHookConfig{};
            AlertHookConfig hook;
            hook.url = row.address->text().trimmed();
            // With two stored hooks and an address typed only into the third row, the first two
            // keep their stored addresses and the third is added.
            if (hook.url.isEmpty()) hook.url = earlier.url;
            // A row with neither a typed nor a stored address is skipped, so later ones move up:
            // if only the third row is filled, its hook is appended at index 0 and reload() shows
            // it in the first row.
            if (hook.url.isEmpty()) continue;
            hook.kind = row.kind->currentData().toString();
            // This only checks that a kind can be determined; the hook keeps the operator's
            // choice, so automatic detection stays selected. Throwing here precedes the store
            // call, so one bad row keeps the whole form from being saved.
            if (!resolve_webhook_kind(hook.kind, hook.url)) {
                throw Error(
                    QStringLiteral("无法从第 %1 个地址识别机器人类型，请选择企业微信、飞书或钉钉。")
                        .arg(i + 1));
            }
            hook.secret = row.secret->text().trimmed();
            // An empty field can't remove a stored secret; clear_hook() does that, together with
            // the address.
            if (hook.secret.isEmpty()) hook.secret = earlier.secret;
            next.hooks.append(hook);
        }
        for (int i = 0; i < events_.size(); ++i) {
            if (events_[i]->isChecked()) next.events << alert_kind_id(alert_kinds()[i]);
        }
        next.summary_hour = hour_->value();
        store_.settings().set_alert_config(next);
        // Redrawing empties the typed addresses and secrets and brings rows and stored positions
        // back in line after skipped rows.
        reload();
        status_->setText(
            next.hooks.isEmpty()
                ? QStringLiteral("已保存：尚未填写告警地址，不会发送告警。")
                : QStringLiteral("已保存 %1 个告警地址；地址和签名密钥已加密保存在本机。")
                      .arg(next.hooks.size()));
    } catch (const Error& e) {
        dialogs::warning(this, QStringLiteral("告警设置无效"), e.message());
        return false;
    }
    if (show_message) dialogs::information(this, QStringLiteral("保存成功"), status_->text());
    return true;
}

void AlertSettingsBox::clear_hook(int index) {
    try {
        // The remaining hooks are written back along with the removal, so they have to be read
        // with their addresses and secrets.
        AlertConfig config = store_.settings().alert_config(true);
        if (index < 0 || index >= config.hooks.size()) return;
        // Hooks behind the removed one move up: clearing the first of two leaves the second in the
        // first row after the redraw.
        config.hooks.removeAt(index);
        store_.settings().set_alert_config(config);
        status_->setText(QStringLiteral("已清除机器人 %1。").arg(index + 1));
    } catch (const Error& e) {
        dialogs::warning(this, QStringLiteral("清除失败"), e.message());
    }
    // Reached after a failure as well; edits not yet saved in the other rows are dropped.
    reload();
}

bool AlertSettingsBox::test_running() const {
    return test_thread_ && test_thread_->isRunning();
}

void AlertSettingsBox::send_test() {
    if (test_running()) return;
    if (!save(false)) return;
    // Saving without any address is permitted, so an empty list needs its own check before a test.
    if (store_.settings().alert_config().hooks.isEmpty()) {
        dialogs::warning(this, QStringLiteral("尚未配置告警地址"),
                         QStringLiteral("请先填写并保存至少一个告警地址。"));
        return;
    }
    test_button_->setText(QStringLiteral("正在发送…"));
    test_button_->setEnabled(false);
    // The thread writes the results and the finished handler reads them afterwards. Shared
    // ownership keeps the list alive until both lambdas are gone.
    auto results = std::make_shared<std::vector<AlertService::TestResult>>();
    test_thread_ = QThread::create([this, results] { *results = alerts_.send_test_message(); });
    // With this object as context the handler runs on the window thread, where widgets may be
    // touched, and is dropped if the box no longer exists.
    connect(test_thread_, &QThread::finished, this, [this, results] {
        restore_test_button();
        test_thread_->deleteLater();
        QStringList lines;
        bool all_ok = true;
        for (const AlertService::TestResult& r : *results) {
            lines << r.hook + (r.ok ? QStringLiteral("：发送成功")
                                    : QStringLiteral("：发送失败，") + r.error);
            // One failed robot is enough for the warning; the status text still lists the outcome
            // of each.
            all_ok = all_ok && r.ok;
        }
        status_->setText(lines.join(QLatin1Char('\n')));
        if (all_ok) {
            dialogs::information(this, QStringLiteral("测试消息已发送"), status_->text());
        } else {
            dialogs::warning(this, QStringLiteral("测试消息发送失败"), status_->text());
        }
    });
    test_thread_->start();
}

void AlertSettingsBox::restore_test_button() {
    test_button_->setText(QStringLiteral("发送测试消息"));
    test_button_->setEnabled(true);
}

}  // namespace chenglan
