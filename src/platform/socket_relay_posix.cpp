#include "platform/socket_relay.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace chenglan::platform {
namespace {

// Every burst starts with a read of this size: a small message (most of a browser's traffic, and
// every tunnel set-up) needs no more. Each read that comes back full means more is coming, and
// the buffer grows fourfold up to the bulk size, at which the relay wakes only a few times per
// megabyte.
constexpr std::size_t kSmallBytes = 64u << 10;
constexpr std::size_t kBulkBytes = 2u << 20;

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

SocketRelay::SocketRelay() : next_size_(kSmallBytes) {}
SocketRelay::~SocketRelay() = default;

void SocketRelay::resize(std::size_t size) {
    if (size_ == size) return;
    buffer_.reset(new char[size]);  // not zeroed: every byte is read into before it is sent
    size_ = size;
}

SocketRelay::Next SocketRelay::fail(int error) {
    error_ = error;
    pending_ = 0;
    buffer_.reset();
    size_ = 0;
    return Next::Failed;
}

SocketRelay::Next SocketRelay::pump(int from, int to, std::size_t budget) {
    if (error_ != 0) return Next::Failed;
    std::size_t read_now = 0;
    for (;;) {
        while (pending_ > 0) {
            // MSG_NOSIGNAL: a peer that went away is EPIPE here, not a signal that ends the
            // program.
            const ssize_t n = ::send(to, buffer_.get() + offset_, pending_, MSG_NOSIGNAL);
            if (n > 0) {
                pending_ -= static_cast<std::size_t>(n);
                offset_ += static_cast<std::size_t>(n);
                continue;
            }
            const int error = n < 0 ? errno : EPIPE;
            if (error == EINTR) continue;
            if (would_block(error)) return Next::Writable;
            return fail(error);
        }
        if (ended_) return Next::Ended;
        if (read_now >= budget) return Next::Again;

        // Nothing is pending here, so nothing is lost by replacing the buffer.
        resize(next_size_);
        offset_ = 0;
        const ssize_t n = ::recv(from, buffer_.get(), size_, 0);
        if (n > 0) {
            if (static_cast<std::size_t>(n) == size_) {
                next_size_ = std::min(size_ * 4, kBulkBytes);
            }
            pending_ = static_cast<std::size_t>(n);
            received_ += static_cast<std::uint64_t>(n);
            read_now += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            ended_ = true;
            continue;
        }
        const int error = errno;
        if (error == EINTR) continue;
        if (would_block(error)) {
            // The burst is over: a quiet tunnel holds no buffer, and the next burst starts small.
            next_size_ = kSmallBytes;
            buffer_.reset();
            size_ = 0;
            return Next::Readable;
        }
        return fail(error);
    }
}

}  // namespace chenglan::platform
