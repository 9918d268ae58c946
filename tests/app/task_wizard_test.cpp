// The task wizard driven as an operator drives it: clicks and typing from the task name to the
// generated workbook, which openpyxl then reads back; the settings page's record; refusals that
// must write nothing; and edits that must leave published rows alone.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGroupBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <cstdio>

#include "app/copywriting_tab.h"
#include "app/publish_settings_page.h"
#include "app/publish_task_dialog.h"
#include "services/tasks/task_service.h"
#include "task_test_support.h"
#include "window_fixture.h"

// Readable failure output.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace chenglan {
namespace {

using testing::pump_until;
using testing::read_file;
using testing::WindowInstallation;
using testing::write_file;

// The tests pick this mode by its visible text. On a non-editable combo box setCurrentText selects
// the item with exactly this text and changes nothing when none matches, so the constant has to
// equal the page's own wording.
const QString kTimed = QStringLiteral("定时发布");

// Fixture that pairs a gtest case with WindowInstallation, which supplies the paths, the store,
// the scratch folder and the account helpers. On top of those it keeps a TaskService on the same
// app directory the wizard gets, so a test can look at the very files a click produced.
class TaskWizard : public ::testing::Test, public WindowInstallation {
  protected:
    // Dialog scripting starts before a test can open a wizard. From then on the messages can be
    // read back through dialogs::shown() and answers can be queued in advance. The service is
    // built here because it needs paths.app_dir.
    void SetUp() override {
        dialogs::script_begin();
        tasks = std::make_unique<TaskService>(paths.app_dir);
    }
    // gtest runs this after a failed ASSERT too, so one test's dialog script does not reach into
    // the next.
    void TearDown() override { dialogs::script_end(); }

    // Without an argument the wizard creates a new task; with an Edit it changes an existing one.
    // The hook below captures the fixture, so the returned dialog must not outlive the test that
    // asked for it.
    std::unique_ptr<PublishTaskDialog> open_wizard(
        std::optional<PublishTaskDialog::Edit> edit = std::nullopt) {
        PublishTaskDialog::Hooks hooks;
        // Each call is stored as workbook file name, slash, account, for example "编辑测试.xlsx/探店一号".
        // Dropping the directory keeps the expected value independent of where the scratch folder
        // lies.
        hooks.mark_stopped = [this](const QString& workbook, const QString& account) {
            stopped << QFileInfo(workbook).fileName() + QStringLiteral("/") + account;
        };
        return std::make_unique<PublishTaskDialog>(*tasks, *store, store->account_book().accounts(),
                                                   paths.app_dir, hooks, std::move(edit));
    }

    // A media folder: three videos at the top, an image note folder and a nested video.
    QString media_folder() {
        // The tree yields five publishable items: three videos at the top, the two pictures of 图文一
        // as a single image note, and the nested video. The text file adds nothing to the count.
        // The contents are filler bytes, so names and folders are what the scan has to go on.
        const QString root = dir.file(QStringLiteral("素材"));
        for (const QString& name :
             {QStringLiteral("a-开箱.mp4"), QStringLiteral("b-探店.MOV"),
              QStringLiteral("c-日常.mp4"), QStringLiteral("图文一/1.jpg"),
              QStringLiteral("图文一/2.png"), QStringLiteral("系列/第二集/d-续集.mp4"),
              QStringLiteral("说明.txt")}) {
            write_file(QDir(root).filePath(name), QByteArray(512, 'm'));
        }
        return root;
    }

    // Steps 1 to 3 with `folder`, waiting for its scan; ends on the settings step.
    void walk_to_settings(PublishTaskDialog& wizard, const QString& name, const QString& folder) {
        // ASSERT macros return from the function they stand in, so a failure here ends this helper
        // but not the calling test, which runs on and may report follow-up failures.
        wizard.name_field()->setText(name);
        // The first click leaves the name step and the second accepts the accounts ticked by
        // default. The test therefore needs at least one logged-in account before it calls this.
        wizard.next_button()->click();
        wizard.next_button()->click();
        wizard.folder_field()->setText(folder);
        // With a folder that has not been scanned yet, this click starts the scan and stays on the
        // material step. The click after the wait is the one that moves on.
        wizard.next_button()->click();
        ASSERT_TRUE(pump_until([&] { return !wizard.scanning(); }, 20000));
        // The condition is never true, so this simply handles events for the full 20 ms. It gives
        // work queued around the end of the scan time to be delivered before the next click.
        pump_until([] { return false; }, 20);
        wizard.next_button()->click();
        ASSERT_EQ(wizard.step(), PublishTaskDialog::SETTINGS) << last_shown().toStdString();
    }

    // The newest dialog as "title / text", or an empty string if there was none. The list is not
    // cleared between steps, so a click that shows nothing leaves the previous message as the
    // answer.
    static QString last_shown() {
        const auto shown = dialogs::shown();
        return shown.isEmpty() ? QString()
                               : shown.last().title + QStringLiteral(" / ") + shown.last().text;
    }

    // Bare file names, in QDir's default name order, which makes two listings comparable. A task
    // directory that does not exist yet gives an empty list.
    QStringList task_files() const {
        return QDir(tasks->task_dir()).entryList({QStringLiteral("*.xlsx")}, QDir::Files);
    }

    std::unique_ptr<TaskService> tasks;
    // Filled by the mark_stopped hook in call order; repeated calls would show up as repeated
    // entries.
    QStringList stopped;
};

TEST_F(TaskWizard, FromTheTaskNameToAWorkbookOpenpyxlReads) {
    add_account(QStringLiteral("探店一号"));
    add_account(QStringLiteral("探店二号"));
    // This account is not logged in, so it starts unticked. That is why the account step below
    // counts two of three.
    add_account(QStringLiteral("旧号"), QStringLiteral("登录失效"));
    store->account_book().add_group(QStringLiteral("重庆组"));
    // Only the second account joins the group, addressed by its profile_dir. The filter test
    // depends on the group showing one account while the other ticked one stays out of it.
    store->account_book().set_accounts_group({store->account_book().accounts()[1].profile_dir},
                                             QStringLiteral("重庆组"));
    const QString folder = media_folder();
    auto wizard = open_wizard();
    EXPECT_EQ(wizard->windowTitle(), QStringLiteral("新建发布任务"));
    EXPECT_EQ(wizard->step_text()->text(), QStringLiteral("第 1 步，共 4 步"));
    EXPECT_EQ(wizard->step_bar()->text(),
              QStringLiteral("1  基本信息     2  选择账号     3  选择素材     4  发布设置"));
    EXPECT_EQ(wizard->back_button()->text(), QStringLiteral("取消"));

    // Step 1: a name is needed.
    wizard->name_field()->setText(QStringLiteral("   "));
    // The name field holds only spaces at this point, and the wizard treats that as no name at
    // all.
    wizard->next_button()->click();
    EXPECT_EQ(wizard->step(), PublishTaskDialog::BASIC);
    EXPECT_EQ(last_shown(), QStringLiteral("缺少任务名称 / 请填写任务名称。"));
    wizard->name_field()->setText(QStringLiteral("7月新品矩阵推广"));
    wizard->next_button()->click();

    // Step 2: logged-in accounts start ticked; the filter limits what 全选/取消全选 touch.
    ASSERT_EQ(wizard->step(), PublishTaskDialog::ACCOUNTS);
    EXPECT_EQ(wizard->step_bar()->text(),
              QStringLiteral("✓  基本信息     2  选择账号     3  选择素材     4  发布设置"));
    EXPECT_EQ(wizard->selected_count()->text(), QStringLiteral("已选择 2 个账号"));
    QComboBox* groups = wizard->group_filter();
    ASSERT_EQ(groups->count(), 3);
    EXPECT_EQ(groups->itemText(0), QStringLiteral("全部分组"));
    groups->setCurrentText(QStringLiteral("重庆组"));
    // Only 探店二号 is visible under this filter, so the count drops from 2 to 1 and not to 0: the
    // hidden 探店一号 keeps its tick.
    wizard->uncheck_all_button()->click();
    EXPECT_EQ(wizard->selected_count()->text(), QStringLiteral("已选择 1 个账号"));
    // The dialog is never shown in this test, so isVisible() would be false for every card.
    // isHidden() reports whether the filter itself hid the card.
    EXPECT_TRUE(wizard->account_cards()[1]->isHidden() == false);
    EXPECT_TRUE(wizard->account_cards()[0]->isHidden());
    // Ticks the one visible account again. The total of 2 after the filter is lifted also shows
    // that the logged-out account was not picked up along the way.
    wizard->check_all_button()->click();
    groups->setCurrentIndex(0);
    EXPECT_EQ(wizard->selected_count()->text(), QStringLiteral("已选择 2 个账号"));
    wizard->next_button()->click();

    // Step 3: no folder yet; then a folder typed starts a scan and stays.
    ASSERT_EQ(wizard->step(), PublishTaskDialog::MATERIAL);
    wizard->next_button()->click();
    EXPECT_EQ(last_shown(), QStringLiteral("未选择素材 / 请先选择素材总文件夹。"));
    wizard->folder_field()->setText(folder);
    wizard->next_button()->click();
    EXPECT_EQ(wizard->step(), PublishTaskDialog::MATERIAL);
    ASSERT_TRUE(pump_until([&] { return !wizard->scanning(); }, 20000));
    pump_until([] { return false; }, 20);
    EXPECT_EQ(wizard->scan_status()->text(),
              QStringLiteral("扫描结果：当前文件夹及全部子文件夹共发现 5 个视频；已选 2 个账号，"
                             "按文件排序平均分配。"));
    QTableWidget* preview = wizard->preview();
    // One row per selected account. Five items over two accounts cannot split evenly, and the
    // extra one goes to the first: 3 and 2.
    ASSERT_EQ(preview->rowCount(), 2);
    EXPECT_EQ(preview->item(0, 0)->text(), QStringLiteral("探店一号"));
    EXPECT_EQ(preview->item(0, 1)->text(), QStringLiteral("3 条"));
    EXPECT_EQ(preview->item(1, 1)->text(), QStringLiteral("2 条"));
    EXPECT_EQ(preview->item(1, 2)->text(), QStringLiteral("7月新品矩阵推广.xlsx"));
    EXPECT_EQ(preview->item(1, 3)->text(), QStringLiteral("任务表格目录"));
    // The same folder again is no new scan.
    wizard->rescan_button()->click();
    // Checked straight after the rescan click, before events are handled: a new scan would still
    // be marked as running here.
    EXPECT_FALSE(wizard->scanning());
    wizard->next_button()->click();
    ASSERT_EQ(wizard->step(), PublishTaskDialog::SETTINGS);
    EXPECT_EQ(wizard->next_button()->text(), QStringLiteral("确认设置并生成任务表格 →"));
    EXPECT_EQ(wizard->footer_note()->text(),
              QStringLiteral(
                  "确认后将在“任务表格目录”内按任务名称生成一份 Excel；多个账号写入同一表格。"));

    // Step 4: a timed plan of 00点 × 3 and 12点 × 2, a location and a collection.
    PublishSettingsPage* page = wizard->settings_page();
    page->publish_mode_box()->setCurrentText(kTimed);
    EXPECT_FALSE(page->timed_panel()->isHidden());
    // The boxes are indexed by hour of the day. 3 at 0 and 2 at 12 sum to 5, which the daily count
    // then shows; it is locked because in timed mode the plan determines it.
    page->hour_box(0)->setValue(3);
    page->hour_box(12)->setValue(2);
    EXPECT_EQ(page->daily_count_box()->value(), 5);
    EXPECT_FALSE(page->daily_count_box()->isEnabled());
    // The surrounding spaces are deliberate. Both the stored record and the workbook must hold the
    // trimmed text.
    page->location_field()->setText(QStringLiteral("  解放碑  "));
    page->collection_box()->setChecked(true);
    page->collection_field()->setText(QStringLiteral("重庆探店合集"));
    page->pk_cover_box()->setChecked(true);
    page->declaration_box()->setCurrentText(QStringLiteral("声明原创"));
    // The arguments are title, body and tags, in that order. They land in columns D, C and E, so
    // the sheet does not follow the argument order.
    page->copywriting()->set_manual_texts(
        QStringLiteral("夏日新品"), QStringLiteral("今天来试新品"), QStringLiteral("#新品 #重庆"));
    wizard->next_button()->click();

    const auto done = WindowInstallation::shown_titled(QStringLiteral("生成完成"));
    ASSERT_EQ(done.size(), 1) << last_shown().toStdString();
    EXPECT_EQ(
        done[0].text,
        QStringLiteral("已保存到：\n%1\n\n7月新品矩阵推广.xlsx\n\n表格内包含 2 个小红书账号。")
            .arg(QDir::toNativeSeparators(tasks->task_dir())));
    EXPECT_EQ(wizard->result(), QDialog::Accepted);
    ASSERT_EQ(task_files(), QStringList{QStringLiteral("7月新品矩阵推广.xlsx")});

    // The batch keeps the record; progress starts empty over all five items.
    const QString file = QStringLiteral("7月新品矩阵推广.xlsx");
    // Batches are looked up by the workbook's file name, not by its full path.
    const Json batch = store->task_book().task_batch(file);
    const Json& record = batch["settings"];
    // Hours are string keys, and hours left at zero are not stored, so the 24 boxes come down to
    // two entries.
    EXPECT_EQ(record["timed_hour_counts"], Json({{"0", 3}, {"12", 2}}));
    EXPECT_EQ(record["daily_count"], 5);
    EXPECT_EQ(record["location"], "解放碑");
    EXPECT_EQ(record["source_type"], "local");
    EXPECT_EQ(json::get_string(record, "source_folder"), folder);
    EXPECT_EQ(batch["accounts"], Json({"探店一号", "探店二号"}));
    EXPECT_EQ(store->task_book().task_progress_snapshot(file).total, 5);

    // openpyxl reads every row as written.
    const QJsonObject summary = testing::summarize(QDir(tasks->task_dir()).filePath(file));
    // The summary nests as detail, then sheet name, then cells, and each cell is keyed by its
    // address, such as "A2".
    const QJsonObject sheet =
        summary["detail"].toObject()[QStringLiteral("小红书发布任务")].toObject();
    const QJsonObject cells = sheet["cells"].toObject();
    // A second scan through the service supplies the expected order of column B, so the test does
    // not hard-code how files are sorted.
    const QStringList media = tasks->scan_videos(folder);
    ASSERT_EQ(media.size(), 5);
    // Only the shape and the hour are fixed. The date depends on the day the test runs and the
    // minute is left open, while the hour must be one of the two in the plan.
    const QRegularExpression slot(QStringLiteral("^\\d{4}-\\d{2}-\\d{2} (00|12):\\d{2}$"));
    for (int i = 0; i < 5; ++i) {
        // Items start in row 2, so index 0 is row 2 and index 4 is row 6. This is also why A7 must
        // be absent afterwards.
        const QString row = QString::number(i + 2);
        // Going through QVariant turns text and numbers alike into a string. A missing cell
        // becomes an empty string and fails the comparison instead of stopping the loop.
        const auto at = [&](const char* column) {
            return cells[QLatin1String(column) + row].toVariant().toString();
        };
        // The same 3 and 2 split as in the preview, now in the written rows: 2 to 4 belong to the
        // first account, 5 and 6 to the second.
        EXPECT_EQ(at("A"), i < 3 ? QStringLiteral("探店一号") : QStringLiteral("探店二号"));
        EXPECT_EQ(at("B"), media[i]);
        EXPECT_EQ(at("C"), QStringLiteral("今天来试新品"));
        EXPECT_EQ(at("D"), QStringLiteral("夏日新品"));
        EXPECT_EQ(at("E"), QStringLiteral("#新品 #重庆"));
        EXPECT_EQ(at("F"), QStringLiteral("打开"));
        EXPECT_EQ(at("G"), QStringLiteral("重庆探店合集"));
        EXPECT_EQ(at("H"), QStringLiteral("解放碑"));
        EXPECT_EQ(at("J"), QStringLiteral("声明原创"));
        EXPECT_TRUE(slot.match(at("K")).hasMatch()) << at("K").toStdString();
        EXPECT_EQ(at("L"), QStringLiteral("本地发布"));
    }
    EXPECT_FALSE(cells.contains(QStringLiteral("A7")));
    // The dropdowns openpyxl sees: PK cover, declaration and publish type over the item rows.
    QStringList dropdowns;
    // Each rule is flattened to its range and its quoted choice list, so one comparison covers
    // number, order and content. The ranges run to row 2000, well beyond the five items.
    for (const QJsonValue& v : sheet["validations"].toArray()) {
        const QJsonObject rule = v.toObject();
        dropdowns << rule["sqref"].toString() + QStringLiteral(" ") + rule["formula1"].toString();
    }
    EXPECT_EQ(dropdowns, (QStringList{QStringLiteral("F2:F2000 \"关闭,打开\""),
                                      QStringLiteral("J2:J2000 \"不声明,声明原创\""),
                                      QStringLiteral("L2:L2000 \"本地发布,云发布\"")}));
}

// The settings page's record as stored, from an untouched page and through the timed plan.
TEST_F(TaskWizard, SettingsRecordOfThePage) {
    // The date is read once and handed to the page, so a run across midnight cannot make the page
    // and the expectations disagree.
    const QDate today = QDate::currentDate();
    PublishSettingsPage page(*store, today);
    Json fresh = page.collect_settings();
    EXPECT_EQ(fresh["publish_mode"], "立即发布");
    EXPECT_EQ(fresh["daily_count"], 5);
    EXPECT_EQ(fresh["interval"], "30-50");
    EXPECT_EQ(fresh["timed_hour_counts"], Json::object());
    EXPECT_EQ(json::get_string(fresh, "timed_start_date"),
              today.addDays(1).toString(QStringLiteral("yyyy-MM-dd")));
    EXPECT_EQ(fresh["mount"], "不挂载");
    EXPECT_EQ(fresh["copy_mode"], "手动统一");
    EXPECT_TRUE(page.timed_panel()->isHidden());
    EXPECT_EQ(page.timed_summary()->text(), QStringLiteral("每天计划 0 条；请至少设置一个时刻。"));
    // This box opens only for 间隔发布, as the last loading case below shows, and the collection name
    // waits for its switch.
    EXPECT_FALSE(page.switch_count_box()->isEnabled());
    EXPECT_FALSE(page.collection_field()->isEnabled());

    // A plan of 120 caps the daily count at 99; going back to immediate keeps it.
    page.publish_mode_box()->setCurrentText(kTimed);
    // 4 × 30 = 120. The daily count box stops at its maximum of 99, while the summary line below
    // still reports the true sum of 120.
    for (int hour = 0; hour < 4; ++hour) page.hour_box(hour)->setValue(30);
    EXPECT_EQ(page.daily_count_box()->value(), 99);
    EXPECT_EQ(page.timed_summary()->text(),
              QStringLiteral(
                  "从 %1 开始，每账号每天计划 120 条；生成表格时自动写入每条视频的具体发布时间。")
                  .arg(today.addDays(1).toString(QStringLiteral("yyyy-MM-dd"))));
    page.publish_mode_box()->setCurrentText(QStringLiteral("立即发布"));
    EXPECT_EQ(page.daily_count_box()->value(), 99);
    EXPECT_TRUE(page.daily_count_box()->isEnabled());
    // The hour plan is recorded in immediate mode as well, so switching the mode back and forth
    // does not lose it.
    EXPECT_EQ(page.collect_settings()["timed_hour_counts"],
              Json({{"0", 30}, {"1", 30}, {"2", 30}, {"3", 30}}));

    // The switch off still records the typed collection name.
    page.collection_field()->setText(QStringLiteral("  合集甲 "));
    EXPECT_EQ(page.collect_settings()["collection_name"], "合集甲");
    EXPECT_EQ(page.collect_settings()["collection_enabled"], false);

    // Loading an edit: absent keys fresh, values kept inside the boxes' ranges.
    struct Case {
        // The label names the failing row in the output, the record is what an edit would load,
        // and the check looks at the page after loading.
        const char* what;
        Json record;
        std::function<void(const PublishSettingsPage&)> check;
    };
    const std::vector<Case> cases = {
        {"no daily_count", Json{{"publish_mode", "立即发布"}},
         [](const PublishSettingsPage& p) { EXPECT_EQ(p.daily_count_box()->value(), 5); }},
        {"45 for one hour", Json{{"publish_mode", "定时发布"}, {"timed_hour_counts", {{"7", 45}}}},
         [](const PublishSettingsPage& p) {
             // The hour box holds at most 30, so 45 becomes 30. The daily count follows the
             // limited value, not the stored 45.
             EXPECT_EQ(p.hour_box(7)->value(), 30);
             EXPECT_EQ(p.daily_count_box()->value(), 30);
             EXPECT_FALSE(p.timed_panel()->isHidden());
         }},
        {"a start date too far", Json{{"timed_start_date", "2099-01-01"}},
         [today](const PublishSettingsPage& p) {
             // Fourteen days ahead is the latest start the field accepts, so a date far beyond
             // that is pulled back to the limit.
             EXPECT_EQ(p.start_date_field()->date(), today.addDays(14));
         }},
        {"a broken date", Json{{"timed_start_date", "明天"}},
         [today](const PublishSettingsPage& p) {
             // Text that is not a date falls back to the fresh page's default, tomorrow.
             EXPECT_EQ(p.start_date_field()->date(), today.addDays(1));
         }},
        {"unknown choice and low counts",
         Json{{"publish_mode", "每小时"},
              {"switch_count", 0},
              {"daily_count", -3},
              {"account_publish_mode", "间隔发布"},
              {"mount", "小程序"},
              {"mount_value", "x"}},
         [](const PublishSettingsPage& p) {
             // An unknown mode falls back to immediate, and counts of 0 and -3 both rise to the
             // minimum of 1. The mount value, by contrast, comes back as it was stored.
             EXPECT_EQ(p.publish_mode_box()->currentText(), QStringLiteral("立即发布"));
             EXPECT_EQ(p.switch_count_box()->value(), 1);
             EXPECT_TRUE(p.switch_count_box()->isEnabled());
             EXPECT_EQ(p.daily_count_box()->value(), 1);
             EXPECT_EQ(p.collect_settings()["mount"], "小程序");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new page for every record: keys the record lacks must show the defaults, not what an
        // earlier case left behind.
        PublishSettingsPage loaded(*store, today);
        loaded.load_edit_settings(c.record);
        c.check(loaded);
    }
}

// Every refusal of the final step names its reason and writes no workbook.
TEST_F(TaskWizard, RefusalsWriteNothing) {
    // A single account is enough for every case here and is what makes the 间隔发布 case fail, since
    // that mode needs two.
    add_account(QStringLiteral("探店一号"));
    const QString folder = media_folder();
    const QString empty = dir.file(QStringLiteral("空文件夹"));
    QDir().mkpath(empty);
    // Created directly through the service, without a wizard. It takes the name 已有任务 for the
    // duplicate check further down and gives the listing one file that the refusals must leave
    // alone.
    TaskService(paths.app_dir)
        .generate(folder, {QStringLiteral("探店一号")}, {}, QStringLiteral("已有任务"),
                  Json::object());
    const QStringList before = task_files();

    struct Case {
        const char* what;
        QString name;
        QString folder;
        // May be left empty. An empty std::function tests false, and the case then runs with the
        // page's defaults.
        std::function<void(PublishSettingsPage&)> set;
        QString expected;  // "title / text"
    };
    // The two 定时 cases can share a task name because neither creates a workbook. The first two
    // cases get as far as generating and fail there; the others are stopped by a problem in the
    // settings.
    const std::vector<Case> cases = {
        {"nothing publishable",
         QStringLiteral("空任务"),
         empty,
         {},
         QStringLiteral("生成失败 / 所选文件夹及子文件夹内没有可发布的视频或图片素材。")},
        {"dots only",
         QStringLiteral("..."),
         folder,
         {},
         QStringLiteral("生成失败 / 任务名称不能只包含文件名禁用字符。")},
        {"interval with one account", QStringLiteral("间隔"), folder,
         [](PublishSettingsPage& p) {
             p.account_mode_box()->setCurrentText(QStringLiteral("间隔发布"));
         },
         QStringLiteral(
             "账号数量不足 / 间隔发布至少需要选择 2 个账号；如只有一个账号，请选择“顺序发布”。")},
        {"timed without hours", QStringLiteral("定时"), folder,
         [](PublishSettingsPage& p) { p.publish_mode_box()->setCurrentText(kTimed); },
         QStringLiteral("缺少定时时刻 / 选择“定时发布”后，请至少在一个时刻填写发送数量。")},
        {"a plan of 120", QStringLiteral("定时"), folder,
         [](PublishSettingsPage& p) {
             // The daily count box would show 99 here, which is within the limit. The refusal
             // therefore has to come from the sum of the hours, 120.
             p.publish_mode_box()->setCurrentText(kTimed);
             for (int hour = 0; hour < 4; ++hour) p.hour_box(hour)->setValue(30);
         },
         QStringLiteral("每天数量过多 / 基于时刻设置的每天发布总数不能超过 99 条。")},
        {"collection without a name", QStringLiteral("合集"), folder,
         [](PublishSettingsPage& p) { p.collection_box()->setChecked(true); },
         QStringLiteral("缺少合集名称 / 开启添加合集后，请填写创作者中心已有的合集名称。")},
        {"imported mode with an empty pool", QStringLiteral("文案"), folder,
         [](PublishSettingsPage& p) {
             p.copywriting()->set_copywriting_mode(QStringLiteral("批量导入"));
         },
         QStringLiteral("文案池为空 / 当前模式需要先导入或生成文案，才能创建任务。")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto wizard = open_wizard();
        // Even the empty folder gets through the material step; its refusal comes only with the
        // final click.
        walk_to_settings(*wizard, c.name, c.folder);
        if (c.set) c.set(*wizard->settings_page());
        wizard->next_button()->click();
        EXPECT_EQ(last_shown(), c.expected);
        EXPECT_EQ(wizard->step(), PublishTaskDialog::SETTINGS);
        EXPECT_NE(wizard->result(), QDialog::Accepted);
        EXPECT_EQ(task_files(), before);
    }

    // A name already taken: refused, the existing workbook untouched.
    const QString existing = QDir(tasks->task_dir()).filePath(QStringLiteral("已有任务.xlsx"));
    // Comparing the raw bytes also catches a rewrite that would leave the same rows in place.
    const QByteArray bytes = read_file(existing);
    auto wizard = open_wizard();
    walk_to_settings(*wizard, QStringLiteral("已有任务"), folder);
    wizard->next_button()->click();
    EXPECT_TRUE(last_shown().startsWith(QStringLiteral("生成失败 / ")))
        << last_shown().toStdString();
    EXPECT_EQ(read_file(existing), bytes);

    // A folder that does not exist fails its scan.
    auto missing = open_wizard();
    // The steps are clicked by hand because walk_to_settings asserts that the settings step is
    // reached, and here the wizard has to stay on the material step.
    missing->name_field()->setText(QStringLiteral("不存在"));
    missing->next_button()->click();
    missing->next_button()->click();
    missing->folder_field()->setText(dir.file(QStringLiteral("没有这个文件夹")));
    missing->next_button()->click();
    ASSERT_TRUE(pump_until([&] { return !missing->scanning(); }, 20000));
    pump_until([] { return false; }, 20);
    EXPECT_EQ(last_shown(), QStringLiteral("扫描失败 / 素材文件夹不存在。"));
    EXPECT_EQ(missing->scan_status()->text(), QStringLiteral("扫描失败，请检查文件夹后重试。"));
    // After a failed scan the button works again, so the operator can correct the folder and retry
    // in the same wizard.
    EXPECT_TRUE(missing->next_button()->isEnabled());
    EXPECT_EQ(missing->step(), PublishTaskDialog::MATERIAL);
}

// The rows the task would have are checked before anything is written: the operator sees the
// problems, goes back, and then creates the task anyway.
TEST_F(TaskWizard, TheLastStepSummarisesProblemsBeforeCreating) {
    add_account(QStringLiteral("探店一号"));
    const QString root = dir.file(QStringLiteral("检查素材"));
    write_file(QDir(root).filePath(QStringLiteral("a-开箱.mp4")), QByteArray(512, 'm'));
    // Nineteen pictures in one folder form one image note, one picture above the limit of 18. With
    // the single video that makes two rows: the video in row 2 and the note in row 3.
    for (int i = 0; i < 19; ++i)
        write_file(QDir(root).filePath(QStringLiteral("图集/%1.jpg").arg(i)), QByteArray(64, 'i'));
    auto wizard = open_wizard();
    walk_to_settings(*wizard, QStringLiteral("检查任务"), root);
    // Counts 21 characters including the closing exclamation mark, one more than the 20 allowed.
    // The title applies to every row, so both rows report it.
    const QString title = QStringLiteral("这是一个二十一个字的很长很长的笔记标题啊！");
    wizard->settings_page()->copywriting()->set_manual_texts(title, QString(), QString());

    // No answer has been queued, and the wizard does not take that as consent: it stays on the
    // settings step with nothing written.
    wizard->next_button()->click();
    EXPECT_EQ(
        last_shown(),
        QStringLiteral("任务表格检查 / 即将生成的任务表格中有 2 行存在问题：\n\n"
                       "第 2 行（探店一号）：标题 21 字，超过 20 字\n"
                       "第 3 行（探店一号）：图文图片 19 张，超过 18 张上限；标题 21 字，超过 "
                       "20 字\n\n仍然创建任务吗？选择“否”返回修改。"));
    EXPECT_EQ(wizard->step(), PublishTaskDialog::SETTINGS);
    EXPECT_TRUE(wizard->next_button()->isEnabled());
    EXPECT_TRUE(task_files().isEmpty());

    // The answer has to be waiting before the click, because click() runs the whole handler,
    // question included, before it returns.
    dialogs::queue_answer(QStringLiteral("yes"));
    wizard->next_button()->click();
    EXPECT_EQ(WindowInstallation::shown_titled(QStringLiteral("生成完成")).size(), 1)
        << last_shown().toStdString();
    EXPECT_EQ(task_files(), QStringList{QStringLiteral("检查任务.xlsx")});
}

// 10,000 files: the window keeps handling events while the scan runs, and "取消" leaves nothing.
TEST_F(TaskWizard, ALargeScanKeepsTheWizardLiveAndCancelWritesNothing) {
    add_account(QStringLiteral("探店一号"));
    const QString folder = dir.file(QStringLiteral("大量素材"));
    // 100 folders of 100 files each, the 10,000 items expected after the scan.
    for (int d = 0; d < 100; ++d) {
        const QString sub = QDir(folder).filePath(QStringLiteral("批次%1").arg(d));
        QDir().mkpath(sub);
        for (int f = 0; f < 100; ++f) {
            // Opening for writing is enough to create the file, and the destructor closes it at
            // the end of each pass. The files stay empty, yet each one counts as a video.
            QFile file(QDir(sub).filePath(QStringLiteral("%1.mp4").arg(f)));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
    }
    QWidget window;  // the scan belongs to the window, as in the program
    // Declared after its parent, so it is destroyed first and detaches itself. In the opposite
    // order the window would try to delete a dialog that lives on the stack.
    PublishTaskDialog wizard(*tasks, *store, store->account_book().accounts(), paths.app_dir, {},
                             std::nullopt, &window);
    wizard.name_field()->setText(QStringLiteral("大量"));
    wizard.next_button()->click();
    wizard.next_button()->click();
    wizard.folder_field()->setText(folder);

    int ticks = 0;
    qint64 longest_gap = 0;
    QElapsedTimer since;
    since.start();
    QTimer tick;
    // restart() returns the milliseconds since the previous tick and begins the next interval. A
    // free event loop keeps the gaps near 10 ms; one blocked for 300 ms would record about 300.
    QObject::connect(&tick, &QTimer::timeout, [&] {
        longest_gap = qMax(longest_gap, since.restart());
        ++ticks;
    });
    tick.start(10);
    // The stopwatch is already running, so a scan carried out inside this click would delay the
    // first tick and count as one long gap.
    wizard.next_button()->click();
    // Checked before events are handled again, while the wizard must still be in its scanning
    // state: buttons locked and the background message shown.
    EXPECT_TRUE(wizard.scanning());
    EXPECT_FALSE(wizard.next_button()->isEnabled());
    EXPECT_FALSE(wizard.choose_folder_button()->isEnabled());
    EXPECT_EQ(wizard.scan_status()->text(),
              QStringLiteral("正在后台扫描视频，窗口可以继续拖动和操作……"));
    QElapsedTimer scan;
    scan.start();
    ASSERT_TRUE(pump_until([&] { return !wizard.scanning(); }, 60000));
    // Stopped here so that the gaps cover only the scan and not the short event pump that follows.
    tick.stop();
    std::printf("scan of 10000 files: %lld ms, longest gap between window events: %lld ms\n",
                scan.elapsed(), longest_gap);
    EXPECT_LT(longest_gap, 200) << "the window stalled during the scan";
    pump_until([] { return false; }, 20);
    EXPECT_EQ(wizard.items().size(), 10000);

    // The first click goes back to the accounts, the second to the name, and the third acts as 取消,
    // because on the first step this button cancels the dialog.
    wizard.back_button()->click();
    wizard.back_button()->click();
    wizard.back_button()->click();
    EXPECT_EQ(wizard.result(), QDialog::Rejected);
    EXPECT_TRUE(task_files().isEmpty());
    // Both a null value and an empty object count as no stored batch.
    EXPECT_TRUE(store->task_book().task_batch(QStringLiteral("大量.xlsx")).is_null() ||
                store->task_book().task_batch(QStringLiteral("大量.xlsx")).empty());
}

// An edit rewrites the unpublished rows only; a workbook held by another writer stays as it was.
TEST_F(TaskWizard, AnEditLeavesPublishedRowsAsTheyWere) {
    add_account(QStringLiteral("探店一号"));
    add_account(QStringLiteral("探店二号"));
    // This account is outside the task. The edit must still show two selected, taken from the
    // batch and not from the account list.
    add_account(QStringLiteral("不在任务里"), QStringLiteral("登录失效"));
    const QString folder = media_folder();
    auto wizard = open_wizard();
    walk_to_settings(*wizard, QStringLiteral("编辑测试"), folder);
    wizard->settings_page()->location_field()->setText(QStringLiteral("观音桥"));
    wizard->next_button()->click();
    ASSERT_EQ(wizard->result(), QDialog::Accepted) << last_shown().toStdString();
    const QString file = QStringLiteral("编辑测试.xlsx");
    const QString path = QDir(tasks->task_dir()).filePath(file);
    // Marks items 0 and 3 of 5 as published. Progress counts from zero and items start in row 2,
    // so these are rows 2 and 5.
    store->task_book().set_task_progress(file, {0, 3}, 5);
    // Reads the workbook anew on each call, which lets the same lambda deliver the state before
    // and after the edit.
    const auto cells_of = [&] {
        return testing::summarize(path)["detail"]
            .toObject()[QStringLiteral("小红书发布任务")]
            .toObject()["cells"]
            .toObject();
    };
    const QJsonObject before = cells_of();

    // Builds the Edit from the batch as stored at the time of the call. It returns its own copy,
    // which a test can alter without touching the store.
    const auto edit_of = [&] {
        PublishTaskDialog::Edit edit;
        edit.workbook = path;
        edit.batch = store->task_book().task_batch(file);
        edit.settings = edit.batch["settings"];
        return edit;
    };
    auto editor = open_wizard(edit_of());
    EXPECT_EQ(editor->windowTitle(), QStringLiteral("编辑发布任务设置"));
    EXPECT_EQ(editor->step_text()->text(),
              QStringLiteral("第 1 步，共 4 步 · 正在编辑：编辑测试.xlsx"));
    EXPECT_EQ(editor->name_field()->text(), QStringLiteral("编辑测试"));
    EXPECT_FALSE(editor->cloud_source_button()->isEnabled());
    EXPECT_EQ(editor->settings_page()->location_field()->text(), QStringLiteral("观音桥"));
    editor->next_button()->click();
    EXPECT_EQ(editor->selected_count()->text(), QStringLiteral("已选择 2 个账号"));
    // The accounts of an existing task are fixed, so every box is locked, including the one for
    // the outside account.
    for (QCheckBox* box : editor->account_boxes()) EXPECT_FALSE(box->isEnabled());
    editor->next_button()->click();
    EXPECT_EQ(editor->folder_field()->text(), folder);
    EXPECT_TRUE(editor->folder_field()->isReadOnly());
    EXPECT_EQ(editor->scan_status()->text(),
              QStringLiteral("当前任务已有 5 条素材，编辑时不读取或改写 Excel，原分配保持不变。"));
    EXPECT_EQ(editor->items().size(), 5);
    // The edit does not scan the folder. The items are placeholders named after their zero-based
    // position, so the fifth is .task-row-4, and they are enough to keep the count and the preview
    // right.
    EXPECT_EQ(QFileInfo(editor->items()[4]).fileName(), QStringLiteral(".task-row-4"));
    EXPECT_EQ(editor->preview()->item(0, 1)->text(), QStringLiteral("3 条"));
    // One click is enough here, unlike for a new task, because there is no scan to wait for.
    editor->next_button()->click();
    ASSERT_EQ(editor->step(), PublishTaskDialog::SETTINGS);
    EXPECT_EQ(editor->next_button()->text(), QStringLiteral("保存任务设置"));
    // Changes the batch's name only. The workbook keeps its file name, which the listing after the
    // save confirms.
    editor->name_field()->setText(QStringLiteral("编辑后的名称"));
    editor->settings_page()->location_field()->setText(QStringLiteral("解放碑"));
    editor->settings_page()->copywriting()->set_manual_texts(QString(), QStringLiteral("新文案"),
                                                             QString());

    // First with the workbook's edit lock held by another process: refused, nothing changed.
    const QByteArray bytes = read_file(path);
    // One second against the helper's 8000 argument, so the wizard gives up while the other
    // process still holds the lock.
    tasks->set_edit_lock_timeout_ms(1000);
    QProcess holder;
    holder.start(testing::helper_program(), {QStringLiteral("hold"), path, QStringLiteral("8000")});
    // The helper prints "locked" once it is ready. Clicking before that line arrives would race
    // with the helper, and the save might succeed.
    ASSERT_TRUE(holder.waitForReadyRead(10000));
    ASSERT_EQ(holder.readLine().trimmed(), QByteArray("locked"));
    editor->next_button()->click();
    holder.kill();
    // The second attempt must not begin until the holder is gone, or it could run into the same
    // lock.
    holder.waitForFinished();
    const auto failed = WindowInstallation::shown_titled(QStringLiteral("保存失败"));
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed[0].text,
              QStringLiteral("等待任务表格写入锁超时：编辑测试.xlsx\n\n"
                             "如任务 Excel 正在打开，请先保存并关闭 Excel 后重试。"));
    EXPECT_EQ(read_file(path), bytes);
    // The dialog is still open with the operator's changes in it, so the next click retries the
    // save without entering them again.
    EXPECT_NE(editor->result(), QDialog::Accepted);

    editor->next_button()->click();
    ASSERT_EQ(WindowInstallation::shown_titled(QStringLiteral("保存完成")).size(), 1)
        << last_shown().toStdString();
    EXPECT_EQ(editor->result(), QDialog::Accepted);
    EXPECT_EQ(task_files(), QStringList{file});
    const QJsonObject after = cells_of();
    for (int row = 2; row <= 6; ++row) {
        // Rows 2 and 5 are items 0 and 3 from the progress set above.
        const bool published = row == 2 || row == 5;
        for (const char* column : {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L"}) {
            const QString at = QLatin1String(column) + QString::number(row);
            // Account and media path must stay the same in every row, published or not. The other
            // columns are compared only for the published rows, since an edit may change them
            // elsewhere.
            if (published || QString::fromLatin1(column) == QLatin1String("A") ||
                QString::fromLatin1(column) == QLatin1String("B")) {
                EXPECT_EQ(after[at], before[at]) << at.toStdString();
            }
        }
        if (!published) {
            EXPECT_EQ(after[QStringLiteral("H%1").arg(row)].toString(), QStringLiteral("解放碑"));
            EXPECT_EQ(after[QStringLiteral("C%1").arg(row)].toString(), QStringLiteral("新文案"));
        }
    }
    const Json batch = store->task_book().task_batch(file);
    EXPECT_EQ(batch["batch_name"], "编辑后的名称");
    EXPECT_EQ(batch["settings"]["location"], "解放碑");
    // Saving new settings must not reset the progress, or the published items would count as open
    // again.
    EXPECT_EQ(store->task_book().task_progress_snapshot(file).completed, (QList<int>{0, 3}));
    // One entry per account after two save attempts: the refused save reported nothing, and
    // neither did creating the task.
    EXPECT_EQ(stopped, (QStringList{file + QStringLiteral("/探店一号"),
                                    file + QStringLiteral("/探店二号")}));

    // A batch that names no accounts cannot pass the account step.
    PublishTaskDialog::Edit nobody = edit_of();
    // Only the copy loses its accounts. As the boxes are locked during an edit, the operator has
    // no way to tick one, and the second click below is refused.
    nobody.batch["accounts"] = Json::array();
    auto blocked = open_wizard(nobody);
    blocked->next_button()->click();
    blocked->next_button()->click();
    EXPECT_EQ(last_shown(), QStringLiteral("未选择账号 / 请至少选择一个发布账号。"));
    EXPECT_EQ(blocked->step(), PublishTaskDialog::ACCOUNTS);
}

}  // namespace
}  // namespace chenglan
