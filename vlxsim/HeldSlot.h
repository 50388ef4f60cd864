#pragma once
// The slot a thread holds for vlxsim_WithSlot's work. While it is held, the operations that
// thread makes on the local backplane use that one lock, rather than each taking it again:
// so a request's reads and writes are one step that no other thread or process can split.

#include <cstdint>

#include "vlxsim/Backplane.h"

namespace vlxsim {

class HeldSlot {
  public:
    explicit HeldSlot(Backplane::Lock& lock);
    ~HeldSlot();
    HeldSlot(const HeldSlot&) = delete;
    HeldSlot& operator=(const HeldSlot&) = delete;

    // The lock this thread holds for its work, or null.
    static Backplane::Lock* Current();
    // A slow-bus delay of a call in the work, waited for once the work has let the slot go.
    static void OweDelay(std::int64_t ms);
    static std::int64_t TakeOwedDelay();
};

}  // namespace vlxsim
