#pragma once

#include <QString>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "services/model/proxy_endpoint.h"

namespace chenglan {

struct ProxyBridgeOptions {
    // Bounds the upstream connect and every read of the upstream handshake.
    std::chrono::milliseconds upstream_timeout{15000};
    // Threads that run the bridge's accept loop and connections; 0 picks one per core (min 2).
    int threads = 0;
};

// A loopback HTTP proxy without authentication that forwards every connection to one upstream
// proxy (HTTP CONNECT / absolute-form with Basic credentials, or SOCKS5 with RFC 1929
// credentials). Listens on 127.0.0.1 at a port the system picks. Any failure of one connection
// ends it with "502 Bad Gateway"; the bridge keeps serving.
class AuthenticatedProxyBridge {
public:
    // `password` is the unprotected password; it stays in this object's memory only.
    // Failure to listen: chenglan::Error.
    AuthenticatedProxyBridge(const ProxyEndpoint& upstream, const QString& password,
                             const ProxyBridgeOptions& options = {});
    ~AuthenticatedProxyBridge();
    AuthenticatedProxyBridge(const AuthenticatedProxyBridge&) = delete;
    AuthenticatedProxyBridge& operator=(const AuthenticatedProxyBridge&) = delete;

    int port() const;
    // Client connections accepted and not yet finished.
    int open_connections() const;
    // Stops accepting, ends open connections and joins the threads. Idempotent; never throws.
    void shutdown() noexcept;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// One per process, owned by whoever loads the services and passed by reference. Two records with
// the same protocol, host, port, username and password share one bridge; bridges are never
// evicted before close().
class ProxyBridgeRegistry {
public:
    explicit ProxyBridgeRegistry(ProxyBridgeOptions options = {});
    ~ProxyBridgeRegistry();  // close()
    ProxyBridgeRegistry(const ProxyBridgeRegistry&) = delete;
    ProxyBridgeRegistry& operator=(const ProxyBridgeRegistry&) = delete;

    // "http://127.0.0.1:{port}" of the proxy's bridge, created and started on first use.
    // Unprotecting the password may fail with the messages of protected_secret.h.
    QString endpoint(const ProxyEndpoint& proxy);
    // The bridge behind endpoint(proxy), for diagnostics and tests.
    std::shared_ptr<AuthenticatedProxyBridge> bridge(const ProxyEndpoint& proxy);
    int size() const;
    void close() noexcept;

private:
    mutable std::recursive_mutex mutex_;
    ProxyBridgeOptions options_;
    std::map<QString, std::shared_ptr<AuthenticatedProxyBridge>> bridges_;
};

}  // namespace chenglan
