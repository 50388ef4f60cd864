#pragma once
// What this process's twelve operations drive: the local backplane, or a Modbus/TCP device. It
// is chosen with vlxsim_UseTarget or, when nothing chose before, as VLXSDK_TARGET says at the
// first call that needs it, not as the library loads: a program may set the variable before
// its first call, and a choice it makes wins over the variable. Once chosen, finding the
// backend is one acquire load.

#include <atomic>
#include <cstdint>
#include <string>

#include "vlxsim/Backend.h"
#include "vlxsim/Mappings.h"

namespace vlxsim {

namespace choice {
extern std::atomic<Backend*> g_backend;
Backend& FromEnvironment();
// The forks counted when the device driven had connections and a thread of this process's.
extern std::atomic<std::uint32_t> g_forksSeen;
void AfterFork();
// In a forked child, before its first use of the device: a device of its own (Device.h).
inline void OwnAfterFork() {
    if (ForkCount() != g_forksSeen.load(std::memory_order_acquire)) [[unlikely]] {
        AfterFork();
    }
}
}  // namespace choice

// The backend the operations drive. A target that cannot be used is a device whose every call
// fails.
inline Backend& ChosenBackend() {
    choice::OwnAfterFork();
    Backend* const chosen = choice::g_backend.load(std::memory_order_acquire);
    return chosen != nullptr ? *chosen : choice::FromEnvironment();
}

// "", "local", or a device as modbus/Target.h reads it. One line on standard error, starting
// with `source`, says which device is driven, or what is wrong with the text; nothing is said
// for the local backplane. False for a target that cannot be used.
bool UseTarget(const std::string& text, const char* source);

}  // namespace vlxsim
