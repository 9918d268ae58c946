#pragma once

#include <QElapsedTimer>
#include <QThread>
#include <functional>

namespace chenglan {

// The clock behind every prescribed wait of the browser code, so tests can shorten the waits
// without changing what is waited for.
struct Waits {
    std::function<void(int ms)> sleep_ms;
    std::function<qint64()> now_ms;  // monotonic

    static Waits real() {
        auto timer = std::make_shared<QElapsedTimer>();
        timer->start();
        return {[](int ms) { QThread::msleep(ulong(qMax(ms, 0))); },
                [timer] { return timer->elapsed(); }};
    }
};

}  // namespace chenglan
