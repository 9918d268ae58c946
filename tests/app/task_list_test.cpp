// The task list and the task pool in the real window: what the rows say from the store, the
// selection, deletion next to queued and running account tasks (stand-in worker processes), and
// the pool's statuses from progress and records.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>

#include "app/app_services.h"
#include "app/pagination_bar.h"
#include "app/settings_page.h"
#include "app/task_list_page.h"
#include "app/task_pool_dialog.h"
#include "support/error.h"
#include "window_fixture.h"

// GoogleTest finds this printer through the namespace of QString, which is the global one, so it
// must stay outside chenglan. With it a failed comparison shows readable text.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace chenglan {
namespace {

using testing::pump_until;
using testing::WindowInstallation;
using testing::write_file;

// Workers that wait until they are stopped, so a started task stays "执行中".
const Json kWaitingPlan = Json{{"steps", Json::array({Json{{"wait_stop", true}}})}};

// Runs each test against a real main window on its own installation, with dialogs scripted.
// Accounts, tasks and store entries are prepared first, then open() builds the window, and the
// helpers read the table by workbook name.
class TaskList : public ::testing::Test, public WindowInstallation {
  protected:
    void SetUp() override { dialogs::script_begin(); }
    void TearDown() override {
        // The window goes first, while dialogs are still scripted, so a box raised during closing
        // cannot wait for a person.
        window.reset();
        dialogs::script_end();
    }

    TaskListPage& open() {
        WindowOptions options;
        options.worker = WorkerLaunch{QStringLiteral(CHENGLAN_FAKE_WORKER), {}, {}};
        window = open_window(options);
        window->switch_page(MainWindow::TASKS);
        return *window->task_list();
    }

    // Looks only at the page of the table now displayed and returns -1 for a file that is not on
    // it. Row numbers can shift with a refresh or a page change, so tests ask again instead of
    // keeping them.
    int row_of(const QString& file) const {
        TaskListPage* page = window->task_list();
        for (int r = 0; r < page->table()->rowCount(); ++r) {
            if (page->table()->item(r, TaskListPage::FILE)->text() == file) return r;
        }
        return -1;
    }
    // A file that is not displayed gives an empty text, so the comparison fails with a message
    // instead of the test crashing on row -1.
    QString cell(const QString& file, int column) const {
        const int r = row_of(file);
        return r < 0 ? QString() : window->task_list()->table()->item(r, column)->text();
    }
    // The cell holds a container widget with the check box inside it, hence the search among its
    // children. The row must exist on the displayed page.
    QCheckBox* box(int row) const {
        return window->task_list()
            ->table()
            ->cellWidget(row, TaskListPage::CHECK)
            ->findChild<QCheckBox*>();
    }

    // Empty until a test opens it, so the helpers above must not be called earlier.
    std::unique_ptr<MainWindow> window;
};

TEST_F(TaskList, RowsComeFromTheStore) {
    add_account(QStringLiteral("甲"));
    const QString plain = add_task(QStringLiteral("一号任务"), {QStringLiteral("甲")});
    const QString nobody = add_task(QStringLiteral("无账号任务"), {QStringLiteral("甲")});
    // Registers the same workbook again, this time with an empty list at the end. The row then has
    // no account to name and shows 未识别账号.
    store->task_book().register_task_batch(QStringLiteral("无账号任务"),
                                           {QFileInfo(nobody).fileName()},
                                           QStringLiteral("顺序发布"), 1, Json::object(), {});
    // Four completed rows out of 10 give 已发 4 / 未发 6.
    store->task_book().set_task_progress(QStringLiteral("一号任务.xlsx"), {0, 1, 2, 3}, 10);
    store->task_book().set_task_progress(QStringLiteral("无账号任务.xlsx"), {}, 10);
    store->task_book().set_task_error(QStringLiteral("一号任务.xlsx"),
                                      Json{{"row", 3},
                                           {"stage", "上传素材"},
                                           {"reason", "上传超时"},
                                           {"advice", "检查网络后重试"}});
    // A file edited by hand: more rows completed than its total says.
    Json config = json::parse(testing::read_file(paths.config_file()));
    // Twelve completed rows against a total of 10 would leave -2 to publish; the cell has to show
    // 0 instead.
    config["task_progress"]["无账号任务.xlsx"]["completed"] =
        Json::array({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    // The store is closed before the file is rewritten and opened again afterwards, so the edited
    // text is what gets loaded and not an older copy in memory.
    store.reset();
    write_file(paths.config_file(), QByteArray::fromStdString(config.dump()));
    store = std::make_unique<JsonStore>(paths.config_file());
    TaskListPage& page = open();

    EXPECT_EQ(cell(QStringLiteral("一号任务.xlsx"), TaskListPage::ACCOUNTS), QStringLiteral("甲"));
    EXPECT_EQ(cell(QStringLiteral("无账号任务.xlsx"), TaskListPage::ACCOUNTS),
              QStringLiteral("未识别账号"));
    EXPECT_EQ(cell(QStringLiteral("一号任务.xlsx"), TaskListPage::PROGRESS),
              QStringLiteral("已发 4 / 未发 6"));
    EXPECT_EQ(cell(QStringLiteral("无账号任务.xlsx"), TaskListPage::PROGRESS),
              QStringLiteral("已发 12 / 未发 0"));
    const int r = row_of(QStringLiteral("一号任务.xlsx"));
    QTableWidgetItem* error = page.table()->item(r, TaskListPage::ERROR);
    // The stored row number 3 is displayed as it is, without adding one. The advice appears only
    // in the tool tip, on a second line.
    EXPECT_EQ(error->text(), QStringLiteral("第 3 条 · 上传素材：上传超时"));
    EXPECT_EQ(error->toolTip(),
              QStringLiteral("第 3 条 · 上传素材：上传超时\n处理建议：检查网络后重试"));
    QTableWidgetItem* state = page.table()->item(r, TaskListPage::STATE);
    EXPECT_EQ(state->text(), QStringLiteral("未开始"));
    EXPECT_EQ(state->foreground().color(), QColor(QStringLiteral("#8c95a6")));
    EXPECT_EQ(cell(QStringLiteral("一号任务.xlsx"), TaskListPage::FOLDER),
              QDir::toNativeSeparators(QFileInfo(plain).absolutePath()));
    EXPECT_EQ(page.summary_values()[2]->text(), QStringLiteral("2"));
    const QList<QAction*> actions = page.menu_actions(r);
    ASSERT_EQ(actions.size(), 5);
    // A task that has not started offers just its first two actions. The test with a running task
    // below shows the reverse for editing, pausing and stopping.
    const bool expected[] = {true, true, false, false, false};
    for (int a = 0; a < 5; ++a) EXPECT_EQ(actions[a]->isEnabled(), expected[a]) << a;
}

TEST_F(TaskList, SelectionTogglesAndSurvivesPagesButNotDeletedFiles) {
    add_account(QStringLiteral("甲"));
    QStringList workbooks;
    // Numbers padded to two digits, 00 to 11, keep the order by name equal to the order of
    // creation. With ten rows to a page the second page holds 任务10 and 任务11.
    for (int i = 0; i < 12; ++i) {
        workbooks << add_task(QStringLiteral("任务%1").arg(i, 2, 10, QLatin1Char('0')),
                              {QStringLiteral("甲")});
    }
    TaskListPage& page = open();
    ASSERT_EQ(page.table()->rowCount(), 10);
    // With one of ten rows ticked, the button must tick the remaining nine and not clear the one.
    // Only when all ten are ticked does the next click clear them.
    box(1)->setChecked(true);
    page.select_all_button()->click();
    EXPECT_EQ(page.selection().size(), 10);
    page.select_all_button()->click();
    EXPECT_TRUE(page.selection().isEmpty());

    box(0)->setChecked(true);
    page.pager()->next_page();
    ASSERT_EQ(page.table()->rowCount(), 2);
    box(1)->setChecked(true);
    page.pager()->previous_page();
    // The first page is displayed anew after the second, so its tick can only come from the
    // remembered selection.
    EXPECT_TRUE(box(0)->isChecked());
    EXPECT_EQ(page.selection().size(), 2);

    // The file vanishes behind the window's back. A refresh must drop it from the selection, or a
    // later delete would act on a path that no longer exists.
    QFile::remove(workbooks[0]);
    page.refresh_task_page();
    // What remains is the tick made on the second page: row 1 there is the twelfth workbook, 任务11.
    EXPECT_EQ(page.selection(), QSet<QString>{workbooks[11]});
    EXPECT_EQ(page.summary_values()[2]->text(), QStringLiteral("11"));
}

// One worker at a time: the first task runs, the second waits in the queue. Deleting both
// deletes the queued one and reports the running one.
TEST_F(TaskList, DeletingNextToQueuedAndRunningTasks) {
    add_account(QStringLiteral("甲"));
    add_account(QStringLiteral("乙"));
    Json settings = Json{{"__fake_plan", kWaitingPlan}};
    const QString running = add_task(QStringLiteral("运行任务"), {QStringLiteral("甲")}, settings);
    const QString queued = add_task(QStringLiteral("排队任务"), {QStringLiteral("乙")}, settings);
    TaskListPage& page = open();
    // With a single worker allowed the second task cannot start beside the first, even though it
    // belongs to another account.
    window->settings_page()->max_workers_box()->setValue(1);
    // Real runs are asked about first; the operator agrees each time.
    dialogs::queue_answer(QStringLiteral("yes"));
    dialogs::queue_answer(QStringLiteral("yes"));
    page.menu_actions(row_of(QStringLiteral("运行任务.xlsx")))[TaskListPage::START]->trigger();
    page.menu_actions(row_of(QStringLiteral("排队任务.xlsx")))[TaskListPage::START]->trigger();
    AccountTaskQueue& queue = window->services().task_queue;
    // Waiting for the first task to run settles which of the two is queued. On a timeout the last
    // message box is printed, since it usually tells why the start failed.
    ASSERT_TRUE(pump_until([&] { return queue.task_running(running); }, 20000))
        << (dialogs::shown().isEmpty() ? QString() : dialogs::shown().last().text).toStdString();
    // An active task is a queued or a running one, so both checks together say that the second
    // task is waiting.
    ASSERT_TRUE(queue.task_active(queued));
    EXPECT_FALSE(queue.task_running(queued));
    page.refresh_task_page();
    EXPECT_EQ(cell(QStringLiteral("运行任务.xlsx"), TaskListPage::STATE), QStringLiteral("执行中"));
    EXPECT_EQ(cell(QStringLiteral("排队任务.xlsx"), TaskListPage::STATE), QStringLiteral("排队中"));
    // The first summary value counts running tasks and the second queued ones.
    EXPECT_EQ(page.summary_values()[0]->text(), QStringLiteral("1"));
    EXPECT_EQ(page.summary_values()[1]->text(), QStringLiteral("1"));
    const QList<QAction*> actions = page.menu_actions(row_of(QStringLiteral("运行任务.xlsx")));
    EXPECT_FALSE(actions[TaskListPage::EDIT]->isEnabled());
    EXPECT_TRUE(actions[TaskListPage::PAUSE]->isEnabled());
    EXPECT_TRUE(actions[TaskListPage::STOP]->isEnabled());

    // Editing a running task is refused before any dialog opens.
    actions[TaskListPage::EDIT]->trigger();
    EXPECT_EQ(WindowInstallation::shown_titled(QStringLiteral("任务正在运行")).size(), 1);

    // Ticks both rows, the running task included, so that a single delete has to treat the two
    // differently.
    page.select_all_button()->click();
    dialogs::queue_answer(QStringLiteral("yes"));
    page.delete_button()->click();
    const auto shown = dialogs::shown();
    ASSERT_GE(shown.size(), 2);
    // The last two boxes are the question and the report. The question counts only the queued
    // task, because the running one is sorted out before anything is asked.
    EXPECT_EQ(shown[shown.size() - 2].text,
              QStringLiteral("确定删除以下 1 个任务表格吗？\n\n• 排队任务.xlsx\n\n将删除任务 Excel "
                             "和对应发布进度，但不会删除账号或浏览器分身。"));
    EXPECT_EQ(shown.last().title, QStringLiteral("部分任务未删除"));
    EXPECT_EQ(shown.last().text, QStringLiteral("以下任务仍在执行，未删除：\n• 运行任务.xlsx"));
    EXPECT_FALSE(QFileInfo::exists(queued));
    EXPECT_TRUE(QFileInfo::exists(running));
    EXPECT_FALSE(queue.task_active(queued));
    // Either form, null or an empty object, means that the store no longer knows the batch.
    EXPECT_TRUE(store->task_book().task_batch(QStringLiteral("排队任务.xlsx")).is_null() ||
                store->task_book().task_batch(QStringLiteral("排队任务.xlsx")).empty());
    // The task that could not be deleted stays ticked, and the deleted one leaves the selection.
    EXPECT_EQ(page.selection(), QSet<QString>{running});
    EXPECT_TRUE(window->log_panes().first()->toPlainText().contains(
        QStringLiteral("已删除任务：排队任务.xlsx")));

    // Only running tasks selected: nothing is asked.
    page.delete_button()->click();
    EXPECT_EQ(dialogs::shown().last().title, QStringLiteral("任务正在执行"));
}

// A start checks the pending rows first: the confirmation lists the problems and their count and
// the operator may start anyway; the pre-run check counts the problem rows of every task.
TEST_F(TaskList, StartsAskAboutProblemRowsAndThePreRunCheckCountsThem) {
    const QString a = QStringLiteral("甲");
    add_account(a);
    const Json settings = Json{{"__fake_plan", kWaitingPlan}};
    add_task(QStringLiteral("正常任务"), {a}, settings);
    const QString broken = add_task(QStringLiteral("问题任务"), {a}, settings);
    const QString media = dir.file(QStringLiteral("素材/问题任务/甲.mp4"));
    // Taking away the video of the task's only account makes its row a problem row, while the
    // workbook itself stays readable.
    ASSERT_TRUE(QFile::remove(media));
    WindowOptions options;
    options.worker = WorkerLaunch{QStringLiteral(CHENGLAN_FAKE_WORKER), {}, {}};
    options.find_chrome = []() -> QString { throw Error(QStringLiteral("没有找到 Chrome。")); };
    window = open_window(options);
    window->switch_page(MainWindow::TASKS);
    TaskListPage& page = *window->task_list();
    AccountTaskQueue& queue = window->services().task_queue;
    // Only the workbook with problems is listed; 正常任务 is checked as well but does not appear.
    const QString question =
        QStringLiteral(
            "任务表格中有 1 行待发布内容存在问题：\n\n问题任务.xlsx：\n第 2 "
            "行（甲）：素材不存在：") +
        media + QStringLiteral("\n\n仍然开始任务吗？有问题的行照常执行，素材缺失的行会发布失败。");

    // The settings page's start, for the ticked account (a good login is ticked at start):
    // going back starts nothing.
    ASSERT_EQ(window->selected_accounts().size(), 1);
    // No answer is queued here, and an unanswered question counts as going back.
    window->settings_page()->start_button()->click();
    ASSERT_FALSE(dialogs::shown().isEmpty());
    EXPECT_EQ(dialogs::shown().last().kind, QStringLiteral("warning_question"));
    EXPECT_EQ(dialogs::shown().last().title, QStringLiteral("任务表格检查"));
    EXPECT_EQ(dialogs::shown().last().text, question);
    // Queue and running tasks are both checked, because a start that went through could already
    // have moved on from the one to the other.
    EXPECT_TRUE(queue.task_queue().isEmpty());
    EXPECT_TRUE(queue.running_tasks().empty());

    // The task list's start: the same listing; "是" starts the task anyway.
    const int before = int(dialogs::shown().size());
    page.menu_actions(row_of(QStringLiteral("问题任务.xlsx")))[TaskListPage::START]->trigger();
    ASSERT_EQ(dialogs::shown().size(), before + 1);
    EXPECT_EQ(dialogs::shown().last().text, question);
    EXPECT_FALSE(queue.task_active(broken));
    // Two answers are needed now, the first for the list of problems and the second for the
    // question that comes before a real run.
    dialogs::queue_answer(QStringLiteral("yes"));
    dialogs::queue_answer(QStringLiteral("yes"));
    page.menu_actions(row_of(QStringLiteral("问题任务.xlsx")))[TaskListPage::START]->trigger();
    ASSERT_TRUE(pump_until([&] { return queue.task_running(broken); }, 20000))
        << dialogs::shown().last().text.toStdString();

    // The check is made while 问题任务 is running, and both workbooks are still counted and examined.
    window->preflight_button()->click();
    const auto reports = WindowInstallation::shown_titled(QStringLiteral("运行前检测"));
    ASSERT_EQ(reports.size(), 1);
    // Each workbook gets a line of its own, with a tick or the number of problem rows. The text of
    // the Chrome error appears at the end, under what needs attention.
    EXPECT_EQ(reports[0].text,
              QStringLiteral("Chrome：异常\n账号：1 个\n任务表格：2 个\n\n任务表格检查：\n"
                             "✓ 正常任务.xlsx：未发现问题\n✗ 问题任务.xlsx：1 行有问题\n\n"
                             "需要处理：\n没有找到 Chrome。"));
}

TEST_F(TaskList, ThePoolShowsTheLatestRecordOfEveryRow) {
    add_account(QStringLiteral("甲"));
    add_account(QStringLiteral("乙"));
    // The workbook gets one row for each account: row 0 for 甲 and row 1 for 乙. Progress and
    // records below refer to these numbers, which start at 0.
    const QString path =
        add_task(QStringLiteral("池任务"), {QStringLiteral("甲"), QStringLiteral("乙")});
    const QString file = QFileInfo(path).fileName();
    TaskListPage& page = open();
    PublishRecordStore& records = window->services().publish_record_store;
    // Row 0: completed in the progress, no record. Row 1: success, then a newer failure.
    store->task_book().set_task_progress(file, {0}, 2);
    records.add(QStringLiteral("池任务"), path, QStringLiteral("乙"), 1, QStringLiteral("x.mp4"),
                QStringLiteral("本地发布"), QStringLiteral("成功"));
    // The account is written with spaces around it on purpose. If names were compared without
    // trimming, this newer failure would not be matched to 乙 and the older success would stay on
    // display.
    records.add(QStringLiteral("池任务"), path, QStringLiteral(" 乙 "), 1, QStringLiteral("x.mp4"),
                QStringLiteral("本地发布"), QStringLiteral("失败"), QStringLiteral("发布校验"),
                QStringLiteral("作品列表没有找到"), QStringLiteral("稍后在创作者中心核对"));

    // Stays empty unless the callback runs, so the check after the click also proves that the
    // dialog really opened.
    std::optional<QString> summary;
    // The callback is queued first and runs when the click on the pool button opens the dialog;
    // its return value stands for how the operator closed it.
    dialogs::queue_dialog([&](QDialog& d) {
        // A cast to a reference throws when another kind of dialog opens, so the wrong one cannot
        // pass unnoticed.
        auto& pool = dynamic_cast<TaskPoolDialog&>(d);
        EXPECT_EQ(pool.windowTitle(), QStringLiteral("任务池 - 池任务.xlsx"));
        QTableWidget* table = pool.table();
        EXPECT_EQ(table->rowCount(), 2);
        // Column 7 holds the status and column 8 the reason. Row 0 has no record, so its success
        // comes from the progress alone and there is no reason to show.
        EXPECT_EQ(table->item(0, 7)->text(), QStringLiteral("发布成功"));
        EXPECT_TRUE(table->item(0, 8)->text().isEmpty());
        EXPECT_EQ(table->item(1, 7)->text(), QStringLiteral("发布失败"));
        EXPECT_EQ(table->item(1, 7)->foreground().color(), QColor(QStringLiteral("#df3f3a")));
        EXPECT_EQ(table->item(1, 8)->text(), QStringLiteral("发布校验：作品列表没有找到"));
        EXPECT_EQ(table->item(1, 8)->toolTip(),
                  QStringLiteral("发布校验：作品列表没有找到\n处理建议：稍后在创作者中心核对"));
        summary = pool.summary()->text();
        return int(QDialog::Accepted);
    });
    page.pool_button(0)->click();
    ASSERT_TRUE(summary.has_value());
    // A failed row counts as dealt with: one success and one failure make 2 / 2, with 0 still to
    // publish.
    EXPECT_EQ(*summary, QStringLiteral("总进度：2 / 2　成功 1　失败 1　待发布 0"));

    // Another program shuts the record store: the pool's refresh gives up at once, every second,
    // and keeps what it shows.
    dialogs::queue_dialog([&](QDialog& d) {
        auto& pool = dynamic_cast<TaskPoolDialog&>(d);
        QProcess holder;
        holder.start(
            QStringLiteral(CHENGLAN_RECORDS_HELPER),
            {QStringLiteral("hold-exclusive"), records.database_path(), QStringLiteral("8000")});
        // The helper prints its line once it holds the lock. Refreshing before that could find the
        // database still free and prove nothing.
        EXPECT_TRUE(holder.waitForReadyRead(10000));
        EXPECT_EQ(holder.readLine().trimmed(), QByteArray("locked"));
        QElapsedTimer timer;
        timer.start();
        pool.refresh_statuses();
        // The refresh blocks the window while it runs and is repeated every second, so a long wait
        // for the lock would freeze the dialog.
        EXPECT_LT(timer.elapsed(), 1000);
        EXPECT_EQ(pool.table()->item(1, 7)->text(), QStringLiteral("发布失败"));
        // The helper is ended before the dialog closes, so the next click finds the record store
        // free again.
        holder.kill();
        holder.waitForFinished(5000);
        return int(QDialog::Accepted);
    });
    page.pool_button(0)->click();

    // A workbook that cannot be read is named, and nothing opens.
    QFile::remove(path);
    // The path exists again but its content is no workbook, so the failure comes from reading it
    // and not from a missing file.
    write_file(path, "not a workbook");
    page.pool_button(0)->click();
    EXPECT_EQ(dialogs::shown().last().title, QStringLiteral("任务池读取失败"));
}

// Checks the rule behind the pool's status column without a window: a record for the same account
// and row decides, otherwise the completed set, and with neither the row is pending.
TEST(TaskPoolStatus, LatestRecordFirstThenProgress) {
    LatestRecords latest;
    // The key joins account and row, since the same row number may stand under another account.
    latest[{QStringLiteral("甲"), 2}] = Json{{"status", "失败"}};
    latest[{QStringLiteral("甲"), 3}] = Json{{"status", "成功"}};
    const QSet<int> completed = {1, 2};
    struct Case {
        int row;
        const char* account;
        const char* status;
    };
    // Row 0 has neither record nor progress and is pending. Row 1 is only in the completed set, so
    // it counts as published. Row 2 is completed too, but its failed record wins, and the spaces
    // around the account do not prevent the match. Row 3 succeeds for 甲 by its record alone, while
    // for 乙 that record does not apply and the row is pending.
    for (const Case& c :
         {Case{0, "甲", "待发布"}, Case{1, "甲", "发布成功"}, Case{2, " 甲 ", "发布失败"},
          Case{3, "甲", "发布成功"}, Case{3, "乙", "待发布"}}) {
        EXPECT_EQ(task_pool_status(c.row, QString::fromUtf8(c.account), latest, completed).status,
                  QString::fromUtf8(c.status))
            << c.row << c.account;
    }
}

}  // namespace
}  // namespace chenglan
