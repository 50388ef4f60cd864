#include "vlxsim/cli/recording/Follower.h"

#include <algorithm>
#include <ctime>
#include <iterator>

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

// A call that only reads a slot: what a runner makes to check the slot, and changes nothing.
bool OnlyReads(const vlxsim_Event& event) {
    return event.kind == VLXSIM_EVENT_CALL &&
           (event.op == VLXSIM_OP_READ_DO || event.op == VLXSIM_OP_READ_SAFE_VALUE ||
            event.op == VLXSIM_OP_GET_WDT_STATUS);
}

// Events of one time keep the order they were read in (sorted stably): a ring's in its order, and
// one read before another was written before it. On the virtual clock many events share a time,
// and an order by ring would put a program's events before the runner's reset that preceded them.
bool InTimeOrder(const vlxsim_Event& a, const vlxsim_Event& b) {
    return a.timeNs < b.timeNs;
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
    } else if (m_leaveOutPid != 0 && event.pid == m_leaveOutPid && OnlyReads(event)) {
        ++m_leftOut;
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

// A read that `vlxsim serve` answered to one of the clients left out: its `modbus` event, and
// before it in the slot's ring the server's reading calls for it, which it made under the same
// hold of the slot, so that nothing else of the ring comes between them but what a call found
// due (an expiry), which is kept.
void Follower::LeaveOutServedReads() {
    if (m_leaveOutPeers.empty()) {
        return;
    }
    std::vector<bool> out(m_pending.size(), false);
    for (std::size_t i = 0; i < m_pending.size(); ++i) {
        const vlxsim_Event& request = m_pending[i];
        const std::int64_t function = request.values[3];
        if (request.kind != VLXSIM_EVENT_MODBUS || function < 1 || function > 4 ||
            m_leaveOutPeers.count({static_cast<std::uint32_t>(request.values[0]),
                                   static_cast<std::int32_t>(request.values[1])}) == 0) {
            continue;
        }
        out[i] = true;
        std::uint64_t sequence = request.sequence;
        for (std::size_t j = i; j-- > 0 && sequence > 0;) {
            const vlxsim_Event& call = m_pending[j];
            if (call.ring != request.ring || call.sequence != sequence - 1) {
                continue;
            }
            if (call.pid != request.pid || !OnlyReads(call)) {
                break;
            }
            out[j] = true;
            --sequence;
        }
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < m_pending.size(); ++i) {
        if (out[i]) {
            ++m_leftOut;
        } else {
            m_pending[kept++] = m_pending[i];
        }
    }
    m_pending.resize(kept);
}

void Follower::Write(std::int64_t beforeNs) {
    std::stable_sort(m_pending.begin(), m_pending.end(), InTimeOrder);
    LeaveOutServedReads();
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
    // The recorder's own lines go before the events later than them, and before those of
    // their time that were read after them.
    std::size_t own = 0;
    const auto ownBefore = [&](const vlxsim_Event* event) {
        if (own >= m_own.size() || m_own[own].timeNs >= beforeNs) {
            return false;
        }
        const OwnLine& line = m_own[own];
        return event == nullptr || line.timeNs < event->timeNs ||
               (line.timeNs == event->timeNs && event->ring >= 0 &&
                event->ring < VLXSIM_EVENT_RINGS && event->sequence >= line.readUpTo[event->ring]);
    };
    for (; written < m_pending.size() && m_pending[written].timeNs < beforeNs; ++written) {
        for (; ownBefore(&m_pending[written]); ++own) {
            m_put(m_own[own].line);
        }
        m_put(EventLine(m_pending[written], m_startNs));
        m_writtenNs = m_pending[written].timeNs;
    }
    for (; ownBefore(nullptr); ++own) {
        m_put(m_own[own].line);
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(written));
    m_own.erase(m_own.begin(), m_own.begin() + static_cast<long>(own));
}

void Follower::Insert(std::int64_t timeNs, std::string line) {
    // Kept in time order, however they come; at the recording's start at the earliest.
    OwnLine own{std::max(timeNs, m_startNs), std::move(line), {}};
    std::copy(std::begin(m_cursor.next), std::end(m_cursor.next), own.readUpTo);
    const auto at =
        std::upper_bound(m_own.begin(), m_own.end(), own.timeNs,
                         [](std::int64_t t, const OwnLine& other) { return t < other.timeNs; });
    NoteTime(own.timeNs);
    m_own.insert(at, std::move(own));
}

void Follower::End() {
    Write(INT64_MAX);
    m_put(EndLine(Now() - m_startNs, m_lostKept,
                  m_leaveOutPid != 0 || !m_leaveOutPeers.empty()
                      ? std::optional<std::uint64_t>(m_leftOut)
                      : std::nullopt));
}

}  // namespace vlxsim::cli::recording
