#include "vlxsim/modbus/Poller.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <vector>

#include "vlxsim/EndThread.h"

namespace vlxsim::modbus {
namespace {

using Clock = std::chrono::steady_clock;

// The pollers that have had a callback.
struct Pollers {
    std::mutex mutex;
    std::vector<Poller*> all;
};
Pollers& AllPollers() {
    static Pollers* const pollers = new Pollers;  // never freed: the teardown reads it last
    return *pollers;
}

// Every poller that has had a callback is shut down as the process ends or the library is
// unloaded, before the objects of the program made before its first callback was registered,
// which a callback may use: the teardown is made then, so it runs first.
void ShutDownAtExit(Poller* poller) {
    static const struct Teardown {
        ~Teardown() {
            std::vector<Poller*> all;
            {
                std::lock_guard lock(AllPollers().mutex);
                all = AllPollers().all;
            }
            for (Poller* each : all) {
                each->Shutdown();
            }
        }
    } teardown;
    std::lock_guard lock(AllPollers().mutex);
    std::vector<Poller*>& all = AllPollers().all;
    if (std::find(all.begin(), all.end(), poller) == all.end()) {
        all.push_back(poller);
    }
}

// More expiries than this between two looks can only be a count that started again (the
// device was restarted): nothing to call back for.
constexpr std::uint16_t kMostExpiriesAtOnce = 256;

}  // namespace

Poller::Poller(std::function<std::optional<std::uint16_t>(int)> readExpiries,
               std::chrono::milliseconds period)
    : m_readExpiries(std::move(readExpiries)), m_period(period) {}

Poller::~Poller() {
    Shutdown();
    std::lock_guard lock(AllPollers().mutex);
    std::erase(AllPollers().all, this);
}

bool Poller::Watched(int slot) const {
    return m_callbacks[slot] != nullptr && m_interruptOn[slot];
}

bool Poller::AnyWatched() const {
    for (int slot = 0; slot < kPollerSlots; ++slot) {
        if (Watched(slot)) {
            return true;
        }
    }
    return false;
}

void Poller::StartIfNeeded(std::unique_lock<std::mutex>& lock) {
    if (m_stop || !AnyWatched()) {
        return;
    }
    if (m_running) {
        return;  // it looks at the slot from its next look on
    }
    std::thread finished = std::move(m_thread);  // it has ended, or is about to
    m_running = true;
    m_thread = std::thread(&Poller::Run, this);
    if (finished.joinable()) {
        lock.unlock();
        finished.join();
        lock.lock();
    }
}

void Poller::Register(int slot, VLX_WDT_CALLBACK callback, std::uint16_t expiries,
                      bool interruptOn) {
    ShutDownAtExit(this);
    std::unique_lock lock(m_mutex);
    if (m_stop) {
        return;
    }
    if (m_callbacks[slot] == nullptr) {
        m_seen[slot] = expiries;
    }
    m_callbacks[slot] = callback;
    m_interruptOn[slot] = interruptOn;
    StartIfNeeded(lock);
}

void Poller::Unregister(int slot) {
    std::unique_lock lock(m_mutex);
    m_callbacks[slot] = nullptr;
    if (std::this_thread::get_id() != m_thread.get_id()) {
        m_changed.wait(lock, [&] { return m_inFlight[slot] == 0; });
    }
    if (!AnyWatched()) {
        m_changed.notify_all();  // so that the thread ends
    }
}

void Poller::SetInterrupt(int slot, bool on, std::optional<std::uint16_t> expiries) {
    std::unique_lock lock(m_mutex);
    if (on && !m_interruptOn[slot] && expiries) {
        m_seen[slot] = *expiries;
    }
    m_interruptOn[slot] = on;
    StartIfNeeded(lock);
    if (!AnyWatched()) {
        m_changed.notify_all();  // so that the thread ends
    }
}

bool Poller::InterruptOn(int slot) {
    std::lock_guard lock(m_mutex);
    return m_interruptOn[slot];
}

void Poller::Shutdown() {
    std::thread thread;
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        std::fill(std::begin(m_callbacks), std::end(m_callbacks), nullptr);
        thread = std::move(m_thread);
        m_changed.notify_all();
    }
    EndThread(thread);
}

void Poller::Deliver(int slot, std::uint16_t expiries, std::unique_lock<std::mutex>& lock) {
    const auto unseen = static_cast<std::uint16_t>(expiries - m_seen[slot]);
    if (unseen > kMostExpiriesAtOnce) {
        m_seen[slot] = expiries;
        return;
    }
    while (m_seen[slot] != expiries && Watched(slot) && !m_stop) {
        ++m_seen[slot];
        const VLX_WDT_CALLBACK callback = m_callbacks[slot];
        ++m_inFlight[slot];
        lock.unlock();
        callback();
        lock.lock();
        --m_inFlight[slot];
        m_changed.notify_all();
    }
}

void Poller::Run() {
    pthread_setname_np(pthread_self(), "vlxsdk-poll");
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // wake on the period, not 50 µs after it
    std::unique_lock lock(m_mutex);
    Clock::time_point next = Clock::now();
    while (!m_stop && AnyWatched()) {
        for (int slot = 0; slot < kPollerSlots && !m_stop; ++slot) {
            if (!Watched(slot)) {
                continue;
            }
            lock.unlock();
            const std::optional<std::uint16_t> expiries = m_readExpiries(slot);
            lock.lock();
            if (expiries && Watched(slot)) {
                Deliver(slot, *expiries, lock);
            }
        }
        // The next look one period after this one began, or at once if a device that did not
        // answer held this one up past that.
        next = std::max(next + m_period, Clock::now());
        m_changed.wait_until(lock, next, [&] { return m_stop || !AnyWatched(); });
    }
    m_running = false;
    m_changed.notify_all();
}

}  // namespace vlxsim::modbus
