#include "app/worker_entry.h"

#include <cstdio>

namespace chenglan {

int run_account_worker(int, char**) {
    // The publishing engine is not part of this build yet: refuse plainly, touching nothing.
    std::fprintf(stderr, "account worker: publishing is not available in this build\n");
    return 2;
}

}  // namespace chenglan
