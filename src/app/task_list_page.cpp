#include "app/task_list_page.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "app/app_services.h"
#include "app/cards.h"
#include "app/dialogs.h"
#include "app/pagination_bar.h"
#include "app/preflight.h"
#include "app/readable_table.h"
#include "app/styled_button.h"
#include "app/task_pool_dialog.h"
#include "platform/desktop.h"
#include "support/error.h"

namespace chenglan {

namespace {

// The task error as the list shows it; empty without one.
QString error_text(const Json& error) {
    if (!error.is_object() || error.empty()) return QString();
    const qint64 row = json::get_int(error, "row", 0);
    QString stage = json::get_string(error, "stage").trimmed();
    QString reason = json::get_string(error, "reason").trimmed();
    if (stage.isEmpty()) stage = QStringLiteral("任务执行");
    if (reason.isEmpty()) reason = QStringLiteral("未知异常");
    const QString prefix = row > 0 ? QStringLiteral("第 %1 条 · ").arg(row) : QString();
    return prefix + stage + QStringLiteral("：") + reason;
}

// Decides which menu entries can be clicked in a given run state. There is no default case, so
// compilers can warn when a new action is not handled, and a value outside the enum disables the
// entry.
bool enabled_for(TaskListPage::Action action, RunState state) {
    switch (action) {
        case TaskListPage::EDIT:
            // A task that is queued, running or paused is in the hands of the queue, so its
            // settings stay closed until it leaves these states.
            return state != RunState::Queued && state != RunState::Running &&
                   state != RunState::Paused;
        case TaskListPage::START:
            // These are the states in which no run is pending. Starting again after Completed,
            // Failed or DailyLimit is allowed.
            return state == RunState::NotStarted || state == RunState::Stopped ||
                   state == RunState::Completed || state == RunState::Failed ||
                   state == RunState::DailyLimit;
        case TaskListPage::PAUSE:
            return state == RunState::Running;
        case TaskListPage::RESUME:
            return state == RunState::Paused;
        case TaskListPage::STOP:
            // Failed is included as well, so a failed task offers both a new start and a stop.
            return state == RunState::Queued || state == RunState::Running ||
                   state == RunState::Paused || state == RunState::Failed;
    }
    return false;
}

}  // namespace

// Looks the colour up by the displayed text, so the keys must match what run_state_text returns. A
// text that is not in the table falls back to grey.
QString task_state_colour(const QString& state) {
    static const QHash<QString, QString> colours = {
        {QStringLiteral("排队中"), QStringLiteral("#7a63d2")},
        {QStringLiteral("执行中"), QStringLiteral("#25a56a")},
        {QStringLiteral("已暂停"), QStringLiteral("#d99022")},
        {QStringLiteral("已停止"), QStringLiteral("#e6534d")},
        {QStringLiteral("已完成"), QStringLiteral("#3976c7")},
        {QStringLiteral("异常"), QStringLiteral("#e6534d")},
        {QStringLiteral("今日已达上限"), QStringLiteral("#d18b19")},
    };
    return colours.value(state, QStringLiteral("#8c95a6"));
}

// Builds the fixed parts of the page. The rows are not filled here but by refresh_task_page. Most
// hooks are tested before use, but settle is called without a test, so the caller must supply it.
TaskListPage::TaskListPage(AppServices& services, Hooks hooks, QWidget* parent)
    : QWidget(parent), services_(services), hooks_(std::move(hooks)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 14, 0, 0);

    auto* hero = card();
    auto* hero_layout = new QHBoxLayout(hero);
    auto* intro = new QLabel(QStringLiteral(
        "<b style='font-size:20px'>发布任务</b><br><span style='color:#8c95a6'>按照账号、素材和发布"
        "规则创建任务，由调度器自动分配并发队列。</span>"));
    intro->setTextFormat(Qt::RichText);
    hero_layout->addWidget(intro, 1);
    create_ = styled_button(QStringLiteral("＋ 新建发布任务"), "primary");
    hero_layout->addWidget(create_);
    layout->addWidget(hero);
    connect(create_, &QPushButton::clicked, this, [this] {
        if (hooks_.open_task_wizard) hooks_.open_task_wizard();
    });

    // The order of the titles fixes the meaning of summary_[0] to summary_[3], which
    // refresh_task_page fills by index.
    layout->addLayout(metric_cards({"运行中", "待执行", "任务表格", "异常任务"}, summary_));

    auto* tasks = card();
    auto* tasks_layout = new QVBoxLayout(tasks);
    auto* toolbar = new QHBoxLayout;
    auto* heading = new QLabel(QStringLiteral("<b>已生成的发布任务</b>"));
    heading->setTextFormat(Qt::RichText);
    toolbar->addWidget(heading);
    select_all_ = styled_button(QStringLiteral("全选 / 取消全选"));
    delete_ = styled_button(QStringLiteral("删除所选任务"), "danger");
    open_folder_ = styled_button(QStringLiteral("打开任务表格目录"));
    toolbar->addWidget(select_all_);
    toolbar->addWidget(delete_);
    toolbar->addStretch(1);
    toolbar->addWidget(open_folder_);
    tasks_layout->addLayout(toolbar);
    connect(select_all_, &QPushButton::clicked, this, &TaskListPage::toggle_all_tasks);
    connect(delete_, &QPushButton::clicked, this, &TaskListPage::delete_selected_tasks);
    connect(open_folder_, &QPushButton::clicked, this, [this] {
        // The folder is created first, because it need not exist before the first task has been
        // written.
        QDir().mkpath(services_.task_service.task_dir());
        platform::open_with_desktop(services_.task_service.task_dir());
    });

    // The nine columns and their titles must stay in step with the column constants that
    // refresh_task_page uses to place its cells.
    table_ = readable_table(new QTableWidget(0, 9));
    table_->setHorizontalHeaderLabels(
        {QStringLiteral("选择"), QStringLiteral("任务表格"), QStringLiteral("账号"),
         QStringLiteral("已发 / 未发"), QStringLiteral("更新时间"), QStringLiteral("保存位置"),
         QStringLiteral("执行状态"), QStringLiteral("异常原因"), QStringLiteral("任务操作")});
    table_->verticalHeader()->setVisible(false);
    // Rows are chosen through the checkboxes, so the table's own selection is off and cannot be
    // confused with them.
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    QHeaderView* header = table_->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Stretch);
    // The short fixed-form columns take what they need, so names and folders get the rest.
    for (int c : {CHECK, PROGRESS, UPDATED, STATE}) {
        header->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    }
    header->setSectionResizeMode(ACTIONS, QHeaderView::Fixed);
    // Room for both buttons: the minimum widths of 88 and 126 plus 8 spacing make 222, which
    // leaves 14 px over. Change this together with the button widths below.
    table_->setColumnWidth(ACTIONS, 236);
    tasks_layout->addWidget(table_, 1);
    pager_ = new PaginationBar(10, {10, 30, 50, 100, 0});
    tasks_layout->addWidget(pager_);
    // A change in the pager rebuilds the whole page, including the summary and the run states, and
    // does not just move the rows.
    connect(pager_, &PaginationBar::changed, this, &TaskListPage::refresh_task_page);
    layout->addWidget(tasks, 1);

    auto* log_card = card();
    auto* log_layout = new QVBoxLayout(log_card);
    auto* log_bar = new QHBoxLayout;
    auto* log_heading = new QLabel(QStringLiteral("<b>运行日志</b>"));
    log_heading->setTextFormat(Qt::RichText);
    log_bar->addWidget(log_heading);
    log_bar->addStretch(1);
    clear_log_ = styled_button(QStringLiteral("清空显示"));
    log_bar->addWidget(clear_log_);
    log_layout->addLayout(log_bar);
    log_ = new QPlainTextEdit;
    log_->setReadOnly(true);
    log_->setObjectName(QStringLiteral("log"));
    log_->setMinimumHeight(90);
    log_->setMaximumHeight(140);
    log_->setPlaceholderText(
        QStringLiteral("任务开始后，将在这里实时显示浏览器连接、素材处理、发布结果和错误原因。"));
    log_layout->addWidget(log_);
    connect(clear_log_, &QPushButton::clicked, log_, &QPlainTextEdit::clear);
    layout->addWidget(log_card);
}

// Rebuilds the table from the current files. The row widgets are made anew, so a pointer obtained
// from menu_actions or pool_button must not be kept across a refresh.
void TaskListPage::refresh_task_page() {
    const QStringList files = services_.task_service.task_files();
    // Drops ticks whose workbook has gone, so that a later deletion works on files that are still
    // listed. erase returns the next element, which keeps the iteration valid.
    for (auto it = selection_.begin(); it != selection_.end();) {
        it = files.contains(*it) ? std::next(it) : selection_.erase(it);
    }
    AccountTaskQueue& queue = services_.task_queue;
    TaskBook& book = services_.store.task_book();

    // The summary counts every workbook, not only this page's.
    int running = 0, queued = 0, failed = 0;
    QHash<QString, RunState> states;
    for (const QString& path : files) {
        // Each state is asked for once and kept for the rows below, so the summary and the table
        // agree even if the queue moves on meanwhile.
        const RunState state = queue.task_state(path);
        states.insert(path, state);
        running += state == RunState::Running ? 1 : 0;
        queued += state == RunState::Queued ? 1 : 0;
        failed += state == RunState::Failed ? 1 : 0;
    }
    summary_[0]->setText(QString::number(running));
    summary_[1]->setText(QString::number(queued));
    summary_[2]->setText(QString::number(files.size()));
    summary_[3]->setText(QString::number(failed));

    // From here on the index in shown_ is also the table row and the index in menu_actions_ and
    // pool_buttons_.
    shown_ = pager_->page_slice(files);
    // Old rows' boxes must not touch the selection while they go.
    for (int r = 0; r < table_->rowCount(); ++r) {
        if (QWidget* w = table_->cellWidget(r, CHECK)) w->blockSignals(true);
    }
    // Setting the count to 0 drops all old cells and their widgets. The two lists are cleared with
    // them because they hold pointers into those rows.
    table_->setRowCount(0);
    menu_actions_.clear();
    pool_buttons_.clear();
    table_->setRowCount(int(shown_.size()));
    for (int r = 0; r < shown_.size(); ++r) {
        // A copy, because the handlers below capture the path by value and can be called after
        // shown_ has been replaced.
        const QString path = shown_[r];
        const QFileInfo info(path);
        const QString file = info.fileName();

        auto* box_holder = new QWidget;
        auto* box_layout = new QHBoxLayout(box_holder);
        box_layout->setContentsMargins(8, 0, 8, 0);
        auto* box = new QCheckBox;
        box->setChecked(selection_.contains(path));
        box_layout->addWidget(box);
        table_->setCellWidget(r, CHECK, box_holder);
        // Connected after setChecked, so restoring a tick does not count as a change by the
        // operator.
        connect(box, &QCheckBox::toggled, this,
                [this, path](bool ticked) { task_check_changed(path, ticked); });

        table_->setItem(r, FILE, read_only_cell(file));
        const QStringList accounts = queue.cached_task_account_names(path);
        table_->setItem(r, ACCOUNTS,
                        read_only_cell(accounts.isEmpty() ? QStringLiteral("未识别账号")
                                                          : accounts.join(QStringLiteral("、"))));
        // Looked up by file name, as are the error below and the records removed on deletion. The
        // unpublished count is kept from going negative: 7 published out of 5 shows 0 left.
        const TaskProgress progress = book.task_progress_snapshot(file);
        table_->setItem(r, PROGRESS,
                        read_only_cell(QStringLiteral("已发 %1 / 未发 %2")
                                           .arg(progress.published)
                                           .arg(std::max(0, progress.total - progress.published))));
        table_->setItem(
            r, UPDATED,
            read_only_cell(info.lastModified().toString(QStringLiteral("yyyy-MM-dd HH:mm"))));
        table_->setItem(r, FOLDER, read_only_cell(QDir::toNativeSeparators(info.absolutePath())));

        const RunState state = states.value(path, RunState::NotStarted);
        const QString state_text = run_state_text(state);
        QTableWidgetItem* state_item = read_only_cell(state_text);
        state_item->setForeground(QColor(task_state_colour(state_text)));
        table_->setItem(r, STATE, state_item);

        const Json error = book.task_error(file);
        const QString reason = error_text(error);
        QTableWidgetItem* error_item = read_only_cell(reason);
        const QString advice = json::get_string(error, "advice").trimmed();
        // The advice appears in the tooltip alone, together with the reason. An error without
        // advice gets no tooltip.
        if (!reason.isEmpty() && !advice.isEmpty()) {
            error_item->setToolTip(reason + QStringLiteral("\n处理建议：") + advice);
        }
        table_->setItem(r, ERROR, error_item);

        QPushButton* pool = styled_button(QStringLiteral("任务池"));
        pool->setMinimumWidth(88);
        connect(pool, &QPushButton::clicked, this, [this, path] { open_task_pool(path); });
        QPushButton* more = styled_button(QStringLiteral("更多操作 ▾"));
        more->setMinimumWidth(126);
        // The text carries its own arrow; Qt's menu indicator would be a second one.
        more->setStyleSheet(
            QStringLiteral("QPushButton::menu-indicator { image: none; width: 0; }"));
        auto* menu = new QMenu(more);
        QList<QAction*> actions;
        // The position in this list is turned into an Action in the loop below, so the entries
        // must keep the order of the enum. A sixth entry also needs a higher loop limit.
        const std::pair<const char*, std::function<void()>> entries[] = {
            {"编辑任务",
             [this, path] {
                 if (hooks_.edit_task_settings) hooks_.edit_task_settings(path);
             }},
            {"开始任务", [this, path] { start_task(path); }},
            {"暂停任务", [this, path] { services_.task_queue.pause_task(path); }},
            {"继续任务", [this, path] { services_.task_queue.resume_task(path); }},
            {"停止任务",
             [this, path] {
                 hooks_.settle([this, path](Consent consent) {
                     return services_.task_queue.stop_task(path, consent);
                 });
             }},
        };
        for (int a = 0; a < 5; ++a) {
            QAction* action = menu->addAction(QString::fromUtf8(entries[a].first));
            // Fixed at the time of the refresh. When the state changes later, the entries stay as
            // they are until the page is refreshed again.
            action->setEnabled(enabled_for(Action(a), state));
            // Copied out of the array, which is gone at the end of this row, while the handler
            // lives as long as its action.
            const std::function<void()> run = entries[a].second;
            connect(action, &QAction::triggered, this, [this, run] {
                // The action comes first, so that the table and the dashboard show the state it
                // has led to.
                run();
                refresh_task_page();
                if (hooks_.refresh_dashboard) hooks_.refresh_dashboard();
            });
            actions.append(action);
        }
        more->setMenu(menu);
        // The menu is a child of its button, so both go when the row's widget is destroyed.
        table_->setCellWidget(r, ACTIONS, row_actions({pool, more}));
        menu_actions_.append(actions);
        pool_buttons_.append(pool);
    }
}

// Checks the workbook, lets the operator decide about the problems found and then hands the run to
// the queue. Nothing is queued when the check gives no result or the operator declines.
void TaskListPage::start_task(const QString& path) {
    if (checking_) return;  // a second start while the first one's check runs
    // The page can still receive clicks while the check is under way, and the flag makes a further
    // start return at once. It covers all tasks of the page, not just this path.
    checking_ = true;
    QApplication::setOverrideCursor(Qt::BusyCursor);
    const auto checks = check_tasks_responsively(this, services_.task_service,
                                                 {task_check_job(services_.store, path)});
    // The normal cursor is back before a question about problems can appear.
    QApplication::restoreOverrideCursor();
    checking_ = false;
    if (!checks || !confirm_start_despite_problems(this, *checks)) return;
    // The lambda captures the path by value, so it does not depend on the caller's string.
    hooks_.settle([this, path](Consent consent) {
        return services_.task_queue.execute_task_file(path, consent);
    });
}

QList<QAction*> TaskListPage::menu_actions(int row) const {
    // The row counts within the visible page. A row out of range gives an empty list.
    return menu_actions_.value(row);
}

QPushButton* TaskListPage::pool_button(int row) const {
    // Gives null for a row that is not on the visible page.
    return pool_buttons_.value(row);
}

// Works on the visible page and leaves ticks on other pages alone. With two of three rows ticked,
// the first click ticks all three and the next one clears them.
void TaskListPage::toggle_all_tasks() {
    if (shown_.isEmpty()) return;
    bool all = true;
    for (const QString& path : shown_) all = all && selection_.contains(path);
    for (const QString& path : shown_) {
        if (all) {
            selection_.remove(path);
        } else {
            selection_.insert(path);
        }
    }
    // The set was changed directly, so the rebuild is what brings the checkboxes in line with it.
    refresh_task_page();
}

// Needs no refresh, because the box that sent the change already shows it.
void TaskListPage::task_check_changed(const QString& path, bool ticked) {
    if (ticked) {
        selection_.insert(path);
    } else {
        selection_.remove(path);
    }
}

// Deletes the ticked workbooks with their records, including ticks on pages that are not visible.
// Tasks the queue still works on are left out and named at the end, so one busy task does not hold
// up the rest.
void TaskListPage::delete_selected_tasks() {
    if (selection_.isEmpty()) {
        dialogs::information(this, QStringLiteral("未选择任务"),
                             QStringLiteral("请先勾选需要删除的任务。"));
        return;
    }
    // A set has no fixed order; sorting gives the question and the messages a stable one.
    QStringList selected = selection_.values();
    std::sort(selected.begin(), selected.end());
    AccountTaskQueue& queue = services_.task_queue;
    QStringList deletable, blocked;
    for (const QString& path : selected) {
        (queue.task_running(path) ? blocked : deletable).append(path);
    }
    if (deletable.isEmpty()) {
        dialogs::warning(
            this, QStringLiteral("任务正在执行"),
            QStringLiteral("所选任务都在执行、暂停或停止处理中，请等待任务线程结束后再删除。"));
        return;
    }
    QStringList names;
    for (const QString& path : deletable) {
        names << QStringLiteral("• ") + QFileInfo(path).fileName();
    }
    if (!dialogs::question(
            this, QStringLiteral("删除所选任务"),
            QStringLiteral("确定删除以下 %1 个任务表格吗？\n\n%2\n\n将删除任务 Excel "
                           "和对应发布进度，但不会删除账号或浏览器分身。")
                .arg(deletable.size())
                .arg(names.join(QLatin1Char('\n'))))) {
        return;
    }
    TaskBook& book = services_.store.task_book();
    QStringList deleted, failures;
    for (const QString& path : deletable) {
        const QString file = QFileInfo(path).fileName();
        // The queue lets go of the task before its file disappears, so it does not keep an entry
        // for a workbook that is gone.
        queue.forget_task(path);
        QFile workbook(path);
        // A workbook that is already missing is no failure, and its records are still cleared. If
        // removal fails, the records and the tick stay, so the operator can try again.
        if (workbook.exists() && !workbook.remove()) {
            failures << QStringLiteral("%1：%2").arg(file, workbook.errorString());
            continue;
        }
        try {
            book.delete_task_progress(file);
            book.clear_task_error(file);
            book.delete_task_batch_member(file);
        } catch (const Error& e) {
            failures << QStringLiteral("%1：%2").arg(file, e.message());
        }
        // The file is gone at this point, so the task leaves the selection and is logged as
        // deleted even if clearing its records reported an error.
        selection_.remove(path);
        deleted << file;
    }
    if (!deleted.isEmpty() && hooks_.append_log) {
        hooks_.append_log(QStringLiteral("已删除任务：") + deleted.join(QStringLiteral("、")));
    }
    refresh_task_page();
    if (hooks_.refresh_dashboard) hooks_.refresh_dashboard();
    // Called before the closing warning, so waiting tasks do not have to wait until the operator
    // has dismissed it.
    queue.pump_task_queue();
    if (blocked.isEmpty() && failures.isEmpty()) return;
    // Tasks that were still running and tasks that failed to delete form separate paragraphs, and
    // a group without entries is left out.
    QStringList parts;
    if (!blocked.isEmpty()) {
        QStringList lines;
        for (const QString& path : blocked)
            lines << QStringLiteral("• ") + QFileInfo(path).fileName();
        parts << QStringLiteral("以下任务仍在执行，未删除：\n") + lines.join(QLatin1Char('\n'));
    }
    if (!failures.isEmpty()) {
        parts << QStringLiteral("以下任务删除失败：\n") + failures.join(QLatin1Char('\n'));
    }
    dialogs::warning(this, QStringLiteral("部分任务未删除"), parts.join(QStringLiteral("\n\n")));
}

void TaskListPage::open_task_pool(const QString& path) {
    QList<TaskRow> rows;
    try {
        rows = services_.task_service.read_task(path);
    } catch (const Error& e) {
        const QFileInfo info(path);
        if (info.exists() && !info.isReadable()) {
            dialogs::warning(
                this, QStringLiteral("任务表格正在使用"),
                QStringLiteral("无法读取任务池。请先在 Excel 中保存并关闭表格，然后重试。"));
        } else {
            dialogs::warning(this, QStringLiteral("任务池读取失败"), e.message());
        }
        return;
    }
    TaskPoolDialog pool(path, rows, services_.store, services_.publish_record_store, this);
    dialogs::exec(pool);
}

}  // namespace chenglan
