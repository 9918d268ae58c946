// Throughput and tunnel set-up rate of the loopback proxy bridge beside tinyproxy, dante and a
// direct connection, all on 127.0.0.1 in one run (alternating routes, medians of several runs).
//
// Every route carries the same client protocol to the same sink: an 8-byte length, that many
// bytes, and a one-byte acknowledgement once the sink has read them all. The bridge's upstream is
// the sink itself answering the bridge's CONNECT, so that every proxied route crosses exactly one
// relay (client -> relay -> sink), as tinyproxy and dante do.

#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "loopback.h"
#include "services/proxies/proxy_bridge.h"

using namespace chenglan;
using namespace chenglan::testing;
using Clock = std::chrono::steady_clock;

namespace {

const QString kTinyUser = QStringLiteral("benchuser");
const QString kTinyPass = QStringLiteral("bench-pass");

// Reads the optional CONNECT head (the bridge's), then length-prefixed bytes, then acknowledges.
void sink_handler(int fd) {
    char first[8];
    // "CONNECT " is exactly 8 bytes, as long as the length field, so one read tells the two
    // openings apart. On a little-endian machine a length with those bytes would exceed 2 * 10^18,
    // far beyond any size sent here.
    QByteArray lead = recv_exact(fd, 8);
    if (lead.size() < 8) return;
    if (lead.startsWith("CONNECT ")) {
        // The bridge sends its whole head at once and waits for the answer: read in pieces.
        QByteArray head = lead;
        char piece[1024];
        // Reading more than needed cannot swallow payload, because the client sends its length
        // only after the tunnel has been confirmed.
        while (!head.contains("\r\n\r\n")) {
            const ssize_t n = recv(fd, piece, sizeof piece, 0);
            if (n <= 0) return;
            head.append(piece, static_cast<int>(n));
        }
        if (!send_all(fd, QByteArray("HTTP/1.1 200 OK\r\n\r\n"))) return;
        // The client's own protocol starts here, so the length is read afresh.
        lead = recv_exact(fd, 8);
        if (lead.size() < 8) return;
    }
    std::memcpy(first, lead.constData(), 8);
    uint64_t remaining = 0;
    // The length travels in the machine's own byte order, which is enough as both ends run in this
    // program.
    std::memcpy(&remaining, first, 8);
    // One buffer of 1 MiB per thread: handlers on different threads must not receive into the same
    // memory, and a thread that serves again reuses its own.
    static thread_local std::vector<char> buf(1 << 20);
    while (remaining > 0) {
        const ssize_t n = recv(fd, buf.data(), std::min<uint64_t>(buf.size(), remaining), 0);
        if (n <= 0) return;
        remaining -= static_cast<uint64_t>(n);
    }
    // Sent only when all bytes have been read, so the client's clock covers delivery and not just
    // the hand-over to socket buffers.
    send_all(fd, "k", 1);
}

// One way to the sink: the port to connect to and the handshake spoken there. For Direct the port
// is the sink's own. An empty basic sends no Proxy-Authorization line; user and pass serve Socks5
// only.
struct Route {
    QString name;
    int port = 0;
    enum Kind { Direct, HttpConnect, Socks5 } kind = Direct;
    QByteArray basic;  // for HttpConnect with credentials
    QByteArray user, pass;
};

// Opens a tunnel to the sink through the route; -1 on failure.
int open_tunnel(const Route& r, int sink_port) {
    // The connection goes to the route's port; sink_port appears only inside the handshake, as the
    // target the proxy is to reach. On success the caller owns the descriptor and must close it.
    const int fd = connect_loopback(r.port, 30000);
    if (fd < 0 || r.kind == Route::Direct) return fd;
    if (r.kind == Route::HttpConnect) {
        QByteArray req = "CONNECT 127.0.0.1:" + QByteArray::number(sink_port) + " HTTP/1.1\r\n";
        if (!r.basic.isEmpty()) req += "Proxy-Authorization: Basic " + r.basic + "\r\n";
        req += "\r\n";
        // The comma expression closes the descriptor and then yields -1, so a failed handshake
        // leaves no socket open.
        if (!send_all(fd, req)) return close_fd(fd), -1;
        const QByteArray head = recv_head(fd);
        if (!head.startsWith("HTTP/1.") || !head.contains(" 200 ")) return close_fd(fd), -1;
        return fd;
    }
    // SOCKS5 greeting: version 5, one method offered, method 2 (user name and password). The
    // server has to choose that same method.
    QByteArray hello("\x05\x01\x02", 3);
    if (!send_all(fd, hello) || recv_exact(fd, 2) != QByteArray("\x05\x02", 2)) {
        return close_fd(fd), -1;
    }
    QByteArray auth("\x01", 1);
    // Each string is preceded by its length in one byte, so neither may exceed 255 bytes: "ab" and
    // "xyz" go out as 01 02 a b 03 x y z. In the answer a zero second byte means accepted.
    auth += char(r.user.size()) + r.user + char(r.pass.size()) + r.pass;
    if (!send_all(fd, auth) || recv_exact(fd, 2) != QByteArray("\x01\x00", 2)) {
        return close_fd(fd), -1;
    }
    // Version 5, command CONNECT, a reserved zero, address type IPv4, then 127.0.0.1. The explicit
    // size is needed because the literal contains zero bytes.
    QByteArray req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    // The port goes high byte first: 8080 is 0x1F90 and is sent as 1F 90.
    req += char((sink_port >> 8) & 0xff);
    req += char(sink_port & 0xff);
    if (!send_all(fd, req)) return close_fd(fd), -1;
    // A reply with an IPv4 address has 4 + 4 + 2 bytes, the second being 0 for success. It must be
    // consumed in full, or its rest would be read as the sink's acknowledgement.
    const QByteArray reply = recv_exact(fd, 10);
    if (reply.size() != 10 || reply[1] != 0) return close_fd(fd), -1;
    return fd;
}

// Sends `bytes` through one tunnel; MB/s (10^6 bytes), or -1.
double transfer(const Route& r, int sink_port, uint64_t bytes) {
    static std::vector<char> chunk(1 << 20, 'x');
    const int fd = open_tunnel(r, sink_port);
    if (fd < 0) return -1;
    // The clock starts after the tunnel is open, so set-up time does not lower the throughput.
    const auto start = Clock::now();
    bool ok = send_all(fd, reinterpret_cast<const char*>(&bytes), 8);
    for (uint64_t left = bytes; ok && left > 0;) {
        // Full chunks of 1 MiB, and whatever is left in the last one.
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(chunk.size(), left));
        ok = send_all(fd, chunk.data(), n);
        left -= n;
    }
    ok = ok && recv_exact(fd, 1) == "k";
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close_fd(fd);
    // 1,073,741,824 bytes in 0.5 s come to about 2147.5 MB/s.
    return ok ? bytes / seconds / 1e6 : -1;
}

// A set-up counts only when one byte has gone through and its acknowledgement has come back, so a
// proxy that answers before its tunnel works gains nothing.
bool one_setup(const Route& r, int sink_port) {
    const int fd = open_tunnel(r, sink_port);
    if (fd < 0) return false;
    const uint64_t one = 1;
    const bool ok = send_all(fd, reinterpret_cast<const char*>(&one), 8) && send_all(fd, "s", 1) &&
                    recv_exact(fd, 1) == "k";
    close_fd(fd);
    return ok;
}

// Tunnels per second, one after another: 2000 in 0.5 s give 4000. A single failure makes the whole
// figure -1.
double sequential_setups(const Route& r, int sink_port, int count) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (!one_setup(r, sink_port)) return -1;
    }
    return count / std::chrono::duration<double>(Clock::now() - start).count();
}

// Starts all threads first and holds them at a gate, so that creating them is not part of the
// measured time, which runs until the last one has finished.
double concurrent_setups(const Route& r, int sink_port, int count) {
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::atomic<int> ready{0}, failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&] {
            std::unique_lock<std::mutex> lock(m);
            ++ready;
            // The main thread and the workers wait on the same condition variable; waking only one
            // could wake another worker instead of the main thread.
            cv.notify_all();
            cv.wait(lock, [&] { return go; });
            lock.unlock();
            if (!one_setup(r, sink_port)) ++failed;
        });
    }
    {
        std::unique_lock<std::mutex> lock(m);
        // A worker raises ready while holding the mutex and gives it up only inside its wait. When
        // the full count is seen here under the mutex, all the workers are therefore already
        // waiting.
        cv.wait(lock, [&] { return ready.load() == count; });
        go = true;
    }
    const auto start = Clock::now();
    cv.notify_all();
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return failed.load() ? -1 : count / seconds;
}

}  // namespace

// Ends with 1 as soon as a throughput transfer fails; a tinyproxy or dante that cannot start only
// drops its route.
int main() {
    const uint64_t mib = qEnvironmentVariableIsSet("BRIDGE_BENCH_MIB")
                             ? qEnvironmentVariableIntValue("BRIDGE_BENCH_MIB")
                             : 1024;
    const int runs = qEnvironmentVariableIsSet("BRIDGE_BENCH_RUNS")
                         ? qEnvironmentVariableIntValue("BRIDGE_BENCH_RUNS")
                         : 3;
    // MiB to bytes: 1024 << 20 is 1,073,741,824.
    const uint64_t bytes = mib << 20;

    QTemporaryDir dir;
    LoopbackServer sink(sink_handler);
    // The bridge has to stay at index 0: the comparisons below take it as ours and start with the
    // anchors at index 1.
    std::vector<Route> routes;

    ProxyEndpoint upstream;
    upstream.protocol = QStringLiteral("http");
    upstream.host = QStringLiteral("127.0.0.1");
    upstream.port = sink.port();
    upstream.auth_mode = QStringLiteral("username_password");
    upstream.username = QStringLiteral("u");
    AuthenticatedProxyBridge bridge(upstream, QStringLiteral("p"));
    // The client sends the bridge no credentials; those of the upstream belong to the bridge's own
    // CONNECT, which the sink confirms without checking them.
    routes.push_back({QStringLiteral("bridge"), bridge.port(), Route::HttpConnect, {}, {}, {}});

    TinyProxy tiny;
    const QString tiny_error = tiny.start(dir.path(), kTinyUser, kTinyPass);
    if (tiny_error.isEmpty()) {
        routes.push_back({QStringLiteral("tinyproxy"), tiny.port(), Route::HttpConnect,
                          (kTinyUser + QLatin1Char(':') + kTinyPass).toUtf8().toBase64(), {}, {}});
    } else {
        std::printf("tinyproxy skipped: %s\n", tiny_error.toUtf8().constData());
    }
    DanteProxy dante;
    QString dante_error = DanteProxy::ensure_user();
    // dante is started only if its user is there, and the first error is the one printed.
    if (dante_error.isEmpty()) dante_error = dante.start(dir.path());
    if (dante_error.isEmpty()) {
        routes.push_back({QStringLiteral("dante"), dante.port(), Route::Socks5, {},
                          DanteProxy::user().toUtf8(), DanteProxy::password().toUtf8()});
    } else {
        std::printf("dante skipped: %s\n", dante_error.toUtf8().constData());
    }
    routes.push_back({QStringLiteral("direct"), sink.port(), Route::Direct, {}, {}, {}});

    std::printf("throughput: %llu MiB per run, %d runs per route, routes alternating\n",
                static_cast<unsigned long long>(mib), runs);
    // One unmeasured transfer per route first, so that no route pays alone for first-touch page
    // faults, thread start-up or a proxy process that is still warming up.
    for (const Route& r : routes) {
        // At most 64 MiB, or the full size if the run is smaller.
        if (transfer(r, sink.port(), std::min<uint64_t>(bytes, 64u << 20)) < 0) {
            std::printf("%s: warm-up transfer failed\n", r.name.toUtf8().constData());
            return 1;
        }
    }
    // Every other run goes through the routes backwards, so that a change in the machine's load
    // during a run does not fall on the same route each time.
    std::vector<std::vector<double>> mbps(routes.size());
    for (int run = 0; run < runs; ++run) {
        for (std::size_t k = 0; k < routes.size(); ++k) {
            // With four routes, odd runs visit 3, 2, 1, 0. Results are stored under i, the route,
            // and not under k, the position in the run.
            const std::size_t i = run % 2 ? routes.size() - 1 - k : k;
            const double v = transfer(routes[i], sink.port(), bytes);
            if (v < 0) {
                std::printf("%s: transfer failed\n", routes[i].name.toUtf8().constData());
                return 1;
            }
            mbps[i].push_back(v);
        }
    }
    std::vector<double> tput, seq, conc;
    for (std::size_t i = 0; i < routes.size(); ++i) {
        tput.push_back(bench::median(mbps[i]));
        std::printf("  %-10s", routes[i].name.toUtf8().constData());
        for (double v : mbps[i]) std::printf(" %8.1f", v);
        std::printf("  MB/s\n");
    }
    auto print_throughput = [&] {
        for (std::size_t i = 1; i < routes.size(); ++i) {
            bench::print_result("bridge-throughput", tput[0], qPrintable(routes[i].name), tput[i],
                                "MB/s", true, 1);
        }
    };
    // Only the variable's presence counts, not its value; the throughput results are still printed
    // before leaving.
    if (qEnvironmentVariableIsSet("BRIDGE_BENCH_NO_SETUPS")) {
        print_throughput();
        return 0;
    }

    // With the default 3 rounds and four routes this makes 3 * 4 * (2000 + 200) = 26,400 tunnels.
    const int sequential = 2000, concurrent = 200;
    // Set-ups: alternating routes as well, medians of `runs` rounds.
    std::vector<std::vector<double>> seq_runs(routes.size()), conc_runs(routes.size());
    for (int run = 0; run < runs; ++run) {
        for (std::size_t i = 0; i < routes.size(); ++i) {
            seq_runs[i].push_back(sequential_setups(routes[i], sink.port(), sequential));
            conc_runs[i].push_back(concurrent_setups(routes[i], sink.port(), concurrent));
        }
    }
    for (std::size_t i = 0; i < routes.size(); ++i) {
        seq.push_back(bench::median(seq_runs[i]));
        conc.push_back(bench::median(conc_runs[i]));
    }

    std::printf("\n%-10s %12s %14s %14s\n", "route", "MB/s", "seq setups/s", "conc setups/s");
    for (std::size_t i = 0; i < routes.size(); ++i) {
        std::printf("%-10s %12.1f %14.1f %14.1f\n", routes[i].name.toUtf8().constData(), tput[i],
                    seq[i], conc[i]);
    }
    std::printf("\nratios of the bridge (ours / anchor):\n");
    for (std::size_t i = 1; i < routes.size(); ++i) {
        // Above 1 the bridge is faster: 900 MB/s against 600 gives 1.50.
        std::printf("  vs %-9s throughput %.2f  sequential set-ups %.2f  concurrent set-ups %.2f\n",
                    routes[i].name.toUtf8().constData(), tput[0] / tput[i], seq[0] / seq[i],
                    conc[0] / conc[i]);
    }
    std::printf("\n");
    print_throughput();
    for (std::size_t i = 1; i < routes.size(); ++i) {
        bench::print_result("bridge-setups", seq[0], qPrintable(routes[i].name), seq[i],
                            "setups/s", true, 1);
    }
    for (std::size_t i = 1; i < routes.size(); ++i) {
        bench::print_result("bridge-setups-concurrent", conc[0], qPrintable(routes[i].name),
                            conc[i], "setups/s", true, 1);
    }
    // By now the clients have closed all their tunnels, so this shows how many connections the
    // bridge still holds after them.
    std::printf("bridge connections still open: %d\n", bridge.open_connections());
    return 0;
}
