#pragma once
// The one place where watchdog-timeout callbacks are called, for either backend: the callback
// registered for each slot, the count of interrupts it has been called for, and the thread that
// calls it. A backend supplies only where the counts are read and how the thread waits for them
// to move (the futex word of the backplane file, or the poll period of a Modbus device).
//
// Each interrupt counted while a slot has a callback gives exactly one call, however many come
// at once: what is owed is a number, not a queue. Registering again keeps the count. A callback
// may unregister itself, or stop the dispatcher, without waiting for its own return: a mark
// set on the calling thread around each call tells the dispatcher so.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "vlxsim/vlxsim.h"

namespace vlxsim {

constexpr int kCallbackSlots = VLXSIM_SLOTS;

// How a backend's interrupts are counted and waited for. Only one thread at a time reads or
// waits on a source.
class InterruptSource {
  public:
    using Slots = std::array<bool, kCallbackSlots>;
    using Counts = std::array<std::optional<std::uint64_t>, kCallbackSlots>;
    enum class Reading {
        kCounted,
        kCountedAfresh,  // counts of another origin: taken as seen, nothing called back
        kUnreadable,     // nothing can be counted any more: the thread ends
    };

    // The dispatcher's thread starts (under the dispatcher's lock).
    virtual void Begin() {}
    // Each watched slot's count of interrupts, left empty where it cannot be read. Stops early,
    // leaving the rest empty, once carryOn() is false.
    virtual Reading Read(const Slots& watched, Counts& counts,
                         const std::function<bool()>& carryOn) = 0;
    // How many calls a slot's count that moved from `seen` to `now`, over `elapsed` since
    // `seen` was read, is owed. A count that went back owes nothing.
    virtual std::uint64_t Unseen(int slot, std::uint64_t seen, std::uint64_t now,
                                 std::chrono::steady_clock::duration elapsed);
    // Sleeps until a count may have moved, or until Wake() finds carryOn() false; every sleep
    // is bounded. A wake for another reason may end it early or not.
    virtual void Wait(const std::function<bool()>& carryOn) = 0;
    virtual void Wake() = 0;
    // A slot's callback is about to be called for an interrupt (on the dispatcher's thread).
    virtual void CallbackStarts(int /*slot*/) {}

  protected:
    ~InterruptSource() = default;
};

class CallbackDispatcher {
  public:
    // threadName: the calling thread's name, as tools show it (at most 15 characters).
    CallbackDispatcher(InterruptSource& source, const char* threadName);
    ~CallbackDispatcher();
    CallbackDispatcher(const CallbackDispatcher&) = delete;
    CallbackDispatcher& operator=(const CallbackDispatcher&) = delete;

    // count: the slot's count as read for this registration, taken as seen by a slot that had
    // no callback; one that had one keeps what it had seen. watching: whether the count is
    // looked at (the Modbus interrupt's setting; the local backplane always looks).
    void Register(int slot, VLX_WDT_CALLBACK callback, std::uint64_t count, bool watching);
    // Once it returns no call of the slot's callback begins, and none is under way unless it
    // is called from inside a callback.
    void Unregister(int slot);
    bool Registered(int slot);
    // Turned on, a count given is taken as seen: what was counted while off calls nothing.
    void Watch(int slot, bool on, std::optional<std::uint64_t> count);
    bool Watching(int slot);
    // Drops every callback and ends the thread: waits for it, or, from inside a callback,
    // lets it end as the callback returns. `meanwhile` runs once the thread has ended and
    // before any other can start: a change of what the source reads and waits on (another
    // backplane) made there is never seen by a thread started before it.
    void Stop(const std::function<void()>& meanwhile = nullptr);
    // Stop(), for good: nothing registers any more.
    void Shutdown();
    // Wakes the thread and waits until it has read the counts afresh and made the calls that
    // were owed; at most a few seconds, and not at all from inside a callback.
    void WakeAndWait();
    // In a forked child, before anything else: the parent's thread is not in it, so the child
    // starts with no callback registered and no thread, and one it registers starts its own.
    // Made anew are the mutex and the condition, which a thread of the parent's may have held.
    void AfterFork();

  private:
    using Clock = std::chrono::steady_clock;
    struct Slot {
        VLX_WDT_CALLBACK callback = nullptr;
        bool watching = false;
        std::uint64_t seen = 0;
        std::uint64_t owed = 0;      // calls not yet made
        std::uint64_t baseline = 0;  // changes whenever `seen` is set anew
        Clock::time_point seenAt;    // when `seen` was read
        int inFlight = 0;
    };

    bool Watched(int slot) const;
    bool AnyWatched() const;
    bool CallingHere() const;
    void TakeAsSeen(Slot& slot, std::uint64_t count);
    // Starts the thread, or wakes it to look at a slot it did not watch; under the lock.
    void StartOrWake(std::unique_lock<std::mutex>& lock);
    void Run(std::uint64_t run);
    // Makes the calls owed, a slot at a time in turn, while `run` is the current one.
    void Deliver(std::uint64_t run, std::unique_lock<std::mutex>& lock);

    InterruptSource& m_source;
    const char* const m_threadName;
    std::mutex m_mutex;
    std::condition_variable m_changed;  // a call ended, a look ended, a stop ended
    std::thread m_thread;
    std::uint64_t m_lastRun = 0;
    std::uint64_t m_run = 0;  // the run whose thread may call; 0: none
    bool m_running = false;   // the current run's thread has not yet decided to end
    int m_stopping = 0;       // stops waiting for a thread to end
    bool m_shutDown = false;
    bool m_enlisted = false;  // in the teardown at exit
    std::uint64_t m_looksStarted = 0;
    std::uint64_t m_looksDone = 0;
    std::array<Slot, kCallbackSlots> m_slots;
};

}  // namespace vlxsim
