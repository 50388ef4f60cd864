#pragma once
// The follower of the backplane's event rings that `vlxsim record` and `vlxsim run --record`
// share: it reads the rings, holds each event back until it is old enough to come in the order of
// their times, and writes the events between the lost lines and the end line.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vlxsim/vlxsim.h"

namespace vlxsim::cli::recording {

// Events are written once they are this much older than the follower's clock, so that one whose
// writer (another process, or the interrupt's thread) published it a little after a later one in
// another ring still comes in the order of their times.
constexpr std::int64_t kReorderNs = 20'000'000;

// The clock a follower goes by.
enum class Clock {
    // The system's monotonic clock, which the events are stamped with (`vlxsim record`): an
    // event later than it, or a count of lost events beyond what the writers could have written
    // since the last read, cannot be true and is skipped.
    kMonotonic,
    // As far as the latest event read, or a time noted (`vlxsim run`, whose clock may be the
    // virtual one, which the events are stamped with then).
    kLatestEvent,
};

class Follower {
  public:
    using Put = std::function<void(const std::string& line)>;
    // `slots`, when given, keeps the events of those slots (and those of no slot) only.
    Follower(Clock clock, Put put, const bool* slots = nullptr);

    // At the rings' end, or (history) at the oldest event they hold; false when the backplane
    // cannot be used.
    bool Start(bool history);
    // "t" counts from here.
    void SetStartNs(std::int64_t startNs) { m_startNs = startNs; }
    std::int64_t StartNs() const { return m_startNs; }
    std::int64_t Now() const;
    // On the latest event's clock, a time reached without an event.
    void NoteTime(std::int64_t ns) { m_latestNs = std::max(m_latestNs, ns); }

    // Reads until the rings have nothing more for now; false when the backplane is gone.
    bool ReadAll();
    // Writes the events older than `beforeNs`, in the order of their times, after a "lost" line
    // for what was lost since the last.
    void Write(std::int64_t beforeNs);
    // Writes what is old enough to be in order.
    void WriteSettled() { Write(Now() - kReorderNs); }
    // Writes the rest and the end line, with the count of reads left out when they were.
    void End();

    // The calls of this process that only read a slot (its outputs, safe value or status) are
    // left out from now on, and counted: a runner's looks at what it checks.
    void LeaveOutReadsOf(std::int32_t pid) { m_leaveOutPid = pid; }
    // Likewise the reads `vlxsim serve` answered to a client at this address and port (one of
    // the runner's connections to it): their `modbus` events and the server's calls for them.
    void LeaveOutReadsFrom(std::uint32_t address, std::int32_t port) {
        m_leaveOutPeers.insert({address, port});
    }
    std::uint64_t LeftOut() const { return m_leftOut; }
    // A line of the recorder's own at the time given, written among the events in time order:
    // after those of its time read so far, before those read after it.
    void Insert(std::int64_t timeNs, std::string line);

    // Said with the count lost so far, as a "lost" line is written.
    std::function<void(std::uint64_t lostSoFar)> onLost;

    // For a recorder that moves to a replaced backplane file: the cursor (started afresh on the
    // new file with NewFile), what is held, and the time of the last event written.
    vlxsim_EventCursor& Cursor() { return m_cursor; }
    void NewFile() { m_lostSeen = 0; }
    std::vector<vlxsim_Event>& Pending() { return m_pending; }
    std::int64_t WrittenNs() const { return m_writtenNs; }
    void SetWrittenNs(std::int64_t ns) { m_writtenNs = ns; }

    std::uint64_t LostKept() const { return m_lostKept; }
    std::uint64_t Untrue() const { return m_untrue; }
    bool ReadNothing() const { return m_readNothing; }

  private:
    void Keep(const vlxsim_Event& event, std::int64_t now);
    void LeaveOutServedReads();
    void CountLost(std::int64_t now);

    Clock m_clock;
    Put m_put;
    const bool* m_slots;
    vlxsim_EventCursor m_cursor{};
    std::vector<vlxsim_Event> m_pending;
    std::int64_t m_startNs = 0;
    std::int64_t m_latestNs = 0;   // the latest event read, or time noted
    std::uint64_t m_lostSeen = 0;  // the cursor's count of lost events, taken into account
    std::uint64_t m_lostNew = 0;   // lost, and not yet written in a "lost" line
    std::uint64_t m_lostKept = 0;  // lost in the whole recording
    std::uint64_t m_untrue = 0;    // events and counts skipped as untrue
    std::int64_t m_lastReadNs = 0;
    std::int32_t m_leaveOutPid = 0;  // whose reads are left out; 0: none
    std::uint64_t m_leftOut = 0;
    std::set<std::pair<std::uint32_t, std::int32_t>> m_leaveOutPeers;
    struct OwnLine {
        std::int64_t timeNs;
        std::string line;
        std::uint64_t readUpTo[VLXSIM_EVENT_RINGS];  // each ring's next event as it came
    };
    std::vector<OwnLine> m_own;            // in time order
    bool m_readNothing = false;            // the last ReadAll found no event, loss or damage
    std::int64_t m_writtenNs = INT64_MIN;  // the time of the last event written
};

}  // namespace vlxsim::cli::recording
