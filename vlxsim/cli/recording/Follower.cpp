#include "vlxsim/cli/recording/Follower.h"

#include <algorithm>
#include <ctime>

#include "vlxsim/cli/recording/EventKinds.h"
#include "vlxsim/cli/recording/Lines.h"

namespace vlxsim::cli::recording {
namespace {

constexpr int kBatch = 1024;
// An event is stamped before it is published, so none read can be later than the reader's
// clock read after it; a little slack for clocks read on different cores.
constexpr std::int64_t kFutureSlackNs = 1'000'000;
// The fewest nanoseconds a ring's writer takes for an event, far below what any does: a ring
// whose count says more were lost than this allows since the last read is damaged, not outrun.
constexpr std::int64_t kLeastNsPerEvent = 10;
constexpr std::uint64_t kLostSlack = 4096;  // beyond a whole ring of each, for the first read

std::int64_t Monotonic() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool InTimeOrder(const vlxsim_Event& a, const vlxsim_Event& b) {
    return a.timeNs != b.timeNs ? a.timeNs < b.timeNs
           : a.ring != b.ring   ? a.ring < b.ring
                                : a.sequence < b.sequence;
}

}  // namespace

Follower::Follower(Clock clock, Put put, const bool* slots)
    : m_clock(clock), m_put(std::move(put)), m_slots(slots) {}

bool Follower::Start(bool history) {
    if (!vlxsim_EventsStart(&m_cursor, history ? 1 : 0)) {
        return false;
    }
    m_lastReadNs = Monotonic();
    return true;
}

std::int64_t Follower::Now() const {
    return m_clock == Clock::kMonotonic ? Monotonic() : m_latestNs;
}

// What cannot be true (a value the library never writes; on the monotonic clock, a time before
// its start or after now) is skipped and counted, never written.
void Follower::Keep(const vlxsim_Event& event, std::int64_t now) {
    const bool timeUntrue =
        m_clock == Clock::kMonotonic && (event.timeNs < 0 || event.timeNs > now + kFutureSlackNs);
    if (!CanBeTrue(event) || timeUntrue) {
        ++m_untrue;
    } else if (event.slot < 0 || m_slots == nullptr || m_slots[event.slot]) {
        m_pending.push_back(event);
        m_latestNs = std::max(m_latestNs, event.timeNs);
    }
}

// A count of lost events beyond what the writers could have written since the last read was
// pushed forward by another program: skipped and counted, on the monotonic clock.
void Follower::CountLost(std::int64_t now) {
    if (m_cursor.lost <= m_lostSeen) {
        return;
    }
    const std::uint64_t lost = m_cursor.lost - m_lostSeen;
    const std::int64_t since = std::max<std::int64_t>(now - m_lastReadNs, 0);
    // Within what export takes too, however long the recorder was stopped.
    const std::uint64_t most = std::min<std::uint64_t>(
        VLXSIM_EVENT_RINGS * (static_cast<std::uint64_t>(since / kLeastNsPerEvent) + kLostSlack),
        static_cast<std::uint64_t>(kMostMagnitude));
    if (m_clock == Clock::kLatestEvent || lost <= most) {
        m_lostNew += lost;
        m_lostKept += lost;
    } else {
        ++m_untrue;
    }
    m_lostSeen = m_cursor.lost;
    m_readNothing = false;
}

bool Follower::ReadAll() {
    vlxsim_Event batch[kBatch];
    m_readNothing = true;
    for (;;) {
        const std::uint64_t damagedBefore = m_cursor.damaged;
        const int count = vlxsim_EventsRead(&m_cursor, batch, kBatch);
        if (count < 0) {
            return false;
        }
        const std::int64_t now = Monotonic();
        for (int i = 0; i < count; ++i) {
            Keep(batch[i], now);
        }
        CountLost(now);
        m_readNothing = m_readNothing && count == 0 && m_cursor.damaged == damagedBefore;
        m_lastReadNs = now;
        if (count < kBatch) {
            return true;
        }
    }
}

void Follower::Write(std::int64_t beforeNs) {
    std::sort(m_pending.begin(), m_pending.end(), InTimeOrder);
    // Events stamped before the recording began (a call that read the clock just before the
    // start) are not the recording's.
    std::size_t written = 0;
    while (written < m_pending.size() && m_pending[written].timeNs < m_startNs) {
        ++written;
    }
    if (m_lostNew > 0) {
        const std::int64_t t = written < m_pending.size() ? m_pending[written].timeNs : Now();
        m_put(LostLine(std::max(t, m_startNs) - m_startNs, m_lostNew));
        m_lostNew = 0;
        if (onLost) {
            onLost(m_lostKept);
        }
    }
    for (; written < m_pending.size() && m_pending[written].timeNs < beforeNs; ++written) {
        m_put(EventLine(m_pending[written], m_startNs));
        m_writtenNs = m_pending[written].timeNs;
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(written));
}

void Follower::End() {
    Write(INT64_MAX);
    m_put(EndLine(Now() - m_startNs, m_lostKept));
}

}  // namespace vlxsim::cli::recording
