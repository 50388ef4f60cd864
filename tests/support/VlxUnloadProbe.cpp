// Loads the I/O library at run time, arms a watchdog with its interrupt and unloads the
// library a moment before the deadline: the process must end cleanly. Says "late" when the
// unload was not over before the deadline.
//   vlx_unload_probe LIBRARY

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "vlxsdk/vlxsdk.h"

namespace {

int32_t Callback() {
    std::printf("callback\n");
    std::fflush(stdout);
    return 0;
}

template <class Function>
Function Symbol(void* library, const char* name) {
    return reinterpret_cast<Function>(dlsym(library, name));
}

}  // namespace

int main(int argc, char** argv) {
    void* library = argc == 2 ? dlopen(argv[1], RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (library == nullptr) {
        std::fprintf(stderr, "vlx_unload_probe: %s\n", argc == 2 ? dlerror() : "no library given");
        return 2;
    }
    Symbol<int (*)(const char*)>(library, "vlxsim_UsePrivateBackplane")(nullptr);
    Symbol<int32_t (*)(int32_t, VLX_WDT_CALLBACK)>(library, "vlx_InitModuleWDTInterrupt")(0,
                                                                                          Callback);
    Symbol<int32_t (*)(int32_t, int32_t)>(library, "vlx_SetModuleWDTInterruptStatus")(0, 1);
    const int32_t port = Symbol<int32_t (*)(const char*)>(library, "uart_Open")("");
    const auto armed = std::chrono::steady_clock::now();  // the deadline is a second after
    Symbol<int32_t (*)(int32_t, int32_t, int32_t, int32_t, int32_t)>(
        library, "vlx_SetModuleWDTConfig")(port, 0, 1, 1, 0);
    std::this_thread::sleep_until(armed + std::chrono::milliseconds(995));
    dlclose(library);
    if (std::chrono::steady_clock::now() >= armed + std::chrono::seconds(1)) {
        std::printf("late\n");  // a busy machine let the deadline, and its callback, come first
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::printf("unloaded\n");
    return 0;
}
