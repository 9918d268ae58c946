#pragma once

#include <httplib.h>

#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace chenglan::testing {

// A cpp-httplib server on 127.0.0.1 at a free port, running on its own thread for one test or
// suite. Routes are registered before it starts listening.
class LocalServer {
  public:
    using Routes = std::function<void(httplib::Server&, LocalServer&)>;

    explicit LocalServer(const Routes& routes);
    // HTTPS with the given certificate and key files.
    LocalServer(const Routes& routes, const QString& cert_file, const QString& key_file);
    ~LocalServer();

    int port() const { return port_; }
    QString url(const QString& path) const;
    // Slow handlers poll this so the server can stop without waiting them out.
    bool stopping() const { return stopping_; }
    // Sleeps up to `ms` in small steps; false when the server is stopping.
    bool nap(int ms) const;

  private:
    void start(const Routes& routes);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    int port_ = 0;
    bool tls_ = false;
};

// A port on 127.0.0.1 where nothing listens (the kernel's pick, released at once).
int free_loopback_port();

}  // namespace chenglan::testing
