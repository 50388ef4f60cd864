// The slot a thread holds for vlxsim_WithSlot's work, and the slow-bus delays it owes.

#include "vlxsim/HeldSlot.h"

namespace vlxsim {
namespace {

// In the static TLS, as every call looks at it: reached without a lookup.
__attribute__((tls_model("initial-exec"))) thread_local Backplane::Lock* t_held = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local std::int64_t t_owedDelayMs = 0;

}  // namespace

HeldSlot::HeldSlot(Backplane::Lock& lock) {
    t_held = &lock;
}

HeldSlot::~HeldSlot() {
    t_held = nullptr;
}

Backplane::Lock* HeldSlot::Current() {
    return t_held;
}

void HeldSlot::OweDelay(std::int64_t ms) {
    t_owedDelayMs += ms;
}

std::int64_t HeldSlot::TakeOwedDelay() {
    const std::int64_t ms = t_owedDelayMs;
    t_owedDelayMs = 0;
    return ms;
}

}  // namespace vlxsim
