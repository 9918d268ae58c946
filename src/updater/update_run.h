#pragma once

#include <QString>

#include "updater/apply_update.h"

namespace chenglan::updater {

// The updater's command line.
struct UpdateOptions {
    QString package;
    QString install_dir;
    qint64 parent_pid = 0;
    qint64 current_code = 0;
};

// Waits for the main program to exit: with a pid above 0, reports 5 % and looks every `poll_ms`
// until the process has gone; after `timeout_ms` fails with "等待主程序退出超时。".
void wait_for_parent(qint64 pid, const Progress& progress, int timeout_ms = 60000,
                     int poll_ms = 250);

// Writes the text of a failure to assets/update_error.txt under the install folder (UTF-8,
// replacing an older one, creating the assets folder). Errors are ignored: there is nowhere left
// to report them.
void write_update_error(const QString& install_dir, const QString& text);

// Everything the worker thread does: wait, install, clean up. Returns the program to start; on
// failure the text is in assets/update_error.txt and the error is passed on.
QString run_update(const UpdateOptions& options, const Progress& progress);

}  // namespace chenglan::updater
