#pragma once
// The timeout interrupt of a Modbus device, which cannot tell anyone anything unasked: while a
// slot has a callback registered and its interrupt is on, a thread of the library reads the
// slot's count of expiries once a period and calls the callback once for each expiry it has
// not yet seen, on that thread, with no lock of the library held. The thread runs only while
// there is a slot to look at.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "vlxsim/vlxsim.h"

namespace vlxsim::modbus {

constexpr int kPollerSlots = VLXSIM_SLOTS;

class Poller {
  public:
    // readExpiries: the slot's count now, or nothing when it cannot be read.
    Poller(std::function<std::optional<std::uint16_t>(int slot)> readExpiries,
           std::chrono::milliseconds period);
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // expiries and interruptOn: as read for this registration. A slot that had a callback
    // keeps the count it had seen, so that registering again loses and doubles no call.
    void Register(int slot, VLX_WDT_CALLBACK callback, std::uint16_t expiries, bool interruptOn);
    // Once it returns no call of the slot's callback begins, and none is under way unless it
    // is called from that callback.
    void Unregister(int slot);
    // The slot's interrupt as this process set it. Turned on, the count read as it was turned
    // on is taken as seen: expiries while it was off call nothing.
    void SetInterrupt(int slot, bool on, std::optional<std::uint16_t> expiries);
    bool InterruptOn(int slot);
    // Every callback dropped and the thread ended, for good.
    void Shutdown();

  private:
    bool Watched(int slot) const;
    bool AnyWatched() const;
    void StartIfNeeded(std::unique_lock<std::mutex>& lock);
    void Run();
    void Deliver(int slot, std::uint16_t expiries, std::unique_lock<std::mutex>& lock);

    const std::function<std::optional<std::uint16_t>(int)> m_readExpiries;
    const std::chrono::milliseconds m_period;
    std::mutex m_mutex;
    std::condition_variable m_changed;  // a call ended, the thread ended, or there is work
    std::thread m_thread;
    bool m_running = false;
    bool m_stop = false;
    VLX_WDT_CALLBACK m_callbacks[kPollerSlots] = {};
    bool m_interruptOn[kPollerSlots] = {};
    std::uint16_t m_seen[kPollerSlots] = {};
    int m_inFlight[kPollerSlots] = {};
};

}  // namespace vlxsim::modbus
