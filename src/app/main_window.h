#pragma once

#include <QList>
#include <QMainWindow>
#include <utility>

#include "app/app_paths.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTableWidget;
class QVBoxLayout;

namespace chenglan {

class JsonStore;

// The program's only top-level window: sidebar, top bar, the five pages and the operator log.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    enum Page { DASHBOARD = 0, ACCOUNTS = 1, TASKS = 2, RECORDS = 3, SETTINGS = 4, PAGE_COUNT = 5 };
    static QString page_title(int index);

    MainWindow(JsonStore& store, AppPaths paths, QWidget* parent = nullptr);

    void switch_page(int index);
    int current_page() const;
    void refresh_dashboard();
    void append_log(const QString& message);

    // Every page builder starts from this: the page widget and its layout (margins 0, 14, 0, 0).
    std::pair<QWidget*, QVBoxLayout*> page_container();

    const QList<QPushButton*>& nav_buttons() const { return nav_buttons_; }
    QLabel* title_label() const { return title_label_; }
    QStackedWidget* stack() const { return stack_; }
    QList<QPlainTextEdit*> log_panes() const { return log_panes_; }

private:
    void setup_ui();
    QWidget* build_sidebar();
    QWidget* build_topbar();
    QWidget* build_dashboard();
    QWidget* build_placeholder_page(int index, bool with_log_pane, bool hidden_log_pane);
    void open_website();

    JsonStore& store_;
    AppPaths paths_;
    QList<QPushButton*> nav_buttons_;
    QLabel* title_label_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QList<QPlainTextEdit*> log_panes_;
    QList<QLabel*> metric_values_;  // 今日已发布, 运行中账号, 队列待发布, 今日成功率
    QTableWidget* dashboard_table_ = nullptr;
};

}  // namespace chenglan
