#pragma once

#include <QString>

#include "support/error.h"

namespace chenglan::devtools {

// The WebSocket to the browser is gone; every pending and later call fails with this.
class Disconnected : public Error {
  public:
    Disconnected();
};

// The browser did not answer a call in time.
class Timeout : public Error {
  public:
    explicit Timeout(const QString& method);
};

// The browser answered a call with a protocol error (a stale element, a page in transition...).
class CommandError : public Error {
  public:
    CommandError(const QString& method, int code, const QString& browser_message);
    int code() const { return code_; }
    const QString& browser_message() const { return browser_message_; }

  private:
    int code_;
    QString browser_message_;
};

}  // namespace chenglan::devtools
