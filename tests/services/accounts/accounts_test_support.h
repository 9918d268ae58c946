#pragma once

#include <QString>
#include <functional>

namespace chenglan::testing {

// A real TCP listener on 127.0.0.1 that accepts nothing itself; the kernel completes connections.
class LoopbackListener {
  public:
    explicit LoopbackListener(int port);  // 0: the kernel picks
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    bool ok() const { return fd_ >= 0; }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// Writes an executable shell script.
void write_script(const QString& path, const QString& body);

// Polls until `done` holds or `timeout_ms` passes; returns the last answer.
bool wait_until(const std::function<bool()>& done, int timeout_ms);

// Debian's real Chromium binary.
QString chromium_binary();

}  // namespace chenglan::testing
