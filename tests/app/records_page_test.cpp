// The records page against a real record store, real workbooks and the window's queue with
// stand-in workers that wait until they are stopped, so a queued retry stays visible.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <memory>

#include "app/app_services.h"
#include "app/records_page.h"
#include "publish_records/failure_evidence.h"
#include "window_fixture.h"

namespace chenglan {
namespace {

using testing::WindowInstallation;
using testing::write_file;

// The values are the page's column indexes and are passed straight to the table, so their order
// has to match the header texts checked in the first test. CHECK and ACTIONS can hold cell
// widgets; the columns between them are read as plain items.
enum Column { CHECK, TIME, ACCOUNT, TASK, MEDIA, STATUS, TYPE, REASON, ACTIONS };

const QString kOk = QStringLiteral("成功");
const QString kFail = QStringLiteral("失败");
// A plan with the single step of waiting for a stop. Without it a fake worker could finish early,
// and a retry would leave the queue before a test had looked at it.
const Json kWaitingPlan = Json{{"steps", Json::array({Json{{"wait_stop", true}}})}};

// One publish record to store. Stage, reason and advice come last and default to null strings, so
// a success or a bare failure can leave them out of its braces.
struct Attempt {
    QString task_path;
    QString account;
    // Counted from 0 within the task workbook: a failure stored with row 1 comes back in the retry
    // settings as the index list [1].
    int row;
    QString status;
    QString media;
    QString stage = QString();
    QString reason = QString();
    QString advice = QString();
};

// Fixture for the tests below. The usual order is accounts and workbooks first, then
// open_window_only(), then record() calls, which need the window's store, and open_page() last, so
// that the page lists the records as it opens.
class RecordsPage : public ::testing::Test, public WindowInstallation {
  protected:
    // With the script on, tests queue their answers before the click that asks. The list of shown
    // dialogs grows through the whole test, so the expected sizes are running totals.
    void SetUp() override { dialogs::script_begin(); }
    // The page works on services the window owns, so it has to go first. The dialog script ends
    // last, after both destructors have run.
    void TearDown() override {
        page.reset();
        window.reset();
        dialogs::script_end();
    }

    // A workbook of one row per account whose workers wait until they are stopped.
    QString task(const QString& name, const QStringList& accounts) {
        Json settings = Json::object();
        settings["__fake_plan"] = kWaitingPlan;
        return add_task(name, accounts, settings);
    }

    PublishRecordStore& records() { return window->services().publish_record_store; }

    // Returns the new record's id. The task name comes from the file name, so "/任务/春季.xlsx" is
    // stored as "春季"; tests that only list or delete records can use a path with no file behind
    // it.
    qint64 record(const Attempt& a) {
        return records().add(QFileInfo(a.task_path).completeBaseName(), a.task_path, a.account,
                             a.row, a.media, QStringLiteral("本地视频"), a.status, a.stage,
                             a.reason, a.advice);
    }

    // Opens the window with the fake worker program and leaves the page closed, so a test can fill
    // the store before the page reads it for the first time.
    void open_window_only() {
        WindowOptions options;
        options.worker = WorkerLaunch{QStringLiteral(CHENGLAN_FAKE_WORKER), {}, {}};
        window = open_window(options);
    }

    // The hooks write into the fixture: log lines are collected and requests for the task page are
    // counted, which lets a test show that a refused retry triggered neither.
    PublishRecordsPage& open_page() {
        PublishRecordsPage::Hooks hooks;
        hooks.append_log = [this](const QString& line) { logs << line; };
        hooks.show_task_page = [this] { ++task_page_shown; };
        // Decided once, when the page is built, so a test has to set headless_choice before
        // open_page(). Without a value the hook stays empty and the page falls back to the stored
        // setting.
        if (headless_choice) hooks.headless_choice = [this] { return headless_choice; };
        page = std::make_unique<PublishRecordsPage>(window->services(), hooks);
        // With rows 60 pixels high, 900 pixels have room for fewer than 15 below the header and
        // the controls. Tests with a handful of records therefore get all their cell widgets at
        // once, while the test with 40 has to scroll.
        page->resize(1400, 900);
        page->show();
        QApplication::processEvents();
        return *page;
    }

    // Needs an item in each row of the column, which holds for TIME to REASON. The texts come in
    // table order, so comparing the list checks both content and sorting.
    QStringList column(int c) const {
        QStringList texts;
        for (int r = 0; r < page->table()->rowCount(); ++r)
            texts << page->table()->item(r, c)->text();
        return texts;
    }
    // Gives the first match, or -1 when the media is not listed. A refresh can move rows, so tests
    // look a row up again instead of keeping its number.
    int row_of(const QString& media) const { return column(MEDIA).indexOf(media); }
    // The check box sits inside a holder widget. The result is null for a row that has no holder
    // yet, as happens far below the visible part of the list.
    QCheckBox* box(int row) const {
        QWidget* holder = page->table()->cellWidget(row, CHECK);
        return holder ? holder->findChild<QCheckBox*>() : nullptr;
    }
    // Takes the first button found in the cell, whatever its text, so it suits lists without
    // evidence. Where a cell may also offer "查看现场", button_in() picks by text.
    QPushButton* retry_in(int row) const {
        QWidget* holder = page->table()->cellWidget(row, ACTIONS);
        return holder ? holder->findChild<QPushButton*>() : nullptr;
    }
    QPushButton* button_in(int row, const QString& text) const {
        QWidget* holder = page->table()->cellWidget(row, ACTIONS);
        if (!holder) return nullptr;
        for (QPushButton* button : holder->findChildren<QPushButton*>()) {
            if (button->text() == text) return button;
        }
        return nullptr;
    }
    // A hidden label counts as no notice, even if it still holds old text. Visibility is judged
    // relative to the page, so the result does not depend on the window around it.
    QString notice() const {
        auto* label = page->findChild<QLabel*>(QStringLiteral("records_notice"));
        return label && label->isVisibleTo(page.get()) ? label->text() : QString();
    }

    // Looks among the running tasks first and then among the waiting ones, since a retry may
    // already have started by the time the test asks. The pointer leads into the queue's own
    // containers, so use it before the queue changes again.
    const AccountTaskContext* queued_or_running(const QString& task_path,
                                                const QString& account) const {
        const AccountTaskQueue& queue = window->services().task_queue;
        const QString key = account_task_key(task_path, account);
        const auto running = queue.running_tasks().find(key);
        if (running != queue.running_tasks().end()) return &running->second.context;
        const auto queued = queue.task_context().constFind(key);
        return queued != queue.task_context().constEnd() ? &*queued : nullptr;
    }
    // Adds running and waiting tasks, so the count stays the same whether or not a worker has
    // already picked up the retry.
    int account_tasks() const {
        const AccountTaskQueue& queue = window->services().task_queue;
        return int(queue.running_tasks().size()) + queue.task_queue().size();
    }

    // Declared before the page, so that member destruction, which runs in reverse order, would
    // also remove the page first.
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<PublishRecordsPage> page;
    QStringList logs;
    int task_page_shown = 0;
    std::optional<bool> headless_choice;
};

// Starts a second process that locks the database. The mode "hold" blocks writers but still lets
// the page read; "hold-exclusive" shuts readers out too.
std::unique_ptr<QProcess> hold_store(const QString& mode, const QString& database) {
    auto holder = std::make_unique<QProcess>();
    holder->start(QStringLiteral(CHENGLAN_RECORDS_HELPER),
                  {mode, database, QStringLiteral("8000")});
    // Waits for the helper to report "locked" before returning. Otherwise the test's next click
    // could reach the store before the lock was in place and succeed.
    EXPECT_TRUE(holder->waitForReadyRead(10000));
    EXPECT_EQ(holder->readLine().trimmed(), QByteArray("locked"));
    return holder;
}

// Waits for the process to be gone after the kill, because its file locks last until it has ended
// and the next step may need the store.
void release(QProcess& holder) {
    holder.kill();
    holder.waitForFinished(5000);
}

// Covers both ways a failure is superseded: by a later success (m1, then m2) and by a later
// failure (m3, then m4) of the same task, account and row.
TEST_F(RecordsPage, EachRecordShowsItsStateWithColourTooltipsAndAction) {
    add_account(QStringLiteral("甲"));
    add_account(QStringLiteral("乙"));
    const QString t = task(QStringLiteral("春季"), {QStringLiteral("甲"), QStringLiteral("乙")});
    open_window_only();
    // Row 0 failed, then succeeded; row 1 failed twice.
    record({t, QStringLiteral("甲"), 0, kFail, QStringLiteral("m1"), QStringLiteral("上传视频"),
            QStringLiteral("上传超时"), QStringLiteral("请检查网络")});
    record({t, QStringLiteral("甲"), 0, kOk, QStringLiteral("m2")});
    record({t, QStringLiteral("乙"), 1, kFail, QStringLiteral("m3"), QString(),
            QStringLiteral("找不到按钮")});
    record({t, QStringLiteral("乙"), 1, kFail, QStringLiteral("m4"), QStringLiteral("发布"),
            QStringLiteral("再次失败"), QStringLiteral("请重试")});
    PublishRecordsPage& p = open_page();
    QTableWidget* table = p.table();

    QStringList headers;
    for (int c = 0; c < table->columnCount(); ++c)
        headers << table->horizontalHeaderItem(c)->text();
    EXPECT_EQ(headers, (QStringList{"选择", "发布时间", "发布账号", "任务名称", "视频信息",
                                    "发布状态", "发布类型", "失败原因", "操作"}));
    EXPECT_EQ(table->columnWidth(CHECK), 62);
    // The narrow width, for a list in which no failure has saved evidence. With evidence the
    // column is expected at 196, to hold a second button.
    EXPECT_EQ(table->columnWidth(ACTIONS), 86);
    EXPECT_EQ(table->horizontalHeader()->sectionResizeMode(MEDIA), QHeaderView::Stretch);
    EXPECT_EQ(table->horizontalHeader()->sectionResizeMode(STATUS), QHeaderView::ResizeToContents);
    EXPECT_EQ(table->verticalHeader()->defaultSectionSize(), 60);

    // Newest first: m1 to m4 were recorded in that order, so table row 0 is m4 and table row 3 is
    // m1. The checks by number below rely on this; table row 2 is the only success.
    ASSERT_EQ(column(MEDIA), (QStringList{"m4", "m3", "m2", "m1"}));
    EXPECT_EQ(column(ACCOUNT), (QStringList{"乙", "乙", "甲", "甲"}));
    EXPECT_EQ(column(TASK), (QStringList{"春季", "春季", "春季", "春季"}));
    EXPECT_EQ(column(STATUS), (QStringList{kFail, kFail, kOk, kFail}));
    EXPECT_EQ(column(TYPE).front(), QStringLiteral("本地视频"));
    EXPECT_EQ(table->item(0, TIME)->text().size(), 19);  // yyyy-MM-dd HH:mm:ss
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(table->item(r, STATUS)->foreground().color(),
                  QColor(r == 2 ? "#25a56a" : "#e6534d"));
        for (int c : {TIME, ACCOUNT, TASK, MEDIA, STATUS, TYPE}) {
            EXPECT_EQ(table->item(r, c)->toolTip(), table->item(r, c)->text());
        }
        ASSERT_NE(box(r), nullptr);
        EXPECT_FALSE(box(r)->isChecked());
    }
    // The tooltip joins stage, reason and advice with line breaks and leaves out empty parts. So
    // m3, which has only a reason, gives one line without blank ones, and the success gives
    // nothing.
    EXPECT_EQ(table->item(0, REASON)->toolTip(), QStringLiteral("发布\n再次失败\n请重试"));
    EXPECT_EQ(table->item(1, REASON)->toolTip(), QStringLiteral("找不到按钮"));
    EXPECT_EQ(table->item(2, REASON)->toolTip(), QString());
    EXPECT_EQ(table->item(3, REASON)->toolTip(), QStringLiteral("上传视频\n上传超时\n请检查网络"));

    // Only the newer failure of row 1 is retried; the rest say why not.
    ASSERT_NE(retry_in(0), nullptr);
    EXPECT_EQ(retry_in(0)->text(), QStringLiteral("重发"));
    // Table rows 1 and 3 are m3 and m1, both superseded. Their action cell is a plain item with an
    // explanation, not a widget, so no button can be found there.
    for (int r : {1, 3}) {
        EXPECT_EQ(table->cellWidget(r, ACTIONS), nullptr);
        EXPECT_EQ(table->item(r, ACTIONS)->text(), QStringLiteral("已处理"));
        EXPECT_EQ(table->item(r, ACTIONS)->toolTip(),
                  QStringLiteral("该视频已有更新的发布结果，无需再次重发这条旧记录。"));
        EXPECT_EQ(table->item(r, ACTIONS)->textAlignment(), int(Qt::AlignCenter));
    }
    EXPECT_EQ(table->item(2, ACTIONS)->text(), QStringLiteral("—"));
    EXPECT_EQ(table->item(2, ACTIONS)->textAlignment(), int(Qt::AlignCenter));

    EXPECT_EQ(p.search_field()->placeholderText(),
              QStringLiteral("搜索账号、任务名称、视频路径或失败原因"));
    QStringList statuses;
    for (int i = 0; i < p.status_filter()->count(); ++i) statuses << p.status_filter()->itemText(i);
    EXPECT_EQ(statuses, (QStringList{"全部状态", "成功", "失败"}));
    EXPECT_EQ(p.retry_button()->text(), QStringLiteral("一键重发失败"));
    EXPECT_EQ(p.retry_button()->objectName(), QStringLiteral("primary"));
    EXPECT_EQ(p.delete_button()->objectName(), QStringLiteral("danger"));
    EXPECT_EQ(p.clear_button()->objectName(), QStringLiteral("danger"));
    EXPECT_EQ(notice(), QString());
}

// Shows the four ways to refresh the list: Enter in the search field, the query button, a change
// of the status box, and a status change that also picks up records added since.
TEST_F(RecordsPage, SearchAndStatusFilterRefresh) {
    const QString t = QStringLiteral("/任务/春季.xlsx");
    open_window_only();
    record({t, QStringLiteral("甲号"), 0, kOk, QStringLiteral("/素材/a.mp4")});
    // The reason is written in mixed case, so finding it with the keyword "timeout" proves that
    // the search ignores case and covers the failure reason.
    record({t, QStringLiteral("乙号"), 1, kFail, QStringLiteral("/素材/b.mp4"),
            QStringLiteral("上传"), QStringLiteral("Upload TIMEOUT")});
    record({t, QStringLiteral("甲号"), 2, kFail, QStringLiteral("/素材/c.mp4")});
    PublishRecordsPage& p = open_page();
    QLineEdit* search = p.search_field();
    const auto press_enter = [search] {
        // Sent straight to the field, so the test needs no keyboard focus, and handled before
        // sendEvent() returns, so the table can be checked right after.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(search, &press);
    };

    struct Case {
        QString keyword;
        int status;  // index in the box; every change refreshes on its own
        bool by_enter;
        QStringList expected;
    };
    // The cases run in sequence on one page. "甲号" alone finds c and a, and with status 2 (失败) only
    // c. A keyword of two spaces counts as none, so status 1 (成功) then lists just a.
    const std::vector<Case> cases = {
        {QStringLiteral("甲号"), 0, true, {"/素材/c.mp4", "/素材/a.mp4"}},
        {QStringLiteral("甲号"), 2, true, {"/素材/c.mp4"}},
        {QStringLiteral("timeout"), 0, false, {"/素材/b.mp4"}},
        {QStringLiteral("  "), 1, false, {"/素材/a.mp4"}},
        {QString(), 0, true, {"/素材/c.mp4", "/素材/b.mp4", "/素材/a.mp4"}},
        {QStringLiteral("不存在"), 0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyword.toStdString() + " / " + std::to_string(c.status));
        // The text is set before the status, because a status change refreshes with whatever
        // keyword is there. In the first and last case the index does not change, so Enter or the
        // button alone has to bring the new list.
        search->setText(c.keyword);
        p.status_filter()->setCurrentIndex(c.status);
        if (c.by_enter) {
            press_enter();
        } else {
            p.query_button()->click();
        }
        EXPECT_EQ(column(MEDIA), c.expected);
    }

    // A new record shows with the status box's next change alone.
    record({t, QStringLiteral("丙号"), 3, kOk, QStringLiteral("/素材/d.mp4")});
    search->clear();
    // The last case left the box at 0, so this is a real change and refreshes. The keyword had to
    // be cleared first, or "不存在" would still filter everything out.
    p.status_filter()->setCurrentIndex(1);
    EXPECT_EQ(column(MEDIA), (QStringList{"/素材/d.mp4", "/素材/a.mp4"}));
}

// Ticks belong to record ids, not to table rows or check box widgets, so they have to outlast both
// scrolling and the rebuilding of the table.
TEST_F(RecordsPage, TicksSurviveARefreshForTheRecordsStillListed) {
    const QString t = QStringLiteral("/任务/春季.xlsx");
    open_window_only();
    for (int i = 0; i < 40; ++i) {
        // Record m(i) gets id i + 1 in the fresh store, and odd numbers belong to 乙. So m39 is id
        // 40 of 乙, while m38 (id 39) and m0 (id 1) belong to 甲.
        record({t, i % 2 ? QStringLiteral("乙") : QStringLiteral("甲"), i, kFail,
                QStringLiteral("m%1").arg(i)});
    }
    PublishRecordsPage& p = open_page();
    QTableWidget* table = p.table();
    ASSERT_EQ(table->rowCount(), 40);
    // Rows far below the view get their widgets once they are scrolled to.
    EXPECT_EQ(table->cellWidget(39, CHECK), nullptr);
    table->scrollToBottom();
    QApplication::processEvents();
    ASSERT_NE(box(39), nullptr);
    ASSERT_NE(retry_in(39), nullptr);
    box(39)->setChecked(true);  // m0, the oldest
    table->scrollToTop();
    QApplication::processEvents();
    box(row_of("m39"))->setChecked(true);
    box(row_of("m38"))->setChecked(true);
    // The ids come in list order, newest first, although m0 was ticked before the others. Its tick
    // counts even though its row is scrolled out of view.
    EXPECT_EQ(p.selected_publish_record_ids(), (std::vector<qint64>{40, 39, 1}));

    p.refresh_publish_records();
    EXPECT_TRUE(box(row_of("m39"))->isChecked());
    EXPECT_TRUE(box(row_of("m38"))->isChecked());
    EXPECT_FALSE(box(row_of("m37"))->isChecked());
    EXPECT_EQ(p.selected_publish_record_ids(), (std::vector<qint64>{40, 39, 1}));

    // m38 (甲) leaves the list and loses its tick; m39 (乙) keeps it.
    p.search_field()->setText(QStringLiteral("乙"));
    p.query_button()->click();
    // The search for 乙 drops m0 as well as m38, since both belong to 甲. Of the ids 40, 39 and 1
    // only 40 is left.
    EXPECT_EQ(p.selected_publish_record_ids(), std::vector<qint64>{40});
    p.search_field()->clear();
    p.query_button()->click();
    // Listing all records again does not bring a lost tick back. Otherwise a later delete could
    // take records the operator no longer saw as chosen.
    EXPECT_EQ(p.selected_publish_record_ids(), std::vector<qint64>{40});
    EXPECT_FALSE(box(row_of("m38"))->isChecked());
}

// The dialog totals follow the clicks: one notice with nothing ticked, then two delete questions
// make 3, then two clear questions make 5. After each "no" the store or the list is checked for
// being unchanged.
TEST_F(RecordsPage, DeleteAndClearAskFirst) {
    const QString t = QStringLiteral("/任务/春季.xlsx");
    open_window_only();
    for (int i = 0; i < 4; ++i)
        record({t, QStringLiteral("甲"), i, kOk, QStringLiteral("m%1").arg(i)});
    PublishRecordsPage& p = open_page();

    p.delete_button()->click();
    auto shown = dialogs::shown();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].kind, QStringLiteral("information"));
    EXPECT_EQ(shown[0].title, QStringLiteral("未选择记录"));
    EXPECT_EQ(shown[0].text, QStringLiteral("请先勾选需要删除的记录。"));

    box(row_of("m1"))->setChecked(true);
    box(row_of("m3"))->setChecked(true);
    // Declining also keeps the ticks: the second click asks about the same two records without
    // ticking them again.
    dialogs::queue_answer(QStringLiteral("no"));
    p.delete_button()->click();
    EXPECT_EQ(records().list_records().size(), 4u);
    dialogs::queue_answer(QStringLiteral("yes"));
    p.delete_button()->click();
    shown = dialogs::shown();
    ASSERT_EQ(shown.size(), 3);
    EXPECT_EQ(shown[2].kind, QStringLiteral("question"));
    EXPECT_EQ(shown[2].title, QStringLiteral("删除发布记录"));
    EXPECT_EQ(shown[2].text,
              QStringLiteral("确定删除所选 2 条发布记录吗？\n不会删除任务表格、账号或素材文件。"));
    EXPECT_EQ(column(MEDIA), (QStringList{"m2", "m0"}));
    EXPECT_EQ(records().list_records().size(), 2u);
    // The deleted ids have to leave the selection too, or the next delete would count records that
    // no longer exist.
    EXPECT_TRUE(p.selected_publish_record_ids().empty());

    dialogs::queue_answer(QStringLiteral("no"));
    p.clear_button()->click();
    EXPECT_EQ(column(MEDIA), (QStringList{"m2", "m0"}));
    dialogs::queue_answer(QStringLiteral("yes"));
    p.clear_button()->click();
    shown = dialogs::shown();
    ASSERT_EQ(shown.size(), 5);
    EXPECT_EQ(shown[4].title, QStringLiteral("清空发布记录"));
    EXPECT_EQ(shown[4].text,
              QStringLiteral("确定清空全部发布历史吗？此操作不会删除任务表格或素材。"));
    EXPECT_EQ(p.table()->rowCount(), 0);
    EXPECT_TRUE(records().list_records().empty());
}

// Evidence is stored in a folder per record id under the application directory. The test follows
// it from the buttons in the list to its removal along with the records.
TEST_F(RecordsPage, FailuresWithEvidenceOfferItAndDeletingRecordsDeletesIt) {
    namespace evidence = failure_evidence;
    const QString t = QStringLiteral("/任务/春季.xlsx");
    const QString kScene = QStringLiteral("查看现场");
    const QString kSceneLine =
        QStringLiteral("已保存失败现场（截图、页面和日志），点击“查看现场”查看。");
    open_window_only();
    const qint64 superseded = record({t, QStringLiteral("甲"), 0, kFail, QStringLiteral("old"),
                                      QStringLiteral("发布"), QStringLiteral("超时")});
    const qint64 latest = record({t, QStringLiteral("甲"), 0, kFail, QStringLiteral("latest"),
                                  QStringLiteral("发布"), QStringLiteral("找不到按钮")});
    record({t, QStringLiteral("乙"), 1, kFail, QStringLiteral("bare"), QString(),
            QStringLiteral("上传失败")});
    const QString app_dir = paths.app_dir;
    // Evidence goes to both failures of 甲 but not to "bare". It has to be saved before the page
    // opens, as the page looks for it while listing.
    for (qint64 id : {superseded, latest}) {
        evidence::save(app_dir, id, {QByteArray("png"), QStringLiteral("about:blank"), {}},
                       Json::object(), {QStringLiteral("日志")});
    }
    PublishRecordsPage& p = open_page();
    QTableWidget* table = p.table();
    // Wider than the usual 86, because a retryable failure with evidence shows "重发" and "查看现场"
    // side by side.
    EXPECT_EQ(table->columnWidth(ACTIONS), 196);

    struct Case {
        const char* media;
        QString tooltip;
        bool retry;
        bool scene;
    } cases[] = {
        {"latest", QStringLiteral("发布\n找不到按钮\n") + kSceneLine, true, true},
        {"old", QStringLiteral("发布\n超时\n") + kSceneLine, false, true},
        {"bare", QStringLiteral("上传失败"), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.media);
        const int row = row_of(c.media);
        ASSERT_GE(row, 0);
        EXPECT_EQ(table->item(row, REASON)->toolTip(), c.tooltip);
        EXPECT_EQ(button_in(row, QStringLiteral("重发")) != nullptr, c.retry);
        QPushButton* scene = button_in(row, kScene);
        // Stops the test on a mismatch, so the checks inside the branch below run exactly for the
        // rows that should have the button.
        ASSERT_EQ(scene != nullptr, c.scene);
        if (scene) {
            EXPECT_TRUE(scene->isEnabled());
            EXPECT_EQ(scene->text(), kScene);
        }
    }
    // The superseded failure still says why it has no "重发".
    auto* handled = table->cellWidget(row_of("old"), ACTIONS)->findChild<QLabel*>();
    // With a scene button the cell holds a widget, so "已处理" is now a label inside it, not the text
    // of a table item as in a list without evidence.
    ASSERT_NE(handled, nullptr);
    EXPECT_EQ(handled->text(), QStringLiteral("已处理"));
    EXPECT_EQ(handled->toolTip(),
              QStringLiteral("该视频已有更新的发布结果，无需再次重发这条旧记录。"));

    // Deleting refused by the operator keeps the folder; deleting takes it.
    box(row_of("latest"))->setChecked(true);
    dialogs::queue_answer(QStringLiteral("no"));
    p.delete_button()->click();
    EXPECT_TRUE(evidence::exists(app_dir, latest));
    dialogs::queue_answer(QStringLiteral("yes"));
    p.delete_button()->click();
    EXPECT_FALSE(evidence::exists(app_dir, latest));
    // Only the folder of the deleted id may go. The older failure shares task, account and row
    // with it, but its record stays and so must its evidence.
    EXPECT_TRUE(evidence::exists(app_dir, superseded));
    EXPECT_EQ(column(MEDIA), (QStringList{"bare", "old"}));

    // Evidence the page did not list (a record of another search) goes with the clearing too.
    evidence::save(app_dir, 99, {}, Json::object(), {});
    dialogs::queue_answer(QStringLiteral("yes"));
    p.clear_button()->click();
    EXPECT_TRUE(records().list_records().empty());
    // The whole evidence root is gone, including the folder for id 99, which no record in this
    // store has. Clearing therefore cannot work by walking through the listed ids.
    EXPECT_FALSE(QFileInfo::exists(evidence::root(app_dir)));
    EXPECT_EQ(table->columnWidth(ACTIONS), 86);
}

// Evidence may be removed only after the store has deleted the records. If it went first, a locked
// store would leave a listed failure without its evidence.
TEST_F(RecordsPage, EvidenceStaysWhenTheRecordsCannotBeDeleted) {
    const QString t = QStringLiteral("/任务/春季.xlsx");
    open_window_only();
    const qint64 id = record({t, QStringLiteral("甲"), 0, kFail, QStringLiteral("m0")});
    failure_evidence::save(paths.app_dir, id, {}, Json::object(), {});
    PublishRecordsPage& p = open_page();
    box(row_of("m0"))->setChecked(true);
    auto holder = hold_store(QStringLiteral("hold"), records().database_path());
    // Both buttons ask before they touch the store, so each round needs its own "yes"; the warning
    // then is the last dialog. The refused delete leaves the tick and the record in place for the
    // clearing that follows.
    for (QPushButton* button : {p.delete_button(), p.clear_button()}) {
        dialogs::queue_answer(QStringLiteral("yes"));
        button->click();
        EXPECT_EQ(dialogs::shown().last().title, QStringLiteral("发布记录库被占用"));
        EXPECT_TRUE(failure_evidence::exists(paths.app_dir, id));
    }
    release(*holder);
}

// Four records shrink to one retry: 甲's failure m1 was followed by the success m2, and 乙's m3 by
// the newer failure m4. Only m4 is left, which is why the question speaks of 1 video.
TEST_F(RecordsPage, RetryQueuesTheLatestFailureOfEachRowAsARealRunOnceOnly) {
    const Account jia = add_account(QStringLiteral("甲"));
    add_account(QStringLiteral("乙"));
    const QString t = task(QStringLiteral("春季"), {QStringLiteral("甲"), QStringLiteral("乙")});
    open_window_only();
    record({t, QStringLiteral("甲"), 0, kFail, QStringLiteral("m1")});
    record({t, QStringLiteral("甲"), 0, kOk, QStringLiteral("m2")});
    record({t, QStringLiteral("乙"), 1, kFail, QStringLiteral("m3")});
    record({t, QStringLiteral("乙"), 1, kFail, QStringLiteral("m4")});
    // Set before the page opens, or the hook would not be installed. The next test shows that the
    // stored setting is true, so false here can only come from the hook.
    headless_choice = false;
    PublishRecordsPage& p = open_page();

    // Together with the time read after the click, this brackets the millisecond stamp inside the
    // retry's id without fixing an exact value.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    dialogs::queue_answer(QStringLiteral("yes"));
    p.retry_button()->click();  // nothing ticked: every retryable failure
    auto shown = dialogs::shown();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].title, QStringLiteral("确认重发失败项"));
    EXPECT_EQ(
        shown[0].text,
        QStringLiteral("即将按原账号和原任务设置重新发布 1 条失败视频。\n只执行这些失败行，不会"
                       "发布任务表中尚未执行的其他视频。\n\n是否继续真实发布？"));
    EXPECT_EQ(queued_or_running(t, jia.name), nullptr);  // its failure was published since
    const AccountTaskContext* retry = queued_or_running(t, QStringLiteral("乙"));
    ASSERT_NE(retry, nullptr);
    EXPECT_FALSE(retry->dry_run);
    EXPECT_FALSE(retry->headless);
    EXPECT_FALSE(retry->turn_size.has_value());
    // The context carries both rows of the workbook; the index list [1] in the settings is what
    // limits the run to 乙's row.
    EXPECT_EQ(retry->rows.size(), 2);
    EXPECT_EQ(retry->settings.value("retry_row_indices", Json()), Json::array({1}));
    // The id has the form retry:milliseconds:account. The split gives three parts because the
    // account name used here contains no colon.
    const QStringList id = retry->logical_task_id.split(QLatin1Char(':'));
    ASSERT_EQ(id.size(), 3);
    EXPECT_EQ(id[0], QStringLiteral("retry"));
    EXPECT_GE(id[1].toLongLong(), before);
    EXPECT_LE(id[1].toLongLong(), QDateTime::currentMSecsSinceEpoch());
    EXPECT_EQ(id[2], QStringLiteral("乙"));
    EXPECT_EQ(logs, QStringList{QStringLiteral("已将 1 个账号的失败视频加入重发队列")});
    EXPECT_EQ(task_page_shown, 1);

    // Again from the row's own button while that account task still runs: nothing new.
    ASSERT_EQ(row_of("m4"), 0);
    ASSERT_NE(retry_in(0), nullptr);
    dialogs::queue_answer(QStringLiteral("yes"));
    retry_in(0)->click();
    shown = dialogs::shown();
    // One question from the first retry, then a second question and the warning. The page asks
    // before it finds out that the account task is already there.
    ASSERT_EQ(shown.size(), 3);
    EXPECT_TRUE(shown[1].text.startsWith(QStringLiteral("即将按原账号和原任务设置重新发布 1 条")));
    EXPECT_EQ(shown[2].kind, QStringLiteral("warning"));
    EXPECT_EQ(shown[2].title, QStringLiteral("重发未加入队列"));
    EXPECT_EQ(shown[2].text,
              QStringLiteral("所选失败记录对应的任务、账号或任务行已变化，请查看运行日志。"));
    EXPECT_EQ(account_tasks(), 1);
    EXPECT_EQ(task_page_shown, 1);
    EXPECT_EQ(logs.size(), 1);
}

// Ticks narrow the retry but never widen it: a ticked record is taken only if it is still the
// latest failure of its row. "old" and "jia" share row 0 of 甲, so "old" is out.
TEST_F(RecordsPage, OneClickRetryTakesTheTickedRecordsThatAreStillRetryable) {
    add_account(QStringLiteral("甲"));
    add_account(QStringLiteral("乙"));
    const QString t = task(QStringLiteral("春季"), {QStringLiteral("甲"), QStringLiteral("乙")});
    open_window_only();
    record({t, QStringLiteral("甲"), 0, kFail, QStringLiteral("old")});
    record({t, QStringLiteral("乙"), 1, kFail, QStringLiteral("yi")});
    record({t, QStringLiteral("甲"), 0, kFail, QStringLiteral("jia")});
    PublishRecordsPage& p = open_page();

    // Only a superseded failure ticked: nothing to retry, nothing asked.
    box(row_of("old"))->setChecked(true);
    p.retry_button()->click();
    auto shown = dialogs::shown();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].kind, QStringLiteral("information"));
    EXPECT_EQ(shown[0].title, QStringLiteral("没有可重发内容"));
    EXPECT_EQ(shown[0].text, QStringLiteral("当前没有仍处于失败状态的最新发布记录。"));
    EXPECT_EQ(account_tasks(), 0);

    // With 乙's ticked too, only 乙 goes.
    box(row_of("yi"))->setChecked(true);
    dialogs::queue_answer(QStringLiteral("yes"));
    p.retry_button()->click();
    ASSERT_EQ(dialogs::shown().size(), 2);
    // The leading space is part of the match, so that a count such as 11 would not pass for 1.
    EXPECT_TRUE(dialogs::shown()[1].text.contains(QStringLiteral(" 1 条失败视频")));
    EXPECT_NE(queued_or_running(t, QStringLiteral("乙")), nullptr);
    EXPECT_EQ(queued_or_running(t, QStringLiteral("甲")), nullptr);

    // Nothing ticked: both latest failures are offered; 乙 still runs, so only 甲 is added.
    box(row_of("old"))->setChecked(false);
    // With any tick left the retry would stay limited to the ticked records; only an empty
    // selection means every retryable failure.
    box(row_of("yi"))->setChecked(false);
    dialogs::queue_answer(QStringLiteral("no"));
    p.retry_button()->click();
    EXPECT_EQ(account_tasks(), 1);  // No queues nothing
    dialogs::queue_answer(QStringLiteral("yes"));
    p.retry_button()->click();
    shown = dialogs::shown();
    ASSERT_EQ(shown.size(), 4);
    // The question counts the failures chosen, not the tasks that will be added, so it says 2
    // although 乙 is still busy. One account was added, so no warning follows and the total stays
    // at 4.
    EXPECT_TRUE(shown[3].text.contains(QStringLiteral(" 2 条失败视频")));
    const AccountTaskContext* jia = queued_or_running(t, QStringLiteral("甲"));
    ASSERT_NE(jia, nullptr);
    EXPECT_EQ(jia->settings.value("retry_row_indices", Json()), Json::array({0}));
    EXPECT_TRUE(jia->headless);  // the stored setting without a settings page
    EXPECT_EQ(account_tasks(), 2);
    // The second line says 1 account, not 2, because the log counts what really entered the queue.
    EXPECT_EQ(logs, (QStringList{QStringLiteral("已将 1 个账号的失败视频加入重发队列"),
                                 QStringLiteral("已将 1 个账号的失败视频加入重发队列")}));
}

// Each record breaks a different link between a failure and its task: the workbook, the account,
// the row, or the path itself. None may be queued, and one log line has to explain them all.
TEST_F(RecordsPage, FailuresWhoseTaskAccountOrRowIsGoneAreSkippedWithTheirNotes) {
    add_account(QStringLiteral("甲"));
    add_account(QStringLiteral("丁"));
    const QString kept = task(QStringLiteral("保留"), {QStringLiteral("甲")});
    const QString deleted = task(QStringLiteral("已删"), {QStringLiteral("甲")});
    const QString broken = task(QStringLiteral("损坏"), {QStringLiteral("甲")});
    // The workbook's only row belongs to 丁, while record "f" names 甲 for it. 甲 does exist, so the
    // account check passes and only the comparison with the row can stop the retry.
    const QString other = task(QStringLiteral("换号"), {QStringLiteral("丁")});
    open_window_only();
    record({deleted, QStringLiteral("甲"), 0, kFail, QStringLiteral("a")});
    record({kept, QStringLiteral("乙"), 0, kFail, QStringLiteral("b")});  // no such account
    record({kept, QStringLiteral("甲"), 5, kFail, QStringLiteral("c")});  // no such row
    record({broken, QStringLiteral("甲"), 0, kFail, QStringLiteral("d")});
    record({QString(), QStringLiteral("甲"), 0, kFail, QStringLiteral("e")});
    record({other, QStringLiteral("甲"), 0, kFail, QStringLiteral("f")});  // the row is 丁's now
    record({deleted, QStringLiteral("甲"), 1, kFail, QStringLiteral("g")});
    ASSERT_TRUE(QFile::remove(deleted));
    // The file still exists, so this record gets past the check for a missing workbook and fails
    // only when the workbook is read.
    write_file(broken, "not a workbook");
    // The reader's own message is fetched here and put into the expected log line, so the test
    // does not depend on its wording.
    QString read_error;
    try {
        window->services().task_service.read_task(broken);
    } catch (const std::exception& e) {
        read_error = QString::fromUtf8(e.what());
    }
    ASSERT_FALSE(read_error.isEmpty());
    PublishRecordsPage& p = open_page();

    dialogs::queue_answer(QStringLiteral("yes"));
    p.retry_button()->click();
    EXPECT_EQ(account_tasks(), 0);
    EXPECT_EQ(task_page_shown, 0);
    ASSERT_EQ(logs.size(), 1);
    // Seven failures give six notes, because "a" and "g" share the missing workbook and it is
    // named once. Missing files and accounts come first (a, b, e), then what shows up on reading
    // the workbooks (c, d, f), each group in the order of recording.
    EXPECT_EQ(logs[0],
              QStringLiteral("失败重发跳过：已删.xlsx：任务表格不存在；保留.xlsx：账号“乙”不存在；"
                             "未知任务：任务表格不存在；保留.xlsx / 甲：原任务行已变化；"
                             "损坏.xlsx：读取失败（%1）；换号.xlsx / 甲：原任务行已变化")
                  .arg(read_error));
    const auto shown = dialogs::shown();
    ASSERT_EQ(shown.size(), 2);
    EXPECT_TRUE(shown[0].text.contains(QStringLiteral(" 7 条失败视频")));
    EXPECT_EQ(shown[1].title, QStringLiteral("重发未加入队列"));
}

// Goes through both kinds of lock. Under each, the rows on screen, the tick on m1 (id 2) and the
// stored records have to stay as they were.
TEST_F(RecordsPage, StoreLockedByAnotherProgramKeepsTheRowsAndLosesNothing) {
    const QString t = QStringLiteral("/任务/春季.xlsx");
    open_window_only();
    record({t, QStringLiteral("甲"), 0, kFail, QStringLiteral("m0")});
    record({t, QStringLiteral("甲"), 1, kOk, QStringLiteral("m1")});
    PublishRecordsPage& p = open_page();
    box(row_of("m1"))->setChecked(true);
    const QString database = records().database_path();

    // Readers shut out: the refresh gives up quickly, keeps the rows and their ticks, and says so.
    auto holder = hold_store(QStringLiteral("hold-exclusive"), database);
    for (int attempt = 0; attempt < 2; ++attempt) {
        QElapsedTimer timer;
        timer.start();
        p.query_button()->click();
        // The click returns only when the refresh has given up, so this time is how long the
        // operator's window would stand still. The second round shows that a failed refresh leaves
        // the page able to fail the same way again.
        EXPECT_LT(timer.elapsed(), 3000);
        EXPECT_EQ(column(MEDIA), (QStringList{"m1", "m0"}));
        EXPECT_EQ(p.selected_publish_record_ids(), std::vector<qint64>{2});
        EXPECT_EQ(notice(),
                  QStringLiteral(
                      "发布记录库正被其他程序占用，暂时无法刷新；当前显示的是上次读取的记录。"));
    }
    dialogs::queue_answer(QStringLiteral("yes"));
    p.retry_button()->click();
    EXPECT_EQ(dialogs::shown().last().title, QStringLiteral("发布记录库被占用"));
    // The exclusive lock has to be gone before the next helper starts, or that one could not take
    // its own lock and report it.
    release(*holder);

    // A writer holds the lock: deleting and clearing warn and keep every record.
    holder = hold_store(QStringLiteral("hold"), database);
    // The tick on m1 has survived the failed refreshes, so the delete button has a record to ask
    // about without ticking again.
    dialogs::queue_answer(QStringLiteral("yes"));
    p.delete_button()->click();
    dialogs::Shown last = dialogs::shown().last();
    EXPECT_EQ(last.kind, QStringLiteral("warning"));
    EXPECT_EQ(last.title, QStringLiteral("发布记录库被占用"));
    EXPECT_EQ(
        last.text,
        QStringLiteral("发布记录库正被其他程序占用，暂时无法删除，所选记录都还在。请稍后再试。"));
    dialogs::queue_answer(QStringLiteral("yes"));
    p.clear_button()->click();
    last = dialogs::shown().last();
    EXPECT_EQ(last.text,
              QStringLiteral("发布记录库正被其他程序占用，暂时无法清空，记录都还在。请稍后再试。"));
    // Reading beside a writer works, so the page is current again.
    p.query_button()->click();
    // Checked while the writer still holds its lock: a successful read is enough to remove the
    // notice, the lock need not end first.
    EXPECT_EQ(notice(), QString());
    release(*holder);
    // Read straight from the store after the release, so this shows that neither refused action
    // was carried out later.
    EXPECT_EQ(records().list_records().size(), 2u);
    EXPECT_EQ(column(MEDIA), (QStringList{"m1", "m0"}));
    EXPECT_EQ(p.selected_publish_record_ids(), std::vector<qint64>{2});
}

}  // namespace
}  // namespace chenglan
