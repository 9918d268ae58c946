/*
 * Exercises SocketRelay over real loopback TCP connections, moving bytes from one socket to
 * another. The relay does not wait by itself: `pump` moves what it can and answers with a Next
 * value, and `drive` polls or pumps again accordingly until the stream ends or fails. Senders and
 * the sink run on threads of their own with blocking sockets, while the two sockets given to the
 * relay must first be made non-blocking. After the end, the test itself shuts down the outgoing
 * side so that the sink sees the end of the stream.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket_relay.h"

using chenglan::platform::SocketRelay;
using Next = SocketRelay::Next;

namespace {

// Two connected TCP sockets on 127.0.0.1, the way the relay meets them.
struct TcpPair {
    // -1 means no socket. A test that closes one early must set it back to -1, or the destructor
    // would close a descriptor number that may already belong to something else.
    int a = -1, b = -1;
    TcpPair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the kernel picks a free one; getsockname then writes it into `addr`
        // for the connect.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
            ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // Connecting before accepting works on one thread because the kernel completes the
            // connection in the listen queue. If any step fails, `b` stays -1, which the tests
            // assert on.
            if (::connect(a, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
                b = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            }
        }
        ::close(listener);
    }
    ~TcpPair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
};

// The current flags are read first so that the others are kept.
void set_non_blocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Repeatable pseudo-random bytes, so that lost, repeated or swapped blocks change the content and
// not just the length. The top byte of x is used because the low bits of such a generator repeat
// quickly. The first step turns 12345 into 0xD3DC167E, giving the byte 0xD3.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    std::uint32_t x = 12345;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// `send` may take only part of the data, hence the loop. Errors end it silently, since one test
// resets the connection under the writer; MSG_NOSIGNAL turns a SIGPIPE into an ordinary error.
void write_all(int fd, const std::string& data) {
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Blocks until the peer shuts down its sending side or the connection fails; an error ends the
// text just as a regular end does.
std::string read_to_end(int fd) {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// An event loop of one relay: pumps, waits as told, until the end, a failure or 20 seconds.
struct Drive {
    // If the deadline passes, this keeps the last answer of `pump`, which is then neither Ended
    // nor Failed, so the checks on it fail.
    Next last = Next::Failed;
    int agains = 0;
    int readables = 0;
    int writables = 0;
};

Drive drive(SocketRelay& relay, int from, int to, std::size_t budget) {
    Drive d;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        d.last = relay.pump(from, to, budget);
        if (d.last == Next::Ended || d.last == Next::Failed) break;
        // The budget was used up, not the data, so pump again without polling.
        if (d.last == Next::Again) {
            ++d.agains;
            continue;
        }
        if (d.last == Next::Readable) ++d.readables;
        if (d.last == Next::Writable) ++d.writables;
        // Waits only for the side the relay named. Polling the other could return at once and
        // spin, or sleep although work is possible. The one-second limit lets the loop look at its
        // deadline again.
        pollfd p{d.last == Next::Readable ? from : to,
                 static_cast<short>(d.last == Next::Readable ? POLLIN : POLLOUT), 0};
        ::poll(&p, 1, 1000);
    }
    return d;
}

// A pending SIGPIPE is one that was raised while blocked. It would strike as soon as the thread
// unblocked the signal.
bool sigpipe_pending() {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

// client -> [in | relay | out] -> sink; the sender closes as soon as it has written everything.
TEST(SocketRelay, DeliversEveryByteInOrderBeforeReportingTheEnd) {
    struct Case {
        const char* what;
        std::size_t size;
        std::size_t budget;
        std::size_t burst;  // the sender pauses after each burst of this many bytes (0: never)
        bool slow_reader;   // the destination fills up while the source has already ended
    } cases[] = {
        {"bulk", 16u << 20, SocketRelay::kDefaultBudget, 0, false},
        {"small budget hands the thread back", 2u << 20, 65536, 0, false},
        {"bursts with quiet between them", 3u << 20, SocketRelay::kDefaultBudget, 300000, false},
        {"source ends while the destination is full", 16u << 20, SocketRelay::kDefaultBudget, 0,
         true},
        {"empty stream", 0, SocketRelay::kDefaultBudget, 0, false},
    };
    for (const Case& c : cases) {
        TcpPair in, out;
        ASSERT_GE(in.b, 0);
        ASSERT_GE(out.b, 0);
        set_non_blocking(in.b);
        set_non_blocking(out.a);
        const std::string payload = pattern(c.size);
        std::thread sender([&] {
            // For an empty payload the step is 0, but then the loop body does not run. With
            // bursts, 3 MiB in steps of 300000 makes 10 full ones and a last one of 145728 bytes,
            // which `substr` cuts to length.
            const std::size_t step = c.burst ? c.burst : payload.size();
            for (std::size_t at = 0; at < payload.size(); at += step) {
                write_all(in.a, payload.substr(at, step));
                if (c.burst) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ::close(in.a);
            in.a = -1;
        });
        std::string received;
        std::thread sink([&] {
            // With nobody reading for 300 ms, 16 MiB should overfill the socket buffers, so the
            // relay has to ask for Writable.
            if (c.slow_reader) std::this_thread::sleep_for(std::chrono::milliseconds(300));
            received = read_to_end(out.b);
        });
        SocketRelay relay;
        const Drive d = drive(relay, in.b, out.a, c.budget);
        ::shutdown(out.a, SHUT_WR);
        // The shutdown must precede the joins, because the sink reads until the end of the stream.
        // `received` may be read only after its thread has been joined.
        sender.join();
        sink.join();
        EXPECT_EQ(d.last, Next::Ended) << c.what;
        EXPECT_EQ(relay.received(), payload.size()) << c.what;
        EXPECT_EQ(received.size(), payload.size()) << c.what;
        EXPECT_TRUE(received == payload) << c.what << ": bytes changed or out of order";
        // 2 MiB at 65536 bytes a call is 32 portions, so the relay must have handed back control
        // in between.
        if (c.budget < SocketRelay::kDefaultBudget) {
            EXPECT_GT(d.agains, 0) << c.what;
        }
        if (c.burst) {
            EXPECT_GT(d.readables, 0) << c.what << ": the relay never waited for the source";
        }
        if (c.slow_reader) {
            EXPECT_GT(d.writables, 0) << c.what << ": the destination never filled";
        }
    }
}

TEST(SocketRelay, DestinationGoneIsAnErrorAndNoSignal) {
    TcpPair in, out;
    ASSERT_GE(out.b, 0);
    set_non_blocking(in.b);
    set_non_blocking(out.a);
    ::close(out.b);
    out.b = -1;
    // Large enough to need many writes: the first ones to a closed peer can still succeed, until
    // its reset arrives.
    const std::string payload = pattern(4u << 20);
    std::thread sender([&] {
        write_all(in.a, payload);
        ::shutdown(in.a, SHUT_WR);
    });
    // A SIGPIPE would end this test program.
    SocketRelay relay;
    const Drive d = drive(relay, in.b, out.a, SocketRelay::kDefaultBudget);
    EXPECT_EQ(d.last, Next::Failed);
    // Which of the two appears depends on timing: ECONNRESET while the reset is still to be
    // reported, EPIPE for a write after that.
    EXPECT_TRUE(relay.error() == EPIPE || relay.error() == ECONNRESET) << relay.error();
    EXPECT_FALSE(sigpipe_pending()) << "no SIGPIPE is left waiting on the thread";
    EXPECT_EQ(relay.pump(in.b, out.a), Next::Failed) << "a failed relay stays failed";
    // Unread bytes make this a reset, which ends the sender's writing.
    ::close(in.b);
    in.b = -1;
    sender.join();
}
