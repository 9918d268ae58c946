#pragma once

#include <QString>
#include <functional>

namespace chenglan::updater {

// Receives the percentage (0..100) and the status text of each step.
using Progress = std::function<void(int percent, const QString& message)>;

// Installs the package into `install_dir` and returns the program to start afterwards. The
// package is unpacked into a fresh work folder, every new file is built there and verified by
// its SHA-256 before any installed file changes; then files are backed up and replaced in the
// manifest's order and retired files deleted. Any failure rolls the touched files back, in
// reverse order, and is passed on (UpdateApplyError). The work folder is always removed; the
// backup stays after a failure.
QString apply_update(const QString& package, const QString& install_dir, qint64 current_code,
                     const Progress& progress);

// After success: the package (when it lies in the download cache) and the cache, backup and
// work folders are deleted, failures ignored.
void cleanup_successful_update(const QString& package, const QString& install_dir);

}  // namespace chenglan::updater
