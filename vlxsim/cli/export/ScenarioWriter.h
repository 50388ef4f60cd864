#pragma once
// A recording written as a scenario for `vlxsim run`: the modules it found, the events from
// outside the program under test replayed at their times, and what the program showed expected
// of it again. Its first reading (the recording's events in time order, as they are read) finds
// what the scenario must know before its first line: the modules, the program's process and
// each of its armings' refreshes; its writing goes through the events a second time.

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "vlxsim/cli/export/Export.h"
#include "vlxsim/cli/recording/Reader.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli::exporting {

using recording::Event;
using recording::Recording;

// One arming of a slot by the program under test, from the arm to what ended it.
struct ProgramArming {
    std::int64_t armMs = 0;  // times in whole ms from the recording's start, as the scenario has
    int armLine = 0;
    std::int64_t timeoutMs = 0;
    std::int64_t endMs = -1;  // -1 while it runs
    bool expired = false;     // it ended in an expiry
    int refreshes = 0;
    std::int64_t lastRefreshMs = 0;
    int lastRefreshLine = 0;
    std::int64_t longestGapMs = 0;  // between refreshes, the arming counting as the first
    double leastLeftMs = -1;        // the least time left at a refresh; -1 before the first
};

// What a slot's fault did, as the calls after it show: the recording's fault line names no
// operation. Every call failing until it was healed is a slot failing every call; otherwise
// those of each operation that failed before one of it worked, as many as failed.
struct FaultSeen {
    bool anyWorked = false;
    std::int64_t failed[VLXSIM_OP_COUNT] = {};
    bool worked[VLXSIM_OP_COUNT] = {};
};

class ScenarioStudy {
  public:
    explicit ScenarioStudy(ScenarioOptions options);

    // Each sound line of the recording, in time order.
    void Add(const Event& event);
    // Why the recording cannot become a scenario ("" when it can), once every line is added:
    // with the line it concerns, "LINE: WHY", or without one.
    std::string Refusal() const;
    // The scenario, from a second reading of the recording.
    bool Write(const Recording& recording, std::ostream& out) const;

    // What the writing draws on.
    const ScenarioOptions& Options() const { return m_options; }
    bool Spawns() const { return !m_options.program.empty(); }
    std::int64_t ProgramPid() const { return m_programPid; }
    bool VirtualClock(const Recording& recording) const;
    std::int64_t ToleranceMs(const Recording& recording) const;
    std::string Modules() const;
    // Where the program's process began: its first event.
    std::int64_t SpawnMs() const;
    const std::vector<ProgramArming>& Armings(int slot) const { return m_armings[slot]; }
    bool Served(std::int64_t pid) const { return m_servedPids.count(pid) != 0; }
    // What the fault set at the line did; none for a line of no slot's fault.
    const FaultSeen* Fault(int line) const;

  private:
    void NoteRefusal(int line, const std::string& why);
    void AddCall(const Event& event);
    void AddArm(const Event& event, std::int64_t ms);
    void NoteProcess(const Event& event, std::int64_t ms);
    void AddRefresh(const Event& event, std::int64_t ms);
    void CloseArming(int slot, std::int64_t ms, bool expired);
    bool Replayed(const Event& event) const { return !Spawns() || event.pid != m_programPid; }

    ScenarioOptions m_options;
    std::int64_t m_programPid = -1;
    bool m_present[8] = {};
    int m_channels[8] = {};                               // 0: none seen yet
    std::int64_t m_programArmedMs = -1;                   // its first arming
    std::map<std::int64_t, std::int64_t> m_firstMsOfPid;  // bounded: see Add
    std::vector<ProgramArming> m_armings[8];
    bool m_open[8] = {};
    std::set<std::int64_t> m_servedPids;  // processes that answered Modbus requests
    void CloseFault(int slot);
    std::map<int, FaultSeen> m_faults;         // by the fault's line, once over
    std::pair<int, FaultSeen> m_openFault[8];  // a slot's fault not yet over; line 0: none
    bool m_pidSeen = false;
    int m_refusalLine = 0;
    std::string m_refusal;
};

// The writer of kFormats: from the study made as the recording was read, or one of its own.
bool WriteScenario(const Recording& recording, const ScenarioStudy* study, std::ostream& out);

}  // namespace vlxsim::cli::exporting
