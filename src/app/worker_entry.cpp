#include "app/worker_entry.h"

#include <QString>
#include <cstdio>

#include "platform/processes.h"
#include "services/browser/chrome_launch.h"
#include "services/publishing/account_worker.h"

namespace chenglan {

int run_account_worker(int argc, char** argv) {
    // Ended from outside (the window's last resort, or the kernel once the window is gone), the
    // worker takes its Chrome with it: left running, the browser would keep its DevTools port
    // open and its proxy pointing at a bridge port that any local program may take next.
    platform::end_with_parent();
    platform::run_before_termination([] { end_started_chromes(); });
    // Everything after the hidden argument travels on stdin (docs/worker-protocol.md), except
    // the one option that shortens a verification round, for whole-program tests.
    PublishScheduler::Hooks hooks;
    const QString option = QStringLiteral("--verify-seconds=");
    for (int i = 2; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (!arg.startsWith(option)) continue;
        bool ok = false;
        const int seconds = arg.mid(option.size()).toInt(&ok);
        if (ok && seconds >= 1 && seconds <= hooks.timings.verify_timeout_s) {
            hooks.timings.verify_timeout_s = seconds;
        }
    }
    return run_account_worker_process(stdout, std::move(hooks));
}

}  // namespace chenglan
