#include "xlsx/workbook_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include "platform/file_ops.h"
#include "xlsx/workbook_error.h"

namespace chenglan::xlsx {

QByteArray read_workbook_file(const QString& path) {
    QFile file(path);
    const QFileInfo info(path);
    if (info.isDir()) {
        throw WorkbookAccessError(
            QStringLiteral("无法读取表格文件“%1”：这是一个文件夹。").arg(display_name(path)),
            false);
    }
    if (!file.open(QIODevice::ReadOnly)) {
        // Qt reports a refused open as a plain open error on most systems; ask the system.
        const bool permission = file.error() == QFileDevice::PermissionsError ||
                                platform::read_access_denied(path);
        QString detail;
        if (!info.exists()) {
            detail = QStringLiteral("文件不存在。");
        } else if (permission) {
            detail = QStringLiteral("没有读取权限，或文件正被其他程序（如 Excel）占用。");
        } else {
            detail = file.errorString();
        }
        throw WorkbookAccessError(
            QStringLiteral("无法读取表格文件“%1”：%2").arg(display_name(path), detail), permission);
    }
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        throw WorkbookAccessError(
            QStringLiteral("无法读取表格文件“%1”：%2").arg(display_name(path), file.errorString()),
            file.error() == QFileDevice::PermissionsError);
    }
    return bytes;
}

void save_workbook_file(const QString& path, const QByteArray& bytes) {
    const QFileInfo info(path);
    // A hidden, unique name beside the target, so the final rename never crosses file systems.
    // The stem is shortened so that the name stays within file-name limits.
    const QString temp =
        info.absoluteDir().filePath(QStringLiteral(".%1.%2.%3.xlsx")
                                        .arg(info.completeBaseName().left(80),
                                             QString::number(QCoreApplication::applicationPid()),
                                             QUuid::createUuid().toString(QUuid::Id128)));
    QString error;
    if (!platform::write_file_atomic(path, bytes, temp, &error)) {
        const bool permission = platform::last_error_was_permission();
        throw WorkbookAccessError(
            QStringLiteral("无法保存表格文件“%1”：%2%3")
                .arg(display_name(path), error,
                     permission ? QStringLiteral("（文件可能正被 Excel 等程序占用）") : QString()),
            permission);
    }
}

}  // namespace chenglan::xlsx
