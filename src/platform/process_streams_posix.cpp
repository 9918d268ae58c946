/*
 * Reads standard input, ignores SIGPIPE and names threads through direct system and pthread calls.
 */
#include "platform/process_streams.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace chenglan::platform {

bool read_standard_input(std::string& into) {
    char chunk[65536];
    while (true) {
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n > 0) {
            // Returns after one chunk without waiting for a full buffer.
            into.append(chunk, size_t(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

void set_thread_name(std::thread& thread, const std::string& name) {
    // A name over 15 bytes would be refused, not cut.
    pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
}

}  // namespace chenglan::platform
