/*
 * Starts the separate updater program for a package that is ready to install. launch_updater
 * checks that the program exists, passes it the argument list and starts it detached, so that it
 * can go on after this process ends. A missing program and a failed start both become an
 * UpdateError.
 */
#include "update_client/updater_launch.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include "product/app_constants.h"
#include "update_client/update_error.h"

namespace chenglan {

QString updater_path(const QString& assets_dir) {
    return QDir(assets_dir).filePath(UPDATER_EXE_NAME);
}

QStringList updater_arguments(const UpdaterLaunch& launch) {
    // Option and value are separate entries, so a path with spaces needs no quoting here.
    return {QStringLiteral("--package"),      QDir::toNativeSeparators(launch.package),
            QStringLiteral("--install-dir"),  QDir::toNativeSeparators(launch.install_dir),
            QStringLiteral("--parent-pid"),   QString::number(launch.parent_pid),
            QStringLiteral("--current-code"), QString::number(launch.current_code)};
}

qint64 launch_updater(const UpdaterLaunch& launch) {
    const QString program = updater_path(launch.assets_dir);
    if (!QFileInfo(program).isFile()) {
        const QString shown =
            QDir::toNativeSeparators(ASSETS_DIR_NAME + QLatin1Char('/') + UPDATER_EXE_NAME);
        throw UpdateError(QStringLiteral("缺少独立更新程序“%1”，无法安全替换主程序。").arg(shown));
    }
    QProcess process;
    process.setProgram(program);
    process.setArguments(updater_arguments(launch));
    process.setWorkingDirectory(launch.install_dir);
    // With null devices the updater does not depend on standard streams inherited from a process
    // that is about to end.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    qint64 pid = 0;
    if (!process.startDetached(&pid) || pid <= 0) {
        const QString reason = process.errorString();
        throw UpdateError(
            reason.isEmpty()
                ? QStringLiteral("独立更新程序启动失败：%1").arg(program)
                : QStringLiteral("独立更新程序启动失败：%1（%2）").arg(program, reason));
    }
    return pid;
}

}  // namespace chenglan
