#include "vlxsim/CallbackDispatcher.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <new>
#include <vector>

namespace vlxsim {
namespace {

// The dispatcher whose callback this thread is calling now, if any.
thread_local const CallbackDispatcher* t_calling = nullptr;

class CallingMark {
  public:
    explicit CallingMark(const CallbackDispatcher* dispatcher) : m_previous(t_calling) {
        t_calling = dispatcher;
    }
    ~CallingMark() { t_calling = m_previous; }
    CallingMark(const CallingMark&) = delete;
    CallingMark& operator=(const CallingMark&) = delete;

  private:
    const CallbackDispatcher* const m_previous;
};

// The dispatchers that have had a callback, shut down as the process ends or the library is
// unloaded, before the program's objects made until the first of them registered a callback,
// which a callback may use: the teardown is made then, so it runs first.
struct Enlisted {
    std::mutex mutex;
    std::vector<CallbackDispatcher*> all;
};
Enlisted& AllEnlisted() {
    static Enlisted* const enlisted = new Enlisted;  // never freed: the teardown reads it last
    return *enlisted;
}

void Enlist(CallbackDispatcher* dispatcher) {
    static const struct Teardown {
        ~Teardown() {
            std::vector<CallbackDispatcher*> all;
            {
                std::lock_guard lock(AllEnlisted().mutex);
                all = AllEnlisted().all;
            }
            for (CallbackDispatcher* each : all) {
                each->Shutdown();
            }
        }
    } teardown;
    std::lock_guard lock(AllEnlisted().mutex);
    AllEnlisted().all.push_back(dispatcher);
}

void Delist(CallbackDispatcher* dispatcher) {
    std::lock_guard lock(AllEnlisted().mutex);
    std::erase(AllEnlisted().all, dispatcher);
}

}  // namespace

std::uint64_t InterruptSource::Unseen(int, std::uint64_t seen, std::uint64_t now,
                                      std::chrono::steady_clock::duration) {
    return now > seen ? now - seen : 0;
}

CallbackDispatcher::CallbackDispatcher(InterruptSource& source, const char* threadName)
    : m_source(source), m_threadName(threadName) {}

CallbackDispatcher::~CallbackDispatcher() {
    Shutdown();
    Delist(this);
}

bool CallbackDispatcher::Watched(int slot) const {
    return m_slots[slot].callback != nullptr && m_slots[slot].watching;
}

bool CallbackDispatcher::AnyWatched() const {
    for (int slot = 0; slot < kCallbackSlots; ++slot) {
        if (Watched(slot)) {
            return true;
        }
    }
    return false;
}

bool CallbackDispatcher::CallingHere() const {
    return t_calling == this;
}

void CallbackDispatcher::TakeAsSeen(Slot& slot, std::uint64_t count) {
    slot.seen = count;
    slot.owed = 0;
    ++slot.baseline;  // a look begun before counted from another value
    slot.seenAt = Clock::now();
}

void CallbackDispatcher::Register(int slot, VLX_WDT_CALLBACK callback, std::uint64_t count,
                                  bool watching) {
    std::unique_lock lock(m_mutex);
    if (m_shutDown) {
        return;
    }
    if (!m_enlisted) {
        m_enlisted = true;
        Enlist(this);
    }
    Slot& entry = m_slots[slot];
    if (entry.callback == nullptr) {
        TakeAsSeen(entry, count);
    }
    entry.callback = callback;
    entry.watching = watching;
    StartOrWake(lock);
}

void CallbackDispatcher::Unregister(int slot) {
    std::unique_lock lock(m_mutex);
    Slot& entry = m_slots[slot];
    entry.callback = nullptr;
    entry.owed = 0;
    ++entry.baseline;
    // A callback unregistering (any slot) must not wait for its own return.
    if (!CallingHere()) {
        m_changed.wait(lock, [&] { return entry.inFlight == 0; });
    }
    const bool wake = m_running && !AnyWatched();
    lock.unlock();
    if (wake) {
        m_source.Wake();  // so that the thread ends
    }
}

bool CallbackDispatcher::Registered(int slot) {
    std::lock_guard lock(m_mutex);
    return m_slots[slot].callback != nullptr;
}

void CallbackDispatcher::Watch(int slot, bool on, std::optional<std::uint64_t> count) {
    std::unique_lock lock(m_mutex);
    Slot& entry = m_slots[slot];
    if (on && !entry.watching && count) {
        TakeAsSeen(entry, *count);
    }
    if (!on) {
        entry.owed = 0;
    }
    entry.watching = on;
    if (on) {
        StartOrWake(lock);
        return;
    }
    const bool wake = m_running && !AnyWatched();
    lock.unlock();
    if (wake) {
        m_source.Wake();
    }
}

bool CallbackDispatcher::Watching(int slot) {
    std::lock_guard lock(m_mutex);
    return m_slots[slot].watching;
}

void CallbackDispatcher::StartOrWake(std::unique_lock<std::mutex>& lock) {
    if (m_running) {
        lock.unlock();
        m_source.Wake();  // it takes the slot into account from its next look
        lock.lock();
        return;
    }
    // A stop under way waits for its thread to end; a second thread must not read the source
    // meanwhile. From inside a callback there is nothing to wait for: the stopped thread is
    // the caller, and it reads nothing more.
    if (!CallingHere()) {
        m_changed.wait(lock, [&] { return m_stopping == 0; });
    }
    if (m_shutDown || m_running || !AnyWatched()) {
        return;
    }
    std::thread finished = std::move(m_thread);  // it has ended, or is about to
    m_running = true;
    m_run = ++m_lastRun;
    m_source.Begin();
    m_thread = std::thread(&CallbackDispatcher::Run, this, m_run);
    if (finished.joinable()) {
        lock.unlock();
        finished.join();
        lock.lock();
    }
}

void CallbackDispatcher::Stop(const std::function<void()>& meanwhile) {
    std::thread thread;
    {
        std::lock_guard lock(m_mutex);
        m_run = 0;
        m_running = false;
        for (Slot& entry : m_slots) {
            entry.callback = nullptr;
            entry.owed = 0;
            ++entry.baseline;
        }
        thread = std::move(m_thread);
        ++m_stopping;
    }
    m_source.Wake();
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();  // a callback stopping its own caller: it ends as it returns
        } else {
            thread.join();
        }
    }
    if (meanwhile) {
        meanwhile();
    }
    std::lock_guard lock(m_mutex);
    --m_stopping;
    m_changed.notify_all();
}

void CallbackDispatcher::Shutdown() {
    {
        std::lock_guard lock(m_mutex);
        m_shutDown = true;
    }
    Stop();
}

void CallbackDispatcher::WakeAndWait() {
    std::unique_lock lock(m_mutex);
    if (!m_running || CallingHere()) {
        return;
    }
    const std::uint64_t look = m_looksStarted + 1;  // the first that starts after this
    lock.unlock();
    m_source.Wake();
    lock.lock();
    m_changed.wait_for(lock, std::chrono::seconds(5),
                       [&] { return !m_running || m_looksDone >= look; });
}

void CallbackDispatcher::AfterFork() {
    new (&m_mutex) std::mutex;
    new (&m_changed) std::condition_variable;
    // The parent's thread: an object with nothing behind it in the child, let go unjoined.
    new (&m_thread) std::thread;
    m_run = 0;
    m_running = false;
    m_stopping = 0;
    m_looksDone = m_looksStarted;
    for (Slot& entry : m_slots) {
        entry.callback = nullptr;
        entry.owed = 0;
        entry.inFlight = 0;
        ++entry.baseline;
    }
}

void CallbackDispatcher::Deliver(std::uint64_t run, std::unique_lock<std::mutex>& lock) {
    for (bool called = true; called && m_run == run;) {
        called = false;
        for (int slot = 0; slot < kCallbackSlots && m_run == run; ++slot) {
            Slot& entry = m_slots[slot];
            if (entry.owed == 0 || !Watched(slot)) {
                continue;
            }
            --entry.owed;
            const VLX_WDT_CALLBACK callback = entry.callback;  // the one registered now
            ++entry.inFlight;
            lock.unlock();
            m_source.CallbackStarts(slot);
            {
                CallingMark mark(this);
                callback();
            }
            lock.lock();
            --entry.inFlight;
            m_changed.notify_all();
            called = true;
        }
    }
}

void CallbackDispatcher::Run(std::uint64_t run) {
    pthread_setname_np(pthread_self(), m_threadName);
    // Wake at the deadline itself, not within the default slack of 50 microseconds after it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const auto carryOn = [&] {
        std::lock_guard lock(m_mutex);
        return m_run == run && AnyWatched();
    };
    std::unique_lock lock(m_mutex);
    while (m_run == run && AnyWatched()) {
        const std::uint64_t look = ++m_looksStarted;
        InterruptSource::Slots watched{};
        std::uint64_t baselines[kCallbackSlots] = {};
        for (int slot = 0; slot < kCallbackSlots; ++slot) {
            watched[slot] = Watched(slot);
            baselines[slot] = m_slots[slot].baseline;
        }
        const Clock::time_point started = Clock::now();
        lock.unlock();
        InterruptSource::Counts counts{};
        const InterruptSource::Reading reading = m_source.Read(watched, counts, carryOn);
        lock.lock();
        if (m_run != run || reading == InterruptSource::Reading::kUnreadable) {
            break;
        }
        const Clock::time_point now = Clock::now();
        for (int slot = 0; slot < kCallbackSlots; ++slot) {
            Slot& entry = m_slots[slot];
            // A count read for a registration or a turning on made meanwhile is newer.
            if (!counts[slot] || !Watched(slot) || entry.baseline != baselines[slot]) {
                continue;
            }
            if (reading == InterruptSource::Reading::kCounted) {
                entry.owed += m_source.Unseen(slot, entry.seen, *counts[slot], now - entry.seenAt);
            }
            entry.seen = *counts[slot];
            entry.seenAt = started;
        }
        Deliver(run, lock);
        m_looksDone = look;
        m_changed.notify_all();
        if (m_run != run || !AnyWatched()) {
            break;
        }
        lock.unlock();
        m_source.Wait(carryOn);
        lock.lock();
    }
    if (m_run == run) {
        m_running = false;
    }
    m_changed.notify_all();
}

}  // namespace vlxsim
