/*
 * Takes the operator through adding an account in two stages that share one primary button.
 * `account_` marks the stage: while it is empty the button creates the account and launches its
 * browser on the window thread, and once it is set the button starts a worker that confirms the
 * login. A failure in either stage leaves the dialog in that stage, so the same button retries it.
 * Accepting follows a successful confirmation; cancelling in the second stage rejects the dialog
 * with `account()` still filled.
 */
#include "app/add_account_dialog.h"

#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/account_workers.h"
#include "app/background_thread.h"
#include "app/dialogs.h"
#include "app/styled_button.h"
#include "product/app_constants.h"
#include "services/accounts/account_service.h"
#include "support/error.h"

namespace chenglan {

namespace {
const char* const kConfirmText = "我已登录，确认读取";
}

AddAccountDialog::AddAccountDialog(AccountService& service, const QStringList& groups,
                                   QWidget* parent)
    : QDialog(parent), service_(service) {
    setWindowTitle(QStringLiteral("添加小红书账号"));
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    setMinimumWidth(520);
    auto* layout = new QVBoxLayout(this);
    heading_ = new QLabel(QStringLiteral("创建独立 Chrome 账号环境"));
    heading_->setObjectName(QStringLiteral("title"));
    note_ = new QLabel(QStringLiteral("选择分组后，系统会新增等待登录记录并打开谷歌浏览器。"));
    note_->setObjectName(QStringLiteral("muted"));
    note_->setWordWrap(true);
    layout->addWidget(heading_);
    layout->addWidget(note_);

    form_ = new QWidget;
    auto* form = new QFormLayout(form_);
    form->setContentsMargins(0, 0, 0, 0);
    group_ = new QComboBox;
    // The combo box is never left without an entry, since its current text is what
    // create_account() passes on as the group.
    group_->addItems(groups.isEmpty() ? QStringList{DEFAULT_GROUP} : groups);
    label_ = new QLineEdit;
    label_->setPlaceholderText(QStringLiteral("例如：餐饮一号、成都探店号"));
    form->addRow(QStringLiteral("账号分组"), group_);
    form->addRow(QStringLiteral("账号备注名称"), label_);
    layout->addWidget(form_);

    status_ = new QLabel(QStringLiteral("将创建：账号文件夹、独立 Chrome Profile、独立调试端口。"));
    status_->setWordWrap(true);
    status_->setStyleSheet(
        QStringLiteral("background:#f0f5ff;color:#5c6c86;padding:10px;border-radius:8px;"));
    layout->addWidget(status_);
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = styled_button(QStringLiteral("取消"));
    primary_ = styled_button(QStringLiteral("创建账号环境并打开浏览器"), "primary");
    buttons->addWidget(cancel_);
    buttons->addWidget(primary_);
    layout->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(primary_, &QPushButton::clicked, this, &AddAccountDialog::primary_clicked);
}

AddAccountDialog::~AddAccountDialog() {
    // A confirmation still running when the dialog goes away is asked to stop; its waits end.
    stop_background_thread(worker_);
}

// The worker deletes itself after it finishes, which sets the QPointer to null, so the null test
// covers both "not started yet" and "already gone".
bool AddAccountDialog::confirming() const {
    return worker_ && worker_->isRunning();
}

void AddAccountDialog::primary_clicked() {
    if (created()) {
        confirm_login();
    } else {
        create_account();
    }
}

void AddAccountDialog::set_busy(bool busy, const QString& primary_text) {
    primary_->setEnabled(!busy);
    cancel_->setEnabled(!busy);
    primary_->setText(primary_text);
}

void AddAccountDialog::create_account() {
    // Creation happens once per dialog; a direct second call would otherwise make another account.
    if (created()) return;
    const QString original = primary_->text();
    set_busy(true, QStringLiteral("正在创建账号环境…"));
    // The busy text shows before the window thread is taken by the launch.
    QApplication::processEvents();
    try {
        // `account_` is assigned only when the call returns. If it throws, created() stays false,
        // the form keeps its values and the next click tries the creation again.
        account_ = service_.create_and_launch(group_->currentText(), label_->text());
    } catch (const Error& e) {
        set_busy(false, original);
        dialogs::critical(this, QStringLiteral("创建失败"), e.message());
        return;
    }
    enter_login_stage(*account_);
}

void AddAccountDialog::enter_login_stage(const Account& account) {
    // Coming from create_account() this assigns the account to itself; it matters when the stage
    // is entered directly with an account that already exists.
    account_ = account;
    form_->hide();
    heading_->setText(QStringLiteral("等待扫码登录"));
    status_->setText(QStringLiteral("账号记录：%1（等待登录）\n账号目录：%2\n独立端口：%3")
                         .arg(account.name, account.profile_dir)
                         .arg(account.port));
    note_->setText(QStringLiteral(
        "请先在打开的小红书首页完成登录；确认登录成功后，再点击下方红色按钮读取账号信息。"));
    cancel_->setText(QStringLiteral("稍后处理"));
    set_busy(false, QString::fromUtf8(kConfirmText));
    adjustSize();
}

void AddAccountDialog::confirm_login() {
    // A second worker would replace `worker_` while the first still ran, and the destructor stops
    // only the one held there.
    if (!created() || confirming()) return;
    set_busy(true, QStringLiteral("正在进入创作者中心并读取…"));
    worker_ = new AccountOperationWorker(service_, *account_,
                                         AccountOperationWorker::Operation::ConfirmLogin, this);
    connect(worker_, &AccountOperationWorker::succeeded, this, [this](const Account& account) {
        // The account as stored after the login replaces the waiting record before accept(), so
        // code that reacts to acceptance reads the new identity from `account()`.
        account_ = account;
        dialogs::information(this, QStringLiteral("添加成功"),
                             QStringLiteral("小红书昵称：%1\n小红书账号：%2\n浏览器已自动关闭。")
                                 .arg(account.name, account.xhs_id));
        accept();
    });
    connect(worker_, &AccountOperationWorker::failed, this, [this](const QString& message) {
        set_busy(false, QString::fromUtf8(kConfirmText));
        dialogs::warning(this, QStringLiteral("尚未读取成功"),
                         message.isEmpty() ? QStringLiteral("读取账号信息失败") : message);
    });
    // The result signals are emitted while run() is still executing, so deletion waits for
    // `finished`; destroying a running QThread aborts the program.
    connect(worker_, &QThread::finished, worker_, &QObject::deleteLater);
    worker_->start();
}

}  // namespace chenglan
