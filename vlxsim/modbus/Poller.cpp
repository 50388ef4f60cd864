#include "vlxsim/modbus/Poller.h"

#include <algorithm>
#include <cstdio>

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
    if (moved == 0) {
        return 0;
    }
    // Expiries of one slot come a second apart at least. The first not yet seen came after the
    // look that read `seen`, and a second at least after the latest one called back, which came
    // after the look before the one that counted it: no more can have been counted since.
    const Clock::time_point lookedAt = Clock::now();
    const Clock::time_point seenAt = lookedAt - elapsed;
    const Clock::time_point first = std::max(seenAt, m_latestExpiryAfter[slot] + kShortestTimeout);
    const std::uint64_t most =
        lookedAt < first ? 0
                         : 1 + static_cast<std::uint64_t>((lookedAt - first) / kShortestTimeout);
    const std::uint64_t believed = moved <= most ? moved : std::min<std::uint64_t>(most, 1);
    if (believed > 0) {
        m_latestExpiryAfter[slot] = seenAt;
    }
    if (believed < moved &&
        (!m_doubtSaid[slot] || lookedAt - *m_doubtSaid[slot] >= kDoubtSaidEvery)) {
        m_doubtSaid[slot] = lookedAt;
        const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
        std::fprintf(stderr,
                     "vlxsim: the device's count of expiries on slot %d went from %u to %u in %lld "
                     "ms, more than it can have counted; called back %s (said once a minute)\n",
                     slot, static_cast<unsigned>(seen & 0xffff),
                     static_cast<unsigned>(now & 0xffff),
                     static_cast<long long>(milliseconds.count()), believed ? "once" : "not");
    }
    return believed;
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
