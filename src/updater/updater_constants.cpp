/*
 * Defines the names that the updater's files share. The include is needed: without the header's
 * extern declarations, these const objects would be private to this file.
 */
#include "updater/updater_constants.h"

namespace chenglan::updater {

const QString APP_NAME = QStringLiteral("澄岚小红书短视频矩阵系统");
// The macro must expand to a string literal, since QStringLiteral builds the text at compile time.
const QString EXECUTABLE_SUFFIX = QStringLiteral(CHENGLAN_EXECUTABLE_SUFFIX);
const QString ASSETS_DIR_NAME = QStringLiteral("assets");
const QString ACCOUNT_DIR_NAME = QStringLiteral("账号文件夹");
const QString TASK_DIR_NAME = QStringLiteral("任务表格目录");
const QString UPDATE_CACHE_DIR_NAME = QStringLiteral("update_cache");
const QString INSTANCE_LOCK_FILE_NAME = QStringLiteral(".instance.lock");
const QString UPDATE_JOURNAL_FILE_NAME = QStringLiteral("update_journal.json");
const QString UPDATE_CONFIG_FILE_NAME = QStringLiteral("update_config.json");

// Must stay below the two names it joins: objects in one file are initialised from top to bottom.
const QString DEFAULT_LAUNCH_PATH = APP_NAME + EXECUTABLE_SUFFIX;

const QString UPDATE_WORK_DIR_NAME = QStringLiteral(".update_work");
const QString UPDATE_WORK_PREFIX = QStringLiteral("chenglan_update_");
const QString UPDATE_BACKUP_DIR_NAME = QStringLiteral("update_backup");
const QString UPDATE_ERROR_FILE_NAME = QStringLiteral("update_error.txt");

const QString MANIFEST_FILE_NAME = QStringLiteral("manifest.json");
const QString PACKAGE_FORMAT = QStringLiteral("chenglan-delta-v1");

}  // namespace chenglan::updater
