#include "gui_bench_jobs.h"

namespace chenglan::bench {

bool run_task_list_refresh() { return true; }

}  // namespace chenglan::bench
