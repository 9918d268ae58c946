#pragma once

#include <QList>
#include <QStringList>

// The operating system's side of driving Chrome: where it may be installed, who we run as, and
// who holds a loopback port. One implementation per OS, chosen by CMake.
namespace chenglan::browser_host {

// Chrome executables to try, best first.
QStringList chrome_candidates();

// Chromium refuses to start as root without --no-sandbox.
bool running_as_root();

// Whether something accepts a TCP connection at 127.0.0.1:port.
bool loopback_port_accepts(int port, int timeout_ms = 500);

// Processes holding a listening socket on 127.0.0.1:port (or on all addresses); empty when none
// or when that cannot be read.
QList<qint64> loopback_listener_pids(int port);

// The user id owning the client end of a loopback TCP connection to our `local_port` that comes
// from `peer_port`, read from the kernel's socket table (the table /proc/net/tcp shows); -1 when
// that socket cannot be found or the table cannot be read. On Windows the same question is asked
// of GetExtendedTcpTable (TCP_TABLE_OWNER_PID_CONNECTIONS), whose owning process's token user
// is compared with ours, so callers ask loopback_peer_is_own_user() and never compare ids.
qint64 loopback_peer_uid(int peer_port, int local_port);

// Whether the process at the other end of that connection runs as the user we run as. Unknown
// counts as no.
bool loopback_peer_is_own_user(int peer_port, int local_port);

}  // namespace chenglan::browser_host
