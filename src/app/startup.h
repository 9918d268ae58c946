#pragma once

#include <QString>
#include <memory>

namespace chenglan {

class JsonStore;

// Whether the program runs as an installed executable rather than from its build tree (which
// carries a marker file beside the executable). Steps that rewrite executables run only then.
bool is_installed_executable(const QString& executable_path);

// Where the main executable carries its copy of the updater program.
extern const QString CARRIED_UPDATER_RESOURCE;

// Started under the versioned bridge name (any letter case), replaces the canonical executable
// with a copy of the running one; started under the canonical name, removes a leftover bridge
// executable. Throws chenglan::Error "桥接升级无法更新主程序：{last_error}" when the canonical
// executable cannot be replaced within `timeout_ms`, or at once on an error other than a
// permission error.
void repair_bridge_executable(const QString& executable_path, int timeout_ms = 20000,
                              int retry_ms = 250);
void repair_bridge_executable();

// Creates the assets folder, copies in files an older edition kept elsewhere, removes the
// temporary files of configuration saves that never finished, and (installed only) refreshes
// the updater from the carried copy. Runs with the installation locked. Never fails on file
// errors.
QString prepare_runtime_assets(const QString& app_dir, bool installed,
                               const QString& carried_updater = CARRIED_UPDATER_RESOURCE);

// Opens the configuration store; on failure shows the critical message and returns null, having
// left the file untouched.
std::unique_ptr<JsonStore> open_store_or_report(const QString& config_path);

// The refusal of a second start on an installation whose window is open.
extern const QString ALREADY_RUNNING_TITLE;  // "程序已在运行"
QString already_running_message();

// When an update left its journal (the updater was ended half-way), runs the installation's
// updater to finish or roll it back, waiting for it. The caller holds the installation lock.
// False with the reason when the installation could not be made whole.
bool finish_interrupted_update(const QString& app_dir, QString* error);

// The program entry after the worker check: everything an operator start does.
int run_operator_start(int argc, char** argv);

}  // namespace chenglan
