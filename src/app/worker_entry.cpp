#include "app/worker_entry.h"

#include <cstdio>

#include "services/publishing/account_worker.h"

namespace chenglan {

int run_account_worker(int, char**) {
    // Everything after the hidden argument travels on stdin (docs/worker-protocol.md).
    return run_account_worker_process(stdout);
}

}  // namespace chenglan
