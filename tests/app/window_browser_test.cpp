// The window with real parts: the pre-run check's login checks in real headless Chromium against
// the simulated creator site, the proxy-service test through tinyproxy and real Chrome, and the
// close while three real worker processes publish.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>

#include "accounts_test_support.h"
#include "app/account_center_page.h"
#include "app/add_account_dialog.h"
#include "app/app_services.h"
#include "app/cloud_source_page.h"
#include "app/proxy_manager_dialog.h"
#include "app/publish_settings_page.h"
#include "app/publish_task_dialog.h"
#include "app/records_page.h"
#include "app/settings_page.h"
#include "app/task_list_page.h"
#include "creator_site_test.h"
#include "fake_cloud_service.h"
#include "platform/browser_host.h"
#include "platform/processes.h"
#include "product/pages.h"
#include "proxy_chain.h"
#include "services/accounts/account_service.h"
#include "services/accounts/login_operations.h"
#include "services/browser/chrome_launch.h"
#include "services/browser/profile_browser.h"
#include "services/model/protected_secret.h"
#include "services/tasks/task_service.h"
#include "support/error.h"
#include "window_fixture.h"

namespace chenglan {
namespace {

using testing::ProfileCleanup;
using testing::pump_until;
using testing::WindowInstallation;

// The same name and value are used twice: tests configure the site to ask for
// web_session=preflight-7d21, and log_in plants that pair in a profile. If the two drifted apart,
// a logged-in profile would look logged out.
const char* const kSessionName = "web_session";
const char* const kSessionValue = "preflight-7d21";

class WindowWithBrowsers : public sim::CreatorSiteTest {
  protected:
    void SetUp() override {
        CreatorSiteTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the set-up would go on with a site that never came up.
        if (HasFatalFailure()) return;
        // This is set before the installation exists, so whatever looks for the browser later
        // finds Chromium. run_visible_browsers_headless replaces the value within a single test,
        // and TearDown removes it.
        qputenv("CHENGLAN_CHROME", testing::chromium_binary().toUtf8());
        install = std::make_unique<WindowInstallation>();
        // Every account here is the simulated site's one creator; the check of the logged-in
        // account has tests of its own and runs in the operator's day.
        install->store->settings().set_identity_pinning(false);
        // From here on, dialogs are answered from the script and recorded instead of waiting for a
        // person. TearDown has to end the script, or the next test would inherit queued answers
        // and old boxes.
        dialogs::script_begin();
    }
    void TearDown() override {
        dialogs::script_end();
        qunsetenv("CHENGLAN_CHROME");
    }

    // The account is stored as "登录正常" although nobody has logged in, so a test that expects
    // another status proves that the program wrote it.
    Account add_account(const QString& name) {
        // A stored account's browser may not be running, so its port can look free to the system.
        // Passing the ports already in the book keeps two accounts from sharing one debugging
        // port.
        QSet<int> taken;
        for (const Account& a : install->store->account_book().accounts()) taken.insert(a.port);
        const Account a = install->add_account(name, QStringLiteral("登录正常"), QString(),
                                               AccountService::free_account_port(taken));
        // The profile is registered at once, so a browser that a failing test leaves on it is
        // still covered by the cleanup.
        cleanup.add(a.profile_dir);
        return a;
    }

    // This machine has no display: the operator's visible browser runs headless.
    void run_visible_browsers_headless() {
        const QString wrapper = install->dir.file(QStringLiteral("headless-chrome"));
        // exec replaces the shell, so the process that was started is the browser itself and not a
        // parent waiting for it. "$@" hands on the launch arguments unchanged, even those that
        // contain spaces.
        testing::write_script(wrapper,
                              QStringLiteral("#!/bin/sh\nexec '%1' --headless=new \"$@\"\n")
                                  .arg(testing::chromium_binary()));
        // This overrides the value from SetUp, so it must run before the browser it should affect
        // is started; the tests call it before they open the window.
        qputenv("CHENGLAN_CHROME", wrapper.toUtf8());
    }

    // The operator's login on the simulated site: its session cookie in the profile's browser.
    static void log_in(const Account& account, const char* domain = "127.0.0.1") {
        // Attaching needs a browser already running on this account's profile, so callers wait for
        // its debugging port before they log in.
        devtools::Browser browser = login_ops::attach_profile_browser(account);
        browser.set_cookies(Json::array({Json{{"name", kSessionName},
                                              {"value", kSessionValue},
                                              {"domain", domain},
                                              {"path", "/"},
                                              {"expires", 4102444800.0}}}));
    }

    // "我已登录，确认读取" and the wait for its outcome.
    static int confirm(AddAccountDialog& dialog) {
        // The click only starts the reading. confirming() turns false when it is over, so the
        // event loop has to keep running until then, for up to 90 seconds.
        dialog.primary_button()->click();
        EXPECT_TRUE(pump_until([&] { return !dialog.confirming(); }, 90000));
        // A condition that is never true turns pump_until into a plain timed run of the event
        // loop. These 50 ms let events still queued at the end of the reading be delivered before
        // the result is taken.
        pump_until([] { return false; }, 50);
        return dialog.result();
    }

    // The operator gives every row its own title in Excel (openpyxl stands in): the works list
    // tells two works of one minute apart only by their titles.
    static void retitle_rows(const QString& workbook, int rows) {
        QProcess excel;
        // Row 1 holds the headers, so data starts at row 2. With rows = 6 the loop covers sheet
        // rows 2 to 7, and column 4 gets the titles 探店第1期 to 探店第6期.
        excel.start(QStringLiteral("/usr/bin/python3"),
                    {QStringLiteral("-c"),
                     QStringLiteral("import openpyxl,sys\n"
                                    "wb = openpyxl.load_workbook(sys.argv[1])\n"
                                    "for r in range(2, 2 + int(sys.argv[2])):\n"
                                    "    wb.active.cell(r, 4).value = '探店第%d期' % (r - 1)\n"
                                    "wb.save(sys.argv[1])\n"),
                     workbook, QString::number(rows)});
        // These assertions return from the helper alone; the calling test is marked as failed but
        // carries on. The call blocks, so the workbook is complete before the caller registers it.
        ASSERT_TRUE(excel.waitForFinished(30000));
        ASSERT_EQ(excel.exitCode(), 0) << excel.readAllStandardError().toStdString();
    }

    // Workers are started from the program's own executable with the worker argument, so
    // publishing runs in separate processes as it does for the operator. The window uses the
    // installation and must be destroyed before it; a local variable in a test is.
    std::unique_ptr<MainWindow> open_window() {
        WindowOptions options;
        options.worker = WorkerLaunch{QStringLiteral(CHENGLAN_MAIN_EXE), {ACCOUNT_WORKER_ARG}, {}};
        return install->open_window(options);
    }

    QString preflight_report(MainWindow& window) {
        // The number of boxes before the click tells a new report from an older one. The result is
        // read right after the click, so this relies on the check finishing before click()
        // returns.
        const int before = int(dialogs::shown().size());
        window.preflight_button()->click();
        const auto shown = dialogs::shown();
        // Exactly one new box is accepted, and it must carry the report's title. The function
        // returns a value, so ASSERT cannot be used here; the empty string makes the caller's
        // comparison fail as well.
        if (shown.size() != before + 1 || shown.last().title != QStringLiteral("运行前检测")) {
            ADD_FAILURE() << "no report box";
            return QString();
        }
        return shown.last().text;
    }

    std::unique_ptr<WindowInstallation> install;
    // Members are destroyed in reverse order, so the cleanup goes while the installation behind
    // these profiles still exists.
    ProfileCleanup cleanup;
};

// The three cases build on one another: no account, one account without Chrome, then that account
// while it publishes. The inner blocks destroy one window before the next opens on the same
// installation.
TEST_F(WindowWithBrowsers, PreflightReportsWithoutChromeAccountsOrWhileATaskRuns) {
    {
        // With no account there is nothing to log in to, so the report has no login section and
        // the missing account is the one problem listed.
        auto window = open_window();
        EXPECT_EQ(preflight_report(*window),
                  QStringLiteral(
                      "Chrome：正常\n账号：0 个\n任务表格：0 个\n\n需要处理：\n尚未添加账号。"));
    }
    const Account a = add_account(QStringLiteral("甲"));
    {
        WindowOptions options;
        // The finder throws instead of returning a path. The report must turn the error text into
        // its problem line and still count the account, without trying any login check.
        options.find_chrome = []() -> QString {
            throw Error(QStringLiteral("没有找到谷歌浏览器，请先安装 Google Chrome。"));
        };
        auto window = install->open_window(options);
        EXPECT_EQ(preflight_report(*window),
                  QStringLiteral("Chrome：异常\n账号：1 个\n任务表格：0 个\n\n需要处理：\n"
                                 "没有找到谷歌浏览器，请先安装 Google Chrome。"));
    }

    // A real publish run that waits for an upload entry that does not come.
    site_->set_late(QStringLiteral("upload"), 600000);
    // The upload entry is held back for 600000 ms, ten minutes, far longer than this test takes,
    // so the run is certain to be active when the report is made.
    install->add_task(QStringLiteral("等待任务"), {a.name});
    auto window = open_window();
    // The answer is queued before the click because the confirmation opens inside it.
    dialogs::queue_answer(QStringLiteral("yes"));
    window->settings_page()->start_button()->click();
    ASSERT_TRUE(pump_until(
        [&] { return window->services().task_queue.running_tasks().size() == 1; }, 20000));
    // The report is compared by its beginning and its end because the name of the generated
    // workbook stands between them. The end shows that the login check is skipped, not failed,
    // while a task runs.
    const QString running_report = preflight_report(*window);
    EXPECT_TRUE(running_report.startsWith(
        QStringLiteral("Chrome：正常\n账号：1 个\n任务表格：1 个\n\n任务表格检查：\n✓ ")))
        << running_report.toStdString();
    EXPECT_TRUE(running_report.endsWith(
        QStringLiteral("：未发现问题\n\n需要处理：\n"
                       "当前有发布任务正在运行，登录检测未执行。请先停止任务后重试。")))
        << running_report.toStdString();
    // The run is still waiting for the upload entry, so the close has to end a live worker too.
    window->close();
}

TEST_F(WindowWithBrowsers, PreflightChecksEveryLoginInRealChromium) {
    // The site now counts a visitor as logged in when this cookie is present, which makes the two
    // profiles below differ in nothing but the cookie.
    site_->configure({{"session_cookie", std::string(kSessionName) + "=" + kSessionValue}});
    const Account in = add_account(QStringLiteral("已登录号"));
    const Account out = add_account(QStringLiteral("已掉线号"));

    // The logged-in account's browser is open on the creator home with the site's session.
    ChromeLaunch launch;
    // The browser gets exactly the profile and port stored for the account, so the check finds it
    // running and attaches instead of starting a second one.
    launch.kind = ChromeLaunchKind::Publish;
    launch.headless = true;
    launch.profile_dir = in.profile_dir;
    launch.port = in.port;
    // Chromium refuses to run as root with its sandbox on, so the launch has to know which user it
    // runs as.
    launch.as_root = browser_host::running_as_root();
    const StartedChrome chrome = start_chrome(
        testing::chromium_binary(), chrome_launch_arguments(launch), in.profile_dir, in.port);
    // Ours means more than an answering port: the endpoint must belong to the browser of this
    // profile. Without that, log_in could put its cookie in a stranger's browser.
    ASSERT_EQ(wait_for_started_chrome(chrome, Clock::real(), 20000, 100), EndpointState::Ours);
    // The cookie goes in before the creator page is opened, so the first load already carries the
    // session and is not sent to the login page.
    log_in(in);
    login_ops::attach_profile_browser(in).new_tab(pages::CREATOR_HOME_URL());

    auto window = open_window();
    const QString report = preflight_report(*window);
    // Both accounts are counted, but the number in brackets is what the check found: 2 stored as
    // normal, 1 really logged in.
    EXPECT_EQ(report,
              QStringLiteral("Chrome：正常\n账号：2 个（实际登录正常 1 个）\n任务表格：0 个\n\n"
                             "逐账号登录检测：\n"
                             "✓ 已登录号：登录正常，创作者中心账号路由可访问\n"
                             "✗ 已掉线号：登录失效，需要重新扫码登录"));
    // Both accounts started as "登录正常", so the change of the second one shows that the check writes
    // its finding back to the book. The dashboard line below shows that the open window follows.
    const QList<Account> stored = install->store->account_book().accounts();
    EXPECT_EQ(stored[0].status, QStringLiteral("登录正常"));
    EXPECT_EQ(stored[1].status, QStringLiteral("登录失效"));
    EXPECT_EQ(window->dashboard_table()->item(1, 3)->text(), QStringLiteral("登录失效"));
    // The check closed the browser it started itself, and only that one.
    EXPECT_TRUE(testing::wait_until(
        [&] { return platform::profile_processes(out.profile_dir).isEmpty(); }, 15000));
    // This browser was running before the check and belongs to its user, so it must survive.
    EXPECT_FALSE(platform::profile_processes(in.profile_dir).isEmpty());
}

TEST_F(WindowWithBrowsers, ClosingWhileThreeAccountsPublishEndsEveryWorkerAndItsChrome) {
    // Ten minutes without an upload entry keep all three runs in the middle of their work when the
    // window closes.
    site_->set_late(QStringLiteral("upload"), 600000);
    const QStringList names = {QStringLiteral("甲"), QStringLiteral("乙"), QStringLiteral("丙")};
    QStringList profiles;
    // One workbook each: the account tasks of one workbook run one after another.
    for (const QString& name : names) {
        profiles << add_account(name).profile_dir;
        install->add_task(name + QStringLiteral("的任务"), {name});
    }

    auto window = open_window();
    window->show();
    window->switch_page(MainWindow::SETTINGS);
    dialogs::queue_answer(QStringLiteral("yes"));
    window->settings_page()->start_button()->click();
    // This is a reference to the queue's own collection, so the polling below sees tasks appear
    // and end. A copy would stay as it was at this moment.
    const auto& running = window->services().task_queue.running_tasks();
    const auto all_up = [&] {
        // A task counts as running before its browser is up, so both are required: three tasks and
        // a browser process on each profile. Closing earlier would leave nothing to prove about
        // Chrome.
        if (running.size() != 3) return false;
        for (const QString& profile : profiles) {
            if (platform::profile_processes(profile).isEmpty()) return false;
        }
        return true;
    };
    ASSERT_TRUE(pump_until(all_up, 60000))
        << running.size() << " running\n"
        << window->log_panes().first()->toPlainText().toStdString();
    // The process ids are copied before the close, since the tasks and their controllers leave the
    // queue with it.
    QList<qint64> workers;
    for (const auto& [key, task] : running) workers << task.controller->process().pid();

    window->close();
    // There is no waiting here on purpose: when close() returns, the workers and their browsers
    // must already be gone, not merely asked to end.
    for (qint64 pid : workers) EXPECT_FALSE(platform::process_exists(pid)) << pid;
    for (const QString& profile : profiles) {
        EXPECT_TRUE(platform::profile_processes(profile).isEmpty()) << profile.toStdString();
    }
    EXPECT_TRUE(window->services().task_queue.running_tasks().empty());
    // None of the runs got past the upload page, so ending them must not have submitted anything.
    EXPECT_TRUE(site_->submissions().empty());
}

// The operator's first login, through the account center's dialog: creation opens the
// profile's browser, a confirmation before the login fails and leaves everything open, the
// confirmation after it reads the identity and closes the browser.
TEST_F(WindowWithBrowsers, AddingAnAccountEndToEnd) {
    // The wrapper has to be in place before the dialog starts the browser, which would otherwise
    // need a display.
    run_visible_browsers_headless();
    site_->configure({{"session_cookie", std::string(kSessionName) + "=" + kSessionValue}});
    auto window = open_window();
    AccountCenterPage* page = window->account_center();
    window->switch_page(MainWindow::ACCOUNTS);

    std::optional<Account> created;
    // The handler plays the operator once the dialog opens, and its return value becomes the
    // dialog's result. It runs inside the click on the add button further down, so the locals it
    // captures by reference are still alive.
    dialogs::queue_dialog([&](QDialog& d) {
        // A cast to a reference throws if some other dialog opens, so a wrong dialog fails the
        // test at once.
        auto& dialog = dynamic_cast<AddAccountDialog&>(d);
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("添加小红书账号"));
        dialog.label_field()->setText(QStringLiteral("探店一号"));
        dialog.primary_button()->click();
        // If creation was refused, there is no account to read. Leaving here keeps created empty,
        // and the assertion after the click reports it.
        if (!dialog.created()) return int(QDialog::Rejected);
        created = dialog.account();
        // The folder and browser exist from this moment, so they are registered before any check
        // that might fail.
        cleanup.add(created->profile_dir);
        EXPECT_EQ(dialog.heading()->text(), QStringLiteral("等待扫码登录"));
        EXPECT_EQ(dialog.primary_button()->text(), QStringLiteral("我已登录，确认读取"));
        EXPECT_EQ(dialog.cancel_button()->text(), QStringLiteral("稍后处理"));
        // The click returns before the browser answers on its port. Confirming earlier would test
        // a missing browser instead of a missing login.
        EXPECT_TRUE(testing::wait_until(
            [&] { return AccountService::_devtools_ready(created->port); }, 20000));

        // Not logged in yet: the dialog stays in its second stage, the browser stays open.
        dialog.primary_button()->click();
        // No event has been processed since the click, so this proves that the button is locked at
        // once and a second click cannot start a second reading.
        EXPECT_FALSE(dialog.primary_button()->isEnabled());
        EXPECT_TRUE(pump_until([&] { return !dialog.confirming(); }, 60000));
        // The failure box may still be queued when the reading ends, so the loop runs a little
        // longer before the boxes are counted.
        pump_until([] { return false; }, 50);
        EXPECT_EQ(WindowInstallation::shown_titled(QStringLiteral("尚未读取成功")).size(), 1)
            << dialogs::shown().last().text.toStdString();
        // The failed attempt must leave both ways on open: the button for another try, and the
        // browser in which the operator can still log in.
        EXPECT_TRUE(dialog.primary_button()->isEnabled());
        EXPECT_TRUE(AccountService::_devtools_ready(created->port));

        // The operator logs in, then confirms again.
        log_in(*created);
        // The second confirmation succeeds and closes the dialog itself, so its own result is
        // returned instead of a made-up one.
        return confirm(dialog);
    });
    page->add_button()->click();

    ASSERT_TRUE(created.has_value());
    const auto added = WindowInstallation::shown_titled(QStringLiteral("添加成功"));
    ASSERT_EQ(added.size(), 1)
        << (dialogs::shown().isEmpty() ? QString() : dialogs::shown().last().text).toStdString();
    // The nickname and number come from the simulated site and differ from the label 探店一号 typed
    // before. The table below must show the name that was read, not the label.
    EXPECT_EQ(added[0].text,
              QStringLiteral("小红书昵称：晨岚测试号\n小红书账号：cl_10086\n浏览器已自动关闭。"));
    // The box appears when the closing has been ordered; the processes may need a moment longer to
    // go, hence the wait.
    EXPECT_TRUE(testing::wait_until(
        [&] { return platform::profile_processes(created->profile_dir).isEmpty(); }, 15000));
    QTableWidget* table = page->table();
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, 1)->text(), QStringLiteral("晨岚测试号"));
    EXPECT_EQ(table->item(0, 3)->text(), QStringLiteral("1.2万"));
    EXPECT_EQ(table->item(0, 5)->text(), QStringLiteral("登录正常"));
    // A new account is selected right away, so the operator can publish with it without ticking it
    // first.
    ASSERT_EQ(window->selected_accounts().size(), 1);
    EXPECT_EQ(window->selected_accounts()[0].profile_dir, created->profile_dir);
}

// "创作者中心" on a display: Xvfb stands in for the operator's screen, and the profile's browser
// must put a real window on it.
TEST_F(WindowWithBrowsers, CreatorCentreOpensAVisibleWindow) {
    testing::VirtualDisplay xvfb;
    // An empty string means the display is up; otherwise the text says what went wrong and becomes
    // the failure message.
    const QString started = xvfb.start(install->dir.file(QStringLiteral("xvfb.log")));
    ASSERT_TRUE(started.isEmpty()) << started.toStdString();
    const QString name = xvfb.name();
    // DISPLAY belongs to the whole test process and is inherited by the browser it starts. The old
    // value is kept so that it can be put back at the end.
    const QByteArray display_before = qgetenv("DISPLAY");
    qputenv("DISPLAY", name.toUtf8());
    // The windows directly under the root are listed afresh on each call. If the tool fails or is
    // too slow, the text is empty or incomplete and the polling below simply tries again.
    const auto windows = [&] {
        QProcess list;
        list.start(QStringLiteral("xwininfo"),
                   {QStringLiteral("-display"), name, QStringLiteral("-root"),
                    QStringLiteral("-children")});
        list.waitForFinished(5000);
        return QString::fromUtf8(list.readAllStandardOutput());
    };

    const Account account = add_account(QStringLiteral("门店七号"));
    auto window = open_window();
    AccountCenterPage* page = window->account_center();
    window->switch_page(MainWindow::ACCOUNTS);
    ASSERT_EQ(page->table()->rowCount(), 1);
    QPushButton* open = nullptr;
    // The cell holds a widget with several buttons, so the right one is found by its caption and
    // not by its position.
    for (QPushButton* b : page->table()->cellWidget(0, 9)->findChildren<QPushButton*>()) {
        if (b->text() == QStringLiteral("创作者中心")) open = b;
    }
    ASSERT_NE(open, nullptr);
    open->click();
    // The browser starts off the window thread; the row says so meanwhile.
    EXPECT_TRUE(page->opening(account.profile_dir));
    // opening() turns false on success and on failure alike, so the lines after it check
    // separately that no error box appeared and that the debugging port answers.
    ASSERT_TRUE(pump_until([&] { return !page->opening(account.profile_dir); }, 30000));
    EXPECT_TRUE(WindowInstallation::shown_titled(QStringLiteral("打开失败")).isEmpty());
    EXPECT_TRUE(AccountService::_devtools_ready(account.port));
    // Chromium names its window class after the profile folder.
    const QString window_class = QStringLiteral("(%1)").arg(account.profile_dir);
    EXPECT_TRUE(testing::wait_until([&] { return windows().contains(window_class); }, 20000))
        << windows().toStdString();
    // A headless browser would also answer on its port, so the command lines are checked as well:
    // no process of this profile may carry the switch.
    for (const platform::ProcessInfo& p : platform::list_processes()) {
        if (platform::profile_processes(account.profile_dir).contains(p.pid)) {
            EXPECT_FALSE(p.command_line.contains(QLatin1String("--headless")));
        }
    }

    // The browser was opened for the operator and stays open by itself, so the test closes it
    // while the virtual display still exists.
    profile_browser::close_profile_chrome(account.profile_dir);
    EXPECT_TRUE(testing::wait_until(
        [&] { return platform::profile_processes(account.profile_dir).isEmpty(); }, 15000));
    // qgetenv gives an empty array for an unset variable, so in that case it is unset again rather
    // than set to an empty text, which programs may treat differently.
    if (display_before.isEmpty()) {
        qunsetenv("DISPLAY");
    } else {
        qputenv("DISPLAY", display_before);
    }
}

// The operator's run from the task list with real worker processes, real headless Chromium and
// the simulated creator site: start, pause after the first row, resume, stop during the interval
// that follows the second; the list follows the workers, and the simulator has exactly the rows
// the records say.
TEST_F(WindowWithBrowsers, TheTaskListDrivesRealWorkers) {
    const QStringList names = {QStringLiteral("甲号"), QStringLiteral("乙号")};
    for (const QString& name : names) add_account(name);
    const QString folder = install->dir.file(QStringLiteral("素材/双账号"));
    QStringList items;
    // The files have different names and sizes, 4096 to 4101 bytes. Their content is plain filler,
    // since the simulated site takes any bytes.
    for (int i = 0; i < 6; ++i) {
        items << QDir(folder).filePath(QStringLiteral("视频%1.mp4").arg(i + 1));
        testing::write_file(items.last(), QByteArray(4096 + i, 'v'));
    }
    // Both ends of the range are equal, so the pause between rows has a fixed length and the waits
    // in this test can be chosen to fit it.
    Json settings = Json{{"interval", "4-4"}};
    const GeneratedTask task =
        TaskService(install->paths.app_dir)
            .generate(folder, names, {}, QStringLiteral("双账号任务"), settings, items);
    // The titles are changed before the batch is registered and the window opens, so nothing has
    // read the old ones by then.
    retitle_rows(task.path, 6);
    const QString file = QFileInfo(task.path).fileName();
    // The batch and its progress are kept under the bare file name, while the queue is asked by
    // full path. That is why both file and task.path are used below.
    install->store->task_book().register_task_batch(QStringLiteral("双账号任务"), {file},
                                                    QStringLiteral("顺序发布"), 1, settings, names);
    // The progress starts with six open rows, which the list shows as 已发 0 / 未发 6. Published and
    // open rows must add up to six at each later step.
    install->store->task_book().reset_task_progress(file, 6);

    auto window = open_window();
    window->show();
    window->switch_page(MainWindow::TASKS);
    TaskListPage& page = *window->task_list();
    ASSERT_EQ(page.table()->rowCount(), 1);
    const auto text = [&](int column) { return page.table()->item(0, column)->text(); };
    // The menu is fetched anew for each action because what is enabled depends on the task's state
    // at that moment. A failed assertion leaves just this lambda, so the test goes on and the
    // state checks after it report the rest.
    const auto trigger = [&](TaskListPage::Action action) {
        QAction* entry = page.menu_actions(0).value(action);
        ASSERT_NE(entry, nullptr);
        ASSERT_TRUE(entry->isEnabled())
            << action << " in state " << text(TaskListPage::STATE).toStdString();
        entry->trigger();
    };
    const auto log = [&] { return window->log_panes().first()->toPlainText().toStdString(); };
    EXPECT_EQ(text(TaskListPage::PROGRESS), QStringLiteral("已发 0 / 未发 6"));

    dialogs::queue_answer(QStringLiteral("yes"));
    trigger(TaskListPage::START);
    ASSERT_TRUE(
        pump_until([&] { return text(TaskListPage::STATE) == QStringLiteral("执行中"); }, 30000))
        << log();
    // The site counts a submission before the worker has verified and recorded it, so the progress
    // is awaited separately. Pausing between the two would interrupt the first row instead of the
    // interval after it.
    ASSERT_TRUE(pump_until([&] { return site_->submissions().size() == 1; }, 120000)) << log();
    ASSERT_TRUE(pump_until(
        [&] { return text(TaskListPage::PROGRESS) == QStringLiteral("已发 1 / 未发 5"); }, 30000))
        << log();
    trigger(TaskListPage::PAUSE);
    // The state is read with no wait: the list must show the pause at once and not when the worker
    // has taken notice of it.
    EXPECT_EQ(text(TaskListPage::STATE), QStringLiteral("已暂停"));
    // The interval passes; the paused worker starts no second row.
    pump_until([] { return false; }, 7000);
    EXPECT_EQ(site_->submissions().size(), 1u);

    trigger(TaskListPage::RESUME);
    EXPECT_EQ(text(TaskListPage::STATE), QStringLiteral("执行中"));
    ASSERT_TRUE(pump_until([&] { return site_->submissions().size() == 2; }, 120000)) << log();
    // Only when this reads 2 and 4 is the second row finished. Stopping sooner could cut off its
    // verification, and the records would then disagree with the site.
    ASSERT_TRUE(pump_until(
        [&] { return text(TaskListPage::PROGRESS) == QStringLiteral("已发 2 / 未发 4"); }, 30000))
        << log();
    // Now in the interval before the third row.
    dialogs::queue_answer(QStringLiteral("yes"));
    trigger(TaskListPage::STOP);
    AccountTaskQueue& queue = window->services().task_queue;
    // Stopping is not immediate, because the worker process has to end first. The page is then
    // refreshed by hand so that the checks do not depend on its own timing.
    ASSERT_TRUE(pump_until([&] { return !queue.task_active(task.path); }, 30000)) << log();
    page.refresh_task_page();
    EXPECT_EQ(text(TaskListPage::STATE), QStringLiteral("已停止"));
    EXPECT_EQ(text(TaskListPage::PROGRESS), QStringLiteral("已发 2 / 未发 4"));
    // Five quiet seconds give a worker that had survived the stop time to start the third row and
    // be noticed.
    pump_until([] { return false; }, 5000);
    EXPECT_EQ(site_->submissions().size(), 2u);

    // The records and the simulator agree row for row.
    const std::vector<Json> records =
        window->services().publish_record_store.list_records(QString(), QString(), 100);
    ASSERT_EQ(records.size(), 2u);
    QStringList recorded, submitted;
    for (const Json& r : records) {
        EXPECT_EQ(json::get_string(r, "status"), QStringLiteral("成功"));
        // In sequential mode the first account works through its rows first, so both records
        // belong to 甲号 and 乙号 has not published yet.
        EXPECT_EQ(json::get_string(r, "account_name"), names[0]);
        recorded << QFileInfo(json::get_string(r, "media_path")).fileName();
    }
    for (const Json& s : site_->submissions()) {
        submitted << json::to_qstring(s["files"][0]["name"]);
    }
    // The two lists may come in different orders, so they are sorted before being compared.
    recorded.sort();
    submitted.sort();
    EXPECT_EQ(recorded, submitted);
    // Agreement alone could hide the same mistake on both sides, so the expected file names are
    // spelled out as well.
    EXPECT_EQ(recorded, (QStringList{QStringLiteral("视频1.mp4"), QStringLiteral("视频2.mp4")}));
    window->close();
}

// A row the site accepts but never lists fails at verification; the records page shows why, and
// "重发" publishes that row alone once more, after which the old failure reads "已处理".
TEST_F(WindowWithBrowsers, AFailedRowIsPublishedAgainFromTheRecordsPage) {
    const QString name = QStringLiteral("丙号");
    add_account(name);
    const QString folder = install->dir.file(QStringLiteral("素材/重发"));
    QStringList items;
    for (int i = 0; i < 2; ++i) {
        items << QDir(folder).filePath(QStringLiteral("重发%1.mp4").arg(i + 1));
        testing::write_file(items.last(), QByteArray(5000 + i, 'r'));
    }
    // A short fixed interval keeps the test quick; no step here has to fall inside it.
    const Json settings = Json{{"interval", "1-1"}};
    const GeneratedTask task =
        TaskService(install->paths.app_dir)
            .generate(folder, {name}, {}, QStringLiteral("重发任务"), settings, items);
    retitle_rows(task.path, 2);
    const QString file = QFileInfo(task.path).fileName();
    install->store->task_book().register_task_batch(
        QStringLiteral("重发任务"), {file}, QStringLiteral("顺序发布"), 1, settings, {name});
    install->store->task_book().reset_task_progress(file, 2);

    auto window = open_window();
    window->show();
    window->switch_page(MainWindow::TASKS);
    AccountTaskQueue& queue = window->services().task_queue;
    const auto log = [&] { return window->log_panes().first()->toPlainText().toStdString(); };
    dialogs::queue_answer(QStringLiteral("yes"));
    // Unlike the test before, the entry is triggered directly; the queued answer above confirms
    // the start.
    window->task_list()->menu_actions(0)[TaskListPage::START]->trigger();
    ASSERT_TRUE(pump_until([&] { return site_->submissions().size() == 1; }, 120000)) << log();
    // The second row is accepted but never appears among the works.
    site_->set_submissions_hidden(true);
    ASSERT_TRUE(pump_until([&] { return site_->submissions().size() == 2; }, 120000)) << log();
    // This wait is twice as long as the others because the worker looks for the new work twice
    // before it gives the row up as failed.
    ASSERT_TRUE(pump_until([&] { return !queue.task_active(task.path); }, 240000)) << log();
    // The site must list its works normally again before the row is repeated, or the new attempt
    // would fail at the same check.
    site_->set_submissions_hidden(false);

    window->switch_page(MainWindow::RECORDS);
    PublishRecordsPage& records = *window->records_page();
    QTableWidget* table = records.table();
    // Columns are found by their heading, so moving one does not break the test; -1 means there is
    // no such heading.
    const auto column = [&](const QString& header) {
        for (int c = 0; c < table->columnCount(); ++c) {
            if (table->horizontalHeaderItem(c)->text() == header) return c;
        }
        return -1;
    };
    const int status = column(QStringLiteral("发布状态"));
    const int reason = column(QStringLiteral("失败原因"));
    const int actions = column(QStringLiteral("操作"));
    ASSERT_EQ(table->rowCount(), 2) << log();
    // Newest first: the failure of the second row.
    EXPECT_EQ(table->item(0, status)->text(), QStringLiteral("失败"));
    EXPECT_EQ(table->item(1, status)->text(), QStringLiteral("成功"));
    // The tooltip holds four lines: the stage that failed, the reason, advice for the operator and
    // a note on what was saved. The count is asserted first because the lines are then read by
    // index.
    const QStringList why = table->item(0, reason)->toolTip().split(QLatin1Char('\n'));
    ASSERT_EQ(why.size(), 4) << table->item(0, reason)->toolTip().toStdString();
    EXPECT_EQ(why[0], QStringLiteral("发布结果核验"));
    EXPECT_EQ(why[1], QStringLiteral("连续两次未识别到本次提交后的新作品"));
    EXPECT_TRUE(why[2].startsWith(QStringLiteral("请先进入创作者中心确认该视频是否进入审核。")));
    // The page as the worker saw it is kept with the failure.
    EXPECT_EQ(why[3], QStringLiteral("已保存失败现场（截图、页面和日志），点击“查看现场”查看。"));
    EXPECT_NE(testing::cell_button(table, 0, actions, QStringLiteral("查看现场")), nullptr);
    QPushButton* again = testing::cell_button(table, 0, actions, QStringLiteral("重发"));
    ASSERT_NE(again, nullptr);

    dialogs::queue_answer(QStringLiteral("yes"));
    again->click();
    // The page records asked for the repeat, but the window moves to the task list, where the new
    // run can be followed.
    EXPECT_EQ(window->current_page(), MainWindow::TASKS);
    ASSERT_TRUE(pump_until([&] { return site_->submissions().size() == 3; }, 120000)) << log();
    ASSERT_TRUE(pump_until([&] { return !queue.task_active(task.path); }, 120000)) << log();
    // If the repeat had taken the whole workbook, the first row would be submitted again within
    // these extra seconds and the count would rise to 4.
    pump_until([] { return false; }, 3000);
    EXPECT_EQ(site_->submissions().size(), 3u) << "only the failed row is published again";
    QStringList titles;
    for (const Json& s : site_->submissions()) titles << json::to_qstring(s["title"]);
    // The second title appears twice and the first once, so it was the failed row that was
    // repeated and it kept its title.
    EXPECT_EQ(titles, (QStringList{QStringLiteral("探店第1期"), QStringLiteral("探店第2期"),
                                   QStringLiteral("探店第2期")}));

    window->switch_page(MainWindow::RECORDS);
    // The repeat adds a record and does not overwrite the old one. The new success is on top, so
    // the failure moves from row 0 to row 1, where its actions read 已处理.
    ASSERT_EQ(table->rowCount(), 3);
    EXPECT_EQ(table->item(0, status)->text(), QStringLiteral("成功"));
    EXPECT_EQ(table->item(1, status)->text(), QStringLiteral("失败"));
    EXPECT_TRUE(testing::cell_texts(table, 1, actions).contains(QStringLiteral("已处理")));
    // Rows are counted from zero in the progress, so {0, 1} means that both are now complete
    // although one needed two attempts.
    EXPECT_EQ(install->store->task_book().task_progress_snapshot(file).completed,
              (QList<int>{0, 1}));
    window->close();
}

// A cloud task made in the wizard from the vendor's service over HTTPS: its rows are the
// snapshot's cache paths, and the real queue's worker downloads the video when its row runs and
// publishes it into the simulator.
TEST_F(WindowWithBrowsers, ACloudTaskFromTheWizardPublishesThroughTheQueue) {
    const sim::TestTls tls = sim::TestTls::create(install->dir.file(QStringLiteral("tls")));
    sim::FakeCloudService cloud(tls);
    // The service address and the test certificate authority are handed over through the
    // environment, so this has to happen before the window and its workers start.
    cloud.export_environment();
    // The test CA goes with this test; later tests must not look for it.
    struct Unexport {
        // The destructor also runs when a failed assertion leaves the test early, which a pair of
        // calls at the end would not.
        ~Unexport() {
            qunsetenv("CHENGLAN_CLOUD_BASE_URL");
            qunsetenv("CHENGLAN_CA_BUNDLE");
        }
    } unexport;
    // The two videos differ in size, 6144 and 4096 bytes, so the size of the submitted file later
    // tells which one was published.
    const QByteArray first(6144, 'c');
    cloud.set_tasks(QStringLiteral("u-1001"), {Json{{"id", 501},
                                                    {"taskName", "Summer Vlog 剪辑"},
                                                    {"publishNum", 2},
                                                    {"completeNum", 2},
                                                    {"taskType", "1"}}});
    cloud.set_videos(
        QStringLiteral("501"),
        {json::str(cloud.add_media(QStringLiteral("v1.mp4"), {first})),
         json::str(cloud.add_media(QStringLiteral("v2.mp4"), {QByteArray(4096, 'd')}))});
    // This must be the user the tasks above were filed under, or the sync would list nothing.
    install->store->settings().set_cloud_user_id(QStringLiteral("u-1001"));
    add_account(QStringLiteral("云端号"));
    auto window = open_window();

    dialogs::queue_dialog([&](QDialog& d) {
        auto& wizard = dynamic_cast<PublishTaskDialog&>(d);
        wizard.name_field()->setText(QStringLiteral("云端成片任务"));
        wizard.cloud_source_button()->click();
        wizard.next_button()->click();
        wizard.next_button()->click();
        CloudSourcePage* page = wizard.cloud_page();
        // The filter is in lower case while the task is called "Summer Vlog 剪辑", so the row stays
        // visible only if letter case is ignored.
        page->filter_field()->setText(QStringLiteral("summer"));
        page->sync_button()->click();
        EXPECT_TRUE(pump_until([&] { return !page->busy(); }, 30000));
        // Without a listed task there is no box to tick, so the handler gives the page's status as
        // the reason and rejects the dialog instead of using a null pointer.
        if (!page->row_check(0)) {
            ADD_FAILURE() << "no cloud task listed: " << page->status_label()->text().toStdString();
            return int(QDialog::Rejected);
        }
        page->row_check(0)->setChecked(true);
        EXPECT_FALSE(page->table()->isRowHidden(0));
        // The snapshot's success moves the wizard on by itself.
        wizard.next_button()->click();
        EXPECT_TRUE(pump_until([&] { return wizard.step() == PublishTaskDialog::SETTINGS; }, 30000))
            << page->status_label()->text().toStdString();
        // Today's limit lets one of the two rows run.
        wizard.settings_page()->daily_count_box()->setValue(1);
        // An equal lower and upper bound again gives a fixed, short interval.
        wizard.settings_page()->interval_field()->setText(QStringLiteral("1-1"));
        wizard.next_button()->click();
        return wizard.result();
    });
    window->open_task_wizard();
    // The text of the boxes shown so far is gathered for the failure message, because a refused
    // wizard explains itself in a box.
    QString boxes;
    for (const dialogs::Shown& s : dialogs::shown())
        boxes += s.title + QLatin1Char(':') + s.text + QLatin1Char('\n');
    ASSERT_EQ(WindowInstallation::shown_titled(QStringLiteral("生成完成")).size(), 1)
        << boxes.toStdString();
    // The workbook takes its name from the task name typed in the wizard.
    const QString file = QStringLiteral("云端成片任务.xlsx");
    const Json settings = install->store->task_book().task_batch(file)["settings"];
    EXPECT_EQ(settings["source_type"], "cloud");
    // The batch keeps an entry for each video with its row number counted from zero, so the second
    // entry has row_index 1. This ties a workbook row to its cloud video.
    ASSERT_EQ(settings["cloud_items"].size(), 2u);
    EXPECT_EQ(settings["cloud_items"][1]["row_index"], 1);
    EXPECT_EQ(settings["cloud_task_ids"], Json::array({"501"}));
    const QString workbook = window->services().task_service.task_files().value(0);
    const QList<TaskRow> rows = window->services().task_service.read_task(workbook);
    ASSERT_EQ(rows.size(), 2);
    // The workbook names the place where the video will be stored, and the next check shows that
    // no file is there yet.
    EXPECT_EQ(task_cell_text(rows[0], MEDIA_PATH_HEADER),
              json::get_string(settings["cloud_items"][0], "cache_path"));
    EXPECT_FALSE(QFileInfo::exists(task_cell_text(rows[0], MEDIA_PATH_HEADER)))
        << "nothing is downloaded before the row runs";

    window->switch_page(MainWindow::SETTINGS);
    dialogs::queue_answer(QStringLiteral("yes"));
    window->settings_page()->start_button()->click();
    const auto& running = window->services().task_queue.running_tasks();
    // Both conditions are needed: the queue is also empty before the run has begun, and the
    // submission arrives while the worker is still busy verifying it.
    ASSERT_TRUE(
        pump_until([&] { return site_->submissions().size() >= 1 && running.empty(); }, 180000))
        << window->log_panes().first()->toPlainText().toStdString();
    const Json submissions = site_->submissions();
    ASSERT_EQ(submissions.size(), 1u);
    // The size is 6144 and not 4096, so the worker downloaded the whole first video and published
    // that one.
    EXPECT_EQ(submissions[0]["files"][0]["size"], first.size());
    // Row 0 alone is complete. The second row stays open because the daily limit of 1 is used up.
    EXPECT_EQ(install->store->task_book().task_progress_snapshot(file).completed, QList<int>{0});
    // The cache of a published video goes after the success.
    EXPECT_FALSE(QFileInfo::exists(task_cell_text(rows[0], MEDIA_PATH_HEADER)));
    window->close();
}

// tinyproxy is started with this pair and the stored proxy uses it too, so a wrong or missing
// login at the proxy would stop the pages from loading.
const QString kProxyUser = QStringLiteral("buyer");
const QString kProxySecret = QStringLiteral("Group-Pass-2719");

// A group bound to tinyproxy with Basic credentials; the creator site is reached by a name only
// the proxy's upstream resolves, so every page the browser shows went through the proxy.
class ProxiedGroupWindow : public WindowWithBrowsers {
  protected:
    void SetUp() override {
        // The chain is built before the base fixture, so a machine on which it cannot run stops
        // here without setting up the site or the window's installation.
        chain = std::make_unique<testing::ProxyChain>(kProxyUser, kProxySecret);
        ASSERT_TRUE(chain->problem.isEmpty()) << chain->problem.toStdString();
        WindowWithBrowsers::SetUp();
        if (HasFatalFailure()) return;
        // Two addresses from the ranges reserved for documentation: one for this machine and one
        // for the proxy's exit. They must differ for the test to tell direct traffic from proxied
        // traffic.
        chain->vendor.set_public_ip(QStringLiteral("198.51.100.10"));
        chain->vendor.set_exit_ip(QStringLiteral("203.0.113.45"));
        // The port is known only once the base SetUp has started the site. The host name has no
        // meaning outside the chain, so a browser that went around the proxy would get no page.
        site_origin = QStringLiteral("http://creator.sim.test:%1").arg(site_->port());
        qputenv("CHENGLAN_XHS_CREATOR_ORIGIN", site_origin.toUtf8());
        qputenv("CHENGLAN_XHS_HOME_ORIGIN", site_origin.toUtf8());
        install->store->settings().set_proxy_service_config(true, chain->vendor.direct_origin());
    }

    ProxyEndpoint bind_group_to_tinyproxy(const QString& group) {
        ProxyEndpoint p;
        p.name = QStringLiteral("重庆线路");
        p.protocol = QStringLiteral("http");
        p.host = QStringLiteral("127.0.0.1");
        p.port = chain->tiny_port;
        p.auth_mode = QStringLiteral("username_password");
        p.username = kProxyUser;
        // The password is stored in its protected form, so the proxy test and the browser launch
        // have to unlock it themselves.
        p.password_secret = protect_local_secret(kProxySecret);
        AccountBook book = install->store->account_book();
        book.upsert_proxy(p);
        book.add_group(group);
        // The proxy's id is read back from the book. Taking the first entry is enough because this
        // installation has no other proxy.
        book.set_group_proxy(group, book.proxies().value(0).proxy_id);
        return book.proxies().value(0);
    }

    // The operator's "检测" in the proxy manager, opened from the window.
    ProxyEndpoint test_in_manager(MainWindow& window) {
        // The handler is queued first because open_proxy_manager() returns only when the dialog
        // has been closed.
        dialogs::queue_dialog([&](QDialog& d) {
            auto& manager = dynamic_cast<ProxyManagerDialog&>(d);
            manager.test_button(0)->click();
            EXPECT_TRUE(pump_until([&] { return !manager.tests_running(); }, 150000));
            return int(QDialog::Accepted);
        });
        window.open_proxy_manager();
        // The proxy is read again from the store, since a copy taken before the test would still
        // carry the old status.
        return install->store->account_book().proxies().value(0);
    }

    std::unique_ptr<testing::ProxyChain> chain;
    QString site_origin;
};

TEST_F(ProxiedGroupWindow, AddingThroughAProxiedGroupAndRefusedOnceTheProxyFails) {
    run_visible_browsers_headless();
    site_->configure({{"session_cookie", std::string(kSessionName) + "=" + kSessionValue}});
    const QString group = QStringLiteral("重庆组");
    // The group and its proxy are in the book before the window opens, so the add dialog can offer
    // the group.
    const ProxyEndpoint bound = bind_group_to_tinyproxy(group);
    auto window = open_window();
    AccountCenterPage* page = window->account_center();
    window->switch_page(MainWindow::ACCOUNTS);
    // A group's proxy has to pass its test before an account may be created through it; the second
    // half of this test shows the refusal.
    ASSERT_EQ(test_in_manager(*window).status, QStringLiteral("连接正常"))
        << install->store->account_book().proxies().value(0).status_detail.toStdString();

    // The proxy test itself asked the creator site through the chain.
    const QString site_authority = QStringLiteral("creator.sim.test:%1").arg(site_->port());
    // The proxy test has already sent requests for the site through the chain, so their number is
    // kept. Just a higher count later proves that the login page came this way too.
    const int tested = chain->upstream.forwarded().count(site_authority);
    EXPECT_GE(tested, 1);
    std::optional<Account> created;
    dialogs::queue_dialog([&](QDialog& d) {
        auto& dialog = dynamic_cast<AddAccountDialog&>(d);
        dialog.group_box()->setCurrentText(group);
        dialog.label_field()->setText(QStringLiteral("重庆一号"));
        dialog.primary_button()->click();
        if (!dialog.created()) return int(QDialog::Rejected);
        created = dialog.account();
        cleanup.add(created->profile_dir);
        EXPECT_TRUE(testing::wait_until(
            [&] { return AccountService::_devtools_ready(created->port); }, 20000));
        // The login page the operator sees came through tinyproxy and its upstream.
        EXPECT_TRUE(testing::wait_until(
            [&] { return chain->upstream.forwarded().count(site_authority) > tested; }, 30000))
            << chain->upstream.forwarded().join(QLatin1Char(' ')).toStdString();
        log_in(*created, "creator.sim.test");
        return confirm(dialog);
    });
    page->add_button()->click();
    ASSERT_TRUE(created.has_value())
        << (dialogs::shown().isEmpty() ? QString() : dialogs::shown().last().text).toStdString();
    ASSERT_EQ(WindowInstallation::shown_titled(QStringLiteral("添加成功")).size(), 1)
        << dialogs::shown().last().text.toStdString();
    const QList<Account> stored = install->store->account_book().accounts();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].name, QStringLiteral("晨岚测试号"));
    // The dialog was given a group and no proxy, so the account must have taken the proxy from its
    // group.
    EXPECT_EQ(stored[0].proxy_id, bound.proxy_id);
    EXPECT_TRUE(testing::wait_until(
        [&] { return platform::profile_processes(created->profile_dir).isEmpty(); }, 15000));

    // The proxy stops; its re-test fails, and the gate refuses the next account of the group
    // before a folder or a browser exists.
    chain->tinyproxy.stop();
    // Stopping tinyproxy does not change the stored status by itself. The new test writes the
    // failure, and that is what the refusal goes by.
    EXPECT_EQ(test_in_manager(*window).status, QStringLiteral("检测失败"));
    // This is the folder the account would have been given, worked out here so that its absence
    // can be checked.
    const QString second = QDir(QDir(install->paths.app_dir).filePath(ACCOUNT_DIR_NAME))
                               .filePath(QStringLiteral("重庆二号"));
    dialogs::queue_dialog([&](QDialog& d) {
        auto& dialog = dynamic_cast<AddAccountDialog&>(d);
        dialog.group_box()->setCurrentText(group);
        dialog.label_field()->setText(QStringLiteral("重庆二号"));
        dialog.primary_button()->click();
        // The dialog must stay in its first stage, with no account made. The later checks confirm
        // that the book still holds one account and that no folder or browser was left behind.
        EXPECT_FALSE(dialog.created());
        return int(QDialog::Rejected);
    });
    page->add_button()->click();
    const auto refused = WindowInstallation::shown_titled(QStringLiteral("创建失败"));
    ASSERT_EQ(refused.size(), 1);
    EXPECT_EQ(refused[0].text, QStringLiteral("请先重新检测代理"));
    EXPECT_EQ(install->store->account_book().accounts().size(), 1);
    EXPECT_FALSE(QFileInfo::exists(second));
    EXPECT_TRUE(platform::profile_processes(second).isEmpty());
}

// tinyproxy accepting this program's managed username, in front of the vendor fakes.
class ProxyServiceTest : public ::testing::Test {
  protected:
    // Starting the chain is slow, so the tests of this suite share one. What it remembers carries
    // over from test to test, which is why SetUp sets its replies again and the test clears the
    // recorded requests.
    static void SetUpTestSuite() {
        chain_ = new testing::ProxyChain(QStringLiteral("relaypool7788"),
                                         QStringLiteral("Managed-Pass-51"));
    }
    static void TearDownTestSuite() {
        delete chain_;
        chain_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(chain_->problem.isEmpty()) << chain_->problem.toStdString();
        // With the variable unset, the search for the browser finds the installed Chrome and not
        // the Chromium used by the other fixture.
        qunsetenv("CHENGLAN_CHROME");
        chain_->vendor.set_public_ip(QStringLiteral("198.51.100.10"));
        chain_->vendor.set_exit_ip(QStringLiteral("203.0.113.45"));
        // The creator site is a canned page here. It is marked as HTML so that Chrome renders it
        // and reads its title instead of showing it as plain text.
        sim::VendorReply home = sim::VendorReply::text(
            200, "<html><head><title>SIM CREATOR</title></head><body>home</body></html>");
        home.content_type = "text/html";
        chain_->vendor.set_creator(home);
        chain_->vendor.export_environment();
        install = std::make_unique<WindowInstallation>();
        dialogs::script_begin();
    }
    void TearDown() override { dialogs::script_end(); }

    ProxyEndpoint add_proxy(const QString& name, const QString& user, const QString& password) {
        ProxyEndpoint p;
        p.name = name;
        p.protocol = QStringLiteral("http");
        p.host = QStringLiteral("127.0.0.1");
        p.port = chain_->tiny_port;
        p.auth_mode = QStringLiteral("username_password");
        p.username = user;
        p.password_secret = protect_local_secret(password);
        // bind later uses the id in the returned p, so that id has to be the one under which the
        // book stored the proxy.
        install->store->account_book().upsert_proxy(p);
        return p;
    }
    void bind(const QString& account, const ProxyEndpoint& proxy) {
        // The account is tied to its proxy directly, without a group in between.
        install->add_account(account, QStringLiteral("登录正常"), proxy.proxy_id);
    }

    static testing::ProxyChain* chain_;
    std::unique_ptr<WindowInstallation> install;
};
testing::ProxyChain* ProxyServiceTest::chain_ = nullptr;

TEST_F(ProxyServiceTest, TestsTheFirstManagedAccountInStoredOrder) {
    // The first account's proxy has a foreign username, so the service test must pass over it.
    // Being first in the book is not enough to be chosen.
    bind(QStringLiteral("第三方号"),
         add_proxy(QStringLiteral("外购线路"), QStringLiteral("buyer"), QStringLiteral("x")));
    bind(QStringLiteral("托管一号"),
         add_proxy(QStringLiteral("托管线路一"), QStringLiteral("relaypool7788"),
                   QStringLiteral("Managed-Pass-51")));
    // This proxy would pass just as well, so the outcome has to name 托管线路一 to show that the stored
    // order decides.
    bind(QStringLiteral("托管二号"),
         add_proxy(QStringLiteral("托管线路二"), QStringLiteral("relaypool7788"),
                   QStringLiteral("Managed-Pass-51")));
    chain_->vendor.clear_requests();
    // The service is scripted to report the address as authorized on the first question, so no
    // second one should be needed.
    chain_->vendor.script_authorization({sim::VendorReply::json({{"authorized", true}})});

    auto window = install->open_window();
    SettingsPage* page = window->settings_page();
    page->service_address()->setText(chain_->vendor.direct_origin());
    page->service_test_button()->click();
    // The button and the status are checked before any event is processed: the page must lock
    // itself and say what it is doing within the click.
    EXPECT_FALSE(page->service_test_button()->isEnabled());
    EXPECT_EQ(page->service_status()->text(),
              QStringLiteral("正在检测代理：读取公网IP、同步白名单并验证小红书与真实Chrome出口…"));
    ASSERT_TRUE(pump_until([&] { return !page->proxy_test_running(); }, 90000));
    // The test counts as finished slightly before its box and status are certain to be shown, so
    // the loop runs 100 ms more.
    pump_until([] { return false; }, 100);

    const QString expected = QStringLiteral(
                                 "验证通过：代理 托管线路一（127.0.0.1:%1）已保存完整检测结果，"
                                 "出口IP 203.0.113.45。")
                                 .arg(chain_->tiny_port);
    const auto shown =
        testing::WindowInstallation::shown_titled(QStringLiteral("自动白名单测试通过"));
    ASSERT_EQ(shown.size(), 1) << page->service_status()->text().toStdString();
    EXPECT_EQ(shown[0].text, expected + QStringLiteral("\n\n代理平台主账号和密码未保存在客户端。"));
    EXPECT_EQ(page->service_status()->text(), expected);
    EXPECT_TRUE(page->service_test_button()->isEnabled());
    // A single request bearing the first managed line's name proves that neither the foreign proxy
    // nor the second managed one was put to the service.
    const auto asked = chain_->vendor.requests(QStringLiteral("/api/client/whitelist/check"));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].json["accountLabel"], "托管线路一");
}

}  // namespace
}  // namespace chenglan
