#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include "services/model/account.h"

namespace chenglan {

class AccountTaskQueue;
class JsonStore;
class TaskService;

// One task workbook as the dashboard counts it.
struct DashboardTask {
    QString file_name;
    QStringList accounts;       // the batch's accounts
    int daily_limit = 5;        // max(1, "daily_count")
    QHash<QString, int> today;  // today's published count per account (missing: 0)
};

struct DashboardRow {
    QString account;
    QString tasks;
    QString progress;
    QString status;
    QString browser_mode;
};

struct DashboardView {
    int published_today = 0;
    int logged_in_accounts = 0;  // shown as "运行中账号": the accounts whose login is good
    int workbooks = 0;
    QString success_rate = QStringLiteral("—");
    QList<DashboardRow> rows;
};

// The figures and rows of the dashboard; `headless` is the settings page's box.
DashboardView dashboard_view(const QList<Account>& accounts, const QList<DashboardTask>& tasks,
                             bool headless);

// Every task workbook with its batch's accounts, daily limit and today's counts, read without
// writing anything.
QList<DashboardTask> dashboard_tasks(const TaskService& tasks, const JsonStore& store,
                                     const AccountTaskQueue& queue);

}  // namespace chenglan
