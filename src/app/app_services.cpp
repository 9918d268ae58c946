#include "app/app_services.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QThread>

#include "platform/paths.h"
#include "platform/processes.h"
#include "product/app_constants.h"
#include "services/browser/profile_browser.h"
#include "services/config/json_store.h"
#include "services/proxies/proxy_ops.h"
#include "update_client/update_error.h"

namespace chenglan {

WorkerLaunch own_worker_launch() {
    WorkerLaunch launch;
    launch.program = platform::running_executable_path();
    launch.arguments = QStringList{ACCOUNT_WORKER_ARG};
    return launch;
}

namespace {
Clock no_wait_clock() {
    Clock clock = Clock::real();
    clock.sleep_ms = [](int) {};
    return clock;
}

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
      alert_log_context(std::make_unique<QObject>()),
      alerts(store_, &publish_record_store,
             [context = alert_log_context.get(), &ui](const QString& line) {
                 QMetaObject::invokeMethod(
                     context, [&ui, line] { ui.log(line); }, Qt::QueuedConnection);
             }),
      task_queue(store_, task_service, gate, ui, paths_.app_dir, std::move(worker),
                 // Closed off the window's thread by the queue; the window's close waits once
                 // for every profile (wait_for_profiles_closed), not once per browser here.
                 [](const QString& profile) {
                     profile_browser::close_profile_chrome(profile, no_wait_clock());
                 }) {
    // No bridge of this window exists yet: a browser of an account whose proxy is a loopback
    // address other than a proxy's own was left behind by a window or worker that has gone, and
    // its bridge port is free for any local program to take. It goes before anything attaches.
    QStringList profiles;
    for (const Account& account : store.account_book().accounts()) {
        profiles.append(account.profile_dir);
    }
    QStringList direct;
    for (const ProxyEndpoint& proxy : store.account_book().proxies()) {
        if (!proxy.uses_credentials()) direct.append(proxy_server(proxy));
    }
    for (const QString& profile : profile_browser::close_browsers_behind_dead_proxies(
             profiles, [direct](const QString& server) { return direct.contains(server); })) {
        qWarning().noquote() << "closed a browser whose proxy bridge is gone:" << profile;
    }
    task_queue.set_alerts(&alerts);
    proxy_test_service.set_failure_listener(
        [this](const ProxyEndpoint& proxy, const QString& reason) {
            alerts.proxy_test_failed(proxy, reason);
        });
}

bool wait_for_profiles_closed(const QStringList& profiles, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        bool open = false;
        for (const QString& profile : profiles) {
            open = open || !platform::profile_processes(profile).isEmpty();
        }
        if (!open) return true;
        if (timer.elapsed() >= timeout_ms) return false;
        QThread::msleep(50);
    }
}

void AppServices::shut_down() {
    QStringList profiles;
    for (const auto& [key, task] : task_queue.running_tasks()) {
        profiles << task.controller->profile_dir();
    }
    task_queue.shutdown();
    if (!wait_for_profiles_closed(profiles, 3000)) {
        // A browser that ignored the polite request is ended now.
        for (const QString& profile : profiles) {
            for (qint64 pid : platform::profile_processes(profile)) platform::kill_process(pid);
        }
    }
}

AppServices::~AppServices() {
    task_queue.shutdown();
    bridges.close();
}

}  // namespace chenglan
