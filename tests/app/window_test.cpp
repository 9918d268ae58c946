/*
 * Drives the pagination bar, the brand image label and the main window through their own widgets
 * and compares texts, sizes and button states with fixed expectations. The first tests build bare
 * widgets; the window tests use the fixture, which supplies a fresh installation folder, a store
 * and scripted message boxes. Those that need accounts and tasks put them in the store before the
 * window opens, because the window is built on that same store. Results are then read back from
 * labels and table cells, or from the log and configuration files on disk.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTableWidget>

#include "app/app_paths.h"
#include "app/brand_image_label.h"
#include "app/main_window.h"
#include "app/pagination_bar.h"
#include "app/settings_page.h"
#include "product/app_constants.h"
#include "services/config/json_store.h"
#include "services/tasks/task_service.h"
#include "test_support/temp_dir.h"
#include "window_fixture.h"

using namespace chenglan;
using chenglan::testing::read_file;
using chenglan::testing::TempDir;

TEST(PaginationBar, PagesAndLabels) {
    // One row is a bar state and what it must show. 21 rows at size 10 give 3 pages, and page 3
    // holds only 21 - 20 = 1 row. Zero rows still count as page 1 of 1, with both buttons off.
    struct Case {
        int rows;
        int size_index;  // of 10, 30, 50, 100, 全部
        int next_clicks;
        int expect_page, expect_pages, expect_rows_on_page;
        bool prev_enabled, next_enabled;
    } cases[] = {
        {21, 0, 0, 1, 3, 10, false, true},
        {21, 0, 2, 3, 3, 1, true, false},
        {21, 0, 5, 3, 3, 1, true, false},  // stays on the last page
        {21, 4, 0, 1, 1, 21, false, false},
        {0, 0, 0, 1, 1, 0, false, false},
        {30, 1, 0, 1, 1, 30, false, false},
    };
    for (const auto& c : cases) {
        // The 0 in the size list is the "全部" entry: with it, 21 rows make a single page of 21.
        PaginationBar bar(10, {10, 30, 50, 100, 0});
        bar.select_size_index(c.size_index);
        QList<int> rows;
        for (int i = 0; i < c.rows; ++i) rows.append(i);
        bar.set_total(c.rows);
        for (int i = 0; i < c.next_clicks; ++i) bar.next_page();
        // The slice is taken before the page is checked because page_slice can itself move the
        // page, as the next test shows. Here the list is as long as the total, so the page stays
        // put.
        const QList<int> page = bar.page_slice(rows);
        SCOPED_TRACE(::testing::Message() << c.rows << " rows, size index " << c.size_index);
        EXPECT_EQ(bar.page(), c.expect_page);
        EXPECT_EQ(bar.page_count(), c.expect_pages);
        EXPECT_EQ(page.size(), c.expect_rows_on_page);
        EXPECT_EQ(bar.page_label()->text(),
                  QStringLiteral("第 %1 / %2 页").arg(c.expect_page).arg(c.expect_pages));
        EXPECT_EQ(bar.total_label()->text(), QStringLiteral("共 %1 条").arg(c.rows));
        EXPECT_EQ(bar.previous_button()->isEnabled(), c.prev_enabled);
        EXPECT_EQ(bar.next_button()->isEnabled(), c.next_enabled);
    }
}

TEST(PaginationBar, SignalsAndShrinkingRows) {
    PaginationBar bar(15, {15, 30, 50, 100, 0});
    EXPECT_EQ(bar.size_box()->currentText(), QStringLiteral("15 条/页"));
    EXPECT_EQ(bar.size_box()->itemText(4), QStringLiteral("全部"));
    int changes = 0;
    // Connected before the first set_total, so the counts below also prove which calls emit
    // nothing: after set_total and two page turns the count is 2, not 3.
    QObject::connect(&bar, &PaginationBar::changed, [&] { ++changes; });

    bar.set_total(40);
    bar.next_page();
    bar.next_page();
    EXPECT_EQ(bar.page(), 3);
    EXPECT_EQ(changes, 2);
    bar.next_page();  // already last: no signal
    EXPECT_EQ(changes, 2);

    // The bar still stands on page 3 of 40 rows. Five rows fill only one page, so page_slice falls
    // back to page 1 and returns all five instead of an empty page.
    QList<int> five = {1, 2, 3, 4, 5};
    EXPECT_EQ(bar.page_slice(five), five);
    EXPECT_EQ(bar.page(), 1);

    // The count goes from 2 to 4 by the end: one for next_page, one for the size change. The fall
    // back to page 1 above and this set_total therefore add no signal.
    bar.set_total(40);
    bar.next_page();
    bar.select_size_index(1);  // size change: back to page 1 and a signal
    EXPECT_EQ(bar.page(), 1);
    EXPECT_EQ(changes, 4);
}

TEST(BrandImageLabel, PlaceholderWithoutImageAndScaledImageWithIt) {
    BrandImageLabel missing(QStringLiteral("/nonexistent/brand.png"));
    EXPECT_FALSE(missing.has_image());
    EXPECT_EQ(missing.text(), QStringLiteral("请放置品牌图：assets\\brand.png"));

    TempDir dir;
    // Exactly twice the label's 260 x 84, so the scaled picture fills the label whether or not the
    // aspect ratio is kept.
    QImage image(520, 168, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(dir.file(QStringLiteral("brand.png"))));
    BrandImageLabel label(dir.file(QStringLiteral("brand.png")));
    label.resize(260, 84);
    // Qt holds back the resize event of a hidden widget until it is shown, so the pixmap is read
    // only after show().
    label.show();
    ASSERT_TRUE(label.has_image());
    EXPECT_EQ(label.pixmap(Qt::ReturnByValue).size(), QSize(260, 84));
}

using MainWindowTest = chenglan::testing::WindowFixture;

TEST_F(MainWindowTest, FrameTitleSizeAndNavigation) {
    // Only 甲 gets the fixture's default status 登录正常; 乙 is still waiting, which is why the overview
    // must show the figure 1 further down.
    add_account(QStringLiteral("甲"));
    add_account(QStringLiteral("乙"), QStringLiteral("等待登录"));

    // The pointer is local to the test body, so the window is destroyed before TearDown ends the
    // dialog script and before the store it was given goes away.
    auto opened = open_window();
    MainWindow& window = *opened;
    EXPECT_EQ(window.windowTitle(), QStringLiteral("澄岚小红书短视频矩阵系统 V1.0.5"));
    EXPECT_EQ(window.size(), QSize(1740, 980));
    EXPECT_EQ(window.minimumSize(), QSize(1440, 760));
    ASSERT_EQ(window.nav_buttons().size(), 5);
    EXPECT_EQ(window.stack()->count(), 5);
    EXPECT_EQ(window.title_label()->text(), QStringLiteral("运行总览"));

    const QStringList titles = {QStringLiteral("运行总览"), QStringLiteral("账号中心"),
                                QStringLiteral("发布任务"), QStringLiteral("发布记录"),
                                QStringLiteral("系统设置")};
    // Each click must change the page, the title and the checked button together; the inner loop
    // proves that the previously checked button is released.
    for (int i = 0; i < 5; ++i) {
        window.nav_buttons()[i]->click();
        EXPECT_EQ(window.current_page(), i);
        EXPECT_EQ(window.title_label()->text(), titles[i]);
        for (int j = 0; j < 5; ++j) EXPECT_EQ(window.nav_buttons()[j]->isChecked(), i == j);
    }

    // Placeholder brand text is absent: the test folder has no brand.png, so it shows instead.
    auto* brand = window.findChild<BrandImageLabel*>();
    ASSERT_NE(brand, nullptr);
    EXPECT_FALSE(brand->has_image());

    window.switch_page(MainWindow::DASHBOARD);
    QStringList values;
    // Collects the text of every label with this object name, so the checks below show that a
    // figure is present but not which tile holds it.
    for (QLabel* label : window.findChildren<QLabel*>(QStringLiteral("title"))) values << label->text();
    EXPECT_TRUE(values.contains(QStringLiteral("1"))) << "one account has 登录正常";
    EXPECT_TRUE(values.contains(QStringLiteral("—")));
}

TEST_F(MainWindowTest, AppendLogWritesPanesAndTheRuntimeLogInUtf8) {
    auto opened = open_window();
    MainWindow& window = *opened;
    window.append_log(QStringLiteral("【甲】开始发布"));
    window.append_log(QStringLiteral("第二行"));
    const QString log = QString::fromUtf8(read_file(paths.runtime_log_file()));
    const QStringList lines = log.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The folder is new, so exactly two lines also means that opening the window writes nothing to
    // the runtime log.
    ASSERT_EQ(lines.size(), 2);
    // The time differs on every run, so only its shape is matched.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] 【甲】开始发布$"))
                    .match(lines[0]).hasMatch())
        << lines[0].toStdString();
    ASSERT_EQ(window.log_panes().size(), 2);
    for (QPlainTextEdit* pane : window.log_panes()) {
        EXPECT_TRUE(pane->toPlainText().endsWith(QStringLiteral("] 第二行")));
    }
}

TEST_F(MainWindowTest, DashboardFiguresFromTheConfigurationAndTheWorkbooks) {
    add_account(QStringLiteral("甲"));
    add_account(QStringLiteral("乙"), QStringLiteral("登录失效"));
    add_account(QStringLiteral("丙"));
    add_account(QStringLiteral("丁"), QStringLiteral("检测未完成"));
    const QString t1 =
        add_task(QStringLiteral("一号任务"), {QStringLiteral("甲"), QStringLiteral("乙")},
                 Json{{"daily_count", 3}});
    const QString t2 = add_task(QStringLiteral("二号任务"), {QStringLiteral("甲")},
                                Json{{"daily_count", 0}});  // counts as 1
    const QString t3 =
        add_task(QStringLiteral("三号任务"), {QStringLiteral("甲"), QStringLiteral("丙")},
                 Json{{"daily_count", "很多"}});  // not a number: 5
    // The book keys its counts by the workbook's bare file name, while add_task returns a full
    // path.
    const auto file = [](const QString& path) { return QFileInfo(path).fileName(); };
    TaskBook& book = store->task_book();
    book.add_task_daily_published(file(t1), 2, QStringLiteral("甲"));
    book.add_task_daily_published(file(t1), 1, QStringLiteral("乙"));
    book.add_task_daily_published(file(t2), 1, QStringLiteral("甲"));
    book.add_task_daily_published(file(t3), 4, QStringLiteral("丙"));
    // A count of an earlier day is not today's; a count for an account the batch does not list
    // is not the dashboard's either.
    Json doc = store->document();
    // Written by hand into a copy of the document, under the key "file::account", to get an old
    // date. The copy goes to disk and load() brings it back into the store; the 7 for 丙 is added
    // after that, so the reload cannot drop it.
    doc["task_daily_counts"][(file(t3) + QStringLiteral("::甲")).toStdString()] = {
        {"date", "2020-01-01"}, {"published", 9}};
    chenglan::testing::write_file(paths.config_file(), QByteArray::fromStdString(doc.dump(2)));
    store->load();
    book.add_task_daily_published(file(t2), 7, QStringLiteral("丙"));

    ASSERT_EQ(TaskService(dir.path()).task_files().size(), 3);

    auto opened = open_window();
    MainWindow& window = *opened;
    window.refresh_dashboard();
    const QStringList figures = {
        window.metric_values()[0]->text(), window.metric_values()[1]->text(),
        window.metric_values()[2]->text(), window.metric_values()[3]->text()};
    // 8 is today's 2 + 1 + 1 + 4 for listed accounts, without the 9 of 2020 and the 7 for 丙 in the
    // second task. 2 is 甲 and 丙, the accounts with 登录正常, and 3 matches the number of workbooks.
    EXPECT_EQ(figures, (QStringList{QStringLiteral("8"), QStringLiteral("2"), QStringLiteral("3"),
                                    QStringLiteral("—")}));

    QStringList all;  // the task service's order decides which two names 甲's row shows
    for (const QString& path : TaskService(dir.path()).task_files()) {
        all << QFileInfo(path).completeBaseName();
    }
    struct Row {
        QString account, tasks, progress, status;
    };
    // Progress is today's count over the sum of the daily targets of the account's tasks. 甲 has 2
    // + 1 + 0 of 3 + 1 + 5, so 3 / 9; 丙 is listed only in the third task, so 4 / 5. An account
    // without tasks keeps its row with 0 / 0.
    const QList<Row> rows = {
        {QStringLiteral("甲"), all.mid(0, 2).join(QStringLiteral("、")) + QStringLiteral("…"),
         QStringLiteral("3 / 9"), QStringLiteral("登录正常")},
        {QStringLiteral("乙"), QStringLiteral("一号任务"), QStringLiteral("1 / 3"),
         QStringLiteral("登录失效")},
        {QStringLiteral("丙"), QStringLiteral("三号任务"), QStringLiteral("4 / 5"),
         QStringLiteral("登录正常")},
        {QStringLiteral("丁"), QStringLiteral("暂无任务"), QStringLiteral("0 / 0"),
         QStringLiteral("检测未完成")},
    };
    QTableWidget* table = window.dashboard_table();
    // Stops the test on a wrong row count, since the loop dereferences the cells of every expected
    // row.
    ASSERT_EQ(table->rowCount(), rows.size());
    for (int r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE(rows[r].account.toStdString());
        EXPECT_EQ(table->item(r, 0)->text(), rows[r].account);
        EXPECT_EQ(table->item(r, 1)->text(), rows[r].tasks);
        EXPECT_EQ(table->item(r, 2)->text(), rows[r].progress);
        EXPECT_EQ(table->item(r, 3)->text(), rows[r].status);
        EXPECT_EQ(table->item(r, 4)->text(), QStringLiteral("无窗口"));
    }

    // The browser mode follows the settings page's box; nothing was written by refreshing.
    const QByteArray before = chenglan::testing::read_file(paths.config_file());
    // The cells read "无窗口" until this box is cleared and the table refreshed.
    window.settings_page()->headless_box()->setChecked(false);
    window.refresh_dashboard();
    EXPECT_EQ(table->item(0, 4)->text(), QStringLiteral("可视"));
    // Compared byte for byte, so neither clearing the box nor the refresh may save the
    // configuration.
    EXPECT_EQ(chenglan::testing::read_file(paths.config_file()), before);
}
