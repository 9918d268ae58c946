#pragma once

#include <QString>

namespace chenglan::updater {

// Checks one path of an update manifest and returns it relative, "/"-separated, its case kept.
// Backslashes count as separators and leading slashes are dropped; an empty path, an absolute
// one or one with a ".." step fails with "更新清单包含不安全路径：{value}", the operator's data
// (settings, log, record databases, account profiles, task workbooks) with
// "更新清单试图覆盖用户数据：{value}", and any ".db" or ".log" file with
// "更新清单试图覆盖运行数据：{value}" (UpdateApplyError).
QString safe_relative(const QString& value);

}  // namespace chenglan::updater
