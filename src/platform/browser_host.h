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

}  // namespace chenglan::browser_host
