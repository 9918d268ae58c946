#include "loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QStringList>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace chenglan::testing {

namespace {

// Port and address are stored in network byte order. Port 0 asks the kernel to choose a free one
// when the address is bound.
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. Zero means no
// limit. When a limit expires the call fails, and the receive loops below then stop as they do on
// a closed peer.
void set_timeouts(int fd, int timeout_ms) {
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_text(const QString& path, const QByteArray& text) {
    QFile f(path);
    // A short write counts as failure. The file closes on return, before the caller starts the
    // program that reads it.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

// Runs a program to completion with `input` on stdin; returns its exit status or -1.
int run_with_input(const QStringList& args, const QByteArray& input, QByteArray* output) {
    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    // The child must drop the parent's pipe ends. If it kept the writing end of its own stdin, it
    // would never see end of input.
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    // argv points into these byte arrays, so they are all stored before pointers are taken and
    // must live until the spawn call returns.
    std::vector<QByteArray> storage;
    std::vector<char*> argv;
    for (const QString& a : args) storage.push_back(a.toLocal8Bit());
    for (QByteArray& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    // The parent gives up its copy of the output's writing end; otherwise the read loop below
    // would wait forever for an end of file.
    close(out_pipe[1]);
    // A pipe, not a socket: write(), not send().
    for (qint64 done = 0; rc == 0 && done < input.size();) {
        const ssize_t n = write(in_pipe[1], input.constData() + done,
                                static_cast<std::size_t>(input.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    // Signals end of input, which programs that read stdin to the end wait for.
    close(in_pipe[1]);
    QByteArray out;
    char buf[4096];
    ssize_t n;
    while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<int>(n));
    close(out_pipe[0]);
    if (output) *output = out;
    // Checked only after the pipe ends are closed, so a failed spawn leaks no descriptors.
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and is reported as -1, like a failed start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Returns a descriptor the caller must close, or -1. The timeouts are set after connecting, so
// they bound later sends and receives, not the connection attempt itself.
int connect_loopback(int port, int timeout_ms) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in a = loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    // Sends small writes at once instead of letting the kernel hold them back to merge them.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_timeouts(fd, timeout_ms);
    return fd;
}

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // The kernel may take only part of the data, so the loop moves on by what was accepted.
        // MSG_NOSIGNAL turns a vanished peer into an error return, where SIGPIPE would by default
        // end the whole test process.
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The result is shorter than n when the peer closes, an error occurs or the timeout expires, so
// callers should check its size.
QByteArray recv_exact(int fd, std::size_t n) {
    QByteArray out;
    char buf[65536];
    while (static_cast<std::size_t>(out.size()) < n) {
        // Asking for no more than is missing leaves later bytes in the socket. For n = 70000 the
        // first request is for 65536 bytes and, if that is filled, the next for 4464.
        const std::size_t want = std::min(sizeof buf, n - static_cast<std::size_t>(out.size()));
        const ssize_t got = recv(fd, buf, want, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(buf, static_cast<int>(got));
    }
    return out;
}

// Reads one byte at a time so that nothing past the blank line is consumed; a body or tunnelled
// data stays in the socket for the next reader. Without the blank line at its end, the result is a
// head that was cut off.
QByteArray recv_head(int fd) {
    QByteArray out;
    char c;
    while (!out.endsWith("\r\n\r\n")) {
        const ssize_t got = recv(fd, &c, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(c);
    }
    return out;
}

QByteArray recv_all(int fd) {
    QByteArray out;
    char buf[65536];
    for (;;) {
        const ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(buf, static_cast<int>(got));
    }
    return out;
}

void close_fd(int fd) {
    if (fd >= 0) close(fd);
}

// The kernel picks the port, and getsockname reads it back. Nothing holds it after the close, so
// callers put it to use promptly.
int free_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Probes by making a real connection and closing it at once, so the program being awaited sees a
// client that sends nothing. A refusal is retried after 20 ms until the deadline.
bool wait_for_port(int port, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = connect_loopback(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The socket listens and port_ is known before the thread starts, so clients may connect as soon
// as the constructor returns; they queue until accepted.
LoopbackServer::LoopbackServer(std::function<void(int)> handler) : handler_(std::move(handler)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_fd_, 1024);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { run(); });
}

// The order matters. stopping_ is set before shutdown wakes the accept call, so run() sees it and
// leaves. After the join no connection can be added to open_, and only then is the listening
// descriptor closed, as its number could otherwise be reused while run() still used it.
LoopbackServer::~LoopbackServer() {
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    close(listen_fd_);
    std::unique_lock<std::mutex> lock(mutex_);
    // Wakes handlers blocked on their sockets. The wait releases the mutex so they can remove
    // themselves; a handler that does not return once its socket is dead keeps the destructor
    // waiting.
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
    idle_.wait(lock, [this] { return open_.empty(); });
}

void LoopbackServer::run() {
    while (!stopping_) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            // An interrupted call or a client that gave up before being accepted does not end the
            // server.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        ++accepted_;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        set_timeouts(fd, 30000);
        std::lock_guard<std::mutex> lock(mutex_);
        // Registered before the thread starts, so the handler's erase cannot come before the
        // insert.
        open_.insert(fd);
        // Detached so that thousands of short connections leave nothing behind; the destructor
        // waits until every handler has finished instead of joining.
        std::thread([this, fd] {
            // The handler borrows the descriptor and must not close it; that is done below.
            handler_(fd);
            std::lock_guard<std::mutex> lock2(mutex_);
            // Closing and erasing happen under one lock because the number may be reused at once
            // by the next accept. Its insert then waits, and this erase cannot remove the new
            // entry. Notifying under the lock keeps the server from being destroyed before the
            // notification is done.
            close(fd);
            open_.erase(fd);
            idle_.notify_all();
        }).detach();
    }
}

void echo_handler(int fd) {
    char buf[65536];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !send_all(fd, buf, static_cast<std::size_t>(n))) return;
    }
}

// The previous process must be stopped first, since pid_ is overwritten. The log is opened as
// stdout and then copied to stderr; in the reverse order stderr would still point at the parent's
// stdout.
bool ChildProcess::start(const QStringList& args, const QString& log_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray log = log_path.toLocal8Bit();
    posix_spawn_file_actions_addopen(&actions, 1, log.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<QByteArray> storage;
    std::vector<char*> argv;
    for (const QString& a : args) storage.push_back(a.toLocal8Bit());
    for (QByteArray& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return rc == 0;
}

// Also reaps a child that has exited and forgets its pid, so a later stop() cannot signal an
// unrelated process that received the same number.
bool ChildProcess::alive() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

// Allows about two seconds (100 polls of 20 ms) for a clean exit, then uses SIGKILL, which cannot
// be ignored, so the final wait may block. Calling it again does nothing.
void ChildProcess::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

QString VirtualDisplay::start(const QString& log_path, const QString& screen) {
    const auto taken = [](int n) {
        return QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) ||
               QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n));
    };
    // Spread over the numbers by process, so that suites running side by side rarely collide;
    // a collision ends that Xvfb at once and the next number is tried.
    for (int n = 90 + int(getpid() % 50); n < 250; ++n) {
        if (taken(n)) continue;
        // A program that cannot be started would fail for other numbers too, so this ends the
        // search.
        if (!process_.start(
                {QStringLiteral("Xvfb"), QStringLiteral(":%1").arg(n), QStringLiteral("-screen"),
                 QStringLiteral("0"), screen, QStringLiteral("-nolisten"), QStringLiteral("tcp")},
                log_path)) {
            return QStringLiteral("Xvfb could not be started");
        }
        for (int i = 0; i < 500; ++i) {
            // The socket file alone proves nothing: it may belong to another suite's server that
            // won the same number, in which case our Xvfb exits. The polling lasts about ten
            // seconds per number.
            if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) && process_.alive()) {
                number_ = n;
                return QString();
            }
            if (!process_.alive()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        process_.stop();
    }
    return QStringLiteral("no display number was free for Xvfb");
}

QString TinyProxy::start(const QString& dir, const QString& user, const QString& password) {
    port_ = free_loopback_port();
    const QString conf = dir + QStringLiteral("/tinyproxy.conf");
    QByteArray text;
    text += "Port " + QByteArray::number(port_) + "\n";
    text += "Listen 127.0.0.1\nBind 127.0.0.1\nTimeout 600\nMaxClients 1024\n";
    text += "LogLevel Warning\nAllow 127.0.0.1\nDisableViaHeader Yes\n";
    text += "BasicAuth " + user.toUtf8() + " " + password.toUtf8() + "\n";
    // Started as root, the proxy is told to switch to an unprivileged account; otherwise it keeps
    // the caller's identity.
    if (geteuid() == 0) text += "User nobody\nGroup nogroup\n";
    if (!write_text(conf, text)) return QStringLiteral("cannot write tinyproxy.conf");
    // With -d tinyproxy stays in the foreground, so the pid kept by process_ is the proxy itself
    // and stopping it works.
    if (!process_.start({QStringLiteral("tinyproxy"), QStringLiteral("-d"), QStringLiteral("-c"), conf},
                        dir + QStringLiteral("/tinyproxy.log"))) {
        return QStringLiteral("tinyproxy did not start");
    }
    if (!wait_for_port(port_)) return QStringLiteral("tinyproxy is not listening");
    return QString();
}

QString DanteProxy::user() { return QStringLiteral("chenglan-sockstest"); }
QString DanteProxy::password() { return QStringLiteral("Sock5-Test-Pass"); }

QString DanteProxy::ensure_user() {
    if (geteuid() != 0) return QStringLiteral("creating the SOCKS test user needs root");
    QByteArray ignored;
    // id succeeds only for an existing account, so repeated runs return here and leave that
    // account unchanged.
    if (run_with_input({QStringLiteral("id"), user()}, {}, &ignored) == 0) return QString();
    QByteArray hash;
    if (run_with_input({QStringLiteral("openssl"), QStringLiteral("passwd"), QStringLiteral("-6"),
                        QStringLiteral("-stdin")},
                       password().toUtf8() + "\n", &hash) != 0) {
        return QStringLiteral("openssl passwd failed");
    }
    // useradd -p expects a finished hash, not a password, so the SHA-512 crypt marker is checked
    // before the text is handed over. Trimming removes the newline that openssl prints.
    if (!hash.trimmed().startsWith("$6$")) return QStringLiteral("openssl passwd gave no hash");
    if (run_with_input({QStringLiteral("useradd"), QStringLiteral("--no-create-home"),
                        QStringLiteral("--shell"), QStringLiteral("/usr/sbin/nologin"),
                        QStringLiteral("-p"), QString::fromLatin1(hash.trimmed()), user()},
                       {}, &ignored) != 0) {
        return QStringLiteral("useradd failed");
    }
    return QString();
}

QString DanteProxy::start(const QString& dir, const QString& external) {
    port_ = free_loopback_port();
    const QString conf = dir + QStringLiteral("/sockd.conf");
    QByteArray text;
    // Logging to stderr lands in sockd.log, because ChildProcess sends stderr to the same file as
    // stdout.
    text += "logoutput: stderr\n";
    text += "internal: 127.0.0.1 port = " + QByteArray::number(port_) + "\n";
    text += "external: " + external.toLatin1() + "\n";
    text += "socksmethod: username\nclientmethod: none\n";
    text += "user.privileged: root\nuser.unprivileged: nobody\n";
    // danted applies two rule sets: the client rule admits the TCP connection, and the socks rule
    // then permits the request, here only outgoing connects from loopback clients.
    text += "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
    text += "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
    if (!write_text(conf, text)) return QStringLiteral("cannot write sockd.conf");
    if (!process_.start({QStringLiteral("danted"), QStringLiteral("-f"), conf, QStringLiteral("-p"),
                         dir + QStringLiteral("/sockd.pid")},
                        dir + QStringLiteral("/sockd.log"))) {
        return QStringLiteral("danted did not start");
    }
    if (!wait_for_port(port_)) return QStringLiteral("danted is not listening");
    return QString();
}

}  // namespace chenglan::testing
