#pragma once

#include <string>
#include <thread>

// This process's own standard streams and threads, as the worker process needs them.
namespace chenglan::platform {

// One plain blocking read of standard input, without a stdio buffer: a thread left blocked in
// it at exit holds no lock. Appends what arrived; false at the end of input or on an error.
bool read_standard_input(std::string& into);

// A write to a pipe whose reader is gone then fails instead of ending the process.
void ignore_broken_pipes();

// Names a thread in the system's process listings; only the first 15 bytes are kept.
void set_thread_name(std::thread& thread, const std::string& name);

}  // namespace chenglan::platform
