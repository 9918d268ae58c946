#pragma once

#include <QString>
#include <functional>

namespace chenglan::updater {

// Receives the percentage (0..100) and the status text of each step.
using Progress = std::function<void(int percent, const QString& message)>;

// Installs the package into `install_dir` and returns the program to start afterwards. The
// journal (update_journal) is written first; the package is unpacked into a fresh work folder,
// every new file is built there, verified by its SHA-256 and flushed to disk, and every file to
// be replaced or deleted is backed up, before any installed file changes. Then the journal
// lists the steps and files are replaced and deleted in the manifest's order. Any failure rolls
// the touched files back, in reverse order, and is passed on (UpdateApplyError); the work folder
// and the journal are removed, a backup of replaced files stays. After success the journal
// stays until cleanup_successful_update.
QString apply_update(const QString& package, const QString& install_dir, qint64 current_code,
                     const Progress& progress);

// After success: the package (when it lies in the download cache) and the cache, backup and
// work folders are deleted, failures ignored; the journal last.
void cleanup_successful_update(const QString& package, const QString& install_dir);

enum class Recovery { Nothing, Finished, RolledBack };

// What an interrupted run's journal calls for. A run stopped before its steps began is undone
// (its work and backup folders removed); one stopped among its steps is finished from the
// staged files and cleaned up, or rolled back from its backup when it cannot be finished (the
// reason in `reason`); an interrupted roll-back is completed. Either way the journal is gone
// and every file is as before the update or as after it. Without a journal, leftover work
// folders are removed. The caller holds the installation lock. Throws UpdateApplyError when the
// journal cannot be read.
Recovery recover_interrupted_update(const QString& install_dir, QString* reason);

}  // namespace chenglan::updater
