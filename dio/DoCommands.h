#pragma once

#include <atomic>
#include <cstdint>

// The slot of the last "Write DO" (0 before any): the watchdog interrupt reports on it. A
// single 32-bit word, read by the interrupt's thread without a lock.
extern std::atomic<std::int32_t> g_nWdtSlot;
