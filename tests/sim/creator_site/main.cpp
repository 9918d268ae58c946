// creator-site-sim --port N: the simulated creator site on 127.0.0.1, for demos and manual checks.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "creator_site.h"

int main(int argc, char** argv) {
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: creator-site-sim [--port N]\n");
            return 2;
        }
    }
    // Block the stop signals before any server thread exists so that only sigwait sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    chenglan::sim::CreatorSite site(port);
    if (!site.running()) {
        std::fprintf(stderr, "creator-site-sim: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    std::printf("creator-site-sim listening on %s\n", site.origin().toUtf8().constData());
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop_signals, &received);
    site.stop();
    return 0;
}
