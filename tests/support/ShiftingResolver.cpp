// Preloaded into a program by a test: the name shifting.invalid resolves to
// SHIFTING_FIRST_ADDRESS at its first lookup and to SHIFTING_LATER_ADDRESS at every later one,
// as a name may change between two lookups. Every other name is looked up as usual.

#include <dlfcn.h>
#include <netdb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** found) {
    using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto lookUp = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    static std::atomic<int> lookups{0};
    if (node != nullptr && std::strcmp(node, "shifting.invalid") == 0) {
        node = std::getenv(lookups++ == 0 ? "SHIFTING_FIRST_ADDRESS" : "SHIFTING_LATER_ADDRESS");
    }
    return lookUp(node, service, hints, found);
}
