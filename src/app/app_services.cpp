#include "app/app_services.h"

#include "platform/paths.h"
#include "product/app_constants.h"
#include "services/browser/profile_browser.h"
#include "services/config/json_store.h"
#include "update_client/update_error.h"

namespace chenglan {

WorkerLaunch own_worker_launch() {
    WorkerLaunch launch;
    launch.program = platform::running_executable_path();
    launch.arguments = QStringList{ACCOUNT_WORKER_ARG};
    return launch;
}

namespace {
std::unique_ptr<IncrementalUpdateClient> make_update_client(const AppPaths& paths, QString* error) {
    try {
        return std::make_unique<IncrementalUpdateClient>(paths.asset(UPDATE_CONFIG_FILE_NAME),
                                                         APP_VERSION, APP_VERSION_CODE);
    } catch (const UpdateError& e) {
        *error = e.message();
        return nullptr;
    }
}
}  // namespace

AppServices::AppServices(JsonStore& store_, const AppPaths& paths_, TaskQueueUi& ui,
                         WorkerLaunch worker)
    : store(store_),
      paths(paths_),
      gate(store_, bridges),
      account_service(paths_.app_dir, store_, &gate),
      task_service(paths_.app_dir),
      publish_record_store(paths_.asset(PUBLISH_RECORDS_DB_NAME)),
      proxy_test_service(store_, bridges),
      update_client(make_update_client(paths_, &update_client_error)),
      task_queue(store_, task_service, gate, ui, paths_.app_dir, std::move(worker),
                 [](const QString& profile) { profile_browser::close_profile_chrome(profile); }) {}

AppServices::~AppServices() {
    task_queue.shutdown();
    bridges.close();
}

}  // namespace chenglan
