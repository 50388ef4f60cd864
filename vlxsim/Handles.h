#pragma once
// Connection handles: positive, counted up from 1 and, after INT32_MAX, from 1 again, so that
// a program that opens and closes for ever keeps getting handles. A handle still open is never
// handed out twice.

#include <cstdint>

namespace vlxsim {

// The first handle from `next` on that `open` (a set or map of the open handles, with fewer
// than INT32_MAX of them) does not hold; `next` moves past it.
template <class OpenHandles>
std::int32_t TakeFreeHandle(const OpenHandles& open, std::int32_t& next) {
    const auto advance = [&next] { next = next >= INT32_MAX || next < 1 ? 1 : next + 1; };
    if (next < 1) {
        next = 1;
    }
    while (open.count(next) != 0) {
        advance();
    }
    const std::int32_t handle = next;
    advance();
    return handle;
}

}  // namespace vlxsim
