/*
 * Turns a path from outside into a clean relative one, or throws. safe_relative() first brings the
 * text into one form and only then compares it with the refused names, so different spellings of a
 * path meet the same checks. The caller must go on with the returned path, not with the text it
 * passed in.
 */
#include "updater/safe_path.h"

#include <QRegularExpression>
#include <QStringList>

#include "updater/update_apply_error.h"
#include "updater/updater_constants.h"

namespace chenglan::updater {

namespace {

[[noreturn]] void refuse(const char* prefix, const QString& value) {
    throw UpdateApplyError((QString::fromUtf8(prefix) + value).toStdString());
}

// Expects a lower-case path with "/" separators. The folder names are lowered here, but the exact
// names are compared as they are, so a new entry must be written in lower case.
bool is_protected(const QString& lowered) {
    const QString assets = ASSETS_DIR_NAME + QLatin1Char('/');
    const QString exact[] = {
        assets + QStringLiteral("运行日志.txt"),
        assets + QStringLiteral("config.json"),
        assets + QStringLiteral("publish_records.db"),
        assets + QStringLiteral("violation_monitor.db"),
        assets + UPDATE_CONFIG_FILE_NAME,
        assets + UPDATE_JOURNAL_FILE_NAME,
        assets + INSTANCE_LOCK_FILE_NAME,
    };
    for (const QString& path : exact) {
        if (lowered == path) return true;
    }
    return lowered.startsWith(ACCOUNT_DIR_NAME.toLower() + QLatin1Char('/')) ||
           lowered.startsWith(TASK_DIR_NAME.toLower() + QLatin1Char('/'));
}

}  // namespace

QString safe_relative(const QString& value) {
    QString text = value;
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    int slashes = 0;
    while (slashes < text.size() && text[slashes] == QLatin1Char('/')) ++slashes;
    // Dropped before the drive check, so that "/C:/x" is still seen to begin with a drive.
    text.remove(0, slashes);
    // Empty and "." steps name nothing; dropping them keeps "assets/./config.json" from slipping
    // past the protected names.
    QStringList parts;
    // Example: "\app\.\bin\\a.dll" has become "app/./bin//a.dll" by now and ends as
    // "app/bin/a.dll".
    for (const QString& part : text.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String(".")) continue;
        parts << part;
    }
    // A drive ("C:") makes a path absolute wherever the package is installed.
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    if (parts.isEmpty() || drive.match(parts.front()).hasMatch() ||
        parts.contains(QStringLiteral(".."))) {
        refuse("更新清单包含不安全路径：", value);
    }
    const QString relative = parts.join(QLatin1Char('/'));
    // The lower-case copy serves the checks alone, so "assets/Config.JSON" is refused too, while
    // an accepted path keeps its case.
    const QString lowered = relative.toLower();
    if (is_protected(lowered)) refuse("更新清单试图覆盖用户数据：", value);
    // A database's -wal and -shm files hold its latest records until they are checkpointed.
    if (lowered.endsWith(QLatin1String(".db")) || lowered.endsWith(QLatin1String(".db-wal")) ||
        lowered.endsWith(QLatin1String(".db-shm")) || lowered.endsWith(QLatin1String(".log"))) {
        refuse("更新清单试图覆盖运行数据：", value);
    }
    return relative;
}

}  // namespace chenglan::updater
