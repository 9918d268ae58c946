#pragma once

#include <QObject>
#include <QString>
#include <memory>

#include "app/app_paths.h"
#include "publish_records/publish_record_store.h"
#include "services/accounts/account_service.h"
#include "services/alerts/alert_service.h"
#include "services/browser/proxy_gate.h"
#include "services/proxies/proxy_bridge.h"
#include "services/proxy_testing/proxy_test.h"
#include "services/publishing/account_task_queue.h"
#include "services/tasks/task_service.h"
#include "update_client/incremental_update_client.h"

namespace chenglan {

class JsonStore;
class TaskQueueUi;

// True once no process of these profiles runs any more (false after `timeout_ms`).
bool wait_for_profiles_closed(const QStringList& profiles, int timeout_ms);

// How account workers are started: this program's own executable in its worker mode.
WorkerLaunch own_worker_launch();

// The one place where the window's services are made and wired: every Chrome of an account,
// whether the account service or the task queue starts it, passes the same proxy gate and its
// bridges. Pages receive references to what they use; nothing else constructs these.
struct AppServices {
    AppServices(JsonStore& store, const AppPaths& paths, TaskQueueUi& ui, WorkerLaunch worker);
    // Ends every worker and every Chrome they ran, side by side.
    void shut_down();
    // The queue first (its workers end with their Chrome), then the bridges they used.
    ~AppServices();
    AppServices(const AppServices&) = delete;
    AppServices& operator=(const AppServices&) = delete;

    JsonStore& store;
    AppPaths paths;
    ProxyBridgeRegistry bridges;
    AccountProxyGate gate;
    AccountService account_service;
    TaskService task_service;
    PublishRecordStore publish_record_store;
    ProxyTestService proxy_test_service;
    // Null when its configuration file is damaged; update_client_error then says why.
    std::unique_ptr<IncrementalUpdateClient> update_client;
    QString update_client_error;
    // The alerts' failures reach the operator log through this object on the window's thread;
    // it goes after the alerts' thread, so no line arrives at a window that is gone.
    std::unique_ptr<QObject> alert_log_context;
    AlertService alerts;
    AccountTaskQueue task_queue;
};

}  // namespace chenglan
