#pragma once
// The timeout interrupt of a Modbus device, which cannot tell anyone anything unasked: while a
// slot has a callback registered and its interrupt is on, the dispatcher's thread
// (CallbackDispatcher.h) reads the slot's count of expiries once a period and calls the
// callback once for each expiry it has not yet seen, with no lock of the library held. The
// thread runs only while there is a slot to look at. A count that moves by more than the device
// can have counted since the last look (timeouts are whole seconds), or goes back, is called
// back once, and once a second at most however often it comes; it is said in one line a minute
// at most.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "vlxsim/CallbackDispatcher.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::modbus {

constexpr int kPollerSlots = VLXSIM_SLOTS;

class Poller final : private InterruptSource {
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
    // is called from inside a callback.
    void Unregister(int slot) { m_dispatcher.Unregister(slot); }
    // The slot's interrupt as this process set it. Turned on, the count read as it was turned
    // on is taken as seen: expiries while it was off call nothing.
    void SetInterrupt(int slot, bool on, std::optional<std::uint16_t> expiries);
    bool InterruptOn(int slot) { return m_dispatcher.Watching(slot); }
    // Every callback dropped and the thread ended, for good.
    void Shutdown() { m_dispatcher.Shutdown(); }
    // In a forked child, before anything else: no callback registered, no thread
    // (CallbackDispatcher::AfterFork), and the mutex a thread of the parent's may have held
    // made anew.
    void AfterFork();

  private:
    void Begin() override;
    Reading Read(const Slots& watched, Counts& counts,
                 const std::function<bool()>& carryOn) override;
    std::uint64_t Unseen(int slot, std::uint64_t seen, std::uint64_t now,
                         std::chrono::steady_clock::duration elapsed) override;
    void Wait(const std::function<bool()>& carryOn) override;
    void Wake() override;

    const std::function<std::optional<std::uint16_t>(int)> m_readExpiries;
    const std::chrono::milliseconds m_period;
    std::mutex m_mutex;
    std::condition_variable m_woken;
    bool m_wake = false;
    std::chrono::steady_clock::time_point m_nextLook;
    // When each slot's count was last doubted and called back for, and last said to be.
    std::array<std::optional<std::chrono::steady_clock::time_point>, kPollerSlots> m_doubtCalled{};
    std::array<std::optional<std::chrono::steady_clock::time_point>, kPollerSlots> m_doubtSaid{};
    CallbackDispatcher m_dispatcher;
};

}  // namespace vlxsim::modbus
