#pragma once
// The watchdog-timeout interrupts of this process: the callbacks registered for each slot and
// the thread that calls them, started when the first callback is registered.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "vlxsim/Backplane.h"

namespace vlxsim {

class Interrupts {
  public:
    explicit Interrupts(Backplane& backplane);
    ~Interrupts();  // stops the thread; a callback under way is let finish
    Interrupts(const Interrupts&) = delete;
    Interrupts& operator=(const Interrupts&) = delete;

    // interruptsSoFar: the slot's interrupt count now, so only later ones call back.
    void Register(int slot, VLX_WDT_CALLBACK callback, std::uint64_t interruptsSoFar);
    // Once it returns no new call of the slot's callback begins, and none is under way
    // unless it is called from that callback.
    void Unregister(int slot);
    bool Registered(int slot);
    // Drops every callback and stops the thread until the next registration.
    void Stop();

    // Something changed that may bring a deadline or an interrupt forward: look again now.
    void Wake();
    // Wakes the thread and waits until it has looked at the backplane once since (and called
    // what was due), for the manual clock; at most a few seconds.
    void WakeAndWait();

  private:
    void Run();

    Backplane& m_backplane;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};  // read unlocked while the thread spins to a deadline
    std::uint64_t m_wakeups = 0;      // asked for
    std::uint64_t m_lookedAt = 0;     // the last wake-up the thread has answered
    VLX_WDT_CALLBACK m_callbacks[kSlots] = {};
    std::uint64_t m_seen[kSlots] = {};
    int m_inFlight[kSlots] = {};
};

}  // namespace vlxsim
