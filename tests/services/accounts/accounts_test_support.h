#pragma once

#include <QString>
#include <QStringList>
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

// Ends every Chrome of the profiles a test used, whatever happened in it.
class ProfileCleanup {
  public:
    void add(const QString& profile) { profiles_.append(profile); }
    ~ProfileCleanup();

  private:
    QStringList profiles_;
};

// Debian's real Chromium binary.
QString chromium_binary();

}  // namespace chenglan::testing
