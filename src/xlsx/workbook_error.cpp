/*
 * Turns the reasons a workbook cannot be used into Chinese messages for the operator and throws
 * them as Error.
 */
#include "xlsx/workbook_error.h"

#include <QFileInfo>

namespace chenglan::xlsx {

QString display_name(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    // A path ending in a slash has no file name, so "data/" is shown whole instead of as empty
    // quotes.
    return name.isEmpty() ? path : name;
}

void throw_invalid_workbook(const QString& path, const QString& detail) {
    // The two-argument arg() fills both places in one pass, so a "%2" inside a file name stays
    // literal.
    throw Error(QStringLiteral("无法读取表格文件“%1”：不是有效的 xlsx 文件（%2）")
                    .arg(display_name(path), detail));
}

void throw_unreadable_workbook(const QString& path, const QString& detail) {
    throw Error(QStringLiteral("无法读取表格文件“%1”：%2").arg(display_name(path), detail));
}

void reject_owner_file(const QString& path) {
    if (QFileInfo(path).fileName().startsWith(QStringLiteral("~$"))) {
        throw Error(QStringLiteral("“%1”是 Excel 打开表格时生成的临时所有者文件（锁文件），"
                                   "不是表格本身。请使用不带“~$”前缀的原文件。")
                        .arg(display_name(path)));
    }
}

}  // namespace chenglan::xlsx
