#pragma once

class QThread;

namespace chenglan {

// Ends a background thread for the window's close: asks it to stop, waits `wait_ms`, and only
// then terminates it and waits `after_terminate_ms` more. Returns true when the thread is gone.
// Our network requests and Chrome waits give up on the request, so terminating is a last resort.
bool stop_background_thread(QThread* thread, int wait_ms = 5000, int after_terminate_ms = 1000);

}  // namespace chenglan
