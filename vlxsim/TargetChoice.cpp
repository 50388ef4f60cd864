#include "vlxsim/TargetChoice.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "vlxsim/Library.h"
#include "vlxsim/Printable.h"
#include "vlxsim/modbus/Device.h"

namespace vlxsim {

std::atomic<Backend*> choice::g_backend{nullptr};
std::atomic<std::uint32_t> choice::g_forksSeen{0};

namespace {

// Choosing, and the device chosen last (null for the local backplane). Neither is ever freed:
// the operations may be called as the process ends.
std::mutex& ChoosingMutex() {
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
}
modbus::Device* g_device = nullptr;

// A device once chosen is never freed: a call may still be under way on it.
void Keep(modbus::Device* device) {
    static std::vector<modbus::Device*>* const kept = new std::vector<modbus::Device*>;
    kept->push_back(device);
}

// Under the choosing mutex. Returns the device driven until now, for the caller to retire.
modbus::Device* Choose(modbus::Device* device) {
    Backend* const backend =
        device != nullptr ? static_cast<Backend*>(device) : &Library::Get().Local();
    if (device != nullptr) {
        Keep(device);
    }
    choice::g_backend.store(backend, std::memory_order_release);
    modbus::Device* const previous = g_device;
    g_device = device;
    return previous;
}

// Under the choosing mutex, as UseTarget says.
bool ChooseTarget(const std::string& text, const char* source, modbus::Device** previous) {
    if (text.empty() || text == "local") {
        *previous = Choose(nullptr);
        return true;
    }
    modbus::Target target;
    std::string reason;
    if (!modbus::ParseTarget(text, &target, &reason)) {
        std::fprintf(stderr, "vlxsim: %s: \"%s\": %s; every call fails\n", source,
                     Printable(text).c_str(), reason.c_str());
        auto* const refused = new modbus::Device(modbus::Target{});
        refused->Retire();
        *previous = Choose(refused);
        return false;
    }
    // Real outputs may switch: say so before anything does.
    std::fprintf(stderr, "vlxsim: %s: the I/O library drives %s, not the simulated backplane\n",
                 source, target.Describe().c_str());
    *previous = Choose(new modbus::Device(target));
    return true;
}

// The device no longer driven ends its polling and connections, outside the choosing mutex:
// a callback under way may call the library.
void Retire(modbus::Device* previous) {
    if (previous != nullptr) {
        previous->Retire();
    }
}

}  // namespace

void choice::AfterFork() {
    // The first thread of the child to get here does it; any other waits for it.
    static constinit std::atomic<bool> forking{false};
    while (forking.exchange(true, std::memory_order_acquire)) {
        sched_yield();
    }
    const std::uint32_t forks = ForkCount();
    if (g_forksSeen.load(std::memory_order_acquire) != forks) {
        new (&ChoosingMutex()) std::mutex;  // a thread of the parent's may have held it
        if (g_device != nullptr) {
            g_device->AfterFork();
        }
        g_forksSeen.store(forks, std::memory_order_release);
    }
    forking.store(false, std::memory_order_release);
}

Backend& choice::FromEnvironment() {
    std::lock_guard lock(ChoosingMutex());
    if (Backend* const chosen = g_backend.load(std::memory_order_relaxed)) {
        return *chosen;  // chosen while this call waited
    }
    const char* const text = std::getenv("VLXSDK_TARGET");
    modbus::Device* previous = nullptr;  // none: nothing was chosen
    ChooseTarget(text != nullptr ? text : "", "VLXSDK_TARGET", &previous);
    return *g_backend.load(std::memory_order_relaxed);
}

bool UseTarget(const std::string& text, const char* source) {
    choice::OwnAfterFork();  // the parent's device is not retired from a child
    modbus::Device* previous = nullptr;
    bool usable = false;
    {
        std::lock_guard lock(ChoosingMutex());
        usable = ChooseTarget(text, source, &previous);
    }
    Retire(previous);
    return usable;
}

}  // namespace vlxsim
