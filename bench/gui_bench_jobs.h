#pragma once

// The window's page benchmarks that run inside bench_gui after the stall measurement. Each
// prints its figures and its RESULT line and returns false when it could not measure.
namespace chenglan::bench {

// One refresh of the records page over 1,000,000 records.
bool run_records_page_refresh();
// One refresh of the task list over 200 workbooks of 1,000 rows each.
bool run_task_list_refresh();

}  // namespace chenglan::bench
