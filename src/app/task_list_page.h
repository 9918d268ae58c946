#pragma once

#include <QList>
#include <QSet>
#include <QStringList>
#include <QWidget>
#include <functional>

#include "services/model/task_modes.h"
#include "services/publishing/task_queue_ui.h"

class QAction;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;

namespace chenglan {

class PaginationBar;
struct AppServices;

// The colour a task state is shown in.
QString task_state_colour(const QString& state);

// "发布任务": the task workbooks with their accounts, progress, state and last error, the task
// actions, and the window's run log. Reads the configuration store, never the workbooks.
class TaskListPage : public QWidget {
    Q_OBJECT
  public:
    struct Hooks {
        std::function<void(const QString&)> append_log;
        std::function<void()> refresh_dashboard;
        std::function<void()> open_task_wizard;
        std::function<void(const QString& workbook)> edit_task_settings;
        // Runs a queue operation, asking first when it needs consent, and shows its notice.
        std::function<void(const std::function<QueueDecision(Consent)>&)> settle;
    };
    enum Column { CHECK, FILE, ACCOUNTS, PROGRESS, UPDATED, FOLDER, STATE, ERROR, ACTIONS };
    enum Action { EDIT, START, PAUSE, RESUME, STOP };

    TaskListPage(AppServices& services, Hooks hooks, QWidget* parent = nullptr);

    void refresh_task_page();
    void toggle_all_tasks();
    void task_check_changed(const QString& path, bool ticked);
    void delete_selected_tasks();
    void open_task_pool(const QString& path);
    // "开始任务": the task's pending rows are checked first; problems are listed and the operator
    // may start anyway.
    void start_task(const QString& path);

    const QSet<QString>& selection() const { return selection_; }
    // The workbooks shown, in row order.
    const QStringList& shown_files() const { return shown_; }
    // The "更多操作 ▾" menu's entries of one row, in the order of Action.
    QList<QAction*> menu_actions(int row) const;
    QPushButton* pool_button(int row) const;

    QPushButton* create_button() const { return create_; }
    QPushButton* select_all_button() const { return select_all_; }
    QPushButton* delete_button() const { return delete_; }
    QPushButton* open_folder_button() const { return open_folder_; }
    QTableWidget* table() const { return table_; }
    PaginationBar* pager() const { return pager_; }
    // 运行中, 待执行, 任务表格, 异常任务
    const QList<QLabel*>& summary_values() const { return summary_; }
    QPlainTextEdit* log_view() const { return log_; }
    QPushButton* clear_log_button() const { return clear_log_; }

  private:
    AppServices& services_;
    Hooks hooks_;
    QSet<QString> selection_;
    bool checking_ = false;
    QStringList shown_;
    QList<QList<QAction*>> menu_actions_;
    QList<QPushButton*> pool_buttons_;
    QPushButton* create_ = nullptr;
    QPushButton* select_all_ = nullptr;
    QPushButton* delete_ = nullptr;
    QPushButton* open_folder_ = nullptr;
    QTableWidget* table_ = nullptr;
    PaginationBar* pager_ = nullptr;
    QList<QLabel*> summary_;
    QPlainTextEdit* log_ = nullptr;
    QPushButton* clear_log_ = nullptr;
};

}  // namespace chenglan
