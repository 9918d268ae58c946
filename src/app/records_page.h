#pragma once

#include <QSet>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "support/json_io.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace chenglan {

struct AppServices;

// "发布记录": every publish record with search and status filter, deletion, the retry of the
// latest failures on their original account and task settings, and the evidence a failure left.
class PublishRecordsPage : public QWidget {
    Q_OBJECT
  public:
    struct Hooks {
        std::function<void(const QString&)> append_log;
        // After a retry was queued: the task list comes to the front.
        std::function<void()> show_task_page;
        // The settings page's headless choice; absent: the stored setting.
        std::function<std::optional<bool>()> headless_choice;
    };
    PublishRecordsPage(AppServices& services, Hooks hooks, QWidget* parent = nullptr);
    ~PublishRecordsPage() override;

    void refresh_publish_records();
    std::vector<qint64> selected_publish_record_ids() const;
    // The given records, or every retryable failure when none are given.
    void retry_failed_publish_records(const std::vector<qint64>& ids = {});
    void delete_selected_publish_records();
    void clear_publish_records();

    QLineEdit* search_field() const { return search_; }
    QComboBox* status_filter() const { return status_; }
    QPushButton* query_button() const { return query_; }
    QPushButton* retry_button() const { return retry_; }
    QPushButton* delete_button() const { return delete_; }
    QPushButton* clear_button() const { return clear_; }
    QPushButton* open_log_button() const { return open_log_; }
    QTableWidget* table() const { return table_; }

  private:
    struct Row {
        qint64 id = 0;
        bool retryable = false;
        bool handled = false;   // a failure published again since
        bool evidence = false;  // its failure's evidence folder exists
    };
    void fill_table(const std::vector<Json>& records, const QSet<qint64>& retryable);
    // Gives the rows in view (and a few around them) their check box and their "重发" and
    // "查看现场" buttons.
    void build_visible_row_widgets();
    void build_row_widgets(int row);
    void open_failure_evidence(qint64 id);
    void log(const QString& message);

    AppServices& services_;
    Hooks hooks_;
    QLabel* notice_ = nullptr;  // why the rows shown are not fresh; hidden otherwise
    QLineEdit* search_ = nullptr;
    QComboBox* status_ = nullptr;
    QPushButton* query_ = nullptr;
    QPushButton* retry_ = nullptr;
    QPushButton* delete_ = nullptr;
    QPushButton* clear_ = nullptr;
    QPushButton* open_log_ = nullptr;
    QTableWidget* table_ = nullptr;
    std::vector<Row> rows_;          // the record of each table row
    std::vector<bool> row_widgets_;  // whether the row has its widgets yet
    QSet<qint64> ticked_;            // among the records listed
    // The last refresh found the store locked: the next ones wait only briefly, so that a lock
    // held for long does not stall the window on every refresh.
    bool store_busy_ = false;
};

}  // namespace chenglan
