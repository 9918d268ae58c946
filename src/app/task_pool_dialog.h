#pragma once

#include <QDialog>
#include <QList>
#include <QSet>
#include <QString>
#include <map>
#include <utility>

#include "services/tasks/task_row.h"
#include "support/json_io.h"

class QLabel;
class QTableWidget;
class QTimer;

namespace chenglan {

class JsonStore;
class PublishRecordStore;

// A task pool row's status and the record it rests on.
struct TaskPoolStatus {
    QString status;  // "待发布", "发布成功" or "发布失败"
    Json record;     // null without a record
};
// Keyed by (trimmed account name, stable row index).
using LatestRecords = std::map<std::pair<QString, int>, Json>;
TaskPoolStatus task_pool_status(int row_index, const QString& account, const LatestRecords& latest,
                                const QSet<int>& completed);

// "任务池": every row of one workbook with its latest publish result, refreshed every second.
class TaskPoolDialog : public QDialog {
    Q_OBJECT
  public:
    // `rows` as read from the workbook when the pool was opened.
    TaskPoolDialog(QString workbook, QList<TaskRow> rows, JsonStore& store,
                   PublishRecordStore& records, QWidget* parent = nullptr);

    void refresh_statuses();

    QLabel* summary() const { return summary_; }
    QTableWidget* table() const { return table_; }

  private:
    QString workbook_;
    QList<TaskRow> rows_;
    JsonStore& store_;
    PublishRecordStore& records_;
    QLabel* summary_ = nullptr;
    QTableWidget* table_ = nullptr;
    QTimer* timer_ = nullptr;
};

}  // namespace chenglan
