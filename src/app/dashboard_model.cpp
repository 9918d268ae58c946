/*
 * Turns accounts, task files and stored publish counts into the totals and rows of a dashboard.
 * dashboard_tasks gathers one record per task file from the services, and dashboard_view computes
 * from such records alone, so it can run on hand-made data.
 */
#include "app/dashboard_model.h"

#include <QFileInfo>
#include <algorithm>

#include "services/config/json_store.h"
#include "services/publishing/account_task_queue.h"
#include "services/tasks/task_service.h"

namespace chenglan {

DashboardView dashboard_view(const QList<Account>& accounts, const QList<DashboardTask>& tasks,
                             bool headless) {
    DashboardView view;
    view.workbooks = int(tasks.size());
    for (const DashboardTask& task : tasks) {
        // Sums over the task's own account names, so a name missing from the account list still
        // counts in the total although it gets no row.
        for (const QString& name : task.accounts) view.published_today += task.today.value(name);
    }
    const QString browser_mode = headless ? QStringLiteral("无窗口") : QStringLiteral("可视");
    for (const Account& account : accounts) {
        if (account.status == QStringLiteral("登录正常")) ++view.logged_in_accounts;
        const QString name = account.name.trimmed();
        QStringList names;
        int today = 0;
        int limit = 0;
        for (const DashboardTask& task : tasks) {
            // Compared with the trimmed account name; the row itself shows the name as stored.
            if (!task.accounts.contains(name)) continue;
            names.append(QFileInfo(task.file_name).completeBaseName());
            today += task.today.value(name);
            // Limits add up across tasks: two tasks of 5 with 3 published give "3 / 10".
            limit += task.daily_limit;
        }
        DashboardRow row;
        row.account = account.name;
        if (names.isEmpty()) {
            row.tasks = QStringLiteral("暂无任务");
        } else {
            row.tasks = names.mid(0, 2).join(QStringLiteral("、"));
            // A third task adds only the ellipsis, yet its numbers are in the progress.
            if (names.size() > 2) row.tasks += QStringLiteral("…");
        }
        row.progress = QStringLiteral("%1 / %2").arg(today).arg(limit);
        row.status = account.status;
        row.browser_mode = browser_mode;
        view.rows.append(row);
    }
    return view;
}

QList<DashboardTask> dashboard_tasks(const TaskService& tasks, const JsonStore& store,
                                     const AccountTaskQueue& queue) {
    QList<DashboardTask> out;
    for (const QString& path : tasks.task_files()) {
        DashboardTask task;
        task.file_name = QFileInfo(path).fileName();
        task.accounts = queue.cached_task_account_names(path);
        const Json batch = store.task_book().task_batch(task.file_name);
        const Json settings =
            batch.is_object() && batch.contains("settings") ? batch["settings"] : Json::object();
        // A missing count gives 5, and a stored 0 or negative one is raised to 1.
        task.daily_limit = std::max(1, json::whole_number_or(settings, "daily_count", 5));
        for (const QString& name : task.accounts) {
            task.today.insert(name, store.task_book().published_today(task.file_name, name));
        }
        out.append(task);
    }
    return out;
}

}  // namespace chenglan
