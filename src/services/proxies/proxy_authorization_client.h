#pragma once

#include <QString>
#include <memory>
#include <optional>

#include "services/model/proxy_endpoint.h"

namespace chenglan {

class HttpClient;

// Client of the vendor's proxy authorization service, which puts this computer's public address
// on a managed pool's whitelist. It never holds the pool's master credentials. Used only by the
// thread that built it.
class ProxyAuthorizationClient {
  public:
    // The base address, trimmed and without a trailing "/". Only 127.0.0.1, ::1 and localhost may
    // use plain HTTP. Failure: chenglan::Error with the operator's message.
    explicit ProxyAuthorizationClient(const QString& base_url, int timeout_seconds = 15);
    virtual ~ProxyAuthorizationClient();
    ProxyAuthorizationClient(const ProxyAuthorizationClient&) = delete;
    ProxyAuthorizationClient& operator=(const ProxyAuthorizationClient&) = delete;

    QString base_url() const { return base_url_; }
    int timeout_seconds() const { return timeout_seconds_; }

    // This computer's public address as the echo service sees it (IPv6-capable endpoint first,
    // then the IPv4 one), without any proxy.
    virtual QString detect_public_ip();

    // Asks the service to whitelist `public_ip` (read afresh when empty) for the requested proxy
    // and returns a copy of it updated from the reply; nothing is stored here.
    virtual ProxyEndpoint authorize(const QString& account_label, const QString& public_ip,
                                    const std::optional<ProxyEndpoint>& requested_proxy);

  private:
    QString base_url_;
    int timeout_seconds_;
    std::unique_ptr<HttpClient> http_;
};

}  // namespace chenglan
