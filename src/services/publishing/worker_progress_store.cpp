/*
 * Holds one task's finished indices in memory and turns each replacement of that set, and each
 * account update, into a JSON event for the send_ callback. task_progress() answers from the same
 * set, so a read after a change sees the new state at once.
 */
#include "services/publishing/worker_progress_store.h"

#include <algorithm>

namespace chenglan {

WorkerProgressStore::WorkerProgressStore(QString task_name, QString account_name,
                                         const QList<int>& completed, int total, Send send)
    : task_name_(std::move(task_name)),
      account_name_(std::move(account_name)),
      completed_(completed.begin(), completed.end()),
      total_(total),
      send_(std::move(send)) {}

TaskProgress WorkerProgressStore::task_progress(const QString& /*task_name*/, int total) {
    TaskProgress progress;
    // Indices outside 0 to total - 1 are left out, so with {0, 2, 9} and total 5 the result is
    // completed [0, 2] and published 2.
    for (int index : completed_) {
        if (index >= 0 && index < total) progress.completed.append(index);
    }
    std::sort(progress.completed.begin(), progress.completed.end());
    progress.published = int(progress.completed.size());
    progress.total = total;
    return progress;
}

void WorkerProgressStore::set_task_progress(const QString& task_name, const QList<int>& completed,
                                            int total) {
    // The difference is counted before completed_ is replaced: old {0, 1} and new {0, 1, 4} give
    // 1, and indices that drop out count nothing.
    QSet<int> next(completed.begin(), completed.end());
    int increment = 0;
    for (int index : next) {
        if (!completed_.contains(index)) ++increment;
    }
    completed_ = next;
    total_ = total;
    QList<int> sorted = next.values();
    std::sort(sorted.begin(), sorted.end());
    Json list = Json::array();
    for (int index : sorted) list.push_back(index);
    Json event = Json::object();
    event["type"] = "progress";
    event["task_name"] = json::str(task_name.isEmpty() ? task_name_ : task_name);
    event["completed"] = list;
    event["total"] = total;
    event["daily_increment"] = increment;
    event["account_name"] = json::str(account_name_);
    send_(event);
}

void WorkerProgressStore::upsert_account(const Account& account, const QString& previous_name) {
    Json event = Json::object();
    event["type"] = "account_update";
    event["account"] = account.to_json();
    event["previous_name"] = json::str(previous_name);
    send_(event);
}

}  // namespace chenglan
