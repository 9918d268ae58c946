/*
 * Drives the running main window through its pages and dialogs and saves a PNG of each, giving
 * back an exit code. Page pictures are grabbed straight from the window first. Dialog pictures
 * then go through the dialogs capture helpers, which stay open from capture_begin to capture_end,
 * so the two capture helpers must be called between those calls. Everything shares the window's
 * services, and what is shown depends on the stored accounts, proxies and task files; a picture
 * whose data is missing is skipped. Failed saves are gathered and reported at the end instead of
 * stopping the tour.
 */
#include "app/screenshot_tour.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTabWidget>
#include <QThread>
#include <cstdio>

#include "app/account_center_page.h"
#include "app/add_account_dialog.h"
#include "app/ai_settings_box.h"
#include "app/app_services.h"
#include "app/copywriting_tab.h"
#include "app/dialogs.h"
#include "app/main_window.h"
#include "app/preflight.h"
#include "app/proxy_manager_dialog.h"
#include "app/publish_settings_page.h"
#include "app/publish_task_dialog.h"
#include "app/settings_page.h"
#include "app/task_pool_dialog.h"
#include "app/update_flow.h"
#include "services/config/json_store.h"

namespace chenglan {

// Only the variable's name is defined here; the tour takes its directory as an argument and does
// not read the environment.
const char* const SCREENSHOT_DIR_ENV = "CHENGLAN_SCREENSHOT_DIR";

namespace {
// Indexed by the window's page number, so the order must follow the page indexes and there must be
// a name for each of the PAGE_COUNT pages.
const char* const kPageFiles[] = {"dashboard", "accounts", "tasks", "records", "settings"};

// Keeps the event loop turning for at least ms, so that layouts, repaints and queued signals are
// handled while the caller waits. processEvents returns early once nothing is pending; the short
// sleep keeps the loop from spinning at full load.
void settle_events(int ms = 300) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(10);
    }
}
// The task wizard's steps as an operator walks them with the demo's material, its cloud source,
// and an edit of a demo task.
void capture_task_wizard(MainWindow& window) {
    AppServices& services = window.services();
    const QList<Account> accounts = services.store.account_book().accounts();
    {
        // Each wizard lives in its own block, so it is destroyed before the next one is built.
        PublishTaskDialog wizard(services.task_service, services.store, accounts,
                                 services.paths.app_dir, {}, std::nullopt, &window);
        wizard.name_field()->setText(QStringLiteral("八月新品矩阵推广"));
        dialogs::capture_widget(wizard, QStringLiteral("新建发布任务-1基本信息"));
        wizard.next();
        dialogs::capture_widget(wizard, QStringLiteral("新建发布任务-2选择账号"));
        wizard.next();
        const QString media =
            QDir(services.paths.app_dir).filePath(QStringLiteral("演示素材/七月探店"));
        // Without the demo folder the step is still captured, just with no folder entered.
        if (QFileInfo(media).isDir()) {
            wizard.folder_field()->setText(QDir::toNativeSeparators(media));
            wizard.scan();
            // The scan is polled while events run, for 20 seconds at most: turns of at least 50
            // ms, so no more than 400 of them. After that the picture is taken with whatever is
            // there.
            QElapsedTimer waited;
            waited.start();
            while (wizard.scanning() && waited.elapsed() < 20000) settle_events(50);
            settle_events(100);
        }
        dialogs::capture_widget(wizard, QStringLiteral("新建发布任务-3选择素材"));
        wizard.next();
        PublishSettingsPage* settings = wizard.settings_page();
        settings->publish_mode_box()->setCurrentText(QStringLiteral("定时发布"));
        settings->hour_box(9)->setValue(2);
        settings->hour_box(20)->setValue(1);
        // Picture names by tab index; the tab widget must not have more pages than there are names
        // here.
        const char* const tabs[] = {"内容参数", "文案与话题", "位置设置", "发布规则"};
        for (int i = 0; i < settings->tabs()->count(); ++i) {
            settings->tabs()->setCurrentIndex(i);
            dialogs::capture_widget(
                wizard, QStringLiteral("新建发布任务-4发布设置-") + QString::fromUtf8(tabs[i]));
        }
        // The loop ended on the last tab, so the copywriting tab has to be chosen again before its
        // AI mode is captured.
        settings->tabs()->setCurrentIndex(1);
        settings->copywriting()->set_copywriting_mode(QStringLiteral("AI批量生成"));
        dialogs::capture_widget(wizard, QStringLiteral("新建发布任务-4发布设置-AI批量生成"));
    }
    {
        PublishTaskDialog wizard(services.task_service, services.store, accounts,
                                 services.paths.app_dir, {}, std::nullopt, &window);
        wizard.name_field()->setText(QStringLiteral("云端成片推广"));
        wizard.cloud_source_button()->click();
        wizard.next();
        wizard.next();
        dialogs::capture_widget(wizard, QStringLiteral("新建发布任务-3云端剪辑素材"));
    }
    const QStringList files = services.task_service.task_files();
    if (!files.isEmpty()) {
        PublishTaskDialog::Edit edit;
        edit.workbook = files.first();
        edit.batch = services.store.task_book().task_batch(QFileInfo(files.first()).fileName());
        // value() throws on JSON that is not an object, so a batch of another type, such as null,
        // becomes an empty object and the settings read below fall back to empty too.
        if (!edit.batch.is_object()) edit.batch = Json::object();
        edit.settings = edit.batch.value("settings", Json::object());
        PublishTaskDialog wizard(services.task_service, services.store, accounts,
                                 services.paths.app_dir, {}, std::move(edit), &window);
        wizard.next();
        wizard.next();
        dialogs::capture_widget(wizard, QStringLiteral("编辑发布任务设置-3选择素材"));
    }
}

// The pre-run report as the task checks leave it (its login checks start every account's Chrome
// and are left out), and the confirmation that a start with problem rows asks for.
void capture_task_checks(MainWindow& window) {
    AppServices& services = window.services();
    // The checks run one after another on this thread, one for each task file, and the same list
    // feeds both the report and the confirmation.
    QList<TaskCheckResult> checks;
    for (const QString& path : services.task_service.task_files())
        checks.append(run_task_check(services.task_service, task_check_job(services.store, path)));
    PreflightFindings findings;
    findings.account_count = int(services.store.account_book().accounts().size());
    findings.task_count = int(checks.size());
    findings.task_checks = checks;
    dialogs::information(&window, QStringLiteral("运行前检测"), preflight_report(findings));
    // The answer is dropped, since only the picture of the question matters and nothing is started
    // from it.
    confirm_start_despite_problems(&window, checks);
}

}  // namespace

int run_screenshot_tour(MainWindow& window, const QString& dir) {
    // Saving a pixmap does not create folders, so the directory and its missing parents are made
    // first.
    QDir().mkpath(dir);
    QStringList failed;
    // The task list as in the middle of a day: one task running, one paused, one failed. Only
    // the states are shown; no worker runs behind them.
    AppServices& services = window.services();
    for (const QString& path : services.task_service.task_files()) {
        const QString name = QFileInfo(path).completeBaseName();
        // The first match wins: a task named for 七月探店 shows as running even if it has a stored
        // error. The name is tested without its last suffix, whereas the error is looked up by the
        // full file name.
        const RunState state =
            name.contains(QStringLiteral("七月探店"))   ? RunState::Running
            : name.contains(QStringLiteral("夜宵合集")) ? RunState::Paused
            : !services.store.task_book().task_error(QFileInfo(path).fileName()).empty()
                ? RunState::Failed
                : RunState::NotStarted;
        services.task_queue._show_task_state(path, state);
    }
    for (int page = 0; page < MainWindow::PAGE_COUNT; ++page) {
        window.switch_page(page);
        // Lets the page just switched to finish its layout and pending updates before it is
        // grabbed.
        settle_events();
        const QString path = QDir(dir).filePath(QString::fromLatin1(kPageFiles[page]) + ".png");
        if (!window.grab().save(path)) failed << path;
    }

    // The settings page is taller than the window: its lower part has a picture of its own.
    window.switch_page(MainWindow::SETTINGS);
    // findChild gives null when the page has no scroll area, and the lower picture is then left
    // out.
    if (auto* scroll = window.settings_page()->findChild<QScrollArea*>()) {
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        settle_events();
        const QString path = QDir(dir).filePath(QStringLiteral("settings-lower.png"));
        if (!window.grab().save(path)) failed << path;
        scroll->verticalScrollBar()->setValue(0);
    }

    dialogs::capture_begin(dir);
    window.switch_page(MainWindow::SETTINGS);
    SettingsPage* settings = window.settings_page();
    settings->save_proxy_service_settings(true);
    settings->test_proxy_service_settings();
    settings->ai_box()->test();
    // The check goes on after this call returns, hence the wait below; past 20 seconds the tour
    // moves on without its result.
    window.update_flow()->start_check(true);
    QElapsedTimer waited;
    waited.start();
    while (window.update_flow()->check_running() && waited.elapsed() < 20000) settle_events(50);
    settle_events(100);
    window.start_publish();
    capture_task_checks(window);

    // The account center's dialogs, each as the operator first sees it.
    window.switch_page(MainWindow::ACCOUNTS);
    AccountCenterPage* accounts = window.account_center();
    // click() runs directly connected slots before it returns, so these handlers follow one
    // another in this order.
    accounts->add_button()->click();
    accounts->groups_button()->click();
    accounts->move_button()->click();
    accounts->proxy_button()->click();
    const QList<Account> stored = window.services().store.account_book().accounts();
    if (!stored.isEmpty()) {
        AddAccountDialog second(window.services().account_service, {}, &window);
        second.enter_login_stage(stored.first());
        dialogs::capture_widget(second, QStringLiteral("添加小红书账号-等待登录"));
    }
    // No proxy given here, the first stored one below. Both pictures are named by window title, so
    // the two titles need to differ to keep the names apart.
    ProxyEditorDialog fresh(window.services().proxy_test_service, window.services().store,
                            std::nullopt, &window);
    dialogs::capture_widget(fresh, fresh.windowTitle());
    const QList<ProxyEndpoint> proxies = window.services().store.account_book().proxies();
    if (!proxies.isEmpty()) {
        ProxyEditorDialog edit(window.services().proxy_test_service, window.services().store,
                               proxies.first(), &window);
        dialogs::capture_widget(edit, edit.windowTitle());
    }
    capture_task_wizard(window);

    const QStringList task_files = window.services().task_service.task_files();
    // filter() looks for the text anywhere in the path, folders included.
    const QStringList food = task_files.filter(QStringLiteral("七月探店"));
    if (!food.isEmpty()) {
        const QString path = food.first();
        TaskPoolDialog pool(path, window.services().task_service.read_task(path),
                            window.services().store, window.services().publish_record_store,
                            &window);
        dialogs::capture_widget(pool, QStringLiteral("任务池"));
    }

    // Both lists are read before capture_end closes the capture. Dialog failures join the page
    // failures, so one list decides the exit code.
    failed << dialogs::capture_failures();
    for (const QString& path : dialogs::captured()) std::printf("%s\n", qPrintable(path));
    dialogs::capture_end();
    window.switch_page(MainWindow::DASHBOARD);

    for (const QString& path : failed) std::fprintf(stderr, "无法保存截图：%s\n", qPrintable(path));
    // 0 when every attempted picture was saved, 1 when at least one was not; skipped pictures do
    // not count as failures.
    return failed.isEmpty() ? 0 : 1;
}

}  // namespace chenglan
