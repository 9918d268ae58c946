// What one publishing account costs the computer: the real worker (the program's own executable)
// publishes one fully filled row into the simulated creator site with its headless Chrome.
// account-footprint: the PSS of the worker and its whole Chrome process tree, sampled every
// 250 ms, peak over the run (the mean while the row is published is printed beside it).
// account-cpu: the processor seconds of worker and Chrome for the run, from the start of the
// worker to the end of its Chrome. All runs use one Chrome profile; a first run makes it. No
// target: the figures are for sizing a computer.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <cstdio>
#include <vector>

#include "account_run.h"
#include "bench_common.h"

using namespace chenglan;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    constexpr int RUNS = 3;
    sim::CreatorSite site;
    if (!site.running()) {
        std::fprintf(stderr, "the simulated creator site did not start\n");
        return 1;
    }
    std::vector<double> peak, mean, chrome, uss, cpu, worker_cpu, before_row;
    // The first run makes the profile and is not counted: an account's Chrome starts on the
    // profile its login left.
    QTemporaryDir profiles;
    const QString profile = profiles.filePath(QStringLiteral("春日种草号"));
    for (int run = 0; run <= RUNS; ++run) {
        // Pages built by script with the real site's delays.
        const bench::AccountRunFigures f = bench::run_account_row(
            site, QStringLiteral(CHENGLAN_MAIN_EXE), sim::script_rendered_defaults(), profile);
        bench::print_account_run(run == 0 ? "account warm-up" : "account", run, f);
        if (!f.ok) return 1;
        if (run == 0) continue;
        peak.push_back(f.account_pss_peak_mb);
        mean.push_back(f.account_pss_mean_mb);
        chrome.push_back(f.chrome_pss_peak_mb);
        uss.push_back(f.account_uss_peak_mb);
        cpu.push_back(f.account_cpu_s);
        worker_cpu.push_back(f.worker_cpu_s);
        before_row.push_back(f.before_row_cpu_s);
    }
    std::printf(
        "account (median of %d): worker and Chrome PSS peak %.1f MB, mean during the row %.1f MB "
        "(Chrome alone peak %.1f MB), USS peak %.1f MB; processor time %.2f s, of which the "
        "worker %.2f s and %.2f s before the row began\n",
        RUNS, bench::median(peak), bench::median(mean), bench::median(chrome), bench::median(uss),
        bench::median(cpu), bench::median(worker_cpu), bench::median(before_row));
    std::printf(
        "RESULT "
        "{\"job\":\"account-footprint\",\"ours\":%.1f,\"unit\":\"MB\",\"better\":\"lower\"}\n",
        bench::median(peak));
    std::printf(
        "RESULT {\"job\":\"account-cpu\",\"ours\":%.2f,\"unit\":\"s\",\"better\":\"lower\"}\n",
        bench::median(cpu));
    return 0;
}
