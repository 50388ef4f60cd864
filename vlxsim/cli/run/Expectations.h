#pragma once
// The checks of the scenario language's expectations on the backplane of this process: what a
// slot reads (outputs, status, state), how it was kept alive (refreshed, margin, no expiry,
// expiry), and the interrupts and counts seen. They need no scenario: whoever runs them says how
// time passes (a scenario with its refreshers and programs, or a test framework's single call).

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vlxsim/cli/run/Report.h"
#include "vlxsim/cli/run/Scenario.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli::run {

// What the checks ask of whoever runs them.
class ExpectationHost {
  public:
    virtual ~ExpectationHost() = default;
    // Lets time pass until the moment given (ms on the checks' clock), or until `holds` does
    // (looked at after every change), calling Expectations::Sample at each look. With
    // `idleFails`, the virtual clock does not move when nothing can change before then: the
    // condition cannot come to hold. True when it holds.
    virtual bool PassTime(std::int64_t untilMs, const std::function<bool()>& holds,
                          bool idleFails) = 0;
    // Whether a stop has come, which ends every wait.
    virtual bool StopHasCome() const = 0;
    // Whether a process started programs under test, and whether a callback run in the process
    // counts for them.
    virtual bool ProgramsStarted() const = 0;
    virtual bool UnderTest(pid_t pid) const = 0;
    // How many of this process's own callbacks have run on the slot.
    virtual std::uint64_t OwnCallbacks(int slot) const = 0;
};

class Expectations {
  public:
    // target: the modbus:// target the operations drive, or "" for this machine's backplane;
    // handle: the connection the reads go through, opened anew after a device failed a call.
    Expectations(ExpectationHost& host, std::string target, std::int32_t* handle)
        : m_host(host), m_target(std::move(target)), m_handle(handle) {}

    // From now on: what was on the backplane before is no event of the checks; times count
    // from startNs on the clock the deadlines are on.
    void Start(std::int64_t startNs);
    std::int64_t StartNs() const { return m_startNs; }
    std::int64_t NowMs() const { return (vlxsim_ClockNs() - m_startNs) / 1'000'000; }
    // Records what changed on the backplane since the last look.
    void Sample();
    // The deadlines of the watchdogs that were running at the last look.
    const std::vector<std::int64_t>& RunningDeadlinesNs() const { return m_runningDeadlinesNs; }
    // The last look of an expectation could not read the slot: it is read again soon.
    bool ReadFailed() const { return m_readFailed; }
    // The scenario's own callback on the slot was registered, with so many run before.
    void OwnCallbackRegistered(int slot, std::uint64_t runBefore) {
        m_callbacksSeen[static_cast<std::size_t>(slot)] = runBefore;
    }
    // This process's callbacks on the slot, as the ring's interrupt events show them.
    std::uint64_t OwnCallbackEvents(int slot) const {
        return m_ownCallbackEvents[static_cast<std::size_t>(slot)];
    }

    // Whether it checks the statement's expectation (not line or exit, which need a program).
    static bool Checks(Verb verb);
    // Checks it, filling in what was expected and found; true when it held.
    bool Check(const Statement& statement, Finding* finding);
    // Lets time pass for the statement's `within` until `holds` does; true when it held.
    bool Within(const Statement& statement, const std::function<bool()>& holds);

    // Reads the slot, as the checks do: none when the read failed (and why).
    std::optional<std::uint32_t> ReadStatus(int slot, std::string* why);
    std::optional<std::uint32_t> ReadOutputs(int slot, std::string* why);
    std::optional<std::int32_t> Channels(int slot);
    // A device's connection that failed a call is lost, and so is every call on its handle:
    // another is opened for what comes next, as a program would.
    void ReconnectAfterFailure();
    // A Modbus target other than vlxsim serve: no backplane of this machine behind it.
    bool Foreign() const;

  private:
    struct SlotHistory {
        std::uint64_t refreshes = 0;
        std::uint64_t expiries = 0;
        std::uint64_t interrupts = 0;
        std::vector<std::int64_t> refreshTimesMs;
        std::int64_t lastExpiryMs = -1;
    };
    struct Expiry {
        std::int64_t atNs;           // when it was noticed
        std::int64_t lastRefreshNs;  // the refresh (or arming) before it
        std::int64_t timeoutS;
    };

    void TakeCallbackEvents();
    std::pair<std::int32_t, std::int32_t> FaultsLeft(int slot, int op) const;
    std::string WhyReadFailed(int slot, int op, std::pair<std::int32_t, std::int32_t> faults);

    bool CheckOutputs(const Statement& statement, Finding* finding);
    bool CheckStatus(const Statement& statement, Finding* finding);
    bool CheckState(const Statement& statement, Finding* finding);
    bool CheckRefreshed(const Statement& statement, Finding* finding);
    bool CheckMargin(const Statement& statement, Finding* finding);
    bool CheckNoExpiry(const Statement& statement, Finding* finding);
    bool CheckInterrupt(const Statement& statement, Finding* finding);
    bool CheckRaised(const Statement& statement, Finding* finding);
    bool CheckExpiry(const Statement& statement, Finding* finding);
    bool CheckCount(const Statement& statement, Finding* finding);

    static std::array<std::int64_t, VLXSIM_SLOTS> MakeUnknownTimes() {
        std::array<std::int64_t, VLXSIM_SLOTS> times{};
        times.fill(-1);
        return times;
    }

    ExpectationHost& m_host;
    std::string m_target;
    std::int32_t* m_handle;
    std::int64_t m_startNs = 0;
    std::array<SlotHistory, VLXSIM_SLOTS> m_history{};
    std::vector<std::int64_t> m_runningDeadlinesNs;
    std::array<std::uint64_t, VLXSIM_SLOTS> m_callbacksSeen{};
    std::array<std::uint64_t, VLXSIM_SLOTS> m_raisedSeen{};
    std::array<std::uint64_t, VLXSIM_SLOTS> m_raisedAtStart{};
    vlxsim_EventCursor m_cursor{};
    bool m_eventsFollowed = false;
    bool m_readFailed = false;  // the last look of an expectation could not read the slot
    std::array<std::int64_t, VLXSIM_SLOTS> m_timeoutS{};
    std::array<std::int64_t, VLXSIM_SLOTS> m_lastRefreshNs = MakeUnknownTimes();
    std::array<std::vector<Expiry>, VLXSIM_SLOTS> m_expiries{};
    std::array<std::size_t, VLXSIM_SLOTS> m_expiriesSeen{};
    std::array<std::uint64_t, VLXSIM_SLOTS> m_expiriesAtStart{};
    std::array<std::uint64_t, VLXSIM_SLOTS> m_refreshesAtStart{};
    std::array<std::uint64_t, VLXSIM_SLOTS> m_programCallbacks{};
    std::array<std::uint64_t, VLXSIM_SLOTS> m_programCallbacksSeen{};
    std::array<std::uint64_t, VLXSIM_SLOTS> m_ownCallbackEvents{};
};

}  // namespace vlxsim::cli::run
