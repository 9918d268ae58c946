// The operator's day in the real window on a virtual display, driven only through its widgets:
// two accounts added through the dialog and logged in on the simulated creator site (script-
// rendered), a tinyproxy proxy added, tested and bound to a group, the pre-run check, a task made
// in the wizard and run to its end by real worker processes in real Chromium, a row that fails at
// verification and is published again from the records page, and the window closed during a run.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>

#include "accounts_test_support.h"
#include "app/account_center_page.h"
#include "app/add_account_dialog.h"
#include "app/app_services.h"
#include "app/copywriting_tab.h"
#include "app/group_dialogs.h"
#include "app/proxy_manager_dialog.h"
#include "app/publish_settings_page.h"
#include "app/publish_task_dialog.h"
#include "app/records_page.h"
#include "app/settings_page.h"
#include "app/task_list_page.h"
#include "creator_site_test.h"
#include "platform/processes.h"
#include "product/app_constants.h"
#include "proxy_chain.h"
#include "proxy_editor_driver.h"
#include "services/accounts/account_service.h"
#include "services/accounts/login_operations.h"
#include "services/proxies/proxy_ops.h"
#include "services/tasks/task_service.h"
#include "window_fixture.h"

namespace chenglan {
namespace {

using testing::ProfileCleanup;
using testing::pump_until;
using testing::WindowInstallation;

const QString kProxyUser = QStringLiteral("buyer");
const QString kProxySecret = QStringLiteral("Day-Pass-4410");
const QString kGroup = QStringLiteral("重庆组");
// Compared exactly with what the site records as the route of a request; a direct request has an
// empty value there.
const QString kVia = QStringLiteral("1.1 sim-upstream");

// The nickname is what the window and the workbooks show, while the site reports requests and
// submissions under xhs_id, so the test needs both to match one side with the other.
struct Creator {
    QString nickname;
    QString xhs_id;
    QString session;
};
const Creator kShop{QStringLiteral("澄岚探店号"), QStringLiteral("cl_20001"),
                    QStringLiteral("web_session=shop-5101")};
const Creator kFood{QStringLiteral("澄岚美食号"), QStringLiteral("cl_20002"),
                    QStringLiteral("web_session=food-5102")};

// Searches nested widgets too and returns the first match. Callers click the result at once, so
// the text has to equal the button's label exactly, the full-width plus sign included.
QPushButton* button_titled(QWidget* parent, const QString& text) {
    for (QPushButton* b : parent->findChildren<QPushButton*>()) {
        if (b->text() == text) return b;
    }
    return nullptr;
}

// Added to failure output, where the last message the window showed usually tells why a step
// stopped.
QString last_shown() {
    const auto shown = dialogs::shown();
    return shown.isEmpty() ? QString()
                           : shown.last().title + QStringLiteral(" / ") + shown.last().text;
}

class OperatorDay : public sim::CreatorSiteTest {
  protected:
    void SetUp() override {
        chain = std::make_unique<testing::ProxyChain>(kProxyUser, kProxySecret, "Info");
        // A chain that could not start says so in this string instead of throwing.
        ASSERT_TRUE(chain->problem.isEmpty()) << chain->problem.toStdString();
        CreatorSiteTest::SetUp();
        // A fatal failure inside the base SetUp returns from that function alone, so this one has
        // to stop by itself before it uses the site.
        if (HasFatalFailure()) return;
        // Both addresses come from ranges reserved for documentation, so they belong to no real
        // host.
        chain->vendor.set_public_ip(QStringLiteral("198.51.100.10"));
        chain->vendor.set_exit_ip(QStringLiteral("203.0.113.45"));
        // The site's name resolves on this computer (a resolver rule of its Chrome stands in for
        // its DNS) and at the proxy's upstream, so both routes reach it by the same address.
        origin = QStringLiteral("http://creator.sim.test:%1").arg(site_->port());
        // These have to be set before a window is opened; through the environment, processes
        // started later can inherit them as well.
        qputenv("CHENGLAN_XHS_CREATOR_ORIGIN", origin.toUtf8());
        qputenv("CHENGLAN_XHS_HOME_ORIGIN", origin.toUtf8());
        Json creators = Json::array();
        for (const Creator& c : {kShop, kFood}) {
            creators.push_back(Json{{"nickname", json::str(c.nickname)},
                                    {"xhs_id", json::str(c.xhs_id)},
                                    {"followers", "3.4万"},
                                    {"session", json::str(c.session)}});
        }
        site_->configure({{"accounts", creators}});

        install = std::make_unique<WindowInstallation>();
        const QString chrome = install->dir.file(QStringLiteral("chrome"));
        // With exec the shell is replaced by the browser, so the process id that the program gets
        // when it starts this script is Chromium's own. "$@" hands on the program's arguments
        // unchanged.
        testing::write_script(
            chrome,
            QStringLiteral("#!/bin/sh\nexec '%1' "
                           "'--host-resolver-rules=MAP creator.sim.test 127.0.0.1' \"$@\"\n")
                .arg(testing::chromium_binary()));
        qputenv("CHENGLAN_CHROME", chrome.toUtf8());
        // From here on dialogs are served from a queue of handlers and answers, so a test must
        // queue its reply before the click that opens the dialog.
        dialogs::script_begin();
    }
    void TearDown() override {
        dialogs::script_end();
        // The script lies in this installation's directory, so the variable must not outlast the
        // test.
        qunsetenv("CHENGLAN_CHROME");
    }

    // The window works on the installation held by the fixture. The test keeps it in a local
    // variable, so it is destroyed before the fixture is.
    std::unique_ptr<MainWindow> open_window() {
        WindowOptions options;
        // Each verification round waits 10 s instead of 45; nothing else differs.
        options.worker = WorkerLaunch{QStringLiteral(CHENGLAN_MAIN_EXE),
                                      {ACCOUNT_WORKER_ARG, QStringLiteral("--verify-seconds=10")},
                                      {}};
        return install->open_window(options);
    }

    // Looks through everything since the site started, so it proves a first visit but cannot tell
    // a new one from an old one.
    bool site_saw(const QString& path, const QString& account) const {
        for (const Json& r : site_->requests()) {
            if (json::get_string(r, "path") == path && json::get_string(r, "account") == account) {
                return true;
            }
        }
        return false;
    }

    // "添加账号": the dialog creates the profile and opens its browser on the site's login page;
    // the operator scans the code, which logs the browser in, and confirms.
    Account add_account(MainWindow& window, const Creator& creator) {
        std::optional<Account> created;
        // The handler runs while the click on the add button further down is still being
        // processed, so its references to local variables stay valid. A dialog of another type
        // makes the cast throw.
        dialogs::queue_dialog([&](QDialog& d) {
            auto& dialog = dynamic_cast<AddAccountDialog&>(d);
            dialog.label_field()->setText(creator.nickname);
            dialog.primary_button()->click();
            // The cast to int gives both returns of the lambda the same type, without which its
            // return type could not be deduced.
            if (!dialog.created()) return int(QDialog::Rejected);
            created = dialog.account();
            // Registered as soon as the profile exists, so that it is covered even if a later step
            // fails.
            cleanup.add(created->profile_dir);
            // The browser can be attached to once its debugging port answers, which takes a moment
            // after the profile is opened.
            EXPECT_TRUE(testing::wait_until(
                [&] { return AccountService::_devtools_ready(created->port); }, 20000));
            // Opening this address in a second tab takes the place of scanning the code with a
            // phone.
            login_ops::attach_profile_browser(*created).new_tab(
                origin + QStringLiteral("/__sim/login?account=") + creator.xhs_id);
            // The home page requested under this account shows that the browser now carries the
            // login; confirming earlier could find it still logged out.
            EXPECT_TRUE(pump_until(
                [&] { return site_saw(QStringLiteral("/new/home"), creator.xhs_id); }, 30000));
            // The same button that created the profile now confirms the login.
            dialog.primary_button()->click();
            EXPECT_TRUE(pump_until([&] { return !dialog.confirming(); }, 90000));
            // The condition is never true, so this just runs the event loop for 50 ms and lets
            // pending events arrive before the result is read.
            pump_until([] { return false; }, 50);
            return dialog.result();
        });
        window.account_center()->add_button()->click();
        EXPECT_TRUE(created.has_value()) << last_shown().toStdString();
        if (!created) return Account();
        const auto added = WindowInstallation::shown_titled(QStringLiteral("添加成功"));
        EXPECT_FALSE(added.isEmpty()) << last_shown().toStdString();
        if (!added.isEmpty()) {
            EXPECT_EQ(added.last().text, QStringLiteral("小红书昵称：%1\n小红书账号：%2\n"
                                                        "浏览器已自动关闭。")
                                             .arg(creator.nickname, creator.xhs_id));
        }
        // The copy in "created" was taken before the login was confirmed, so the account is read
        // again from the store. The profile directory is the key that stays the same.
        for (const Account& a : install->store->account_book().accounts()) {
            if (a.profile_dir == created->profile_dir) return a;
        }
        ADD_FAILURE() << "the account was not stored";
        return Account();
    }

    // Three videos and an image note of two pictures, as the operator's media folder holds them.
    QString media_folder(const QString& name, int videos, bool image_note) {
        const QString folder = install->dir.file(QStringLiteral("素材/") + name);
        // Size and filling byte change with the index, for example 6000 times "a" and then 6100
        // times "b", so no two files in a folder are alike. The task name in the file name keeps
        // names apart between tasks.
        for (int i = 0; i < videos; ++i) {
            testing::write_file(
                QDir(folder).filePath(QStringLiteral("%1-视频%2.mp4").arg(name).arg(i + 1)),
                QByteArray(6000 + 100 * i, char('a' + i)));
        }
        // The scan counts this folder as one work, so three videos and the note are reported as 4.
        if (image_note) {
            // QImage::save does not create missing directories.
            QDir().mkpath(QDir(folder).filePath(QStringLiteral("图文笔记")));
            for (int i = 0; i < 2; ++i) {
                QImage picture(64, 48, QImage::Format_RGB32);
                picture.fill(QColor::fromHsv(100 * i, 200, 220));
                picture.save(QDir(folder).filePath(QStringLiteral("图文笔记/%1.png").arg(i + 1)));
            }
        }
        return folder;
    }

    // The wizard from the task list's "新建任务": name, the logged-in accounts, the folder, a
    // copywriting pool imported from a text file, immediate publishing with a 1-second interval.
    QString create_task(MainWindow& window, const QString& name, const QString& folder,
                        const QStringList& captions, const QString& scan_result) {
        const QString pool = install->dir.file(name + QStringLiteral("文案.txt"));
        // One item per line, with the caption and its topic separated by "|".
        testing::write_file(pool, captions.join(QLatin1Char('\n')).toUtf8());
        dialogs::queue_dialog([&](QDialog& d) {
            auto& wizard = dynamic_cast<PublishTaskDialog&>(d);
            wizard.name_field()->setText(name);
            wizard.next_button()->click();
            // The test ticks nothing here: both logged-in accounts are already selected when the
            // step opens.
            EXPECT_EQ(wizard.selected_count()->text(), QStringLiteral("已选择 2 个账号"));
            wizard.next_button()->click();
            wizard.folder_field()->setText(folder);
            wizard.next_button()->click();
            // The scan runs on after the click, so the event loop must turn until it ends; the
            // short extra pump lets the page show the result.
            EXPECT_TRUE(pump_until([&] { return !wizard.scanning(); }, 20000));
            pump_until([] { return false; }, 20);
            EXPECT_EQ(wizard.scan_status()->text(), scan_result);
            wizard.next_button()->click();
            // If the wizard refused to go on, the settings widgets below are not the current step,
            // so the handler gives up and the missing completion message is reported after the
            // dialog.
            if (wizard.step() != PublishTaskDialog::SETTINGS) return int(QDialog::Rejected);
            PublishSettingsPage* settings = wizard.settings_page();
            EXPECT_EQ(settings->publish_mode_box()->currentText(), QStringLiteral("立即发布"));
            // The field takes a range; equal ends make the interval fixed.
            settings->interval_field()->setText(QStringLiteral("1-1"));
            CopywritingTab* copy = settings->copywriting();
            copy->mode_button(1)->click();
            // Answers the file chooser that the import button opens.
            dialogs::queue_answer(pool);
            button_titled(copy, QStringLiteral("导入 XLSX / CSV / TXT"))->click();
            EXPECT_EQ(copy->import_status()->text(),
                      QStringLiteral("已导入 %1 条：%2，可在下方继续修改。")
                          .arg(captions.size())
                          .arg(QFileInfo(pool).fileName()));
            wizard.next_button()->click();
            return wizard.result();
        });
        window.switch_page(MainWindow::TASKS);
        window.task_list()->create_button()->click();
        // Messages pile up over the whole test, so the expected number grows by one with each
        // task: 1, 2, then 3.
        EXPECT_EQ(WindowInstallation::shown_titled(QStringLiteral("生成完成")).size(), ++tasks_made)
            << last_shown().toStdString();
        return QDir(window.services().task_service.task_dir())
            .filePath(name + QStringLiteral(".xlsx"));
    }

    // Looked up anew for each use, since a row number may no longer fit once the table has
    // changed; -1 means that the workbook is not listed.
    int task_row(TaskListPage& page, const QString& workbook) const {
        for (int r = 0; r < page.table()->rowCount(); ++r) {
            if (page.table()->item(r, TaskListPage::FILE)->text() == QFileInfo(workbook).fileName())
                return r;
        }
        return -1;
    }

    // Returns void because the ASSERT macros require it; after a failure here the caller's next
    // wait runs out.
    void start_task(MainWindow& window, const QString& workbook) {
        window.switch_page(MainWindow::TASKS);
        TaskListPage& page = *window.task_list();
        const int row = task_row(page, workbook);
        ASSERT_GE(row, 0);
        dialogs::queue_answer(QStringLiteral("yes"));
        // value() gives a null pointer when the menu has no start entry, which the next line
        // catches.
        QAction* start = page.menu_actions(row).value(TaskListPage::START);
        ASSERT_TRUE(start && start->isEnabled());
        start->trigger();
    }

    // Reads the text in the table, not the service, so it changes only while events are being
    // processed. A missing row gives a null string, which lets a caller go on waiting.
    QString state_of(MainWindow& window, const QString& workbook) const {
        TaskListPage& page = *window.task_list();
        const int row = task_row(page, workbook);
        return row < 0 ? QString() : page.table()->item(row, TaskListPage::STATE)->text();
    }

    // Which account the workbook gives each file that a row publishes.
    QMap<QString, QString> account_by_file(MainWindow& window, const QString& workbook) const {
        QMap<QString, QString> out;
        for (const TaskRow& row : window.services().task_service.read_task(workbook)) {
            const QString media = task_cell_text(row, MEDIA_PATH_HEADER);
            const QString account = task_cell_text(row, ACCOUNT_NAME_HEADER);
            const QFileInfo info(media);
            // A folder row is an image note, and each of its pictures is entered under the row's
            // account. Keys are bare file names, so they must be unique within one workbook.
            if (info.isDir()) {
                for (const QString& f : QDir(media).entryList(QDir::Files)) out.insert(f, account);
            } else {
                out.insert(info.fileName(), account);
            }
        }
        return out;
    }

    // Members are destroyed in reverse order: the profile cleanup goes first, while the
    // installation and the proxy chain still exist.
    std::unique_ptr<testing::ProxyChain> chain;
    std::unique_ptr<WindowInstallation> install;
    ProfileCleanup cleanup;
    QString origin;
    int tasks_made = 0;
};

// The parts build on one another and cannot be reordered: submissions on the site grow from 4 to 6
// to 7, and the records page follows with the same counts.
TEST_F(OperatorDay, FromTheFirstAccountToTheWindowClosedDuringARun) {
    auto window = open_window();
    window->show();
    // Messages after << are evaluated only when a check fails, so passing checks do not pay for
    // reading the pane.
    const auto log = [&] { return window->log_panes().first()->toPlainText().toStdString(); };

    // Two accounts, each through the dialog and its own login on the site.
    window->switch_page(MainWindow::ACCOUNTS);
    AccountCenterPage* center = window->account_center();
    const Account shop = add_account(*window, kShop);
    const Account food = add_account(*window, kFood);
    // add_account reports through non-fatal checks, so the test has to ask for any failure before
    // it builds on the two accounts.
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(center->table()->rowCount(), 2);
    const QMap<QString, QString> xhs_id_of = {{kShop.nickname, kShop.xhs_id},
                                              {kFood.nickname, kFood.xhs_id}};

    // The proxy service's address on the settings page, then the proxy in the proxy manager.
    window->switch_page(MainWindow::SETTINGS);
    SettingsPage* settings = window->settings_page();
    settings->service_box()->setChecked(true);
    settings->service_address()->setText(chain->vendor.direct_origin());
    button_titled(settings, QStringLiteral("保存自动白名单设置"))->click();
    ASSERT_EQ(WindowInstallation::shown_titled(QStringLiteral("保存成功")).size(), 1)
        << last_shown().toStdString();
    window->switch_page(MainWindow::ACCOUNTS);
    dialogs::queue_dialog([&](QDialog& d) {
        auto& manager = dynamic_cast<ProxyManagerDialog&>(d);
        // The editor opens on top of the manager, whose handler is still running; the second
        // function fills it in and saves.
        testing::with_proxy_editor(
            manager, [&] { manager.add_button()->click(); },
            [&](ProxyEditorDialog& editor) {
                // One pasted address carries user, password, host and port together.
                editor.address_field()->setText(QStringLiteral("http://%1:%2@127.0.0.1:%3")
                                                    .arg(kProxyUser, kProxySecret)
                                                    .arg(chain->tiny_port));
                editor.name_field()->setText(QStringLiteral("重庆线路"));
                editor.save_button()->click();
            });
        // Without a saved proxy there is no row 0 whose test button could be clicked.
        if (manager.table()->rowCount() != 1) return int(QDialog::Rejected);
        manager.test_button(0)->click();
        EXPECT_TRUE(pump_until([&] { return !manager.tests_running(); }, 150000));
        return int(QDialog::Accepted);
    });
    center->proxy_button()->click();
    ASSERT_EQ(install->store->account_book().proxies().size(), 1);
    const ProxyEndpoint proxy = install->store->account_book().proxies()[0];
    ASSERT_EQ(proxy.status, QStringLiteral("连接正常")) << proxy.status_detail.toStdString();
    EXPECT_EQ(WindowInstallation::shown_titled(QStringLiteral("代理检测通过")).size(), 1);

    // A group bound to it, and the food account moved into the group.
    dialogs::queue_dialog([&](QDialog& d) {
        auto& groups = dynamic_cast<GroupManagementDialog&>(d);
        groups.name_field()->setText(kGroup);
        button_titled(&groups, QStringLiteral("＋ 新建分组"))->click();
        QTableWidget* table = groups.table();
        for (int r = 0; r < table->rowCount(); ++r) {
            // The table may list other groups too, so the new one is found by its name.
            if (table->item(r, 0)->text() != kGroup) continue;
            // The answer has to equal the entry in the selection list, built from name, region and
            // display form; a proxy with no known region shows the placeholder text in the middle.
            dialogs::queue_answer(
                QStringLiteral("%1 · %2 · %3")
                    .arg(proxy.name,
                         proxy.region.isEmpty() ? QStringLiteral("尚未识别地区") : proxy.region,
                         proxy_display(proxy)));
            button_titled(table->cellWidget(r, 6), QStringLiteral("设置代理"))->click();
        }
        return int(QDialog::Accepted);
    });
    center->groups_button()->click();
    ASSERT_EQ(WindowInstallation::shown_titled(QStringLiteral("分组代理已保存")).size(), 1)
        << last_shown().toStdString();
    for (int r = 0; r < center->table()->rowCount(); ++r) {
        QCheckBox* tick = center->table()->cellWidget(r, 0)->findChild<QCheckBox*>();
        const bool is_food = center->table()->item(r, 1)->text() == kFood.nickname;
        // Clicks just the boxes that are in the wrong state, so that the food account ends up as
        // the one ticked whatever was ticked before.
        if (tick->isChecked() != is_food) tick->click();
    }
    dialogs::queue_dialog([&](QDialog& d) {
        dynamic_cast<BatchGroupDialog&>(d).group_box()->setCurrentText(kGroup);
        return int(QDialog::Accepted);
    });
    center->move_button()->click();
    ASSERT_EQ(WindowInstallation::shown_titled(QStringLiteral("设置完成")).size(), 1);
    EXPECT_EQ(WindowInstallation::shown_titled(QStringLiteral("设置完成"))[0].text,
              QStringLiteral("已将 1 个账号移动到“%1”。").arg(kGroup));
    // Requests before this index went out while the food account had no proxy, so the routing
    // check near the end starts here.
    const int requests_before_move = int(site_->requests().size());

    // The pre-run check: both logins good, the food account's through its proxy.
    window->preflight_button()->click();
    // Read without pumping events, so the check has to be complete when click() returns.
    const auto reports = WindowInstallation::shown_titled(QStringLiteral("运行前检测"));
    ASSERT_EQ(reports.size(), 1);
    EXPECT_TRUE(reports[0].text.contains(QStringLiteral("✓ %1：登录正常").arg(kShop.nickname)))
        << reports[0].text.toStdString();
    EXPECT_TRUE(reports[0].text.contains(QStringLiteral("✓ %1：登录正常").arg(kFood.nickname)))
        << reports[0].text.toStdString();

    // The day's task: three videos and an image note over both accounts, run to its end.
    const QString first = create_task(
        *window, QStringLiteral("门店日更"), media_folder(QStringLiteral("门店日更"), 3, true),
        {QStringLiteral("解放碑老火锅，一口入魂|#火锅"), QStringLiteral("洪崖洞夜景打卡|#夜景"),
         QStringLiteral("磁器口小吃一条街|#小吃"), QStringLiteral("山城步道慢慢走|#步道")},
        QStringLiteral("扫描结果：当前文件夹及全部子文件夹共发现 4 个视频；已选 2 个账号，"
                       "按文件排序平均分配。"));
    ASSERT_FALSE(HasFailure());
    start_task(*window, first);
    // The limit covers four publications one after another or side by side, including the
    // verification waits.
    ASSERT_TRUE(
        pump_until([&] { return state_of(*window, first) == QStringLiteral("已完成"); }, 400000))
        << state_of(*window, first).toStdString() << "\n"
        << log();
    const QMap<QString, QString> first_accounts = account_by_file(*window, first);
    const Json submitted = site_->submissions();
    ASSERT_EQ(submitted.size(), 4u) << log();
    int image_notes = 0;
    for (const Json& s : submitted) {
        // The first file is enough even for the image note, because account_by_file gives all its
        // pictures the same account.
        const QString file = json::to_qstring(s["files"][0]["name"]);
        // The file leads to the nickname in the workbook and from there to the site's id. A worker
        // that published with the other account's browser would fail here.
        EXPECT_EQ(json::get_string(s, "account"), xhs_id_of.value(first_accounts.value(file)))
            << file.toStdString();
        if (s["target"] == "image") {
            ++image_notes;
            EXPECT_EQ(s["files"].size(), 2u);
        }
    }
    EXPECT_EQ(image_notes, 1);
    // The dashboard counts two for each account today.
    QTableWidget* dashboard = window->dashboard_table();
    ASSERT_EQ(dashboard->rowCount(), 2);
    for (int r = 0; r < 2; ++r) {
        // Only the count before the slash is fixed; what follows it is left open.
        EXPECT_TRUE(dashboard->item(r, 2)->text().startsWith(QStringLiteral("2 / ")))
            << dashboard->item(r, 2)->text().toStdString();
    }

    window->switch_page(MainWindow::RECORDS);
    QTableWidget* records = window->records_page()->table();
    // Finds columns by their header, so the checks do not depend on the column order; -1 means no
    // such header.
    const auto column = [&](const QString& header) {
        for (int c = 0; c < records->columnCount(); ++c) {
            if (records->horizontalHeaderItem(c)->text() == header) return c;
        }
        return -1;
    };
    const int status = column(QStringLiteral("发布状态"));
    const int reason = column(QStringLiteral("失败原因"));
    const int actions = column(QStringLiteral("操作"));
    ASSERT_EQ(records->rowCount(), 4);
    for (int r = 0; r < 4; ++r) EXPECT_EQ(records->item(r, status)->text(), QStringLiteral("成功"));

    // A second task whose second row the site accepts but never lists.
    const QString second = create_task(
        *window, QStringLiteral("门店补发"), media_folder(QStringLiteral("门店补发"), 2, false),
        {QStringLiteral("鹅岭二厂看日落|#日落"), QStringLiteral("长江索道排队攻略|#索道")},
        QStringLiteral("扫描结果：当前文件夹及全部子文件夹共发现 2 个视频；已选 2 个账号，"
                       "按文件排序平均分配。"));
    ASSERT_FALSE(HasFailure());
    start_task(*window, second);
    // Four submissions came from the first task, so the fifth is this task's first row. Hiding
    // starts right after it and thus catches the sixth.
    ASSERT_TRUE(pump_until([&] { return site_->submissions().size() == 5; }, 180000)) << log();
    site_->set_submissions_hidden(true);
    AccountTaskQueue& queue = window->services().task_queue;
    ASSERT_TRUE(pump_until([&] { return site_->submissions().size() == 6; }, 180000)) << log();
    // The listing stays hidden until the task has left the queue; shown earlier, the work could
    // still be found by the second verification round and the row would succeed.
    ASSERT_TRUE(pump_until([&] { return !queue.task_active(second); }, 180000)) << log();
    site_->set_submissions_hidden(false);

    window->switch_page(MainWindow::RECORDS);
    ASSERT_EQ(records->rowCount(), 6);
    // The newest record stands in row 0, so this is the row published last.
    EXPECT_EQ(records->item(0, status)->text(), QStringLiteral("失败"));
    // The tooltip has four lines: the stage, the reason, what to do and where the saved evidence
    // is.
    const QStringList why = records->item(0, reason)->toolTip().split(QLatin1Char('\n'));
    ASSERT_EQ(why.size(), 4) << records->item(0, reason)->toolTip().toStdString();
    EXPECT_EQ(why[0], QStringLiteral("发布结果核验"));
    EXPECT_EQ(why[1], QStringLiteral("连续两次未识别到本次提交后的新作品"));
    // What to do, in whole sentences.
    EXPECT_TRUE(why[2].startsWith(QStringLiteral("请先进入创作者中心确认")));
    EXPECT_TRUE(why[2].endsWith(QStringLiteral("。")));
    // Index 5 is the sixth submission, the one that was hidden.
    const QString failed_account = json::get_string(site_->submissions()[5], "account");
    EXPECT_EQ(why[3], QStringLiteral("已保存失败现场（截图、页面和日志），点击“查看现场”查看。"));
    QPushButton* again = testing::cell_button(records, 0, actions, QStringLiteral("重发"));
    ASSERT_NE(again, nullptr);
    dialogs::queue_answer(QStringLiteral("yes"));
    again->click();
    ASSERT_TRUE(pump_until([&] { return site_->submissions().size() == 7; }, 180000)) << log();
    ASSERT_TRUE(pump_until([&] { return !queue.task_active(second); }, 180000)) << log();
    // Three more seconds in which an unwanted further submission, such as the task's first row,
    // would show up.
    pump_until([] { return false; }, 3000);
    const Json after_retry = site_->submissions();
    ASSERT_EQ(after_retry.size(), 7u) << "only the failed row is published again";
    EXPECT_EQ(after_retry[6]["files"][0]["name"], after_retry[5]["files"][0]["name"]);
    EXPECT_EQ(json::get_string(after_retry[6], "account"), failed_account);
    window->switch_page(MainWindow::RECORDS);
    // The retry adds a record and keeps the failed one, which moves down to row 1 and is marked as
    // handled.
    ASSERT_EQ(records->rowCount(), 7);
    EXPECT_EQ(records->item(0, status)->text(), QStringLiteral("成功"));
    EXPECT_EQ(records->item(1, status)->text(), QStringLiteral("失败"));
    EXPECT_TRUE(testing::cell_texts(records, 1, actions).contains(QStringLiteral("已处理")));

    // Every page of the food account since its move came through tinyproxy and its upstream,
    // and none of the shop account's.
    const Json requests = site_->requests();
    int proxied = 0;
    for (int i = requests_before_move; i < int(requests.size()); ++i) {
        const QString account = json::get_string(requests[i], "account");
        const QString via = json::get_string(requests[i], "via");
        if (account == kFood.xhs_id) {
            EXPECT_EQ(via, kVia) << json::get_string(requests[i], "path").toStdString();
            ++proxied;
        } else if (account == kShop.xhs_id) {
            EXPECT_TRUE(via.isEmpty()) << json::get_string(requests[i], "path").toStdString();
        }
    }
    // Without this the loop would also pass if no request of the food account had been recorded.
    EXPECT_GT(proxied, 10);
    // The proxy's own log is a second witness, independent of what the site noted about the route.
    const QString tiny_log = QString::fromUtf8(testing::read_file(chain->log_file()));
    EXPECT_GE(
        tiny_log.count(QStringLiteral("creator.sim.test:%1/new/note-manager").arg(site_->port())),
        2)
        << tiny_log.right(3000).toStdString();

    // The window closes while a worker waits for an upload entry that does not come.
    site_->set_late(QStringLiteral("upload"), 600000);
    const QString last = create_task(
        *window, QStringLiteral("门店收尾"), media_folder(QStringLiteral("门店收尾"), 2, false),
        {QStringLiteral("朝天门来福士|#地标"), QStringLiteral("李子坝轻轨穿楼|#轻轨")},
        QStringLiteral("扫描结果：当前文件夹及全部子文件夹共发现 2 个视频；已选 2 个账号，"
                       "按文件排序平均分配。"));
    ASSERT_FALSE(HasFailure());
    start_task(*window, last);
    // A reference to the queue's own collection, so the lambda below sees tasks come and go.
    const auto& running = queue.running_tasks();
    const auto browsing = [&] {
        if (running.size() != 1) return false;
        // Either account may be the first to run, so a browser on one of the two profiles is
        // enough.
        for (const Account& a : {shop, food}) {
            if (!platform::profile_processes(a.profile_dir).isEmpty()) return true;
        }
        return false;
    };
    ASSERT_TRUE(pump_until(browsing, 60000)) << log();
    QList<qint64> workers;
    // The process ids are noted before closing, as the task entries may be gone afterwards.
    for (const auto& [key, task] : running) workers << task.controller->process().pid();
    window->close();
    // Checked without waiting: close() must not return before the workers and their browsers have
    // ended.
    for (qint64 pid : workers) EXPECT_FALSE(platform::process_exists(pid)) << pid;
    for (const Account& a : {shop, food}) {
        EXPECT_TRUE(platform::profile_processes(a.profile_dir).isEmpty())
            << a.profile_dir.toStdString();
    }
    // Still the count from before this task, so the interrupted run published nothing.
    EXPECT_EQ(site_->submissions().size(), 7u);
}

}  // namespace
}  // namespace chenglan

// The window runs on a display of its own, as on the operator's desktop; the site renders its
// pages by script, late, as the real one does.
int main(int argc, char** argv) {
    // Declared before the display, so the directory with the display's log is removed after the
    // display has been stopped.
    chenglan::testing::TempDir dir;
    chenglan::testing::VirtualDisplay display;
    const QString problem = display.start(dir.file(QStringLiteral("xvfb.log")));
    if (!problem.isEmpty()) {
        std::fprintf(stderr, "%s\n", problem.toLocal8Bit().constData());
        return 1;
    }
    // Qt picks its platform and display when the QApplication is constructed, so these variables
    // must be set before that.
    qputenv("DISPLAY", display.name().toUtf8());
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("CHENGLAN_SIM_MODE", "script");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
