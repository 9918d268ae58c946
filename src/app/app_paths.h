#pragma once

#include <QString>

namespace chenglan {

// The folders of one installation. Built once at start-up from the running executable and handed
// to whoever needs them, so tests can point the program at a temporary folder.
struct AppPaths {
    QString app_dir;     // folder of the main executable
    QString assets_dir;  // app_dir/assets

    static AppPaths for_app_dir(const QString& app_dir);
    QString asset(const QString& name) const;
    QString config_file() const;
    QString runtime_log_file() const;
};

}  // namespace chenglan
