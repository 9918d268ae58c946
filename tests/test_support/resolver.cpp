// Tests never ask the machine's DNS server about the names they make up. A name under
// "sim.test" (the simulated services, reached through the simulated proxies) is unknown at once,
// as it is to any DNS server; a name under "stall.test" hangs for eight seconds, as every name
// does on a machine whose DNS server never answers. Every other name goes to the C library.
// Linked into each test executable and exported, this getaddrinfo is the one its libraries call.
#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

bool ends_with(const char* name, const char* suffix) {
    const size_t n = std::strlen(name);
    const size_t s = std::strlen(suffix);
    return n >= s && std::strcmp(name + n - s, suffix) == 0;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
    using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node && (ends_with(node, ".sim.test") || ends_with(node, ".sim.test."))) {
        return EAI_NONAME;
    }
    if (node && ends_with(node, ".stall.test")) {
        std::this_thread::sleep_for(std::chrono::seconds(8));
        return EAI_AGAIN;
    }
    return real(node, service, hints, res);
}
