#pragma once

#include <QString>

namespace chenglan::demo {

// What write_demo_installation put in place.
struct DemoSummary {
    int accounts = 0;
    int groups = 0;
    int proxies = 0;
    int task_workbooks = 0;
    int publish_records = 0;
};

// Fills `app_dir` (which must exist) with an installation an operator could have after a few
// weeks: accounts in three groups with their profile folders, tested proxies bound to groups,
// two task workbooks built from a small media folder, publish records of the last two weeks and
// an update configuration that never checks. Written through the program's own stores; proxy
// passwords only in protected form (the key of $XDG_CONFIG_HOME). Nothing touches the network
// and no browser starts.
//
// Throws chenglan::Error when the folder is missing or already holds a configuration, so a real
// installation is never overwritten.
DemoSummary write_demo_installation(const QString& app_dir);

}  // namespace chenglan::demo
