/*
 * Builds the settings page, shows the stored settings in its widgets and writes some of them back
 * to the shared store. The two checkboxes for failure evidence and account check save on each
 * toggle, while the proxy service group saves on its button or just before a test. A proxy test
 * runs on a worker thread whose signals come back to this page and end in the status label and a
 * message box. The run options are read from the widgets when asked for, and the run and update
 * buttons are passed on as signals. Call stop_threads before the page is destroyed.
 */
#include "app/settings_page.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>

#include "app/ai_settings_box.h"
#include "app/alert_settings_box.h"
#include "app/app_services.h"
#include "app/background_thread.h"
#include "app/dialogs.h"
#include "app/proxy_test_worker.h"
#include "app/styled_button.h"
#include "product/app_constants.h"
#include "product/origins.h"
#include "services/config/json_store.h"
#include "services/proxies/proxy_ops.h"
#include "support/error.h"

namespace chenglan {

// The groups sit in one scroll area, while the log pane is added to the outer layout and so does
// not scroll with them. The order of the addWidget calls is the order on screen.
SettingsPage::SettingsPage(AppServices& services, QWidget* parent)
    : QWidget(parent), services_(services) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 14, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 10, 12);
    column->setSpacing(12);
    column->addWidget(build_run_options());
    column->addWidget(build_proxy_service());
    // Kept in a member, unlike the alert box below, because stop_threads has to reach it when the
    // window closes.
    ai_box_ = new AiSettingsBox(services_.store);
    column->addWidget(ai_box_);
    column->addWidget(new AlertSettingsBox(services_.store, services_.alerts));
    column->addWidget(build_run_buttons());
    column->addWidget(build_update_box());
    column->addStretch(1);
    scroll->setWidget(content);
    outer->addWidget(scroll);

    log_pane_ = new QPlainTextEdit;
    log_pane_->setObjectName(QStringLiteral("log"));
    log_pane_->setReadOnly(true);
    log_pane_->setVisible(false);
    outer->addWidget(log_pane_);
}

QWidget* SettingsPage::build_run_options() {
    auto* box = new QGroupBox(QStringLiteral("并发与浏览器"));
    auto* form = new QFormLayout(box);
    max_workers_ = new QSpinBox;
    // The range also bounds what the store supplies: a stored 40 would show as 24 and a stored 0
    // as 1.
    max_workers_->setRange(1, 24);
    max_workers_->setMaximumWidth(160);
    max_workers_->setValue(services_.store.settings().max_workers());
    headless_ = new QCheckBox(QStringLiteral("发布过程无浏览器窗口"));
    headless_->setChecked(services_.store.settings().headless());
    // Never stored: every start of the program begins with real runs asked for.
    safety_ = new QCheckBox(QStringLiteral("安全测试：只打开发布页，不上传和提交视频"));
    safety_->setChecked(false);
    // Saved as soon as they change: runs started from anywhere read them from the settings.
    evidence_ = new QCheckBox(QStringLiteral("失败时保存现场（截图、页面和日志）"));
    evidence_->setChecked(services_.store.settings().failure_evidence());
    identity_ = new QCheckBox(QStringLiteral("发布前核对当前登录的小红书账号"));
    identity_->setChecked(services_.store.settings().identity_pinning());
    // Both boxes are connected after their stored states are set, so building the page does not
    // write the settings back.
    connect(evidence_, &QCheckBox::toggled, this, [this](bool on) {
        save_setting([this, on] { services_.store.settings().set_failure_evidence(on); });
    });
    connect(identity_, &QCheckBox::toggled, this, [this](bool on) {
        save_setting([this, on] { services_.store.settings().set_identity_pinning(on); });
    });
    form->addRow(QStringLiteral("最大并发线程"), max_workers_);
    form->addRow(QStringLiteral("浏览器模式"), headless_);
    form->addRow(QStringLiteral("测试保护"), safety_);
    form->addRow(QString(), evidence_);
    form->addRow(QString(), identity_);
    return box;
}

QWidget* SettingsPage::build_proxy_service() {
    auto* box = new QGroupBox(QStringLiteral("代理IP自动识别与白名单"));
    box->setMinimumHeight(280);
    auto* form = new QFormLayout(box);
    // A copy of the stored configuration fills the group once. Later edits stay in the widgets
    // until save_proxy_service_settings writes them.
    const ProxyServiceConfig config = services_.store.settings().proxy_service_config();
    service_enabled_ =
        new QCheckBox(QStringLiteral("启用本软件代理自动白名单（第三方代理不经过后台）"));
    service_enabled_->setChecked(config.enabled);
    service_url_ = new QLineEdit(config.url);
    service_url_->setPlaceholderText(QStringLiteral("正式授权服务：") +
                                     origins::default_proxy_service_url());
    // This label starts with the rules and is later overwritten by the outcome of a save, the
    // progress of a test and the result of that test.
    service_status_ = new QLabel(QStringLiteral(
        "点击代理管理中的“检测”后一次完成公网IP读取、白名单同步、代理出口、小红书创作服务平台和真实"
        "Chrome验证；创建账号与发布时只读取保存结果。"));
    service_status_->setWordWrap(true);
    service_status_->setMinimumHeight(64);
    service_status_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    service_save_ = styled_button(QStringLiteral("保存自动白名单设置"), "primary");
    service_test_ = styled_button(QStringLiteral("测试本软件代理白名单"));
    // The lambda drops the bool that clicked carries. Connected directly, that false would arrive
    // as show_message and the confirmation box would not appear.
    connect(service_save_, &QPushButton::clicked, this, [this] { save_proxy_service_settings(); });
    connect(service_test_, &QPushButton::clicked, this, &SettingsPage::test_proxy_service_settings);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(service_save_);
    buttons->addWidget(service_test_);
    buttons->addStretch(1);
    form->addRow(QStringLiteral("使用状态"), service_enabled_);
    form->addRow(QStringLiteral("管理服务地址"), service_url_);
    form->addRow(QStringLiteral("安全规则"), service_status_);
    form->addRow(buttons);
    return box;
}

QWidget* SettingsPage::build_run_buttons() {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    start_ = styled_button(QStringLiteral("开始运行选中账号"), "primary");
    stop_ = styled_button(QStringLiteral("停止任务"), "danger");
    // Signal to signal: the checked flag of clicked is dropped because start_requested takes no
    // argument.
    connect(start_, &QPushButton::clicked, this, &SettingsPage::start_requested);
    connect(stop_, &QPushButton::clicked, this, &SettingsPage::stop_requested);
    layout->addWidget(start_);
    layout->addWidget(stop_);
    layout->addStretch(1);
    return row;
}

QWidget* SettingsPage::build_update_box() {
    auto* box = new QGroupBox(QStringLiteral("软件更新"));
    auto* layout = new QHBoxLayout(box);
    update_label_ = new QLabel(QStringLiteral("当前版本：%1 · 腾讯云差分更新").arg(APP_VERSION));
    update_label_->setWordWrap(true);
    update_button_ = new QPushButton(QStringLiteral("检查更新"));
    connect(update_button_, &QPushButton::clicked, this, &SettingsPage::update_check_requested);
    layout->addWidget(update_label_, 1);
    layout->addWidget(update_button_);
    return box;
}

// Takes the values from the widgets and not from the store. This page does not itself save
// max_workers or headless, so the store may hold other values than the ones returned here.
RunControls SettingsPage::run_controls() const {
    RunControls controls;
    controls.safety_test = safety_->isChecked();
    controls.headless = headless_->isChecked();
    controls.max_workers = max_workers_->value();
    return controls;
}

// Takes the save as a callable so that the toggles share one error path. The Error is caught here
// because Qt does not support exceptions that leave a slot.
void SettingsPage::save_setting(const std::function<void()>& save) {
    try {
        save();
    } catch (const Error& e) {
        // Runs started from now on follow the box all the same; the file gets it with the next
        // save that succeeds.
        dialogs::warning(this, QStringLiteral("保存失败"), e.message());
    }
}

bool SettingsPage::headless_ticked() const {
    return headless_->isChecked();
}

// Returns false when the store refuses the values, after the reason was shown; status text and
// cache then stay as they were. With show_message false a success is silent, which the test uses,
// but a failure is still reported.
bool SettingsPage::save_proxy_service_settings(bool show_message) {
    const bool enabled = service_enabled_->isChecked();
    try {
        // The managed user name is a constant and not a field of the form. The test later compares
        // proxies with the name it reads back from the configuration.
        services_.store.settings().set_proxy_service_config(enabled, service_url_->text(),
                                                            kManagedProxyUsername);
    } catch (const Error& e) {
        dialogs::warning(this, QStringLiteral("代理授权设置无效"), e.message());
        return false;
    }
    // Cleared after the save went through, so that a test started next does not work from answers
    // cached under the former settings.
    services_.proxy_test_service.clear_proxy_service_cache();
    service_status_->setText(
        enabled ? QStringLiteral(
                      "设置已保存。本软件代理仅在点击“检测”时同步白名单；创建账号不会重复请求。")
                : QStringLiteral("自动白名单已关闭；代理仍必须检测通过后才能创建账号或发布。"));
    if (show_message)
        dialogs::information(this, QStringLiteral("保存成功"), service_status_->text());
    return true;
}

bool SettingsPage::proxy_test_running() const {
    // The pointer is a QPointer and turns null once the finished worker has been deleted, so an
    // old test cannot be mistaken for a running one.
    return proxy_worker_ && proxy_worker_->isRunning();
}

// Saves the form, picks an account with a managed proxy and tests it on a worker thread. Each
// condition that is not met shows its own message and returns before a worker is created.
void SettingsPage::test_proxy_service_settings() {
    if (proxy_test_running()) {
        dialogs::information(this, QStringLiteral("正在测试"),
                             QStringLiteral("代理授权测试正在进行，请稍候。"));
        return;
    }
    // The configuration is read from the store, so what is on the form must be saved first. A
    // failed save has already shown its message.
    if (!save_proxy_service_settings(false)) return;
    const ProxyServiceConfig config = services_.store.settings().proxy_service_config();
    if (!config.enabled) {
        dialogs::warning(this, QStringLiteral("尚未启用"),
                         QStringLiteral("请先勾选并启用本软件代理自动白名单。"));
        return;
    }
    const QList<Account> accounts = services_.store.account_book().accounts();
    if (accounts.isEmpty()) {
        dialogs::warning(this, QStringLiteral("没有小红书账号"),
                         QStringLiteral("请先在账号中心添加至少一个账号，再测试后台代理分配。"));
        return;
    }
    std::optional<Account> chosen;
    // The first match in account order is tested. With A on a third-party proxy and B and C on
    // managed ones, B is chosen.
    for (const Account& account : accounts) {
        const std::optional<ProxyEndpoint> proxy = services_.gate.proxy_for(account);
        if (proxy && is_managed_proxy(&*proxy, config.managed_username)) {
            chosen = account;
            break;
        }
    }
    if (!chosen) {
        dialogs::warning(this, QStringLiteral("没有本软件代理账号"),
                         QStringLiteral("请先在账号中心粘贴本软件代理并分配给一个小红书账号。"
                                        "第三方代理无需测试本白名单接口。"));
        return;
    }
    service_test_->setEnabled(false);
    service_status_->setText(
        QStringLiteral("正在检测代理：读取公网IP、同步白名单并验证小红书与真实Chrome出口…"));
    proxy_worker_ = new ProxyAuthorizationTestWorker(services_.proxy_test_service, services_.gate,
                                                     *chosen, this);
    connect(proxy_worker_, &ProxyAuthorizationTestWorker::succeeded, this,
            &SettingsPage::proxy_service_test_succeeded);
    connect(proxy_worker_, &ProxyAuthorizationTestWorker::failed, this,
            &SettingsPage::proxy_service_test_failed);
    // Tied to finished and not to the result signals, so the button comes back whether the test
    // succeeded or failed.
    connect(proxy_worker_, &QThread::finished, this, [this] { service_test_->setEnabled(true); });
    connect(proxy_worker_, &QThread::finished, proxy_worker_, &QObject::deleteLater);
    // Started last, when all connections are in place, so that no result can be missed.
    proxy_worker_->start();
}

void SettingsPage::proxy_service_test_succeeded(const QVariantMap& proxy) {
    QString exit_ip = proxy.value(QStringLiteral("last_ip")).toString().trimmed();
    if (exit_ip.isEmpty()) exit_ip = QStringLiteral("未返回");
    // One arg call fills all four places in a single pass, so a proxy name that contains something
    // like "%2" is not itself replaced.
    const QString text = QStringLiteral("验证通过：代理 %1（%2:%3）已保存完整检测结果，出口IP %4。")
                             .arg(proxy.value(QStringLiteral("name")).toString(),
                                  proxy.value(QStringLiteral("host")).toString(),
                                  proxy.value(QStringLiteral("port")).toString(), exit_ip);
    service_status_->setText(text);
    dialogs::information(this, QStringLiteral("自动白名单测试通过"),
                         text + QStringLiteral("\n\n代理平台主账号和密码未保存在客户端。"));
}

// A reason "超时。" is shown as "验证失败：超时。" followed by the rest of the sentence, with one full stop
// instead of two.
void SettingsPage::proxy_service_test_failed(const QString& message) {
    // Most reasons end in "。" themselves; one full stop is enough.
    QString reason = message.trimmed();
    while (reason.endsWith(QStringLiteral("。"))) reason.chop(1);
    const QString text =
        QStringLiteral("验证失败：%1。浏览器已保持未启动，不会退回本机直连。").arg(reason);
    service_status_->setText(text);
    dialogs::warning(this, QStringLiteral("自动白名单测试失败"), text);
}

void SettingsPage::stop_threads() {
    stop_background_thread(proxy_worker_);
    ai_box_->stop_threads();
}

}  // namespace chenglan
