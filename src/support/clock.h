#pragma once

#include <QElapsedTimer>
#include <QThread>
#include <functional>
#include <memory>

namespace chenglan {

// The clock behind every prescribed wait (the browser code, the publish run, the publish-page
// driver), so tests can shorten the waits without changing what is waited for.
struct Clock {
    std::function<void(int ms)> sleep_ms;
    std::function<qint64()> now_ms;  // monotonic

    static Clock real() {
        auto timer = std::make_shared<QElapsedTimer>();
        timer->start();
        return {[](int ms) { QThread::msleep(ulong(qMax(ms, 0))); },
                [timer] { return timer->elapsed(); }};
    }
};

}  // namespace chenglan
