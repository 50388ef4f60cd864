#pragma once
// The watchdog-timeout interrupts of the local backplane in this process: the callbacks are
// the dispatcher's (CallbackDispatcher.h); what is local is where the counts are read and how
// the thread waits. It sleeps until the nearest deadline among the running watchdogs of the
// slots whose callback is registered here, or until a process changes the backplane (the futex
// word of the shared file), and follows only interrupts that were counted as expiries: a count
// of interrupts that runs ahead of the slot's expiries in a damaged file calls nothing. It looks
// at each slot under that slot's lock alone, so a process stopped while it holds one slot
// delays no other slot's callbacks.

#include <cstdint>

#include "vlxsim/Backplane.h"
#include "vlxsim/CallbackDispatcher.h"

namespace vlxsim {

class Interrupts final : private InterruptSource {
  public:
    explicit Interrupts(Backplane& backplane);
    ~Interrupts();
    Interrupts(const Interrupts&) = delete;
    Interrupts& operator=(const Interrupts&) = delete;

    // interruptsSoFar: the slot's count as read for this registration. A slot that had no
    // callback takes only later interrupts; one that had one keeps its count, so that
    // registering again loses and doubles none.
    void Register(int slot, VLX_WDT_CALLBACK callback, std::uint64_t interruptsSoFar);
    // Once it returns no new call of the slot's callback begins, and none is under way
    // unless it is called from inside a callback.
    void Unregister(int slot) { m_dispatcher.Unregister(slot); }
    bool Registered(int slot) { return m_dispatcher.Registered(slot); }
    // Drops every callback and ends the thread (from inside a callback: as the callback returns).
    void Stop(const std::function<void()>& meanwhile = nullptr) { m_dispatcher.Stop(meanwhile); }
    // Stop(), for good: no thread starts again.
    void Shutdown() { m_dispatcher.Shutdown(); }
    // For the manual clock: wakes the thread and waits until it has looked at the backplane
    // afresh and made the calls that were due; at most a few seconds.
    void WakeAndWait() { m_dispatcher.WakeAndWait(); }
    // In a forked child: no callback registered, no thread (CallbackDispatcher::AfterFork).
    void AfterFork() { m_dispatcher.AfterFork(); }

  private:
    void Begin() override;
    Reading Read(const Slots& watched, Counts& counts,
                 const std::function<bool()>& carryOn) override;
    void Wait(const std::function<bool()>& carryOn) override;
    void Wake() override;
    void CallbackStarts(int slot) override { m_backplane.NoteCallback(slot, m_backplane.NowNs()); }

    // How many times a look starts again when the process moves to another file meanwhile.
    static constexpr int kRoundsPerRead = 4;
    // A slot skipped because it was held is looked at again after this, then twice as late
    // each time, up to a second, until a look finds every slot free.
    static constexpr std::int64_t kFirstBusyRetryNs = 10'000'000;
    static constexpr std::int64_t kLongestBusyRetryNs = 1'000'000'000;

    Backplane& m_backplane;
    // What the last look found, for the wait after it (one thread at a time reads and waits).
    std::uint64_t m_generation = 0;  // of the backplane file the counts were read from
    std::uint32_t* m_changes = nullptr;
    std::uint32_t m_changesSeen = 0;
    std::int64_t m_nextDeadline = 0;
    std::int64_t m_busyRetryNs = kFirstBusyRetryNs;
    std::int64_t m_retryAtNs = INT64_MAX;  // on the monotonic clock, whatever the backplane's
    // Waited on when no slot could be read, so that Wake() still ends the wait.
    std::uint32_t m_ownWord = 0;
    CallbackDispatcher m_dispatcher;
};

}  // namespace vlxsim
