#include "vlxsim/modbus/Poller.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace vlxsim::modbus {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::seconds kShortestTimeout{1};
constexpr std::chrono::minutes kDoubtSaidEvery{1};

}  // namespace

Poller::Poller(std::function<std::optional<std::uint16_t>(int)> readExpiries,
               std::chrono::milliseconds period)
    : m_readExpiries(std::move(readExpiries)),
      m_period(period),
      m_dispatcher(*this, "vlxsdk-poll") {}

Poller::~Poller() {
    m_dispatcher.Shutdown();  // before the members its thread reads go
}

void Poller::Register(int slot, VLX_WDT_CALLBACK callback, std::uint16_t expiries,
                      bool interruptOn) {
    m_dispatcher.Register(slot, callback, expiries, interruptOn);
}

void Poller::SetInterrupt(int slot, bool on, std::optional<std::uint16_t> expiries) {
    m_dispatcher.Watch(slot, on, expiries);
}

void Poller::AfterFork() {
    new (&m_mutex) std::mutex;
    new (&m_woken) std::condition_variable;
    m_wake = false;
    m_dispatcher.AfterFork();
}

void Poller::Begin() {
    m_nextLook = Clock::now();  // no thread waits on this poller now
}

InterruptSource::Reading Poller::Read(const Slots& watched, Counts& counts,
                                      const std::function<bool()>& carryOn) {
    for (int slot = 0; slot < kPollerSlots; ++slot) {
        if (!watched[slot]) {
            continue;
        }
        if (!carryOn()) {
            break;  // each read may wait for a device that does not answer
        }
        if (const std::optional<std::uint16_t> expiries = m_readExpiries(slot)) {
            counts[slot] = *expiries;
        }
    }
    return Reading::kCounted;  // a device that is gone calls nothing until it answers again
}

std::uint64_t Poller::Unseen(int slot, std::uint64_t seen, std::uint64_t now,
                             Clock::duration elapsed) {
    const auto moved = static_cast<std::uint16_t>(now - seen);  // the count is modulo 65536
    // A timeout is a whole second at least: about one expiry a second since the last look,
    // and one more for an expiry just after it. (`vlxsim expire` may make them faster than
    // timeouts can, one a look at most, and those are believed.)
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(elapsed).count();
    const std::uint64_t most = static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 0)) + 1;
    if (moved <= most) {
        return moved;
    }
    // A count the device cannot have made, as a restarted or damaged one gives, or one that
    // runs wild: called back once, and once a second at most however often it comes, so that
    // it makes no storm; said once a minute at most.
    const Clock::time_point lookedAt = Clock::now();
    const bool call = !m_doubtCalled[slot] || lookedAt - *m_doubtCalled[slot] >= kShortestTimeout;
    if (call) {
        m_doubtCalled[slot] = lookedAt;
    }
    if (!m_doubtSaid[slot] || lookedAt - *m_doubtSaid[slot] >= kDoubtSaidEvery) {
        m_doubtSaid[slot] = lookedAt;
        const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
        std::fprintf(stderr,
                     "vlxsim: the device's count of expiries on slot %d went from %u to %u in %lld "
                     "ms, more than it can have counted; called back once a second at most (said "
                     "once a minute)\n",
                     slot, static_cast<unsigned>(seen & 0xffff),
                     static_cast<unsigned>(now & 0xffff),
                     static_cast<long long>(milliseconds.count()));
    }
    return call ? 1 : 0;
}

void Poller::Wait(const std::function<bool()>& carryOn) {
    std::unique_lock lock(m_mutex);
    // The next look one period after this one began, or at once if a device that did not
    // answer held this one up past that. A slot registered meanwhile waits for that look too:
    // only an end of the polling cuts the wait short.
    m_nextLook = std::max(m_nextLook + m_period, Clock::now());
    while (m_woken.wait_until(lock, m_nextLook, [&] { return m_wake; })) {
        m_wake = false;
        lock.unlock();
        const bool goOn = carryOn();
        lock.lock();
        if (!goOn) {
            return;
        }
    }
}

void Poller::Wake() {
    std::lock_guard lock(m_mutex);
    m_wake = true;
    m_woken.notify_all();
}

}  // namespace vlxsim::modbus
