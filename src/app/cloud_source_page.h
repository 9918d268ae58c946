#pragma once

#include <QList>
#include <QMetaType>
#include <QPair>
#include <QPointer>
#include <QThread>
#include <QWidget>
#include <vector>

#include "support/json_io.h"

// Task records and cloud items cross from the workers to the window thread.
Q_DECLARE_METATYPE(chenglan::Json)

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace chenglan {

class JsonStore;

// Lists the operator's cloud editing tasks off the window thread.
class CloudTaskSyncWorker : public QThread {
    Q_OBJECT
  public:
    // An empty base address means the product's cloud service.
    CloudTaskSyncWorker(QString base_url, QString user_id, QObject* parent = nullptr);
  Q_SIGNALS:
    void succeeded(const QList<chenglan::Json>& tasks);
    void failed(const QString& message);

  protected:
    void run() override;

  private:
    QString base_url_;
    QString user_id_;
};

// Freezes the chosen tasks' finished videos into cloud items; nothing is downloaded.
class CloudSnapshotWorker : public QThread {
    Q_OBJECT
  public:
    CloudSnapshotWorker(QString base_url, QString app_dir, std::vector<Json> selected_tasks,
                        QObject* parent = nullptr);
  Q_SIGNALS:
    void succeeded(const QList<chenglan::Json>& items);
    void failed(const QString& message);

  protected:
    void run() override;

  private:
    QString base_url_;
    QString app_dir_;
    std::vector<Json> selected_;
};

// The task wizard's cloud source: sync the operator's cloud editing tasks, tick tasks and how
// many finished videos of each to use, and freeze that choice into a snapshot of cloud items.
class CloudSourcePage : public QWidget {
    Q_OBJECT
  public:
    CloudSourcePage(JsonStore& store, QString app_dir, QWidget* parent = nullptr);
    ~CloudSourcePage() override;

    void sync_cloud_tasks();
    // A sync's outcome: the table is rebuilt from `tasks`, or the failure is shown.
    void cloud_tasks_loaded(const QList<chenglan::Json>& tasks);
    void cloud_tasks_failed(const QString& message);
    void filter_cloud_tasks();
    void cloud_selection_changed();
    // The checked tasks whose number box is above 0, each with `use_count`, in table order.
    std::vector<Json> selected_cloud_tasks() const;
    // (task id, use count) of the chosen tasks in table order.
    QList<QPair<QString, int>> cloud_selection_signature() const;
    void start_cloud_snapshot();
    // A snapshot's outcome; `items` are the client's, without `row_index`.
    void cloud_snapshot_finished(const QList<chenglan::Json>& items);
    void cloud_snapshot_failed(const QString& message);

    // The snapshot's items (each with `row_index`), empty when there is none.
    const QList<Json>& snapshot_items() const { return snapshot_; }
    QStringList snapshot_cache_paths() const;
    // Whether the snapshot was taken for the current selection.
    bool snapshot_current() const;
    // A sync or a snapshot runs: the wizard's next button waits.
    bool busy() const;

    QLineEdit* user_id_field() const { return user_id_; }
    QPushButton* sync_button() const { return sync_; }
    QLabel* count_label() const { return count_; }
    QLineEdit* filter_field() const { return filter_; }
    QLabel* status_label() const { return status_; }
    QTableWidget* table() const { return table_; }
    // The row's check box and number box; null for a row that does not exist.
    QCheckBox* row_check(int row) const;
    QSpinBox* row_count_box(int row) const;

  Q_SIGNALS:
    // A snapshot that matched the selection: the wizard takes the items and moves on.
    void snapshot_ready(const QList<chenglan::Json>& items);
    // The snapshot was discarded by a change of the selection.
    void snapshot_discarded();
    void busy_changed(bool busy);

  private:
    struct Row {
        Json task;
        QCheckBox* check = nullptr;
        QSpinBox* count = nullptr;
    };

    void build();
    void add_row(int index, const Json& task);
    // Start or end of a sync or a snapshot: the sync button and the table follow, the wizard hears.
    void busy_change();
    void discard_snapshot();

    JsonStore& store_;
    QString app_dir_;
    std::vector<Row> rows_;
    QList<Json> snapshot_;
    // The selection the snapshot was taken for, and the one a running snapshot reads.
    QList<QPair<QString, int>> snapshot_signature_;
    QList<QPair<QString, int>> pending_signature_;
    int pending_expected_ = 0;
    QPointer<CloudTaskSyncWorker> sync_worker_;
    QPointer<CloudSnapshotWorker> snapshot_worker_;
    QLineEdit* user_id_ = nullptr;
    QPushButton* sync_ = nullptr;
    QLabel* count_ = nullptr;
    QLineEdit* filter_ = nullptr;
    QLabel* status_ = nullptr;
    QTableWidget* table_ = nullptr;
};

}  // namespace chenglan
