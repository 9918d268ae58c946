/*
 * Carries an update from the wait for the main program to the cleanup afterwards. run_update()
 * sets the order: the parent must be gone and the installation lock held before recovery,
 * installation and cleanup touch the folder. A failure on the way is written to the error file and
 * thrown on to the caller.
 */
#include "updater/update_run.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>
#include <exception>

#include "updater/os_support.h"
#include "updater/update_apply_error.h"
#include "updater/updater_constants.h"

namespace chenglan::updater {

void wait_for_parent(qint64 pid, const Progress& progress, int timeout_ms, int poll_ms) {
    if (pid <= 0) return;
    if (progress) progress(5, QStringLiteral("正在等待主程序安全退出…"));
    const QDeadlineTimer deadline(timeout_ms);
    // The process is looked at before the deadline, so one that exits during the last sleep still
    // counts as gone. The defaults allow about 240 looks, 250 ms apart.
    while (process_exists(pid)) {
        if (deadline.hasExpired()) throw UpdateApplyError("等待主程序退出超时。");
        QThread::msleep(static_cast<unsigned long>(poll_ms));
    }
}

void write_update_error(const QString& install_dir, const QString& text) {
    const QString assets = QDir(install_dir).filePath(ASSETS_DIR_NAME);
    QDir().mkpath(assets);
    QFile file(QDir(assets).filePath(UPDATE_ERROR_FILE_NAME));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(text.toUtf8());
}

QString run_update(const UpdateOptions& options, const Progress& progress) {
    try {
        wait_for_parent(options.parent_pid, progress);
        // The program holds the lock for its window's life, so once the parent has gone this
        // waits only for a second window somebody opened meanwhile.
        InstallationLock lock(
            QDir(options.install_dir)
                .filePath(ASSETS_DIR_NAME + QLatin1Char('/') + INSTANCE_LOCK_FILE_NAME));
        // The lock file lies in this folder, so the folder must exist before acquire().
        QDir().mkpath(QDir(options.install_dir).filePath(ASSETS_DIR_NAME));
        if (!lock.acquire(10000)) {
            throw UpdateApplyError("程序仍在运行，无法安装更新。请关闭所有程序窗口后重试。");
        }
        // Comes before the new installation, so that apply_update() does not start on a
        // half-replaced folder.
        recover_interrupted_update(options.install_dir, nullptr);
        const QString launch =
            apply_update(options.package, options.install_dir, options.current_code, progress);
        if (progress) progress(98, QStringLiteral("正在清理更新缓存和旧版本备份…"));
        cleanup_successful_update(options.package, options.install_dir);
        return launch;
    } catch (const std::exception& e) {
        write_update_error(options.install_dir, QString::fromUtf8(e.what()));
        // Rethrows the same exception object, so the caller still gets the original type and text.
        throw;
    }
}

}  // namespace chenglan::updater
