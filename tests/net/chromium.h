#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace chenglan::testing {

// A headless Chromium on a fresh profile and a free DevTools port, started for a test and ended
// with its whole process tree. The binary is CHENGLAN_CHROME when set, else Debian's real one.
class Chromium {
  public:
    Chromium();
    ~Chromium();

    // Empty when the browser came up; otherwise why it did not.
    const QString& error() const { return error_; }
    int port() const { return port_; }
    QString ws_url() const { return ws_url_; }
    qint64 pid() const { return process_.processId(); }
    bool wait_exited(int timeout_ms);
    void kill();

  private:
    bool start();

    QTemporaryDir profile_;
    QTemporaryDir logs_;
    QProcess process_;
    int port_ = 0;
    QString ws_url_;
    QString error_;
};

}  // namespace chenglan::testing
