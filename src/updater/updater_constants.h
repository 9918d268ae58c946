#pragma once

#include <QString>

// The updater links nothing of the main program, so the few names it shares with it are repeated
// here. They must stay equal to their twins in product/app_constants.
namespace chenglan::updater {

extern const QString APP_NAME;               // twin of APP_NAME
extern const QString EXECUTABLE_SUFFIX;      // twin of EXECUTABLE_SUFFIX
extern const QString ASSETS_DIR_NAME;        // twin of ASSETS_DIR_NAME
extern const QString ACCOUNT_DIR_NAME;       // twin of ACCOUNT_DIR_NAME
extern const QString TASK_DIR_NAME;          // twin of TASK_DIR_NAME
extern const QString UPDATE_CACHE_DIR_NAME;  // twin of UPDATE_CACHE_DIR_NAME
extern const QString INSTANCE_LOCK_FILE_NAME;    // twin of INSTANCE_LOCK_FILE_NAME
extern const QString UPDATE_JOURNAL_FILE_NAME;   // twin of UPDATE_JOURNAL_FILE_NAME
extern const QString UPDATE_CONFIG_FILE_NAME;    // twin of UPDATE_CONFIG_FILE_NAME

// The main program as a package names it when it gives no launch path: the canonical executable.
extern const QString DEFAULT_LAUNCH_PATH;

// The updater's own folders and files inside the assets folder.
extern const QString UPDATE_WORK_DIR_NAME;
extern const QString UPDATE_WORK_PREFIX;
extern const QString UPDATE_BACKUP_DIR_NAME;
extern const QString UPDATE_ERROR_FILE_NAME;

// The package.
extern const QString MANIFEST_FILE_NAME;
extern const QString PACKAGE_FORMAT;

}  // namespace chenglan::updater
