#pragma once

// One account's real worker (the program's own executable) publishing one fully filled row into
// the simulated creator site with its headless Chrome, watched from /proc: memory of the worker
// and of its whole Chrome tree sampled every 250 ms, processor time of both.
#include <QString>
#include <QStringList>
#include <vector>

#include "creator_site.h"

namespace chenglan::bench {

struct MappingShare {
    QString name;  // the mapped file, or [heap], [anon], [stack]...
    double rss_mb = 0;
    double pss_mb = 0;
};

struct AccountRunFigures {
    bool ok = false;
    QString error;
    double wall_s = 0;
    int samples = 0;      // memory samples over the whole run
    int row_samples = 0;  // of them, while the row was being published
    // The worker alone: peaks over its whole life, means while the row was being published.
    double worker_rss_peak_mb = 0, worker_rss_mean_mb = 0;
    double worker_pss_peak_mb = 0, worker_pss_mean_mb = 0;
    // The worker and every process of its Chrome profile, as above.
    double account_pss_peak_mb = 0, account_pss_mean_mb = 0;
    double chrome_pss_peak_mb = 0;
    // Pages of the worker and its Chrome that no other process maps: what one more account
    // adds when other accounts' Chrome already holds the shared ones (the browser's code).
    double account_uss_peak_mb = 0;
    int chrome_processes_peak = 0;
    // Processor seconds (user + system): the worker alone, worker and Chrome in all, and of
    // that all what was spent before the row began (Chrome start, login and identity checks).
    double worker_cpu_s = 0, account_cpu_s = 0, before_row_cpu_s = 0;
    // Chrome processes still running 10 s after the worker ended (then ended by the benchmark).
    QStringList lingering;
    // Where the worker's memory was when its PSS peaked, largest first.
    std::vector<MappingShare> worker_mappings;
};

// Runs one worker of `worker_exe` against `site` (already running, reset and then given
// `site_config`) on a fresh installation folder, with the account's Chrome profile in
// `profile_dir` (kept between runs, as an operator's accounts keep theirs). Makes this process the
// reaper of the orphaned Chrome, so that its processor time is counted exactly once it is reaped.
AccountRunFigures run_account_row(sim::CreatorSite& site, const QString& worker_exe,
                                  const Json& site_config, const QString& profile_dir);

void print_account_run(const char* job, int run, const AccountRunFigures& f);

}  // namespace chenglan::bench
