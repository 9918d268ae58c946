#include "app/worker_entry.h"

#include <QString>
#include <cstdio>

#include "services/publishing/account_worker.h"

namespace chenglan {

int run_account_worker(int argc, char** argv) {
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
