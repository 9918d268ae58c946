/*
 * Defines the program's names, version and file names as global strings, plus the table of legacy
 * files. Composite names are joined from strings defined above them, so the order matters: globals
 * in one file are initialised top to bottom, and a part moved below its use would not be
 * constructed yet. Global initialisers in other files cannot count on these values being ready.
 */
#include "product/app_constants.h"

namespace chenglan {

const QString APP_NAME = QStringLiteral("澄岚小红书短视频矩阵系统");
// APP_VERSION_CODE in the header is a separate literal and does not follow this string.
const QString APP_VERSION = QStringLiteral("V1.0.5");
const QString APP_WINDOW_TITLE = APP_NAME + QLatin1Char(' ') + APP_VERSION;

const QString EXECUTABLE_SUFFIX = QStringLiteral(CHENGLAN_EXECUTABLE_SUFFIX);
const QString CANONICAL_EXE_NAME = APP_NAME + EXECUTABLE_SUFFIX;
// No space before the version, unlike the window title: with the suffix ".exe" the name ends in
// "V1.0.5.exe".
const QString BRIDGE_EXE_NAME = APP_NAME + APP_VERSION + EXECUTABLE_SUFFIX;
const QString BRIDGE_TEMP_SUFFIX = QStringLiteral(".bridge-new");
const QString UPDATER_EXE_NAME = QStringLiteral("updater") + EXECUTABLE_SUFFIX;
const QString UPDATER_TEMP_SUFFIX = QStringLiteral(".new");

const QString ACCOUNT_WORKER_ARG = QStringLiteral("--account-worker");

const QString ASSETS_DIR_NAME = QStringLiteral("assets");
const QString TASK_DIR_NAME = QStringLiteral("任务表格目录");
const QString ACCOUNT_DIR_NAME = QStringLiteral("账号文件夹");

const QString CONFIG_FILE_NAME = QStringLiteral("config.json");
const QString RUNTIME_LOG_FILE_NAME = QStringLiteral("运行日志.txt");
const QString PUBLISH_RECORDS_DB_NAME = QStringLiteral("publish_records.db");
const QString TASK_TEMPLATE_FILE_NAME = QStringLiteral("任务表格模板.xlsx");
const QString UPDATE_CONFIG_FILE_NAME = QStringLiteral("update_config.json");
const QString UPDATE_CACHE_DIR_NAME = QStringLiteral("update_cache");
const QString INSTANCE_LOCK_FILE_NAME = QStringLiteral(".instance.lock");
const QString UPDATE_JOURNAL_FILE_NAME = QStringLiteral("update_journal.json");
const QString APP_ICON_FILE_NAME = QStringLiteral("app_icon.ico");
const QString BRAND_IMAGE_FILE_NAME = QStringLiteral("brand.png");
const QString COMBO_DOWN_ARROW_FILE_NAME = QStringLiteral("combo_down_arrow.xpm");

// count must point to an int: it is written on every call, here with 3, taken from the array size
// so that it follows added rows.
const LegacyFile* legacy_files(int* count) {
    static const LegacyFile files[] = {
        {QStringLiteral("数据/config.json"), QStringLiteral("config.json")},
        {QStringLiteral("运行日志.txt"), QStringLiteral("运行日志.txt")},
        {QStringLiteral("任务表格模板.xlsx"), QStringLiteral("任务表格模板.xlsx")},
    };
    *count = int(sizeof(files) / sizeof(files[0]));
    return files;
}

const QString DEV_BUILD_MARKER_NAME = QStringLiteral(".chenglan-dev-build");

const QString DEFAULT_GROUP = QStringLiteral("未分组");

}  // namespace chenglan
