#pragma once

// The publish records of a long-used installation, as the benchmarks of the records page and the
// record store share them: 200 tasks ("春季种草第001批" …) over 50 accounts ("矩阵账号00" …),
// media paths "/home/运营/素材/{task}/第{n}条.mp4", about one in ten attempts failed with one of
// five reasons, and some failed rows published again later. Fixed seed: every run writes the same
// file.

#include <QString>

namespace chenglan::bench {

constexpr int RECORD_TASKS = 200;
constexpr int RECORD_ACCOUNTS = 50;

// Writes them the way an earlier version of the program left its database (the table and its two
// indexes), in one transaction. False, with SQLite's reason on stderr, when that fails.
bool write_earlier_records(const QString& path, int records);

}  // namespace chenglan::bench
