#pragma once
// The watchdog-timeout interrupts of this process: the callbacks registered for each slot and
// the thread that calls them. The thread runs while at least one callback is registered. It
// sleeps until the nearest deadline among the slots whose callback is registered here, or
// until a process changes the backplane, and makes exactly one call per interrupt raised while
// a callback is registered: to the callback registered when the call is made.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "vlxsim/Backplane.h"

namespace vlxsim {

class Interrupts {
  public:
    explicit Interrupts(Backplane& backplane) : m_backplane(backplane) {}
    Interrupts(const Interrupts&) = delete;
    Interrupts& operator=(const Interrupts&) = delete;

    // interruptsSoFar: the slot's count as read for this registration. A slot that had no
    // callback takes only later interrupts; one that had one keeps its count, so that
    // registering again loses and doubles none.
    void Register(int slot, VLX_WDT_CALLBACK callback, std::uint64_t interruptsSoFar);
    // Once it returns no new call of the slot's callback begins, and none is under way
    // unless it is called from that callback.
    void Unregister(int slot);
    bool Registered(int slot);
    // Drops every callback and ends the thread (from inside a callback: as the callback returns).
    void Stop();
    // Stop(), for good: no thread starts again.
    void Shutdown();
    // For the manual clock: wakes the thread and waits until it has looked at the backplane
    // afresh and made the calls that were due; at most a few seconds.
    void WakeAndWait();

  private:
    void Run();
    bool AnyCallback() const;
    // Calls the slot's callback once for each interrupt raised since the last; under m_mutex.
    void Deliver(int slot, std::uint64_t raised, std::unique_lock<std::mutex>& lock);

    Backplane& m_backplane;
    std::mutex m_mutex;
    std::condition_variable m_changed;  // a call ended, a look ended, or the thread ended
    std::thread m_thread;
    bool m_running = false;  // the thread has not yet decided to end
    bool m_stop = false;
    bool m_shutDown = false;
    std::uint64_t m_looksStarted = 0;
    std::uint64_t m_looksDone = 0;   // the number of the last look that has ended
    std::uint64_t m_generation = 0;  // of the backplane file the counts were read from
    VLX_WDT_CALLBACK m_callbacks[kSlots] = {};
    std::uint64_t m_seen[kSlots] = {};
    int m_inFlight[kSlots] = {};
};

}  // namespace vlxsim
