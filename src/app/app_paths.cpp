/*
 * Derives each path by joining strings onto one cleaned executable folder; the disk is not touched
 * here, so a returned path may name something that does not exist.
 */
#include "app/app_paths.h"

#include <QDir>

#include "product/app_constants.h"

namespace chenglan {

AppPaths AppPaths::for_app_dir(const QString& app_dir) {
    AppPaths p;
    p.app_dir = QDir::cleanPath(app_dir);
    p.assets_dir = QDir(p.app_dir).filePath(ASSETS_DIR_NAME);
    return p;
}

QString AppPaths::asset(const QString& name) const { return QDir(assets_dir).filePath(name); }
QString AppPaths::config_file() const { return asset(CONFIG_FILE_NAME); }
QString AppPaths::runtime_log_file() const { return asset(RUNTIME_LOG_FILE_NAME); }

}  // namespace chenglan
