#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/json_io.h"

namespace httplib {
class Server;
}

namespace chenglan::testing {
class LoopbackServer;
}

namespace chenglan::sim {

// One scripted answer of a fake vendor endpoint.
struct VendorReply {
    int status = 200;
    QByteArray body;
    int delay_ms = 0;
    QByteArray content_type = "application/json";

    static VendorReply json(const Json& body, int status = 200);
    static VendorReply text(int status, const QByteArray& body);
};

struct VendorRequest {
    QString method;
    QString path;
    QString host;  // the Host header as sent
    QByteArray body;
    Json json;  // the body parsed, or null
};

// The public-IP echo, geolocation, creator home and proxy authorization services on one
// 127.0.0.1 port. Paths: "/ip64" and "/ip4" (echo), "/geo/{ip}", "/new/home",
// "/api/client/whitelist/check". The echo answers by the Host it was asked for: a "*.sim.test"
// name can only be reached through the in-test upstream proxy, so its answer is the proxy's
// exit address, any other host gets the direct (public) address.
class FakeVendorServices {
  public:
    FakeVendorServices();
    ~FakeVendorServices();
    FakeVendorServices(const FakeVendorServices&) = delete;
    FakeVendorServices& operator=(const FakeVendorServices&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:{port}" and "http://{name}.sim.test:{port}".
    QString direct_origin() const;
    QString sim_origin(const QString& name) const;

    // Sets CHENGLAN_IP_ECHO_URL (through the proxy only), CHENGLAN_IP_ECHO_V4_URL (direct),
    // CHENGLAN_IP_GEO_URL (direct) and CHENGLAN_XHS_CREATOR_ORIGIN (through the proxy only).
    void export_environment() const;

    void set_public_ip(const QString& ip);
    void set_exit_ip(const QString& ip);
    // Replaces the echo answer for proxied requests (time-outs, error statuses, broken bodies).
    void set_proxied_echo(std::function<VendorReply()> reply);
    void set_geo(std::function<VendorReply(const QString& ip)> reply);
    void set_creator(VendorReply reply);
    // Replies of the authorization service, in order; afterwards 500.
    void script_authorization(const std::vector<VendorReply>& replies);

    std::vector<VendorRequest> requests(const QString& path_prefix = QString()) const;
    void clear_requests();

  private:
    VendorReply answer(const VendorRequest& request);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    int port_ = 0;
    mutable std::mutex mutex_;
    QString public_ip_ = QStringLiteral("198.51.100.10");
    QString exit_ip_ = QStringLiteral("203.0.113.45");
    std::function<VendorReply()> proxied_echo_;
    std::function<VendorReply(const QString&)> geo_;
    VendorReply creator_;
    std::deque<VendorReply> authorization_;
    std::vector<VendorRequest> requests_;
};

// An HTTP proxy (CONNECT and absolute-form) on 127.0.0.1 that resolves "*.sim.test" to
// 127.0.0.1 and refuses every other name, so traffic that arrives at a sim.test server has
// provably come through a proxy chain ending here. A name starting with "drop." gets the
// connection closed without a reply. Optional Basic credentials.
class SimUpstreamProxy {
  public:
    SimUpstreamProxy(const QString& user = QString(), const QString& password = QString());
    ~SimUpstreamProxy();
    int port() const;
    // "host:port" of every request forwarded, in order.
    QStringList forwarded() const;
    int refused() const { return refused_.load(); }

  private:
    void handle(int fd);

    QByteArray expected_auth_;
    mutable std::mutex mutex_;
    QStringList forwarded_;
    std::atomic<int> refused_{0};
    std::unique_ptr<chenglan::testing::LoopbackServer> server_;
};

}  // namespace chenglan::sim
