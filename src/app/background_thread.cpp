/*
 * Stops a thread within two bounded waits; a null, unstarted or finished one counts as gone at
 * once.
 */
#include "app/background_thread.h"

#include <QThread>

namespace chenglan {

bool stop_background_thread(QThread* thread, int wait_ms, int after_terminate_ms) {
    if (!thread || !thread->isRunning()) return true;
    thread->requestInterruption();
    if (thread->wait(ulong(wait_ms))) return true;
    thread->terminate();
    return thread->wait(ulong(after_terminate_ms));
}

}  // namespace chenglan
