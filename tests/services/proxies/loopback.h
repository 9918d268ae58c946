#pragma once

// Loopback helpers shared by the proxy tests and the bridge benchmark: plain blocking sockets,
// small in-process servers, and real tinyproxy / dante processes started on 127.0.0.1 with
// their own configuration files. No gtest here, so that the benchmark can link it too.

#include <QByteArray>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace chenglan::testing {

// A connected socket to 127.0.0.1:port with receive/send time-outs, or -1.
int connect_loopback(int port, int timeout_ms = 10000);
bool send_all(int fd, const char* data, std::size_t size);
inline bool send_all(int fd, const QByteArray& bytes) {
    return send_all(fd, bytes.constData(), static_cast<std::size_t>(bytes.size()));
}
// Exactly n bytes, or fewer when the peer closed / the time-out passed.
QByteArray recv_exact(int fd, std::size_t n);
// Until CR LF CR LF (inclusive) or close.
QByteArray recv_head(int fd);
// Everything until the peer closes (or the time-out passes).
QByteArray recv_all(int fd);
void close_fd(int fd);

// A port that was free a moment ago (for servers that need the number in their config file).
int free_loopback_port();
// Polls until something accepts on the port.
bool wait_for_port(int port, int timeout_ms = 10000);

// Accepts on 127.0.0.1 (port chosen by the system) and runs `handler(fd)` on a thread per
// connection; the server closes the socket after the handler returns.
class LoopbackServer {
public:
    explicit LoopbackServer(std::function<void(int fd)> handler);
    ~LoopbackServer();
    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    void run();
    std::function<void(int)> handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread accept_thread_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::set<int> open_;  // sockets whose handler still runs
};

// Echoes every byte back until the peer closes.
void echo_handler(int fd);

// A child process started from an argument list (no shell), output to a log file; ended with
// SIGTERM (then SIGKILL) on destruction.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { stop(); }
    bool start(const QStringList& args, const QString& log_path);
    void stop();
    bool running() const { return pid_ > 0; }
    // Still running, reaping it when it has ended.
    bool alive();

  private:
    pid_t pid_ = -1;
};

// Xvfb on a display number nobody uses, for a window or a browser that must really show.
class VirtualDisplay {
  public:
    // Empty when the display is up; else why not.
    QString start(const QString& log_path, const QString& screen = QStringLiteral("1600x1000x24"));
    QString name() const { return QStringLiteral(":%1").arg(number_); }  // for DISPLAY

  private:
    ChildProcess process_;
    int number_ = 0;
};

// tinyproxy with Basic credentials, listening on 127.0.0.1 only.
class TinyProxy {
public:
    // Empty when started; else why not.
    QString start(const QString& dir, const QString& user, const QString& password);
    int port() const { return port_; }

private:
    ChildProcess process_;
    int port_ = 0;
};

// dante's sockd with the username method (system password database), on 127.0.0.1 only.
class DanteProxy {
public:
    static QString user();
    static QString password();
    // Creates the one dedicated local user when missing (root only). Empty when ready.
    static QString ensure_user();
    // `external`: the loopback address its onward connections come from, so that a server can
    // tell them from direct ones.
    QString start(const QString& dir, const QString& external = QStringLiteral("127.0.0.1"));
    int port() const { return port_; }

private:
    ChildProcess process_;
    int port_ = 0;
};

}  // namespace chenglan::testing
