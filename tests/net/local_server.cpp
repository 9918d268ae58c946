#include "local_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

namespace chenglan::testing {

LocalServer::LocalServer(const Routes& routes) : server_(std::make_unique<httplib::Server>()) {
    start(routes);
}

LocalServer::LocalServer(const Routes& routes, const QString& cert_file, const QString& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.toLocal8Bit().constData(),
                                                   key_file.toLocal8Bit().constData())),
      tls_(true) {
    start(routes);
}

void LocalServer::start(const Routes& routes) {
    // A browser keeps several idle connections open; give them threads of their own.
    server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
    server_->set_keep_alive_timeout(1);
    routes(*server_, *this);
    port_ = server_->bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

LocalServer::~LocalServer() {
    stopping_ = true;
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

QString LocalServer::url(const QString& path) const {
    return QStringLiteral("%1://127.0.0.1:%2%3")
        .arg(tls_ ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(port_)
        .arg(path);
}

bool LocalServer::nap(int ms) const {
    for (int waited = 0; waited < ms; waited += 10) {
        if (stopping_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !stopping_;
}

int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    if (fd >= 0) ::close(fd);
    return port;
}

}  // namespace chenglan::testing
