/*
 * Writes the pre-run report and checks task workbooks for problem rows. A job gathers what one
 * check needs from the store, so that the checking itself reads only the workbook. Jobs run one
 * after another on a worker thread while the caller waits in a nested event loop that keeps the
 * window responsive. Their results become lines of the report or the question put to the operator
 * before a start.
 */
#include "app/preflight.h"

#include <QDateTime>
#include <QEventLoop>
#include <QFileInfo>
#include <QPointer>

#include "app/dialogs.h"
#include "services/config/json_store.h"
#include "services/tasks/task_service.h"
#include "support/error.h"
#include "support/json_io.h"

namespace chenglan {

QString preflight_report(const PreflightFindings& findings) {
    // Chrome's state is read from the wording: one problem text containing "Chrome" marks it
    // abnormal.
    bool chrome_problem = false;
    for (const QString& problem : findings.problems) {
        chrome_problem = chrome_problem || problem.contains(QStringLiteral("Chrome"));
    }
    QString text = QStringLiteral("Chrome：%1\n账号：%2 个")
                       .arg(chrome_problem ? QStringLiteral("异常") : QStringLiteral("正常"))
                       .arg(findings.account_count);
    if (findings.logins) {
        int ok = 0;
        for (const PreflightLogin& login : *findings.logins) ok += login.ok ? 1 : 0;
        text += QStringLiteral("（实际登录正常 %1 个）").arg(ok);
    }
    text += QStringLiteral("\n任务表格：%1 个\n").arg(findings.task_count);
    if (findings.logins) {
        QStringList lines;
        for (const PreflightLogin& login : *findings.logins) {
            lines << QStringLiteral("%1 %2：%3")
                         .arg(login.ok ? QStringLiteral("✓") : QStringLiteral("✗"), login.name,
                              login.detail);
        }
        text += QStringLiteral("\n逐账号登录检测：\n") + lines.join(QLatin1Char('\n'));
    }
    if (!findings.task_checks.isEmpty()) {
        QStringList lines;
        for (const TaskCheckResult& r : findings.task_checks) {
            const QString file = QFileInfo(r.workbook).fileName();
            // The error is tested first because a failed check also has no rows and would
            // otherwise be listed as without problems.
            if (!r.error.isEmpty()) {
                lines << QStringLiteral("✗ %1：无法读取（%2）").arg(file, r.error);
            } else if (r.rows.isEmpty()) {
                lines << QStringLiteral("✓ %1：未发现问题").arg(file);
            } else {
                lines << QStringLiteral("✗ %1：%2 行有问题").arg(file).arg(r.rows.size());
            }
        }
        // The login list ends without a line break, so one is added to keep the blank line before
        // this section.
        if (findings.logins) text += QLatin1Char('\n');
        text += QStringLiteral("\n任务表格检查：\n") + lines.join(QLatin1Char('\n')) +
                QLatin1Char('\n');
    }
    if (!findings.problems.isEmpty()) {
        text += QStringLiteral("\n需要处理：\n") + findings.problems.join(QLatin1Char('\n'));
    }
    return text;
}

// Progress and batch are looked up by file name alone, without the folder. Account names are
// trimmed on every path into the job, so stray spaces do not keep equal names from matching.
TaskCheckJob task_check_job(const JsonStore& store, const QString& workbook,
                            const QStringList& only_accounts) {
    const QString file = QFileInfo(workbook).fileName();
    TaskCheckJob job;
    job.workbook = workbook;
    TaskCheckInput& in = job.input;
    const TaskProgress progress = store.task_book().task_progress_snapshot(file);
    in.completed = QSet<int>(progress.completed.begin(), progress.completed.end());
    const Json batch = store.task_book().task_batch(file);
    for (const Json& a : batch.value("accounts", Json::array())) {
        if (a.is_string()) in.batch_accounts.append(json::to_qstring(a).trimmed());
    }
    const Json settings = batch.value("settings", Json::object());
    // A task saved without a mode runs as "立即发布", the settings' default.
    const QString mode = json::get_string(settings, "publish_mode").trimmed();
    in.publish_mode =
        publish_mode_from_text(mode.isEmpty() ? QStringLiteral("立即发布") : mode);
    in.media_downloaded_by_run =
        json::get_string(settings, "source_type").trimmed() == QLatin1String("cloud");
    for (const Account& account : store.account_book().accounts())
        in.account_names.insert(account.name.trimmed());
    for (const QString& name : only_accounts) in.only_accounts.append(name.trimmed());
    in.now = QDateTime::currentDateTime();
    return job;
}

// A std::exception becomes the result's error text, so one unreadable workbook neither escapes the
// thread's run(), which would end the program, nor stops the jobs after it. With rows_given set,
// the rows already in the job are checked and no file is read.
TaskCheckResult run_task_check(const TaskService& tasks, const TaskCheckJob& job) {
    TaskCheckResult result;
    result.workbook = job.workbook;
    TaskCheckInput input = job.input;
    try {
        if (!job.rows_given) input.rows = tasks.read_task(job.workbook);
        result.rows = check_task_rows(input);
    } catch (const std::exception& e) {
        result.error = QString::fromUtf8(e.what());
    }
    return result;
}

// The limit cuts the listing, not the count. With limit 5 and workbooks of 3, 4 and 2 problem
// rows, the first leaves 2, the second is listed with limit 2 and takes left to -2, the third is
// only counted, and count becomes 9.
QString task_check_listing(const QList<TaskCheckResult>& results, int limit, int* count) {
    int total = 0;
    QStringList blocks;
    int left = limit;
    for (const TaskCheckResult& r : results) {
        if (r.rows.isEmpty()) continue;
        total += int(r.rows.size());
        if (left <= 0) continue;
        QStringList lines = task_problem_lines(r.rows, left);
        left -= int(r.rows.size());
        blocks << QStringLiteral("%1：\n").arg(QFileInfo(r.workbook).fileName()) +
                      lines.join(QLatin1Char('\n'));
    }
    if (count) *count = total;
    return blocks.join(QStringLiteral("\n"));
}

bool confirm_start_despite_problems(QWidget* parent, const QList<TaskCheckResult>& results) {
    int count = 0;
    const QString listing = task_check_listing(results, 5, &count);
    if (count == 0) return true;
    return dialogs::warning_question(
        parent, QStringLiteral("任务表格检查"),
        QStringLiteral("任务表格中有 %1 行待发布内容存在问题：\n\n").arg(count) + listing +
            QStringLiteral("\n\n仍然开始任务吗？有问题的行照常执行，素材缺失的行会发布失败。"));
}

TaskCheckWorker::TaskCheckWorker(const TaskService& tasks, QList<TaskCheckJob> jobs,
                                 QObject* parent)
    : QThread(parent), tasks_(tasks), jobs_(std::move(jobs)) {}

// Destroying a running QThread aborts the program, hence the wait. run() looks for the
// interruption only between jobs, so this can block until the current workbook is done.
TaskCheckWorker::~TaskCheckWorker() {
    requestInterruption();
    wait();
}

void TaskCheckWorker::run() {
    for (const TaskCheckJob& job : jobs_) {
        if (isInterruptionRequested()) return;
        results_.append(run_task_check(tasks_, job));
    }
}

// Returns nothing when the worker was destroyed during the wait or did not finish all its jobs.
// Other window events run meanwhile, so a caller must be ready for re-entry.
std::optional<QList<TaskCheckResult>> check_tasks_responsively(QObject* owner,
                                                               const TaskService& tasks,
                                                               QList<TaskCheckJob> jobs) {
    // Taken before the move below empties the list.
    const int count = int(jobs.size());
    QPointer<TaskCheckWorker> worker = new TaskCheckWorker(tasks, std::move(jobs), owner);
    QEventLoop loop;
    // finished is emitted on the worker's thread, so quit is queued to this one and still arrives
    // if the thread ends before exec starts.
    QObject::connect(worker, &QThread::finished, &loop, &QEventLoop::quit);
    QObject::connect(worker, &QObject::destroyed, &loop, &QEventLoop::quit);
    worker->start();
    loop.exec();
    // The worker is a child of owner, so closing the owner during the loop can delete it; the
    // QPointer is then null.
    if (!worker) return std::nullopt;
    // While the application quits, the loop returns at once: the check is given up unread.
    const QList<TaskCheckResult> results =
        worker->isFinished() ? worker->results() : QList<TaskCheckResult>{};
    // If the loop returned early, this delete interrupts the thread and waits for it.
    delete worker.data();
    if (results.size() != count) return std::nullopt;
    return results;
}

}  // namespace chenglan
