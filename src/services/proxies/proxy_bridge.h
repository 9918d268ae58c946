#pragma once

#include <QString>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "services/model/proxy_endpoint.h"

namespace chenglan {

struct ProxyBridgeOptions {
    // Bounds the upstream connect and every read of the upstream handshake.
    std::chrono::milliseconds upstream_timeout{15000};
    // From accept until the first request head is complete.
    std::chrono::milliseconds head_timeout{30000};
    // A connection that moved no byte either way for this long is closed.
    std::chrono::milliseconds idle_timeout{300000};
    // Connections open at once; further ones are closed as soon as they are accepted.
    int max_connections = 512;
};

// A loopback HTTP proxy without authentication that forwards every connection to one upstream
// proxy (HTTP CONNECT / absolute-form with Basic credentials, or SOCKS5 with RFC 1929
// credentials). Listens on 127.0.0.1 at a port the system picks and serves only connections from
// processes of the user this process runs as. Any failure of one connection ends it with
// "502 Bad Gateway"; the bridge keeps serving. All bridges of a process share one small pool of
// threads.
class AuthenticatedProxyBridge {
  public:
    // `password` is the unprotected password; it stays in this object's memory only.
    // Failure to listen, or an "https" upstream with credentials (the bridge speaks no TLS, so
    // the password would cross the network in clear): chenglan::Error.
    AuthenticatedProxyBridge(const ProxyEndpoint& upstream, const QString& password,
                             const ProxyBridgeOptions& options = {});
    ~AuthenticatedProxyBridge();
    AuthenticatedProxyBridge(const AuthenticatedProxyBridge&) = delete;
    AuthenticatedProxyBridge& operator=(const AuthenticatedProxyBridge&) = delete;

    int port() const;
    // Client connections accepted and not yet finished.
    int open_connections() const;
    // Stops accepting (the port is closed when this returns) and ends open connections.
    // Idempotent; never throws.
    void shutdown() noexcept;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// One per process, owned by whoever loads the services and passed by reference. Two records with
// the same protocol, host, port, username and password share one bridge. A bridge is closed, with
// its open connections, when every record it was made for has changed its connection values or
// is gone (record_saved / record_deleted), else at close().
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
    // After a record was saved: its bridges made for other connection values are let go.
    void record_saved(const ProxyEndpoint& proxy) noexcept;
    // After a record was deleted: its bridges are let go.
    void record_deleted(const QString& proxy_id) noexcept;
    void close() noexcept;

  private:
    struct Entry {
        std::shared_ptr<AuthenticatedProxyBridge> bridge;
        std::set<QString> proxy_ids;  // records that asked for this bridge
    };
    void release(const QString& proxy_id, const QString& keep_key) noexcept;

    mutable std::recursive_mutex mutex_;
    ProxyBridgeOptions options_;
    std::map<QString, Entry> bridges_;
};

}  // namespace chenglan
