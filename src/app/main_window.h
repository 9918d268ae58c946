#pragma once

#include <QList>
#include <QMainWindow>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "app/app_paths.h"
#include "app/preflight.h"
#include "app/publish_task_dialog.h"
#include "services/publishing/account_task_queue.h"
#include "services/publishing/task_queue_ui.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTableWidget;
class QTimer;
class QVBoxLayout;

namespace chenglan {

class AccountCenterPage;
class JsonStore;
class PublishRecordsPage;
class SettingsPage;
class TaskListPage;
class UpdateFlow;
struct AppServices;

struct WindowOptions {
    // How account workers start; absent: this program's own executable in its worker mode.
    std::optional<WorkerLaunch> worker;
    // The automatic update check after the window opens (when the update configuration asks).
    int auto_update_check_ms = 3500;
    // Finds Chrome for the pre-run check; absent: the account service's search.
    std::function<QString()> find_chrome;
    // Closing the window ends the program. Tests that open many windows in one application keep
    // it: once quit, every later nested event loop (the task checks') would return at once.
    bool quit_on_close = true;
};

// The program's only top-level window: sidebar, top bar, the five pages and the operator log.
// It owns the services the pages share, drives the account-task queue from its timer, and ends
// every thread, worker and Chrome of its own before the program quits.
class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    enum Page { DASHBOARD = 0, ACCOUNTS = 1, TASKS = 2, RECORDS = 3, SETTINGS = 4, PAGE_COUNT = 5 };
    static QString page_title(int index);

    MainWindow(JsonStore& store, AppPaths paths, WindowOptions options = {},
               QWidget* parent = nullptr);
    ~MainWindow() override;

    void switch_page(int index);
    int current_page() const;
    void refresh_dashboard();
    void refresh_task_list();
    void refresh_records();
    void preflight();
    void append_log(const QString& message);
    // The account center's selection: the accounts the run button starts.
    QList<Account> selected_accounts() const;
    void open_proxy_manager();
    // "＋ 新建发布任务", and a task's "编辑任务" (the workbook's full path).
    void open_task_wizard();
    void open_task_editor(const QString& workbook);
    // The settings page's run buttons.
    void start_publish();
    void stop_all_tasks();

    // Every page builder starts from this: the page widget and its layout (margins 0, 14, 0, 0).
    std::pair<QWidget*, QVBoxLayout*> page_container();

    AppServices& services() { return *services_; }
    SettingsPage* settings_page() const { return settings_page_; }
    AccountCenterPage* account_center() const { return account_center_; }
    TaskListPage* task_list() const { return task_list_; }
    PublishRecordsPage* records_page() const { return records_page_; }
    UpdateFlow* update_flow() const { return update_flow_; }
    QTimer* worker_timer() const { return worker_timer_; }
    const QList<QPushButton*>& nav_buttons() const { return nav_buttons_; }
    QLabel* title_label() const { return title_label_; }
    QPushButton* preflight_button() const { return preflight_button_; }
    QStackedWidget* stack() const { return stack_; }
    QTableWidget* dashboard_table() const { return dashboard_table_; }
    // 今日已发布, 运行中账号, 队列待发布, 今日成功率
    const QList<QLabel*>& metric_values() const { return metric_values_; }
    QList<QPlainTextEdit*> log_panes() const { return log_panes_; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    PublishTaskDialog::Hooks task_dialog_hooks();
    class QueueUi;

    void setup_ui();
    QWidget* build_sidebar();
    QWidget* build_topbar();
    QWidget* build_dashboard();
    void open_website();
    // Runs a queue operation, asking the operator first when it needs consent, and shows its
    // notice.
    void settle(const std::function<QueueDecision(Consent)>& operation);
    // Writes the log lines gathered so far to the panes and the runtime log.
    void flush_log();
    void poll_workers();
    // The pre-run check once the task workbooks have been checked off the window thread.
    void finish_preflight(const QList<TaskCheckResult>& checks);
    // Threads, workers and Chrome ended; safe to call more than once.
    void shut_down();

    JsonStore& store_;
    AppPaths paths_;
    std::function<QString()> find_chrome_;
    bool quit_on_close_ = true;
    std::unique_ptr<QueueUi> queue_ui_;
    std::unique_ptr<AppServices> services_;
    QTimer* worker_timer_ = nullptr;
    UpdateFlow* update_flow_ = nullptr;
    SettingsPage* settings_page_ = nullptr;
    AccountCenterPage* account_center_ = nullptr;
    TaskListPage* task_list_ = nullptr;
    PublishRecordsPage* records_page_ = nullptr;
    QList<QPushButton*> nav_buttons_;
    QLabel* title_label_ = nullptr;
    QPushButton* preflight_button_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QList<QPlainTextEdit*> log_panes_;
    QList<QLabel*> metric_values_;
    QTableWidget* dashboard_table_ = nullptr;
    QStringList pending_log_;
    bool extra_poll_scheduled_ = false;
    bool preflight_running_ = false;
    bool task_check_running_ = false;  // a start waits for its task check
    bool shut_down_ = false;
};

}  // namespace chenglan
