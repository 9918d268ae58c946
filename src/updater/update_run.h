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
    // "--recover": only finish or roll back what an interrupted run left (the program's start
    // does this while it holds the installation lock), with no window and no package.
    bool recover_only = false;
};

// Waits for the main program to exit: with a pid above 0, reports 5 % and looks every `poll_ms`
// until the process has gone; after `timeout_ms` fails with "等待主程序退出超时。".
void wait_for_parent(qint64 pid, const Progress& progress, int timeout_ms = 60000,
                     int poll_ms = 250);

// Writes the text of a failure to assets/update_error.txt under the install folder (UTF-8,
// replacing an older one, creating the assets folder). Errors are ignored: there is nowhere left
// to report them.
void write_update_error(const QString& install_dir, const QString& text);

// Everything the worker thread does: wait, take the installation lock (10 s at most, else
// "程序仍在运行，无法安装更新。请关闭所有程序窗口后重试。"), finish or roll back an interrupted
// earlier run, install, clean up, release the lock. Returns the program to start; on failure
// the text is in assets/update_error.txt and the error is passed on.
QString run_update(const UpdateOptions& options, const Progress& progress);

}  // namespace chenglan::updater
