#pragma once
// The bits a DO module of that many channels has, for both backends: whatever a caller asks
// to write above them is dropped, and nothing above them is ever reported.

#include <cstdint>

#include "vlxsim/vlxsim.h"

namespace vlxsim {

// None for a count out of range (0 or less); all 32 from VLXSIM_MAX_CHANNELS on.
constexpr std::uint32_t ChannelMask(std::int32_t channels) {
    if (channels <= 0) {
        return 0;
    }
    return channels >= VLXSIM_MAX_CHANNELS ? 0xFFFFFFFFu : ((1u << channels) - 1u);
}

}  // namespace vlxsim
