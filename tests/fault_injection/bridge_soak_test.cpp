// The proxy bridge, in a process of its own, carrying hundreds of tunnels at once for a minute
// while a tenth of them are cut abruptly (a reset from the client or from the upstream) at random
// moments: every other stream arrives byte for byte, each cut ends the tunnel's other side, and
// the bridge's descriptors and memory return to where they started.
//
//   bridge_soak_tests [--seconds=60] [--tunnels=500] [gtest options]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <random>
#include <vector>

#include "fault_support.h"

using namespace chenglan::testing;

namespace {

int g_seconds = 60;
int g_tunnels = 500;

// The byte at `offset` of tunnel `id`'s stream.
inline char stream_byte(int id, qint64 offset) {
    quint64 x = (quint64(id) << 40) ^ quint64(offset >> 3);
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    x ^= x >> 31;
    return char(x >> ((offset & 7) * 8));
}

qint64 now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Closes with a reset instead of an orderly end.
void reset_close(int fd) {
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

struct Tunnel {
    int client = -1;
    int upstream = -1;
    bool open = false;  // the bridge answered 200
    QByteArray client_head;
    qint64 sent = 0, send_until = 0, received = 0;
    qint64 next_chunk_at = 0;
    qint64 cut_at = -1;  // > 0: cut at this time (ms since the start of the load)
    bool cut_from_client = false;
    bool cut_done = false;
    bool other_side_ended = false;  // after a cut: the bridge closed the side that was not cut
    QString fault;
    // Upstream side: its request head, then bytes to echo.
    QByteArray upstream_head;
    bool upstream_answered = false;
    QByteArray echo;
};

// Each socket's tag in the epoll set: tunnel index * 2 + side (0 client, 1 upstream).
constexpr quint64 kListener = ~0ull;

class Soak {
  public:
    explicit Soak(std::mt19937& random) : random_(random) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 1024);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        upstream_port_ = ntohs(a.sin_port);
        watch(listener_, kListener, EPOLLIN);
    }
    ~Soak() {
        for (Tunnel& t : tunnels_) {
            if (t.client >= 0) ::close(t.client);
            if (t.upstream >= 0) ::close(t.upstream);
        }
        ::close(listener_);
        ::close(epoll_);
    }
    int upstream_port() const { return upstream_port_; }
    std::vector<Tunnel>& tunnels() { return tunnels_; }

    // Opens `count` tunnels through the bridge; false when they are not all up in time.
    bool open(int bridge_port, int count) {
        tunnels_.resize(size_t(count));
        for (int i = 0; i < count; ++i) {
            Tunnel& t = tunnels_[size_t(i)];
            t.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(quint16(bridge_port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(t.client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
            int one = 1;
            ::setsockopt(t.client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            set_nonblocking(t.client);
            const QByteArray head =
                "CONNECT t" + QByteArray::number(i) + ".test:443 HTTP/1.1\r\n\r\n";
            if (::send(t.client, head.constData(), size_t(head.size()), MSG_NOSIGNAL) !=
                head.size()) {
                return false;
            }
            watch(t.client, quint64(i) * 2, EPOLLIN);
            // Keep the accept queues short: serve what has arrived so far.
            if (i % 32 == 31) step(0);
        }
        const qint64 deadline = now_ms() + 30000;
        while (now_ms() < deadline) {
            if (std::all_of(tunnels_.begin(), tunnels_.end(),
                            [](const Tunnel& t) { return t.open || !t.fault.isEmpty(); })) {
                break;
            }
            step(10);
        }
        return std::all_of(tunnels_.begin(), tunnels_.end(),
                           [](const Tunnel& t) { return t.open && t.fault.isEmpty(); });
    }

    // Streams for `ms`, cutting the chosen tunnels at their moments.
    void run(qint64 ms) {
        const qint64 start = now_ms();
        std::uniform_int_distribution<int> chunk(256, 16384), pause(20, 400);
        while (now_ms() - start < ms) {
            const qint64 now = now_ms();
            for (size_t i = 0; i < tunnels_.size(); ++i) {
                Tunnel& t = tunnels_[i];
                if (t.cut_at > 0 && !t.cut_done && now - start >= t.cut_at) cut(int(i));
                if (t.cut_done || t.client < 0) continue;
                if (now >= t.next_chunk_at && t.send_until == t.sent &&
                    t.sent - t.received < 256 * 1024) {
                    t.send_until = t.sent + chunk(random_);
                    t.next_chunk_at = now + pause(random_);
                    pump_client(int(i));
                }
            }
            step(5);
        }
    }

    // Waits until every surviving tunnel got back all it sent and every cut tunnel's other side
    // has ended; true when that happened in time.
    bool drain(int timeout_ms) {
        const qint64 deadline = now_ms() + timeout_ms;
        while (now_ms() < deadline) {
            bool done = true;
            for (const Tunnel& t : tunnels_) {
                if (!t.fault.isEmpty()) continue;
                if (t.cut_done ? !t.other_side_ended : t.received < t.send_until) done = false;
            }
            if (done) return true;
            step(10);
        }
        return false;
    }

    // Ends the surviving tunnels in order from the client side; true when the bridge ended
    // each upstream side in time.
    bool close_all(int timeout_ms) {
        closing_ = true;
        for (Tunnel& t : tunnels_) {
            if (t.client >= 0) {
                ::close(t.client);  // removes it from the epoll set
                t.client = -1;
            }
        }
        const qint64 deadline = now_ms() + timeout_ms;
        while (now_ms() < deadline) {
            if (std::all_of(tunnels_.begin(), tunnels_.end(),
                            [](const Tunnel& t) { return t.upstream < 0; })) {
                return true;
            }
            step(10);
        }
        return false;
    }

  private:
    void watch(int fd, quint64 tag, quint32 events) {
        epoll_event e{};
        e.events = events;
        e.data.u64 = tag;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
    }
    void rewatch(int fd, quint64 tag, quint32 events) {
        epoll_event e{};
        e.events = events;
        e.data.u64 = tag;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &e);
    }

    void step(int timeout_ms) {
        epoll_event events[256];
        const int n = ::epoll_wait(epoll_, events, 256, timeout_ms);
        for (int k = 0; k < n; ++k) {
            const quint64 tag = events[k].data.u64;
            if (tag == kListener) {
                accept_upstreams();
                continue;
            }
            const int i = int(tag / 2);
            if (tag % 2 == 0) {
                if (events[k].events & EPOLLOUT) pump_client(i);
                if (tunnels_[size_t(i)].client >= 0) read_client(i);
            } else {
                if (events[k].events & EPOLLOUT) flush_echo(i);
                if (tunnels_[size_t(i)].upstream >= 0) read_upstream(i);
            }
        }
    }

    // Accepted upstream connections wait in `pending_` until their head names the tunnel.
    void accept_upstreams() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            char buf[512];
            // The bridge sends its CONNECT head at once; wait briefly for it.
            QByteArray head;
            for (int tries = 0; tries < 2000 && !head.contains("\r\n\r\n"); ++tries) {
                const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_PEEK);
                if (got > 0) head = QByteArray(buf, int(got));
                if (got == 0) break;
                if (!head.contains("\r\n\r\n")) ::usleep(100);
            }
            const int end = head.indexOf("\r\n\r\n");
            const int start = head.indexOf(" t") + 2;
            const int id = head.mid(start, head.indexOf('.', start) - start).toInt();
            if (end < 0 || start < 2 || id < 0 || id >= int(tunnels_.size()) ||
                tunnels_[size_t(id)].upstream >= 0) {
                ::close(fd);
                continue;
            }
            ::recv(fd, buf, size_t(end + 4), 0);  // the head itself
            Tunnel& t = tunnels_[size_t(id)];
            t.upstream = fd;
            t.upstream_head = head.left(end + 4);
            if (!t.upstream_head.contains("Proxy-Authorization: Basic dTpw")) {
                t.fault = QStringLiteral("upstream saw no credentials");
            }
            t.echo = "HTTP/1.1 200 Connection established\r\n\r\n";
            watch(fd, quint64(id) * 2 + 1, EPOLLIN);
            flush_echo(id);
        }
    }

    void pump_client(int i) {
        Tunnel& t = tunnels_[size_t(i)];
        if (!t.open || t.client < 0) return;
        char buf[16384];
        while (t.sent < t.send_until) {
            const int n = int(std::min<qint64>(sizeof buf, t.send_until - t.sent));
            for (int k = 0; k < n; ++k) buf[k] = stream_byte(i, t.sent + k);
            const ssize_t put = ::send(t.client, buf, size_t(n), MSG_NOSIGNAL);
            if (put < 0 && errno == EAGAIN) {
                rewatch(t.client, quint64(i) * 2, EPOLLIN | EPOLLOUT);
                return;
            }
            if (put <= 0) {
                t.fault = QStringLiteral("send failed: %1").arg(errno);
                return;
            }
            t.sent += put;
        }
        rewatch(t.client, quint64(i) * 2, EPOLLIN);
    }

    void read_client(int i) {
        Tunnel& t = tunnels_[size_t(i)];
        char buf[65536];
        for (;;) {
            const ssize_t got = ::recv(t.client, buf, sizeof buf, 0);
            if (got < 0 && errno == EAGAIN) return;
            if (got <= 0) {
                ::close(t.client);
                t.client = -1;
                if (t.cut_done) {
                    t.other_side_ended = true;
                } else {
                    t.fault = QStringLiteral("client side ended after %1 of %2 bytes")
                                  .arg(t.received)
                                  .arg(t.sent);
                }
                return;
            }
            if (!t.open) {
                t.client_head.append(buf, int(got));
                const int end = t.client_head.indexOf("\r\n\r\n");
                if (end < 0) continue;
                if (!t.client_head.startsWith("HTTP/1.1 200")) {
                    t.fault = QString::fromLatin1(t.client_head.left(end));
                    return;
                }
                t.open = true;
                for (char c : t.client_head.mid(end + 4)) check_byte(t, i, c);
                t.client_head.clear();
                continue;
            }
            for (ssize_t k = 0; k < got; ++k) check_byte(t, i, buf[k]);
        }
    }

    void check_byte(Tunnel& t, int i, char c) {
        if (t.fault.isEmpty() && c != stream_byte(i, t.received)) {
            t.fault = QStringLiteral("byte %1 differs").arg(t.received);
        }
        ++t.received;
    }

    void read_upstream(int i) {
        Tunnel& t = tunnels_[size_t(i)];
        if (t.echo.size() > 512 * 1024) return;  // the client side is slow: stop reading
        char buf[65536];
        for (;;) {
            const ssize_t got = ::recv(t.upstream, buf, sizeof buf, 0);
            if (got < 0 && errno == EAGAIN) break;
            if (got <= 0) {
                upstream_ended(t);
                return;
            }
            t.echo.append(buf, int(got));
            if (t.echo.size() > 512 * 1024) break;
        }
        flush_echo(i);
    }

    void flush_echo(int i) {
        Tunnel& t = tunnels_[size_t(i)];
        if (t.upstream < 0) return;
        while (!t.echo.isEmpty()) {
            const ssize_t put =
                ::send(t.upstream, t.echo.constData(), size_t(t.echo.size()), MSG_NOSIGNAL);
            if (put < 0 && errno == EAGAIN) {
                rewatch(t.upstream, quint64(i) * 2 + 1, EPOLLIN | EPOLLOUT);
                return;
            }
            if (put <= 0) {
                upstream_ended(t);
                return;
            }
            t.echo.remove(0, int(put));
        }
        rewatch(t.upstream, quint64(i) * 2 + 1, EPOLLIN);
    }

    void upstream_ended(Tunnel& t) {
        ::close(t.upstream);
        t.upstream = -1;
        t.echo.clear();
        if (t.cut_done) {
            t.other_side_ended = true;
        } else if (!closing_ && t.fault.isEmpty()) {
            t.fault = QStringLiteral("upstream side ended after %1 bytes").arg(t.received);
        }
    }

    void cut(int i) {
        Tunnel& t = tunnels_[size_t(i)];
        t.cut_done = true;
        int& side = t.cut_from_client ? t.client : t.upstream;
        if (side >= 0) {
            reset_close(side);
            side = -1;
        }
        // The side that was not cut may already be gone (the bridge saw nothing to carry).
        if ((t.cut_from_client ? t.upstream : t.client) < 0) t.other_side_ended = true;
    }

    std::mt19937& random_;
    int epoll_ = -1;
    int listener_ = -1;
    int upstream_port_ = 0;
    std::vector<Tunnel> tunnels_;
    bool closing_ = false;
};

struct Usage {
    int fds = -1;
    qint64 rss_kb = -1;
    int open = -1;
};

Usage measure(QProcess& bridge) {
    bridge.write("measure\n");
    bridge.waitForBytesWritten(5000);
    const QStringList f = read_line(bridge).split(' ');
    Usage u;
    if (f.size() == 6) {
        u.fds = f[1].toInt();
        u.rss_kb = f[3].toLongLong();
        u.open = f[5].toInt();
    }
    return u;
}

}  // namespace

TEST(BridgeSoak, TunnelsCutAtRandomLeaveTheOthersExactAndTheBridgeAsItWas) {
    // Two sockets per tunnel on each side, with room for the rest.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 8192));
    ::setrlimit(RLIMIT_NOFILE, &files);
    ASSERT_GE(files.rlim_cur, rlim_t(2 * g_tunnels + 100));

    const unsigned seed = std::random_device{}();
    std::printf("random seed %u, %d tunnels for %d s\n", seed, g_tunnels, g_seconds);
    std::mt19937 random(seed);
    Soak soak(random);
    auto bridge = start_helper({QStringLiteral("bridge"), QString::number(soak.upstream_port())});
    const QString port_line = read_line(*bridge);
    ASSERT_TRUE(port_line.startsWith(QStringLiteral("port "))) << port_line.toStdString();
    const Usage start = measure(*bridge);
    ASSERT_GT(start.fds, 0);

    ASSERT_TRUE(soak.open(port_line.mid(5).toInt(), g_tunnels));
    std::vector<int> order(static_cast<size_t>(g_tunnels));
    for (int i = 0; i < g_tunnels; ++i) order[size_t(i)] = i;
    std::shuffle(order.begin(), order.end(), random);
    const qint64 load_ms = qint64(g_seconds) * 1000;
    std::uniform_int_distribution<qint64> moment(load_ms / 20, load_ms - load_ms / 20);
    for (int k = 0; k < g_tunnels / 10; ++k) {
        Tunnel& t = soak.tunnels()[size_t(order[size_t(k)])];
        t.cut_at = moment(random);
        t.cut_from_client = k % 2 == 0;
    }
    const Usage busy = measure(*bridge);

    soak.run(load_ms);
    EXPECT_TRUE(soak.drain(30000));
    qint64 bytes = 0;
    int survivors = 0, cut = 0;
    for (size_t i = 0; i < soak.tunnels().size(); ++i) {
        const Tunnel& t = soak.tunnels()[i];
        EXPECT_TRUE(t.fault.isEmpty()) << "tunnel " << i << ": " << t.fault.toStdString();
        if (t.cut_done) {
            ++cut;
            EXPECT_TRUE(t.other_side_ended) << "tunnel " << i << " was cut, its other side lives";
            continue;
        }
        ++survivors;
        bytes += t.received;
        EXPECT_EQ(t.received, t.sent) << "tunnel " << i;
        EXPECT_GT(t.sent, 0) << "tunnel " << i;
    }
    EXPECT_TRUE(soak.close_all(20000));

    // The bridge lets go of its side of each tunnel shortly after ours.
    Usage end = measure(*bridge);
    for (int i = 0; i < 100 && end.open != 0; ++i) {
        QThread::msleep(100);
        end = measure(*bridge);
    }
    std::printf(
        "%d tunnels kept %lld bytes exact, %d cut; bridge descriptors %d -> %d under "
        "load -> %d, resident %lld KB -> %lld KB under load -> %lld KB\n",
        survivors, static_cast<long long>(bytes), cut, start.fds, busy.fds, end.fds,
        static_cast<long long>(start.rss_kb), static_cast<long long>(busy.rss_kb),
        static_cast<long long>(end.rss_kb));
    EXPECT_EQ(end.open, 0);
    EXPECT_EQ(end.fds, start.fds);
    // Freed memory goes back to the system before each measure (malloc_trim), but not all of
    // it: each pool thread's allocator arena keeps the pages below its highest live chunk, the
    // threads' stacks stay touched, and tables keep the capacity they grew to. That is about
    // 2.5 MB here after a thousand sockets; 4 MB is still half of what keeping one 16 KB buffer
    // per tunnel would leave.
    EXPECT_LE(end.rss_kb, start.rss_kb + 4096);
    bridge->write("quit\n");
    finish(*bridge);
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg = argv[i];
        if (arg.startsWith("--seconds=")) g_seconds = std::max(2, arg.mid(10).toInt());
        if (arg.startsWith("--tunnels=")) g_tunnels = std::max(10, arg.mid(10).toInt());
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
