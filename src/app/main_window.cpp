/*
 * Builds the main window from a sidebar, a top bar and five stacked pages, and joins them to the
 * services through hooks, signals and a queue view. A repeating timer polls the account workers;
 * the queue reports back through QueueUi, which gathers log lines and refreshes into single runs
 * on the window's thread. Publishing and the pre-run check let the window handle events while they
 * work, so they guard against a second start and look at shut_down_ before going on. Closing and
 * destroying the window both end in shut_down(), which does its work once.
 */
#include "app/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/account_center_page.h"
#include "app/app_services.h"
#include "app/background_thread.h"
#include "app/brand_image_label.h"
#include "app/cards.h"
#include "app/dashboard_model.h"
#include "app/dialogs.h"
#include "app/preflight.h"
#include "app/proxy_manager_dialog.h"
#include "app/proxy_test_worker.h"
#include "app/publish_task_dialog.h"
#include "app/readable_table.h"
#include "app/records_page.h"
#include "app/settings_page.h"
#include "app/styled_button.h"
#include "app/task_list_page.h"
#include "app/update_flow.h"
#include "platform/desktop.h"
#include "product/app_constants.h"
#include "services/config/json_store.h"
#include "support/error.h"
#include "support/time_format.h"

namespace chenglan {

namespace {
// One index serves the titles, the stacked pages and the navigation buttons, so a new page needs
// the same place here, in the page constants and in setup_ui().
const char* const kPageTitles[] = {"运行总览", "账号中心", "发布任务", "发布记录", "系统设置"};

}  // namespace

QString MainWindow::page_title(int index) {
    return index >= 0 && index < PAGE_COUNT ? QString::fromUtf8(kPageTitles[index]) : QString();
}

// The queue's view of the window. Page refreshes asked for while the queue works are gathered
// and done once when the window's thread is free again, so a burst of worker events costs one
// refresh.
class MainWindow::QueueUi : public TaskQueueUi {
  public:
    explicit QueueUi(MainWindow& window) : window_(window) {}

    // Worker log lines arrive in bursts: they are written out together once the window's thread
    // is free, in one append per pane and one write to the log file.
    void log(const QString& message) override {
        // append_log() fills the same list, so lines from both keep the order in which they came.
        window_.pending_log_.append(timefmt::log_line(message));
        when_free(log_flush_pending_, [this] { window_.flush_log(); });
    }
    // A page that is not shown is refreshed when it is switched to.
    void refresh_task_list() override {
        // The page is looked at when the timer fires, not when the refresh was asked for, so a
        // switch in between counts.
        when_free(task_list_pending_, [this] {
            if (window_.current_page() == MainWindow::TASKS) window_.refresh_task_list();
        });
    }
    void refresh_records() override {
        when_free(records_pending_, [this] {
            if (window_.current_page() == MainWindow::RECORDS) window_.refresh_records();
        });
    }
    void refresh_dashboard() override {
        when_free(dashboard_pending_, [this] { window_.refresh_dashboard(); });
    }
    void show_account_center() override { window_.switch_page(MainWindow::ACCOUNTS); }
    // The queue exists before setup_ui() builds the settings page; until then it gets the default
    // controls.
    RunControls run_controls() override {
        return window_.settings_page_ ? window_.settings_page_->run_controls() : RunControls{};
    }
    QList<Account> ticked_accounts() override { return window_.selected_accounts(); }

  private:
    // Runs `work` once the window's thread is free, once however often it was asked for meanwhile.
    void when_free(bool& pending, std::function<void()> work) {
        if (pending) return;
        pending = true;
        // With the window as context, the timer is dropped when the window is destroyed, and the
        // references it holds are not used after it. Three requests within one poll thus cause one
        // call.
        QTimer::singleShot(0, &window_, [&pending, work = std::move(work)] {
            // Cleared before the work, so a request made by the work itself starts another run
            // instead of being dropped.
            pending = false;
            work();
        });
    }

    MainWindow& window_;
    // One flag for each kind of work, so a waiting log flush does not swallow a refresh.
    bool dashboard_pending_ = false;
    bool task_list_pending_ = false;
    bool records_pending_ = false;
    bool log_flush_pending_ = false;
};

MainWindow::MainWindow(JsonStore& store, AppPaths paths, WindowOptions options, QWidget* parent)
    : QMainWindow(parent),
      store_(store),
      paths_(std::move(paths)),
      find_chrome_(options.find_chrome ? options.find_chrome : &AccountService::chrome_path),
      quit_on_close_(options.quit_on_close) {
    setWindowTitle(APP_WINDOW_TITLE);
    setWindowIcon(QIcon(paths_.asset(APP_ICON_FILE_NAME)));
    resize(1740, 980);
    setMinimumSize(1440, 760);

    // The order matters: the services take the queue view by reference, and the pages built by
    // setup_ui() take the services.
    queue_ui_ = std::make_unique<QueueUi>(*this);
    services_ = std::make_unique<AppServices>(
        store_, paths_, *queue_ui_, options.worker ? *options.worker : own_worker_launch());
    setup_ui();
    // The panes show the recent past; the runtime log file keeps everything.
    for (QPlainTextEdit* pane : log_panes_) pane->setMaximumBlockCount(5000);

    worker_timer_ = new QTimer(this);
    worker_timer_->setInterval(ACCOUNT_WORKER_POLL_INTERVAL_MS);
    connect(worker_timer_, &QTimer::timeout, this, &MainWindow::poll_workers);
    worker_timer_->start();

    // The check is scheduled when there is no update client too; only a client with auto_check()
    // off prevents it.
    if (services_->update_client ? services_->update_client->auto_check() : true) {
        QTimer::singleShot(options.auto_update_check_ms, this, [this] {
            if (!shut_down_) update_flow_->start_check(false);
        });
    }
}

// Covers a window destroyed without a close event; after a normal close the call returns at once.
MainWindow::~MainWindow() {
    shut_down();
}

// The page comes without a parent, so the caller must hand it to one; adding it to the stack does
// that.
std::pair<QWidget*, QVBoxLayout*> MainWindow::page_container() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 14, 0, 0);
    return {page, layout};
}

void MainWindow::setup_ui() {
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("root"));
    auto* root_layout = new QHBoxLayout(root);
    root_layout->setContentsMargins(0, 0, 0, 0);
    root_layout->setSpacing(0);
    root_layout->addWidget(build_sidebar());

    auto* content = new QVBoxLayout;
    content->setContentsMargins(24, 18, 24, 24);
    content->addWidget(build_topbar());
    stack_ = new QStackedWidget;
    content->addWidget(stack_, 1);
    root_layout->addLayout(content, 1);
    setCentralWidget(root);

    // The pages go in by index, dashboard, accounts, tasks, records and settings, because
    // switch_page() passes its number straight to the stack.
    stack_->addWidget(build_dashboard());
    AccountCenterPage::Hooks account_hooks;
    account_hooks.refresh_dashboard = [this] { refresh_dashboard(); };
    account_hooks.open_proxy_manager = [this] { open_proxy_manager(); };
    account_center_ = new AccountCenterPage(*services_, account_hooks);
    stack_->addWidget(account_center_);
    TaskListPage::Hooks task_hooks;
    task_hooks.append_log = [this](const QString& message) { append_log(message); };
    task_hooks.refresh_dashboard = [this] { refresh_dashboard(); };
    task_hooks.open_task_wizard = [this] { open_task_wizard(); };
    task_hooks.edit_task_settings = [this](const QString& path) { open_task_editor(path); };
    task_hooks.settle = [this](const std::function<QueueDecision(Consent)>& operation) {
        settle(operation);
    };
    task_list_ = new TaskListPage(*services_, task_hooks);
    log_panes_.append(task_list_->log_view());
    stack_->addWidget(task_list_);
    PublishRecordsPage::Hooks record_hooks;
    record_hooks.append_log = [this](const QString& message) { append_log(message); };
    record_hooks.show_task_page = [this] { switch_page(TASKS); };
    // The records page is built before the settings page, so the choice can be absent.
    record_hooks.headless_choice = [this]() -> std::optional<bool> {
        if (!settings_page_) return std::nullopt;
        return settings_page_->run_controls().headless;
    };
    records_page_ = new PublishRecordsPage(*services_, record_hooks);
    stack_->addWidget(records_page_);
    settings_page_ = new SettingsPage(*services_);
    log_panes_.append(settings_page_->log_pane());
    connect(settings_page_, &SettingsPage::start_requested, this, &MainWindow::start_publish);
    connect(settings_page_, &SettingsPage::stop_requested, this, &MainWindow::stop_all_tasks);
    stack_->addWidget(settings_page_);

    UpdateFlow::Hooks hooks;
    hooks.log = [this](const QString& message) { append_log(message); };
    hooks.tasks_active = [this] {
        return !services_->task_queue.running_tasks().empty() ||
               !services_->task_queue.task_queue().isEmpty();
    };
    // close() goes through closeEvent(), so workers and threads are stopped on this way out as
    // well.
    hooks.close_window = [this] { close(); };
    // It takes the label and button of the settings page, which must therefore exist by now.
    update_flow_ = new UpdateFlow(services_->update_client.get(), services_->update_client_error,
                                  paths_.app_dir, paths_.assets_dir, settings_page_->update_label(),
                                  settings_page_->update_button(), this, hooks);
    connect(settings_page_, &SettingsPage::update_check_requested, this,
            [this] { update_flow_->start_check(true); });
    // switch_page() uses the title, the buttons, the stack and the settings page, so it comes
    // after they are built. For the dashboard it does not load the accounts, hence the call after
    // it.
    switch_page(DASHBOARD);
    account_center_->refresh_accounts();
}

QWidget* MainWindow::build_sidebar() {
    auto* sidebar = new QFrame;
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setFixedWidth(290);
    auto* layout = new QVBoxLayout(sidebar);
    layout->setContentsMargins(12, 10, 12, 16);

    auto* brand = new BrandImageLabel(paths_.asset(BRAND_IMAGE_FILE_NAME));
    brand->setFixedSize(260, 84);
    layout->addWidget(brand);

    for (int i = 0; i < PAGE_COUNT; ++i) {
        auto* button = new QPushButton(page_title(i));
        button->setObjectName(QStringLiteral("nav"));
        // A click on the button already checked unchecks it; switch_page() then sets all states
        // again, so the current page stays marked.
        button->setCheckable(true);
        connect(button, &QPushButton::clicked, this, [this, i] { switch_page(i); });
        nav_buttons_.append(button);
        layout->addWidget(button);
    }
    // This button looks like the others but stays out of nav_buttons_, whose positions must equal
    // page indexes.
    auto* website = new QPushButton(QStringLiteral("前往官网"));
    website->setObjectName(QStringLiteral("nav"));
    connect(website, &QPushButton::clicked, this, &MainWindow::open_website);
    layout->addWidget(website);
    layout->addStretch(1);

    auto* version = new QLabel(QStringLiteral("服务就绪\n") + APP_VERSION);
    version->setStyleSheet(QStringLiteral("color:#687186;padding:12px;"));
    layout->addWidget(version);
    return sidebar;
}

QWidget* MainWindow::build_topbar() {
    auto* topbar = new QFrame;
    topbar->setObjectName(QStringLiteral("topbar"));
    auto* layout = new QHBoxLayout(topbar);
    title_label_ = new QLabel(page_title(DASHBOARD));
    title_label_->setObjectName(QStringLiteral("title"));
    layout->addWidget(title_label_);
    layout->addStretch(1);
    preflight_button_ = new QPushButton(QStringLiteral("运行前检测"));
    connect(preflight_button_, &QPushButton::clicked, this, &MainWindow::preflight);
    layout->addWidget(preflight_button_);
    QPushButton* create = styled_button(QStringLiteral("＋ 新建发布任务"), "primary");
    connect(create, &QPushButton::clicked, this, &MainWindow::open_task_wizard);
    layout->addWidget(create);
    return topbar;
}

QWidget* MainWindow::build_dashboard() {
    auto [page, layout] = page_container();

    auto* hero = card();
    auto* hero_layout = new QHBoxLayout(hero);
    auto* hero_text = new QVBoxLayout;
    auto* running = new QLabel(QStringLiteral("●  自动发布服务运行中"));
    running->setStyleSheet(QStringLiteral("color:#25a56a;font-weight:600;"));
    auto* heading = new QLabel(QStringLiteral("今天的矩阵发布正在有序进行"));
    heading->setObjectName(QStringLiteral("title"));
    auto* muted = new QLabel(QStringLiteral("每个账号独立运行，异常账号不会影响其他发布任务。"));
    muted->setObjectName(QStringLiteral("muted"));
    hero_text->addWidget(running);
    hero_text->addWidget(heading);
    hero_text->addWidget(muted);
    hero_layout->addLayout(hero_text, 1);
    QPushButton* create = styled_button(QStringLiteral("＋ 新建发布任务"), "primary");
    connect(create, &QPushButton::clicked, this, &MainWindow::open_task_wizard);
    hero_layout->addWidget(create);
    layout->addWidget(hero);

    // refresh_dashboard() fills the cards by position, so their order here and its indexes 0 to 3
    // must agree.
    layout->addLayout(
        metric_cards({"今日已发布", "运行中账号", "队列待发布", "今日成功率"}, metric_values_));

    auto* accounts = card();
    auto* accounts_layout = new QVBoxLayout(accounts);
    auto* header = new QHBoxLayout;
    auto* header_text = new QVBoxLayout;
    auto* heading2 = new QLabel(QStringLiteral("账号运行状态"));
    heading2->setStyleSheet(QStringLiteral("font-weight:700;"));
    auto* hint = new QLabel(QStringLiteral("每个账号独立运行，异常不会影响其他任务"));
    hint->setStyleSheet(QStringLiteral("color:#8c95a6;"));
    header_text->addWidget(heading2);
    header_text->addWidget(hint);
    header->addLayout(header_text, 1);
    auto* refresh = new QPushButton(QStringLiteral("刷新"));
    connect(refresh, &QPushButton::clicked, this, &MainWindow::refresh_dashboard);
    header->addWidget(refresh);
    accounts_layout->addLayout(header);

    dashboard_table_ = readable_table(new QTableWidget(0, 5));
    dashboard_table_->setHorizontalHeaderLabels(
        {QStringLiteral("账号"), QStringLiteral("当前任务"), QStringLiteral("今日进度"),
         QStringLiteral("运行状态"), QStringLiteral("浏览器模式")});
    dashboard_table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    dashboard_table_->verticalHeader()->setVisible(false);
    dashboard_table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    accounts_layout->addWidget(dashboard_table_, 1);
    layout->addWidget(accounts, 1);
    return page;
}

int MainWindow::current_page() const {
    return stack_->currentIndex();
}

// An index outside the pages is ignored. Lists are refreshed on arrival because QueueUi leaves
// hidden ones alone, so what is shown would otherwise be out of date.
void MainWindow::switch_page(int index) {
    if (index < 0 || index >= PAGE_COUNT) return;
    stack_->setCurrentIndex(index);
    title_label_->setText(page_title(index));
    for (int i = 0; i < nav_buttons_.size(); ++i) nav_buttons_[i]->setChecked(i == index);
    if (index == DASHBOARD) refresh_dashboard();
    if (index == ACCOUNTS || index == TASKS) account_center_->refresh_accounts();
    if (index == TASKS) refresh_task_list();
    if (index == RECORDS) refresh_records();
}

void MainWindow::refresh_dashboard() {
    const DashboardView view =
        dashboard_view(store_.account_book().accounts(),
                       dashboard_tasks(services_->task_service, store_, services_->task_queue),
                       !settings_page_ || settings_page_->headless_ticked());
    metric_values_[0]->setText(QString::number(view.published_today));
    metric_values_[1]->setText(QString::number(view.logged_in_accounts));
    metric_values_[2]->setText(QString::number(view.workbooks));
    metric_values_[3]->setText(view.success_rate);

    // The rows must exist first, since setItem() has no effect outside the table. Replaced items
    // are deleted by the table.
    dashboard_table_->setRowCount(int(view.rows.size()));
    for (int row = 0; row < view.rows.size(); ++row) {
        const DashboardRow& r = view.rows[row];
        const QStringList cells = {r.account, r.tasks, r.progress, r.status, r.browser_mode};
        for (int col = 0; col < cells.size(); ++col) {
            dashboard_table_->setItem(row, col, new QTableWidgetItem(cells[col]));
        }
    }
}

void MainWindow::preflight() {
    if (preflight_running_) return;  // a click while the tasks or the logins are being checked
    // The flag holds off a second start from elsewhere too; the disabled button alone covers just
    // its own clicks.
    preflight_running_ = true;
    preflight_button_->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QList<TaskCheckJob> jobs;
    for (const QString& path : services_->task_service.task_files())
        jobs.append(task_check_job(store_, path));
    const auto checks = check_tasks_responsively(this, services_->task_service, jobs);
    // Override cursors stack up, so this one is taken off before any return.
    QApplication::restoreOverrideCursor();
    preflight_running_ = false;
    if (shut_down_ || !checks) return;
    preflight_button_->setEnabled(true);
    finish_preflight(*checks);
}

void MainWindow::finish_preflight(const QList<TaskCheckResult>& checks) {
    PreflightFindings findings;
    findings.task_checks = checks;
    try {
        // Called for its exception alone: the path is not used, only the message when the call
        // fails.
        find_chrome_();
    } catch (const Error& e) {
        findings.problems << e.message();
    }
    QList<Account> accounts = store_.account_book().accounts();
    findings.account_count = int(accounts.size());
    if (accounts.isEmpty()) findings.problems << QStringLiteral("尚未添加账号。");
    // Logins are checked only when there are accounts and no problem so far. With the browser
    // missing, for example, the report holds that one problem and no login results.
    if (!accounts.isEmpty() && findings.problems.isEmpty()) {
        if (!services_->task_queue.running_tasks().empty()) {
            findings.problems << QStringLiteral(
                "当前有发布任务正在运行，登录检测未执行。请先停止任务后重试。");
        } else {
            // preflight() has cleared the flag by now, and this loop handles events too, so it is
            // set again.
            preflight_running_ = true;
            preflight_button_->setEnabled(false);
            QApplication::setOverrideCursor(Qt::WaitCursor);
            QList<PreflightLogin> logins;
            for (Account& account : accounts) {
                PreflightLogin login{account.name, false, QString()};
                try {
                    const AccountService::LoginCheck check =
                        services_->account_service.validate_login(account);
                    login.ok = check.ok;
                    login.detail = check.text;
                    // `status` is read after the check on the object the check was given, so a
                    // change it makes there counts. A failed check with another status raises no
                    // alert.
                    if (account.status == QStringLiteral("登录失效")) {
                        services_->alerts.login_expired(account.name, check.text);
                    }
                } catch (const Error& e) {
                    // One account's error becomes its own result and the loop goes on to the next.
                    login.detail = e.message();
                }
                logins.append(login);
                // Events are handled after each account, so the window can repaint and be closed
                // before the next check.
                QApplication::processEvents();
                if (shut_down_) break;  // the window was closed meanwhile
            }
            QApplication::restoreOverrideCursor();
            preflight_running_ = false;
            if (shut_down_) return;
            preflight_button_->setEnabled(true);
            findings.logins = logins;
            account_center_->refresh_accounts();
        }
    }
    findings.task_count = int(checks.size());
    dialogs::information(this, QStringLiteral("运行前检测"), preflight_report(findings));
}

void MainWindow::append_log(const QString& message) {
    pending_log_.append(timefmt::log_line(message));
    // Written at once instead of on the next free turn; worker lines still waiting go out with it,
    // ahead of it.
    flush_log();
}

void MainWindow::flush_log() {
    if (pending_log_.isEmpty()) return;
    const QString lines = pending_log_.join(QLatin1Char('\n'));
    // A flood of lines is more than anyone reads in the panes and costs the window its
    // responsiveness; the panes then show the latest, the file keeps every line.
    constexpr int kPaneLinesPerTurn = 100;
    // With 250 lines waiting, 150 are skipped: the panes get one note and the last 100, the file
    // all 250. With 100 or fewer nothing is left out.
    const int skipped = int(pending_log_.size()) - kPaneLinesPerTurn;
    QString shown = lines;
    if (skipped > 0) {
        shown = timefmt::log_line(
                    QStringLiteral("日志过多，界面省略 %1 行，完整记录见运行日志").arg(skipped)) +
                QLatin1Char('\n') + pending_log_.mid(skipped).join(QLatin1Char('\n'));
    }
    pending_log_.clear();
    for (QPlainTextEdit* pane : log_panes_) {
        pane->appendPlainText(shown);
        // The view jumps to the newest line even when the operator had scrolled up.
        pane->verticalScrollBar()->setValue(pane->verticalScrollBar()->maximum());
    }
    const QString log_file = paths_.runtime_log_file();
    // Done on each flush, so a folder removed while the program runs is made again.
    QDir().mkpath(QFileInfo(log_file).absolutePath());
    QFile file(log_file);
    // join() puts no line break at the end; without the added one the next batch would continue
    // the last line.
    if (file.open(QIODevice::WriteOnly | QIODevice::Append)) file.write((lines + '\n').toUtf8());
}

void MainWindow::poll_workers() {
    AccountTaskQueue& queue = services_->task_queue;
    queue.poll_account_workers();
    // Events left over from a busy poll are taken as soon as the window has drawn itself.
    if (queue.has_pending_events() && !extra_poll_scheduled_) {
        // One extra poll at a time: without the flag each regular tick could start a chain of its
        // own.
        extra_poll_scheduled_ = true;
        // A short pause rather than none lets the window's own events in between two polls.
        QTimer::singleShot(10, this, [this] {
            // Cleared first, so the poll below can schedule the next one while events remain.
            extra_poll_scheduled_ = false;
            if (!shut_down_) poll_workers();
        });
    }
}

void MainWindow::settle(const std::function<QueueDecision(Consent)>& operation) {
    // The first run carries no consent: the operation does its work or returns a question. After a
    // yes it is run again from the start with consent given, so it meets the state as it is by
    // then, not as it was before the dialog.
    QueueDecision decision = operation(Consent::NotAsked);
    if (decision.needs_consent) {
        // This refers into `decision` and must not be used once the second run has replaced it.
        const QueueQuestion& q = *decision.needs_consent;
        const bool yes = q.kind == QueueQuestion::Kind::Warning
                             ? dialogs::warning_question(this, q.title, q.text)
                             : dialogs::question(this, q.title, q.text);
        // A refusal ends without a notice, and a window closed during the question gets no second
        // run.
        if (!yes || shut_down_) return;
        decision = operation(Consent::Given);
    }
    // A question from the second run is not put again; only a notice is shown.
    if (!decision.notice) return;
    const QueueNotice& n = *decision.notice;
    switch (n.kind) {
        case QueueNotice::Kind::Information:
            dialogs::information(this, n.title, n.text);
            break;
        case QueueNotice::Kind::Warning:
            dialogs::warning(this, n.title, n.text);
            break;
        case QueueNotice::Kind::Critical:
            dialogs::critical(this, n.title, n.text);
            break;
    }
}

QList<Account> MainWindow::selected_accounts() const {
    return account_center_->selected_accounts();
}

void MainWindow::open_proxy_manager() {
    // Tests started here belong to the window, so closing the manager lets them finish and
    // store their outcome; the window's close ends them.
    ProxyManagerDialog dialog(services_->proxy_test_service, store_, this);
    dialogs::exec(dialog);
}

void MainWindow::refresh_task_list() {
    if (task_list_) task_list_->refresh_task_page();
}

void MainWindow::refresh_records() {
    if (records_page_) records_page_->refresh_publish_records();
}

void MainWindow::open_task_wizard() {
    if (store_.account_book().accounts().isEmpty()) {
        dialogs::warning(this, QStringLiteral("尚无账号"),
                         QStringLiteral("请先在账号中心添加并登录账号。"));
        return;
    }
    // No edit data means a new task; open_task_editor() passes the stored batch to the same
    // dialog.
    PublishTaskDialog dialog(services_->task_service, store_, store_.account_book().accounts(),
                             paths_.app_dir, task_dialog_hooks(), std::nullopt, this);
    if (dialogs::exec(dialog) != QDialog::Accepted) return;
    refresh_task_list();
    refresh_dashboard();
}

void MainWindow::open_task_editor(const QString& workbook) {
    const QString file_name = QFileInfo(workbook).fileName();
    // Running and queued tasks are refused first, before the file or the stored batch is looked
    // at.
    if (services_->task_queue.task_active(workbook)) {
        dialogs::warning(this, QStringLiteral("任务正在运行"),
                         QStringLiteral("执行中或排队中的任务不能编辑，请先停止该任务。"));
        return;
    }
    // The list may be older than the folder, so the file can be gone by now.
    if (!QFileInfo::exists(workbook)) {
        dialogs::warning(this, QStringLiteral("任务不存在"),
                         QStringLiteral("找不到任务表格：") + file_name);
        return;
    }
    const Json batch = store_.task_book().task_batch(file_name);
    PublishTaskDialog::Edit edit;
    edit.workbook = workbook;
    // A workbook without a stored batch gives no object; it becomes {} so that the settings lookup
    // below has an object to work on, and the settings then come out as {} too.
    edit.batch = batch.is_object() ? batch : Json::object();
    edit.settings = edit.batch.value("settings", Json::object());
    PublishTaskDialog dialog(services_->task_service, store_, store_.account_book().accounts(),
                             paths_.app_dir, task_dialog_hooks(), std::move(edit), this);
    if (dialogs::exec(dialog) != QDialog::Accepted) return;
    append_log(
        QStringLiteral("已保存任务发布设置：%1；未发布行已更新，发布进度保持不变").arg(file_name));
    refresh_task_list();
    refresh_dashboard();
}

PublishTaskDialog::Hooks MainWindow::task_dialog_hooks() {
    PublishTaskDialog::Hooks hooks;
    // The dialog gets no queue of its own, so it reports a stopped account through this hook.
    hooks.mark_stopped = [this](const QString& workbook, const QString& account) {
        services_->task_queue.mark_task_stopped(workbook, account);
    };
    return hooks;
}

void MainWindow::start_publish() {
    const auto start = [this] {
        settle([this](Consent consent) { return services_->task_queue.start_publish(consent); });
    };
    QStringList names;
    for (const Account& account : selected_accounts()) names.append(account.name.trimmed());
    // Without ticked accounts the queue refuses at once; there is nothing to check.
    if (names.isEmpty()) return start();
    // The check lets clicks through, so a second start during it ends here.
    if (task_check_running_) return;
    task_check_running_ = true;
    QApplication::setOverrideCursor(Qt::BusyCursor);
    QList<TaskCheckJob> jobs;
    for (const QString& path : services_->task_service.task_files())
        jobs.append(task_check_job(store_, path, names));
    const auto checks = check_tasks_responsively(this, services_->task_service, jobs);
    QApplication::restoreOverrideCursor();
    task_check_running_ = false;
    if (shut_down_ || !checks) return;
    // The start itself still goes through settle(), so the queue may ask its own question after
    // this one.
    if (confirm_start_despite_problems(this, *checks)) start();
}

void MainWindow::stop_all_tasks() {
    services_->task_queue.stop_all_tasks();
}

void MainWindow::shut_down() {
    if (shut_down_) return;
    // Set before anything is stopped, so the delayed calls and event-handling loops that test it
    // give up.
    shut_down_ = true;
    if (worker_timer_) worker_timer_->stop();
    flush_log();
    if (update_flow_) update_flow_->stop_threads();
    if (settings_page_) settings_page_->stop_threads();
    // Workers parented to the window, directly or through a page, are stopped before the services
    // they may still be using.
    for (ProxyTestWorker* worker : findChildren<ProxyTestWorker*>()) stop_background_thread(worker);
    for (VideoScanWorker* worker : findChildren<VideoScanWorker*>()) stop_background_thread(worker);
    for (TaskCheckWorker* worker : findChildren<TaskCheckWorker*>()) stop_background_thread(worker);
    services_->shut_down();
    // Shutting the services down can log more lines, and their delayed flush might not run any
    // more.
    flush_log();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The close is never refused or put to the operator, even with tasks running.
    shut_down();
    event->accept();
    // With the flag off the event loop goes on after the window is closed.
    if (quit_on_close_) QCoreApplication::quit();
}

void MainWindow::open_website() {
    if (!platform::open_with_desktop(store_.settings().website_url())) {
        dialogs::warning(this, QStringLiteral("无法打开"),
                         QStringLiteral("暂时无法打开官网，请稍后重试。"));
    }
}

}  // namespace chenglan
