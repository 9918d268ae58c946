#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <functional>

#include "services/publishing/publish_progress_store.h"
#include "support/json_io.h"

namespace chenglan {

// The publish run's store inside a worker: it holds the one task's completed set and sends every
// change to the window as an event instead of writing the configuration file.
class WorkerProgressStore : public PublishProgressStore {
  public:
    using Send = std::function<void(const Json& event)>;

    WorkerProgressStore(QString task_name, QString account_name, const QList<int>& completed,
                        int total, Send send);

    TaskProgress task_progress(const QString& task_name, int total) override;
    // Replaces the set; the event's "daily_increment" counts the indices new against the old set.
    void set_task_progress(const QString& task_name, const QList<int>& completed,
                           int total) override;
    void upsert_account(const Account& account, const QString& previous_name) override;

  private:
    QString task_name_;
    QString account_name_;
    QSet<int> completed_;
    int total_;
    Send send_;
};

}  // namespace chenglan
