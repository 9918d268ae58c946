#pragma once

#include <QList>
#include <QString>

#include "services/model/account.h"
#include "services/model/task_progress.h"

namespace chenglan {

// Where a publish run keeps its progress and the account's login status. Inside a worker this
// is WorkerProgressStore, which turns every change into an event for the window.
class PublishProgressStore {
  public:
    virtual ~PublishProgressStore() = default;
    // The completed stable indices inside 0..total-1, sorted, with their count and the total.
    virtual TaskProgress task_progress(const QString& task_name, int total) = 0;
    virtual void set_task_progress(const QString& task_name, const QList<int>& completed,
                                   int total) = 0;
    virtual void upsert_account(const Account& account, const QString& previous_name) = 0;
};

}  // namespace chenglan
