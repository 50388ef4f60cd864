/*
 * Chooses what the I/O operations drive: a Modbus device, or the simulated backplane when no
 * device is set. The choice is one atomic pointer, swapped at load from the environment or later
 * through UseTarget, and the device it replaces is retired but kept in memory.
 */
#include "vlxsim/Remote.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "vlxsim/Printable.h"
#include "vlxsim/modbus/Device.h"

namespace vlxsim {

std::atomic<modbus::Device*> remote::g_device{nullptr};

namespace {

// A device once chosen is never freed: a call may still be under way on it.
void Keep(modbus::Device* device) {
    // Both are allocated and never destroyed, so they work during library load and outlast static
    // destructors at exit.
    static std::mutex* const mutex = new std::mutex;
    static std::vector<modbus::Device*>* const kept = new std::vector<modbus::Device*>;
    std::lock_guard lock(*mutex);
    kept->push_back(device);
}

void Choose(modbus::Device* device) {
    // Kept before it is published, so the list already owns the device when another thread can see
    // it.
    if (device != nullptr) {
        Keep(device);
    }
    // The exchange gives each replaced pointer to one caller only, so two threads choosing at once
    // do not retire the same device.
    modbus::Device* const previous = remote::g_device.exchange(device, std::memory_order_acq_rel);
    if (previous != nullptr) {
        previous->Retire();
    }
}

}  // namespace

bool UseTarget(const std::string& text, const char* source) {
    if (text.empty() || text == "local") {
        Choose(nullptr);
        return true;
    }
    modbus::Target target;
    std::string reason;
    if (!modbus::ParseTarget(text, &target, &reason)) {
        std::fprintf(stderr, "vlxsim: %s: \"%s\": %s; every call fails\n", source,
                     Printable(text).c_str(), reason.c_str());
        // A device retired from the start takes the place of the bad target, so calls fail instead
        // of quietly reaching the simulated backplane or the device chosen earlier.
        auto* const refused = new modbus::Device(modbus::Target{});
        refused->Retire();
        Choose(refused);
        return false;
    }
    // Real outputs may switch: say so before anything does.
    std::fprintf(stderr, "vlxsim: %s: the I/O library drives %s, not the simulated backplane\n",
                 source, target.Describe().c_str());
    Choose(new modbus::Device(target));
    return true;
}

namespace {

__attribute__((constructor)) void ChooseTargetAtLoad() {
    // Unset, the variable leaves the pointer null; set but empty, it goes through UseTarget and
    // chooses local.
    if (const char* text = std::getenv("VLXSDK_TARGET")) {
        UseTarget(text, "VLXSDK_TARGET");
    }
}

}  // namespace

}  // namespace vlxsim
