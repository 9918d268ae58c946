#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QThread>
#include <functional>
#include <memory>

#include "app/app_paths.h"
#include "app/dialogs.h"
#include "app/main_window.h"
#include "product/app_constants.h"
#include "services/accounts/account_service.h"
#include "services/config/json_store.h"
#include "services/model/account.h"
#include "services/tasks/task_service.h"
#include "test_support/temp_dir.h"

namespace chenglan::testing {

// Runs the window's events until `done` holds or `timeout_ms` passes.
inline bool pump_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// What a table cell offers the operator: its text, or the texts of the labels and buttons in it.
inline QStringList cell_texts(const QTableWidget* table, int row, int column) {
    QStringList texts;
    if (const QTableWidgetItem* item = table->item(row, column)) texts << item->text();
    if (const QWidget* widget = table->cellWidget(row, column)) {
        for (const QLabel* label : widget->findChildren<QLabel*>()) texts << label->text();
        for (const QPushButton* b : widget->findChildren<QPushButton*>()) texts << b->text();
    }
    return texts;
}

// The button of that text in a table cell, or nullptr.
inline QPushButton* cell_button(const QTableWidget* table, int row, int column,
                                const QString& text) {
    if (const QWidget* widget = table->cellWidget(row, column)) {
        for (QPushButton* b : widget->findChildren<QPushButton*>()) {
            if (b->text() == text) return b;
        }
    }
    return nullptr;
}

// A fresh installation folder with its store, for a window. Updates stay off unless a test
// writes its own update configuration.
class WindowInstallation {
  public:
    WindowInstallation() {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.file(QStringLiteral("xdg"))));
        paths = AppPaths::for_app_dir(dir.path());
        QDir().mkpath(paths.assets_dir);
        write_update_config(R"({"enabled": false, "auto_check": false})");
        store = std::make_unique<JsonStore>(paths.config_file());
    }

    void write_update_config(const QByteArray& json) {
        write_file(paths.asset(UPDATE_CONFIG_FILE_NAME), json);
    }

    std::unique_ptr<MainWindow> open_window(WindowOptions options = {}) {
        options.quit_on_close = false;
        return std::make_unique<MainWindow>(*store, paths, std::move(options));
    }

    Account add_account(const QString& name, const QString& status = QStringLiteral("登录正常"),
                        const QString& proxy_id = QString(), int port = 0) {
        const QString profile = dir.file(QStringLiteral("profiles/") + name);
        QDir().mkpath(profile);
        // An account with a proxy gets a group of its own bound to it, as the account center
        // binds proxies.
        const QString group = proxy_id.isEmpty() ? DEFAULT_GROUP : name + QStringLiteral("组");
        if (!proxy_id.isEmpty()) store->account_book().add_group(group);
        Account a = Account::make(
            name, group, profile,
            port ? port
                 : AccountService::port_search_start() +
                       int(store->account_book().accounts().size()));
        a.status = status;
        store->account_book().upsert_account(a);
        if (!proxy_id.isEmpty()) store->account_book().set_group_proxy(group, proxy_id);
        return store->account_book().accounts().last();
    }

    // A workbook with one row per account, registered as a task batch of those accounts.
    QString add_task(const QString& name, const QStringList& accounts,
                     Json settings = Json::object()) {
        const QString folder = dir.file(QStringLiteral("素材/") + name);
        QDir().mkpath(folder);
        QStringList items;
        for (const QString& account : accounts) {
            const QString path = QDir(folder).filePath(account + QStringLiteral(".mp4"));
            write_file(path, QByteArray(2048, 'v'));
            items.append(path);
        }
        if (!settings.contains("interval")) settings["interval"] = "1-1";
        const GeneratedTask task =
            TaskService(dir.path()).generate(folder, accounts, {}, name, settings, items);
        store->task_book().register_task_batch(name, {QFileInfo(task.path).fileName()},
                                               QStringLiteral("顺序发布"), 1, settings, accounts);
        return task.path;
    }

    static QList<dialogs::Shown> shown_titled(const QString& title) {
        QList<dialogs::Shown> out;
        for (const dialogs::Shown& s : dialogs::shown()) {
            if (s.title == title) out.append(s);
        }
        return out;
    }

    TempDir dir;
    AppPaths paths;
    std::unique_ptr<JsonStore> store;
};

// A window test: its installation, and message boxes scripted.
class WindowFixture : public ::testing::Test, public WindowInstallation {
  protected:
    void SetUp() override { dialogs::script_begin(); }
    void TearDown() override { dialogs::script_end(); }
};

}  // namespace chenglan::testing
