#include <QString>

#include "app/startup.h"
#include "app/worker_entry.h"
#include "product/app_constants.h"

int main(int argc, char** argv) {
    // A worker start is recognised before anything else: no window, no asset or executable changes.
    if (argc > 1 && QString::fromLocal8Bit(argv[1]) == chenglan::ACCOUNT_WORKER_ARG) {
        return chenglan::run_account_worker(argc, argv);
    }
    return chenglan::run_operator_start(argc, argv);
}
