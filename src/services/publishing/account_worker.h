#pragma once

#include <QList>
#include <QString>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "services/publishing/publish_scheduler.h"
#include "services/model/account.h"
#include "services/model/proxy_endpoint.h"
#include "services/tasks/publish_timing.h"
#include "support/json_io.h"

namespace chenglan {

// The argument line of a worker (docs/worker-protocol.md), in the order the window hands them.
struct WorkerArguments {
    QString app_dir;
    Account account;
    std::optional<ProxyEndpoint> proxy;
    QString task_path;
    QList<int> completed;
    int total = 0;
    bool headless = true;
    bool dry_run = true;
    std::optional<int> max_items;
    int daily_limit = 5;
    int published_today = 0;
    QList<TaskRow> task_rows;
    Json task_settings = Json::object();
    bool failure_evidence = true;
    bool identity_pinning = true;

    Json to_json() const;
    // Fails (chenglan::Error) when the line is not an argument object.
    static WorkerArguments from_json(const Json& line);
};

using WorkerEventSink = std::function<void(const Json& event)>;

// Runs one account task and sends its events; the last is "finished" or "failed". `hooks` lets
// tests and the process wiring supply the browser launch; an empty open_browser launches the
// account's Chrome with the handed-over proxy behind a loopback bridge of this call.
void account_worker_entry(const WorkerArguments& args, const std::shared_ptr<RunFlags>& flags,
                          const WorkerEventSink& send, PublishScheduler::Hooks hooks = {});

// The worker process: argument line and control lines from standard input, events to `out`.
// Returns the process's exit status. `hooks` as for account_worker_entry.
int run_account_worker_process(std::FILE* out, PublishScheduler::Hooks hooks = {});

}  // namespace chenglan
