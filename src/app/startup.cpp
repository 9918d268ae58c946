#include "app/startup.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <cstdio>

#include "app/app_paths.h"
#include "app/dialogs.h"
#include "app/main_window.h"
#include "app/screenshot_tour.h"
#include "platform/desktop.h"
#include "platform/file_lock.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "product/app_constants.h"
#include "product/style.h"
#include "services/config/json_store.h"
#include "support/error.h"

namespace chenglan {

// The leading ":/" marks a Qt resource path, so QFile reads the copy inside the program as if it
// were a file on disk.
const QString CARRIED_UPDATER_RESOURCE = QStringLiteral(":/chenglan/updater");
const QString ALREADY_RUNNING_TITLE = QStringLiteral("程序已在运行");

QString already_running_message() {
    return APP_NAME + QStringLiteral(
                          "已经在本安装目录中打开，同一安装目录同时只能运行一个程序。"
                          "请切换到已打开的程序窗口继续使用；若刚刚关闭了程序，请稍候几秒再打开。");
}

bool is_installed_executable(const QString& executable_path) {
    // The presence of the marker is what counts and its content is not read. An executable without
    // the marker beside it is taken as installed.
    return !QFileInfo::exists(QFileInfo(executable_path).dir().filePath(DEV_BUILD_MARKER_NAME));
}

void repair_bridge_executable(const QString& executable_path, int timeout_ms, int retry_ms) {
    const QFileInfo exe(executable_path);
    const QDir dir = exe.dir();
    const QString name = exe.fileName();
    // The running name decides the job: the canonical program clears away the bridge, the bridge
    // renews the canonical program, and under another name nothing is done. A bridge that cannot
    // be removed yet is tried again at the next start.
    if (name.compare(CANONICAL_EXE_NAME, Qt::CaseInsensitive) == 0) {
        const QString bridge = dir.filePath(BRIDGE_EXE_NAME);
        if (QFileInfo::exists(bridge)) QFile::remove(bridge);
        return;
    }
    if (name.compare(BRIDGE_EXE_NAME, Qt::CaseInsensitive) != 0) return;

    const QString canonical = dir.filePath(CANONICAL_EXE_NAME);
    const QString temp =
        dir.filePath(QFileInfo(CANONICAL_EXE_NAME).completeBaseName() + BRIDGE_TEMP_SUFFIX);
    // The limit is checked after an attempt, so even a timeout of 0 makes one try. With the
    // defaults of 20000 and 250 ms there are at most about 80 pauses between tries.
    const QDeadlineTimer deadline(timeout_ms);
    QString last_error;
    for (;;) {
        QString error;
        QFile::remove(temp);
        // The copy is made under a temporary name and takes the canonical name in the replace
        // step, so a copy that breaks off does not damage the existing program.
        bool ok = platform::copy_file_with_times(exe.absoluteFilePath(), temp, &error);
        if (ok) {
            // Set before the swap, so the canonical file already has the running program's
            // permissions when it appears.
            QFile(temp).setPermissions(QFile(exe.absoluteFilePath()).permissions());
            ok = platform::replace_file(temp, canonical, &error);
        }
        if (ok) return;
        // A permission error may pass, for instance while the old program is still closing, and is
        // worth another try. Other errors end the loop at once.
        if (!platform::last_error_was_permission()) {
            QFile::remove(temp);
            throw Error(QStringLiteral("桥接升级无法更新主程序：%1").arg(error));
        }
        last_error = error;
        if (deadline.hasExpired()) break;
        QThread::msleep(static_cast<unsigned long>(retry_ms));
    }
    QFile::remove(temp);
    throw Error(QStringLiteral("桥接升级无法更新主程序：%1").arg(last_error));
}

void repair_bridge_executable() {
    const QString exe = platform::running_executable_path();
    if (is_installed_executable(exe)) repair_bridge_executable(exe);
}

static void copy_legacy_files(const QString& app_dir, const QString& assets_dir) {
    int count = 0;
    const LegacyFile* files = legacy_files(&count);
    for (int i = 0; i < count; ++i) {
        const QString legacy = QDir(app_dir).filePath(files[i].legacy_relative);
        const QString target = QDir(assets_dir).filePath(files[i].target_name);
        // An existing target is never overwritten, so the copy does not undo newer settings at a
        // later start. If two entries name the same target, the first one that could be copied
        // wins.
        if (QFileInfo::exists(target) || !QFileInfo(legacy).isFile()) continue;
        QString ignored;
        // The accounts' settings are the operator's only, whatever the old copy allowed.
        if (platform::copy_file_with_times(legacy, target, &ignored) &&
            files[i].target_name == CONFIG_FILE_NAME) {
            QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        }
    }
}

static void refresh_updater(const QString& assets_dir, const QString& carried_updater) {
    QFile carried(carried_updater);
    if (!carried.exists() || !carried.open(QIODevice::ReadOnly)) return;
    const QByteArray payload = carried.readAll();
    const QString target = QDir(assets_dir).filePath(UPDATER_EXE_NAME);
    QFile current(target);
    // The sizes are compared first to avoid reading a file that must differ. A missing updater has
    // size 0 and cannot be opened, so it goes on to be written.
    if (current.size() == payload.size() && current.open(QIODevice::ReadOnly) &&
        current.readAll() == payload) {
        return;
    }
    // Closed before the write, because Windows may refuse to replace a file that is still open.
    current.close();
    QString ignored;
    if (platform::write_file_atomic(target, payload, target + UPDATER_TEMP_SUFFIX, &ignored)) {
        QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                          QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                          QFileDevice::ExeOther);
    }
}

QString prepare_runtime_assets(const QString& app_dir, bool installed,
                               const QString& carried_updater) {
    const AppPaths paths = AppPaths::for_app_dir(app_dir);
    QString ignored;
    platform::make_private_folder(paths.assets_dir, &ignored);
    copy_legacy_files(paths.app_dir, paths.assets_dir);
    if (installed) refresh_updater(paths.assets_dir, carried_updater);
    // A save killed between writing and renaming leaves its temporary file; with the
    // installation locked no other save is under way, so every one left is abandoned.
    const QDir assets(paths.assets_dir);
    const QString pattern =
        QStringLiteral(".%1.*.tmp").arg(QFileInfo(paths.config_file()).completeBaseName());
    // The leading dot makes these files hidden on Unix, hence QDir::Hidden. For a configuration
    // named settings.json the pattern would be ".settings.*.tmp".
    for (const QString& name : assets.entryList({pattern}, QDir::Files | QDir::Hidden)) {
        QFile::remove(assets.filePath(name));
    }
    return paths.assets_dir;
}

std::unique_ptr<JsonStore> open_store_or_report(const QString& config_path) {
    try {
        return std::make_unique<JsonStore>(config_path);
    } catch (const Error& e) {
        dialogs::critical(nullptr, QStringLiteral("配置文件错误"), e.message());
        return nullptr;
    }
}

// Picture mode (the screenshot tour) saves the box instead of waiting for the operator.
static void show_start_failure(const QString& title, const QString& text) {
    // Needs a QApplication, which the callers create just before. The text also goes to stderr, in
    // picture mode as well as in a normal start.
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
    const QString tour_dir = qEnvironmentVariable(SCREENSHOT_DIR_ENV);
    if (!tour_dir.isEmpty()) {
        QDir().mkpath(tour_dir);
        dialogs::capture_begin(tour_dir);
    }
    dialogs::critical(nullptr, title, text);
    if (!tour_dir.isEmpty()) dialogs::capture_end();
}

bool finish_interrupted_update(const QString& app_dir, QString* error) {
    const AppPaths paths = AppPaths::for_app_dir(app_dir);
    // The journal marks an update that is not finished. Without one there is nothing to repair and
    // the updater is not started.
    if (!QFileInfo::exists(paths.asset(UPDATE_JOURNAL_FILE_NAME))) return true;
    // The updater owns the journal's format; it runs here while this process holds the lock.
    QProcess updater;
    updater.setProgram(paths.asset(UPDATER_EXE_NAME));
    updater.setArguments(
        {QStringLiteral("--recover"), QStringLiteral("--install-dir"), paths.app_dir});
    updater.setWorkingDirectory(paths.app_dir);
    updater.start();
    // The blocking waits need no event loop, which matters because the start calls this before its
    // QApplication exists.
    if (!updater.waitForStarted(10000)) {
        *error = QStringLiteral("无法运行更新程序 %1：%2")
                     .arg(QDir::toNativeSeparators(updater.program()), updater.errorString());
        return false;
    }
    if (!updater.waitForFinished(120000)) {
        updater.kill();
        updater.waitForFinished(5000);
        *error = QStringLiteral("更新程序在 120 秒内没有完成修复");
        return false;
    }
    // Exit code 0 alone is not enough: the journal must be gone too, otherwise the repair counts
    // as failed.
    if (updater.exitStatus() != QProcess::NormalExit || updater.exitCode() != 0 ||
        QFileInfo::exists(paths.asset(UPDATE_JOURNAL_FILE_NAME))) {
        const QString said = QString::fromUtf8(updater.readAllStandardError()).trimmed();
        *error = said.isEmpty() ? QStringLiteral("更新程序异常退出") : said;
        return false;
    }
    return true;
}

int run_operator_start(int argc, char** argv) {
    platform::keep_freed_memory_for_reuse();
    const QString exe = platform::running_executable_path();
    const bool installed = is_installed_executable(exe);
    const bool display = platform::has_display();
    if (!display) {
        std::fprintf(stderr, "%s\n", platform::no_display_message(exe).toUtf8().constData());
        return 1;
    }
    const AppPaths paths = AppPaths::for_app_dir(QFileInfo(exe).absolutePath());
    // Held until the window has closed. Nothing is written before it is ours: a second window
    // on the same files would lose the first one's changes and run its queue a second time.
    QString ignored;
    platform::make_private_folder(paths.assets_dir, &ignored);
    platform::FileLock instance(paths.asset(INSTANCE_LOCK_FILE_NAME));
    if (!instance.try_lock()) {
        QApplication app(argc, argv);
        if (instance.held_elsewhere()) {
            show_start_failure(ALREADY_RUNNING_TITLE, already_running_message());
        } else {
            show_start_failure(
                APP_NAME, QStringLiteral("无法锁定安装目录，程序未启动：%1").arg(instance.error()));
        }
        return 1;
    }
    try {
        if (installed) repair_bridge_executable(exe);
    } catch (const Error& e) {
        QApplication app(argc, argv);
        show_start_failure(APP_NAME, e.message());
        return 1;
    }
    prepare_runtime_assets(paths.app_dir, installed);
    QString update_error;
    if (!finish_interrupted_update(paths.app_dir, &update_error)) {
        QApplication app(argc, argv);
        show_start_failure(APP_NAME, QStringLiteral("上次更新没有完成，修复安装文件失败：%1\n"
                                                    "请重新运行更新或重新安装程序。")
                                         .arg(update_error));
        return 1;
    }

    QApplication app(argc, argv);
    app.setApplicationName(APP_NAME);
    app.setWindowIcon(QIcon(paths.asset(APP_ICON_FILE_NAME)));
    app.setStyleSheet(STYLE(paths.asset(COMBO_DOWN_ARROW_FILE_NAME)));

    std::unique_ptr<JsonStore> store = open_store_or_report(paths.config_file());
    if (!store) return 1;
    MainWindow window(*store, paths);
    window.show();
    const QString tour_dir = qEnvironmentVariable(SCREENSHOT_DIR_ENV);
    if (!tour_dir.isEmpty()) {
        int tour_result = 1;
        QTimer::singleShot(500, &window, [&] {
            tour_result = run_screenshot_tour(window, tour_dir);
            window.close();
        });
        app.exec();
        return tour_result;
    }
    return app.exec();
}

}  // namespace chenglan
