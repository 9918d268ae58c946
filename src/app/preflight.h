#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QThread>
#include <optional>

#include "services/tasks/task_preflight.h"

class QWidget;

namespace chenglan {

class JsonStore;
class TaskService;

struct PreflightLogin {
    QString name;
    bool ok = false;
    QString detail;
};

// One task workbook's check: the store's facts about it, gathered on the window thread; the
// rows are read by whoever runs it unless given.
struct TaskCheckJob {
    QString workbook;  // full path
    TaskCheckInput input;
    bool rows_given = false;
};

struct TaskCheckResult {
    QString workbook;
    QList<RowProblems> rows;  // the pending rows with problems
    QString error;            // the workbook could not be read
};

// What the pre-run check found. `logins` is absent when no login was checked.
struct PreflightFindings {
    QStringList problems;
    int account_count = 0;
    int task_count = 0;
    std::optional<QList<PreflightLogin>> logins;
    QList<TaskCheckResult> task_checks;
};

// The text of the "运行前检测" box.
QString preflight_report(const PreflightFindings& findings);

// Progress, batch accounts, publish mode and source of the task, the stored account names and
// the time now. `only_accounts` limits the check to those accounts' rows.
TaskCheckJob task_check_job(const JsonStore& store, const QString& workbook,
                            const QStringList& only_accounts = QStringList());
// Reads the rows (unless given) and checks them. Any thread.
TaskCheckResult run_task_check(const TaskService& tasks, const TaskCheckJob& job);

// The first problem rows of all results, under their workbook's file name, with the total count
// of problem rows in `count`; empty when no row has a problem. Unreadable workbooks are left to
// the run, which reports them as it always has.
QString task_check_listing(const QList<TaskCheckResult>& results, int limit, int* count);

// Before a start: true when no pending row has a problem, else the operator's answer to a
// warning question that lists the first problems and their count ("是" starts anyway).
bool confirm_start_despite_problems(QWidget* parent, const QList<TaskCheckResult>& results);

// Checks task workbooks off the window thread: reading and looking at every media file can take
// seconds on a slow disk, and the window must not freeze meanwhile.
class TaskCheckWorker : public QThread {
    Q_OBJECT
  public:
    // `tasks` must outlive the thread.
    TaskCheckWorker(const TaskService& tasks, QList<TaskCheckJob> jobs, QObject* parent = nullptr);
    // Waits for the run: it only reads, and ends by itself.
    ~TaskCheckWorker() override;
    const QList<TaskCheckResult>& results() const { return results_; }

  protected:
    void run() override;

  private:
    const TaskService& tasks_;
    QList<TaskCheckJob> jobs_;
    QList<TaskCheckResult> results_;
};

// Runs the checks on a TaskCheckWorker owned by `owner` and keeps the window's events flowing
// until it ends, so the window stays responsive while the caller shows its busy state. Absent when
// the worker was stopped (the window closing) before it finished.
std::optional<QList<TaskCheckResult>> check_tasks_responsively(QObject* owner,
                                                               const TaskService& tasks,
                                                               QList<TaskCheckJob> jobs);

}  // namespace chenglan
