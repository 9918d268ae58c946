#pragma once

#include <QString>

namespace chenglan::updater {

// Unpacks the update package (a zip archive) into `work_dir`. Every member's destination is
// checked first, with backslashes counting as separators: one outside `work_dir` fails with
// "差分包包含越界路径。" before anything is written. A damaged archive fails with the archive
// library's text. Members made on Unix keep their permission bits and every file its time.
void safe_extract(const QString& package, const QString& work_dir);

}  // namespace chenglan::updater
