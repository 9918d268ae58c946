#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace chenglan::platform {

// One direction of a relay between two connected stream sockets in non-blocking mode. Each
// pump() moves what it can without blocking and says what to wait for before the next call, so
// that one event loop drives any number of relays without a thread each. A burst of traffic moves
// in large reads and writes (few wakeups per megabyte); between bursts a relay holds no buffer.
//
// Bytes read from the source are always delivered before pump() reports the end of the stream.
// A peer that went away is an error() here, never a signal that ends the program. One relay is
// used by one thread at a time; different relays may run on different threads.
class SocketRelay {
public:
    enum class Next {
        Readable,  // the source has nothing now: call again once it is readable
        Writable,  // the destination takes nothing now: call again once it is writable
        Again,     // the budget is spent and more may be waiting: call again soon
        Ended,     // the source ended its stream and all of it was delivered
        Failed,    // error() says why; the relay is of no further use
    };

    // What one pump() reads before it hands the thread back (Next::Again), so that a bulk
    // transfer does not hold up the other relays of its thread.
    static constexpr std::size_t kDefaultBudget = 4u << 20;

    SocketRelay();
    ~SocketRelay();
    SocketRelay(const SocketRelay&) = delete;
    SocketRelay& operator=(const SocketRelay&) = delete;

    // Moves bytes from `from` to `to` (both in non-blocking mode) until one of them would block,
    // the source ends, or about `budget` bytes have been read in this call.
    Next pump(int from, int to, std::size_t budget = kDefaultBudget);

    // Bytes read from the source so far, delivered or not.
    std::uint64_t received() const { return received_; }
    // The errno of the failure after Next::Failed.
    int error() const { return error_; }

private:
    Next fail(int error);
    void resize(std::size_t size);

    // Bytes read and not yet delivered: pending_ bytes from offset_.
    std::unique_ptr<char[]> buffer_;
    std::size_t size_ = 0;
    std::size_t next_size_;
    std::size_t offset_ = 0;
    std::size_t pending_ = 0;
    std::uint64_t received_ = 0;
    bool ended_ = false;
    int error_ = 0;
};

}  // namespace chenglan::platform
