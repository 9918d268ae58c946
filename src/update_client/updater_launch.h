#pragma once

#include <QString>
#include <QStringList>

namespace chenglan {

// What the updater program needs to install one verified package.
struct UpdaterLaunch {
    QString assets_dir;     // holds the updater program
    QString install_dir;    // the program's folder: replaced files land here
    QString package;        // the verified package
    qint64 parent_pid = 0;  // this process: the updater waits for it to end
    qint64 current_code = 0;
};

// The updater program inside the assets folder.
QString updater_path(const QString& assets_dir);

// The updater's arguments, one list entry per argument (never a shell string).
QStringList updater_arguments(const UpdaterLaunch& launch);

// Starts the updater detached, in the install folder, without waiting for it, and returns its
// process id. Throws UpdateError when the updater is missing or does not start.
qint64 launch_updater(const UpdaterLaunch& launch);

}  // namespace chenglan
