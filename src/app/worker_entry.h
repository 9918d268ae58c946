#pragma once

namespace chenglan {

// Entry of an account worker process: started by the main program with the hidden first argument
// ACCOUNT_WORKER_ARG. Runs before any Qt application object exists and never shows a window.
int run_account_worker(int argc, char** argv);

}  // namespace chenglan
