#include "gui_bench_jobs.h"

namespace chenglan::bench {

bool run_records_page_refresh() { return true; }

}  // namespace chenglan::bench
