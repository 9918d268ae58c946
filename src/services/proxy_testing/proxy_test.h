#pragma once

#include <QElapsedTimer>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "services/config/json_store.h"
#include "services/proxies/ip_location.h"
#include "services/proxies/proxy_authorization_client.h"
#include "services/proxies/proxy_bridge.h"
#include "services/model/proxy_endpoint.h"
#include "support/json_io.h"

namespace chenglan {

// What a passing proxy test reports to the proxy manager.
struct ProxyTestResult {
    QString public_ip;
    QString exit_ip;
    int latency_ms = 0;
    int creator_status = 0;
    QString country;
    QString region;
    QString city;
    QString expires_at;
    double checked_at = 0.0;

    Json to_json() const;
};

// The time limits of one test. The defaults are the product's; tests shorten them.
struct ProxyTestLimits {
    int echo_connect_ms = 8000;
    int echo_read_ms = 12000;
    int creator_connect_ms = 10000;
    int creator_read_ms = 20000;
    int chrome_ms = 35000;
};

// "{protocol}://{host}:{port}" for a proxy reached without credentials; fails with
// "代理IP或端口不完整。" when the address is incomplete.
QString proxy_request_url(const ProxyEndpoint& proxy);

// Saving and testing proxies: the test proves the route, the exit address, the creator site and a
// real headless Chrome behind the proxy, and stores every outcome on the proxy record. A proxy
// only becomes usable for launches through a passing test here.
class ProxyTestService {
  public:
    using ClientFactory =
        std::function<std::unique_ptr<ProxyAuthorizationClient>(const QString& base_url)>;

    // `factory` defaults to ProxyAuthorizationClient itself.
    ProxyTestService(JsonStore& store, ProxyBridgeRegistry& bridges, ClientFactory factory = {},
                     ProxyTestLimits limits = {});

    // Validates and stores an edited proxy; `password` is absent when none was typed. An
    // unchanged connection keeps its earlier test outcome. Returns the stored record.
    ProxyEndpoint save_proxy(const ProxyEndpoint& proxy,
                             const std::optional<QString>& password = std::nullopt);
    // Removes the record (accounts and groups bound to it go direct) and closes its bridge.
    void delete_proxy(const QString& proxy_id);

    // Runs the whole test; on failure the reason is stored in `status_detail` and thrown.
    ProxyTestResult test_proxy(const ProxyEndpoint& proxy);
    // Told of every failed test (the proxy as tested, the reason), on the testing thread.
    void set_failure_listener(std::function<void(const ProxyEndpoint&, const QString&)> listener) {
        failure_listener_ = std::move(listener);
    }

    bool proxy_service_enabled() const;
    void clear_proxy_service_cache();

    std::unique_ptr<ProxyAuthorizationClient> _proxy_authorization_client() const;
    // The public address read less than 60 s ago unless `force`; else a fresh read.
    QString _cached_public_ip(ProxyAuthorizationClient& client, bool force);
    // Starts a headless Chrome with the launch's proxy flags and checks that the page it loads
    // from the echo service shows `exit_ip`.
    void _test_chrome_proxy_exit(const ProxyEndpoint& proxy, const QString& exit_ip);

  private:
    ProxyTestResult run_test(const ProxyEndpoint& proxy);

    std::function<void(const ProxyEndpoint&, const QString&)> failure_listener_;
    JsonStore& store_;
    ProxyBridgeRegistry& bridges_;
    ClientFactory factory_;
    ProxyTestLimits limits_;
    std::mutex cache_mutex_;
    QString cached_ip_;
    QElapsedTimer cached_at_;
};

}  // namespace chenglan
