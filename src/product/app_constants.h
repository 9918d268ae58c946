#pragma once

#include <QString>

namespace chenglan {

extern const QString APP_NAME;
extern const QString APP_VERSION;
constexpr int APP_VERSION_CODE = 1000005;
extern const QString APP_WINDOW_TITLE;

// Executable naming follows the platform as the build states it (".exe" on Windows, nothing
// elsewhere).
extern const QString EXECUTABLE_SUFFIX;
extern const QString CANONICAL_EXE_NAME;
extern const QString BRIDGE_EXE_NAME;
// Temporary copy used while a bridge start replaces the canonical executable.
extern const QString BRIDGE_TEMP_SUFFIX;
extern const QString UPDATER_EXE_NAME;
extern const QString UPDATER_TEMP_SUFFIX;

// The hidden first argument of an account worker start.
extern const QString ACCOUNT_WORKER_ARG;

// Folders beside the executable.
extern const QString ASSETS_DIR_NAME;
extern const QString TASK_DIR_NAME;
extern const QString ACCOUNT_DIR_NAME;

// Runtime files in the assets folder.
extern const QString CONFIG_FILE_NAME;
extern const QString RUNTIME_LOG_FILE_NAME;
extern const QString PUBLISH_RECORDS_DB_NAME;
extern const QString TASK_TEMPLATE_FILE_NAME;
extern const QString UPDATE_CONFIG_FILE_NAME;
extern const QString UPDATE_CACHE_DIR_NAME;
// Held locked by the window for its whole life and by the updater while it installs: one
// program per installation.
extern const QString INSTANCE_LOCK_FILE_NAME;
// Left by an update the updater did not finish; start-up has it finished or rolled back.
extern const QString UPDATE_JOURNAL_FILE_NAME;
extern const QString APP_ICON_FILE_NAME;
extern const QString BRAND_IMAGE_FILE_NAME;
extern const QString COMBO_DOWN_ARROW_FILE_NAME;

// Files an older edition kept elsewhere, copied into the assets folder at start-up.
struct LegacyFile {
    QString legacy_relative;  // relative to the application folder
    QString target_name;      // inside the assets folder
};
const LegacyFile* legacy_files(int* count);

// A build started from its build tree carries this file beside the executable; an installation
// does not. Start-up steps that rewrite executables run only for installations.
extern const QString DEV_BUILD_MARKER_NAME;

extern const QString DEFAULT_GROUP;  // "未分组"

}  // namespace chenglan

namespace chenglan {

// The inclusive range of Chrome remote-debugging ports handed to account profiles.
constexpr int XHS_DEBUG_PORT_START = 12555;
constexpr int XHS_DEBUG_PORT_END = 12999;

}  // namespace chenglan
