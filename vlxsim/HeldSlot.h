#pragma once
// The slot a thread holds for vlxsim_WithSlot's work. While it is held, the operations that
// thread makes on the local backplane use that one lock, rather than each taking it again:
// so a request's reads and writes are one step that no other thread or process can split.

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
};

}  // namespace vlxsim
