#pragma once
// What `vlxsim serve` counts for its metrics: requests answered by function, exceptions by code,
// connections open. The client loops bump them as they answer and the metrics thread reads
// them, with no order between the two needed, so each is a relaxed atomic.

#include <array>
#include <atomic>
#include <cstdint>

namespace vlxsim::cli {

struct ServeCounters {
    // Modbus function codes below 0x80; from 0x80 up they are the exception replies' own.
    static constexpr int kFunctions = 0x80;
    // Exception codes 01 to 0B are Modbus's; a code past them is counted in the last.
    static constexpr int kExceptionCodes = 0x10;

    std::array<std::atomic<std::uint64_t>, kFunctions> requests{};
    std::array<std::atomic<std::uint64_t>, kExceptionCodes> exceptions{};
    std::atomic<std::int64_t> connections{0};

    // One request answered, with an exception code or 0.
    void Answered(int function, int exception) {
        requests[static_cast<unsigned>(function) % kFunctions].fetch_add(1,
                                                                         std::memory_order_relaxed);
        if (exception != 0) {
            const unsigned code = static_cast<unsigned>(exception);
            exceptions[code < kExceptionCodes ? code : kExceptionCodes - 1].fetch_add(
                1, std::memory_order_relaxed);
        }
    }
    void Opened() { connections.fetch_add(1, std::memory_order_relaxed); }
    void Closed() { connections.fetch_sub(1, std::memory_order_relaxed); }
};

}  // namespace vlxsim::cli
