#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "updater/update_run.h"

namespace chenglan::updater {

// The usage line printed with a command-line error.
QString usage_text(const QString& program);

// Parses the arguments after the program name: "--package", "--install-dir" and
// "--current-code" are required, "--parent-pid" defaults to 0; each as "--name value" or
// "--name=value". With the flag "--recover" only "--install-dir" is required. On a missing, unknown or non-numeric option returns nothing and says why in
// `error` (the caller prints the usage and exits with status 2).
std::optional<UpdateOptions> parse_command_line(const QStringList& arguments, QString* error);

}  // namespace chenglan::updater
