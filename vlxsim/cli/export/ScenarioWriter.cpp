// The scenario a recording makes. Its statements come in the recording's time order: an event
// from outside the program is replayed as an action at its time (a `wait` before it), and what the
// program did is expected of it, each expectation waiting from a tolerance before the recorded time
// to a tolerance after it, so that the scenario keeps step with the program it runs beside. Between
// them, the program's refreshes are held to the gaps it kept, and its running watchdogs to no
// expiry.

#include "vlxsim/cli/export/ScenarioWriter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "vlxsim/Printable.h"
#include "vlxsim/cli/export/Writers.h"

namespace vlxsim::cli::exporting {
namespace {

using recording::EventKind;

constexpr int kSlots = 8;
// A recording of more processes than this keeps the first times of these only: a program among
// the others is then spawned at its first arming.
constexpr std::size_t kMostProcessesFollowed = 4096;
constexpr std::int64_t kRealClockToleranceMs = 50;
// The scenario's parser takes lines of up to 4096 characters: the spawn line's words are held
// well below it.
constexpr std::size_t kLongestCommand = 2048;
// How long a spawned program may take to start, on a busy machine, beyond the tolerance.
constexpr std::int64_t kStartUpMs = 2000;
// The recording's times are to the microsecond, its deadlines worked out from them.
constexpr double kExpiryLeewayS = 0.001;

// Seconds from the start as the scenario's whole milliseconds.
std::int64_t Ms(double seconds) {
    return std::llround(seconds * 1000.0);
}

// The longest duration a scenario takes (a week): a longer stretch is held in several.
constexpr std::int64_t kLongestMs = 7LL * 24 * 3600 * 1000;

std::string Duration(std::int64_t ms) {
    return std::to_string(std::clamp<std::int64_t>(ms, 0, kLongestMs)) + "ms";
}

bool IsWhole(double value, double low, double high) {
    return std::isfinite(value) && value >= low && value <= high && std::floor(value) == value;
}

// A whole-number argument of a call within the bounds, or none.
std::optional<std::int64_t> Argument(const Event& event, std::size_t i, double low, double high) {
    const auto args = event.fields.find("args");
    if (args == event.fields.end() || !args->is_array() || i >= args->size() ||
        !(*args)[i].is_number() || !IsWhole((*args)[i].get<double>(), low, high)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>((*args)[i].get<double>());
}

std::optional<std::uint32_t> MaskOf(const Event& event, const char* field) {
    const std::optional<double> value = event.Number(field);
    if (!value || !IsWhole(*value, 0, recording::kMostMask)) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*value);
}

bool Succeeded(const Event& event) {
    const std::optional<double> result = event.Number("result");
    return result && *result != 0;
}

bool NeedsSlot(EventKind kind) {
    return kind == EventKind::kArm || kind == EventKind::kDisarm || kind == EventKind::kRefresh ||
           kind == EventKind::kExpire || kind == EventKind::kOutputs ||
           kind == EventKind::kInterrupt;
}

// Calls whose third argument is the module's channel count.
bool GivesChannels(const std::string& op) {
    return op == "vlx_WriteDO" || op == "vlx_ReadDO" || op == "vlx_WriteModuleSafeValueDO" ||
           op == "vlx_ReadModuleSafeValueDO";
}

// A word of the spawn line as the scenario's lexer reads it back: bare when it can be, else in
// double quotes.
std::string Word(const std::string& word) {
    const bool bare = !word.empty() && word.find_first_not_of(
                                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                           "0123456789_./:=+,@%-") == std::string::npos;
    if (bare) {
        return word;
    }
    std::string quoted = "\"";
    for (const char c : word) {
        quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    }
    return quoted + "\"";
}

// A text from the recording in a comment, short enough that its line stays well within what the
// scenario's parser reads.
std::string Shortened(const std::string& text) {
    constexpr std::size_t kLongest = 160;
    return text.size() <= kLongest ? text : text.substr(0, kLongest) + "...";
}

std::int64_t EndOf(const ProgramArming& arming, std::int64_t recordingEndMs) {
    return arming.endMs >= 0 ? arming.endMs : recordingEndMs;
}

// The scenario's lines, written as the recording's events are gone through a second time.
class ScenarioText {
  public:
    ScenarioText(const ScenarioStudy& study, const Recording& recording, std::ostream& out)
        : m_study(study),
          m_recording(recording),
          m_out(out),
          m_toleranceMs(study.ToleranceMs(recording)),
          m_endMs(Ms(recording.end)) {}

    void Header();
    void Take(const Event& event);
    void Finish();

  private:
    // An outputs value to expect once it has held for the tolerance: one the next change
    // follows sooner is passed by before the scenario could look at it.
    struct Pending {
        bool live = false;
        std::int64_t ms = 0;
        std::uint32_t value = 0;
        std::string comment;
    };

    void Line(const std::string& statement, const std::string& comment) {
        m_out << statement << "  # " << comment << '\n';
    }
    void Comment(const std::string& comment) { m_out << "# " << comment << '\n'; }
    // An action at its time.
    void Action(std::int64_t ms, const std::string& statement, const std::string& comment) {
        FlushPending(kAll);
        Fill(ms);
        Line(statement, comment);
    }
    // An expectation of what the program did at `ms`: looked for from a tolerance before it, for
    // up to a tolerance after it.
    void Await(std::int64_t ms, const std::string& statement, const std::string& comment) {
        FlushPending(kAll);
        Fill(std::max(m_cursorMs, ms - m_toleranceMs));
        Line(statement + Within(ms), comment);
        m_cursorMs = std::max(m_cursorMs, ms);
    }
    // " within D" from the cursor to the tolerance after `ms`; the first after the spawn with
    // time for the program to start, which is no part of what it does.
    std::string Within(std::int64_t ms) {
        const std::int64_t startUp = m_startingUp ? kStartUpMs : 0;
        m_startingUp = false;
        return " within " + Duration(ms - m_cursorMs + m_toleranceMs + startUp);
    }
    void Fill(std::int64_t untilMs);
    void CheckMargin(int slot, std::size_t arming);
    std::vector<bool> m_marginChecked[kSlots];
    static constexpr std::int64_t kAll = std::numeric_limits<std::int64_t>::max();
    bool FillWithProgram(std::int64_t untilMs);
    void FlushPending(std::int64_t beforeMs);
    void Spawn();
    void CheckRefreshCount(int slot, const std::string& comment);
    void TakeOutputs(const Event& event, std::int64_t ms, const std::string& by);
    void TakeNote(const Event& event);
    void ExpectRefreshed(int slot, std::size_t arming, std::int64_t untilMs);
    void TakeExpiry(const Event& event, std::int64_t ms);
    void TakeArm(const Event& event, std::int64_t ms, const std::string& by);
    void TakeDisarm(const Event& event, std::int64_t ms, const std::string& by);
    void TakeCall(const Event& event, std::int64_t ms, const std::string& by);
    void TakeReplayedCall(const Event& event, std::int64_t ms, const std::string& by,
                          const std::string& op);
    void TakeSteering(const Event& event, std::int64_t ms, const std::string& by);
    void TakeDelay(const Event& event, std::int64_t ms, const std::string& by);
    void TakeFault(const Event& event, std::int64_t ms, const std::string& by);

    bool Replayed(const Event& event) const {
        return !m_study.Spawns() || event.pid != m_study.ProgramPid();
    }
    // "1.234567 s, line 12: WHAT"
    std::string From(const Event& event, const std::string& what) const {
        return Fixed(event.t, 6) + " s, line " + std::to_string(event.line) + ": " + what;
    }
    // Who made an event replayed: the process, and what it was when it answered Modbus.
    std::string By(const Event& event) const {
        if (event.pid < 0) {
            return "";
        }
        return " by pid " + std::to_string(event.pid) +
               (m_study.Served(event.pid)           ? " (vlxsim serve, for a Modbus client)"
                : event.pid == m_study.ProgramPid() ? " (the program)"
                                                    : "");
    }

    const ScenarioStudy& m_study;
    const Recording& m_recording;
    std::ostream& m_out;
    const std::int64_t m_toleranceMs;
    const std::int64_t m_endMs;
    std::int64_t m_cursorMs = 0;  // where the scenario's time stands after the lines so far
    bool m_spawned = false;
    bool m_startingUp = false;  // the program spawned and none of its events expected yet
    Pending m_pending[kSlots];
    std::size_t m_fillArming[kSlots] = {};  // the first of the program's armings not yet over
    std::size_t m_nextArming[kSlots] = {};  // the program's next arming to come in the events
    int m_expiries[kSlots] = {};
    int m_refreshes[kSlots] = {};
    bool m_armedEver[kSlots] = {};
    bool m_countOpen[kSlots] = {};  // an arming whose refreshes are counted at its end
    bool m_interruptDue[kSlots] = {};
    double m_deadlineS[kSlots] = {-1, -1, -1, -1, -1, -1, -1, -1};  // -1: not running
    double m_timeoutS[kSlots] = {};
    std::int64_t m_powerOnMs = -1;  // the last reset or configuration, whose disarms follow it
    std::int64_t m_powerOnPid = -1;
    // The slow bus as the recording set it, per slot and for any slot (the last), per operation:
    // a replayed call it slows holds the scenario back as long.
    struct SlowBus {
        std::int64_t ms = 0;
        std::int64_t calls = 0;  // -1: every call
    };
    SlowBus m_slowBus[kSlots + 1][VLXSIM_OP_COUNT];
    int m_replayedCall[kSlots] = {-1, -1, -1, -1, -1, -1, -1, -1};  // the op of the last action
    std::int64_t TakeSlowBus(int slot, int op);
    void ClearSlowBus(int slot) {
        for (SlowBus& bus : m_slowBus[slot]) {
            bus = {};
        }
    }
    bool m_slotEventSeen = false;
};

void ScenarioText::Header() {
    const bool virtualClock = m_study.VirtualClock(m_recording);
    const bool madeVirtual = m_recording.backplane.empty();
    Comment("Made by vlxsim export from " + Shortened(Printable(m_recording.path)) +
            ", a recording on the " +
            (madeVirtual ? "virtual clock"
                         : "real clock of " + Shortened(Printable(m_recording.backplane))) +
            (m_recording.t0.empty() ? "" : " from " + Shortened(Printable(m_recording.t0))) + ".");
    Comment(m_study.Spawns()
                ? "The events from outside the program under test are replayed at their times, "
                  "and what the program did"
                : "Every process's actions are replayed at their times, the program's own among "
                  "them, and what followed");
    Comment("is expected again, each within " + Duration(m_toleranceMs) +
            " of its time; each line's comment says where it came from: the recording's");
    Comment("time in seconds, its line and its event.");
    if (m_recording.lost > 0) {
        Comment("The recording lost " + std::to_string(m_recording.lost) +
                " events, which the scenario lacks.");
    }
    Line(virtualClock ? "clock virtual" : "clock real",
         virtualClock == madeVirtual ? "the clock of the recording" : "as --clock asked");
    if (!virtualClock) {
        Line("backplane private", "a backplane of the scenario's own, never the shared one");
    }
    const std::string modules = m_study.Modules();
    if (!modules.empty()) {
        Line("modules " + modules,
             "the slots the recording's events name, with the channels its calls gave");
    }
}

// Holds the scenario's time from the cursor to `untilMs`: through the program's refreshes and
// running watchdogs as expectations where it spawns one, and waits otherwise.
void ScenarioText::Fill(std::int64_t untilMs) {
    while (m_cursorMs < untilMs) {
        const std::int64_t stretchEnd = std::min(untilMs, m_cursorMs + kLongestMs);
        if (m_study.Spawns() && FillWithProgram(stretchEnd)) {
            continue;
        }
        Line("wait " + Duration(stretchEnd - m_cursorMs),
             "to " + Fixed(static_cast<double>(stretchEnd) / 1000.0, 3) + " s");
        m_cursorMs = stretchEnd;
    }
}

// The program's refreshes of the arming from the cursor to `untilMs` or its last refresh, no
// further apart than its longest gap and the tolerance; at its last, their margin.
void ScenarioText::ExpectRefreshed(int slot, std::size_t index, std::int64_t untilMs) {
    const ProgramArming& arming = m_study.Armings(slot)[index];
    const std::int64_t end = std::min(untilMs, arming.lastRefreshMs);
    const std::int64_t gap = std::max<std::int64_t>(arming.longestGapMs + m_toleranceMs, 1);
    Line("expect refreshed " + std::to_string(slot) + " every <= " + Duration(gap) + " for " +
             Duration(end - m_cursorMs),
         "lines " + std::to_string(arming.armLine) + "-" + std::to_string(arming.lastRefreshLine) +
             ": the program's arming and " + std::to_string(arming.refreshes) +
             " refreshes, the longest gap " + Duration(arming.longestGapMs));
    m_cursorMs = end;
    if (end == arming.lastRefreshMs) {
        CheckMargin(slot, index);
    }
}

// One expectation over the program's armings from the cursor on, or a wait to the next of them;
// false when none is left before `untilMs`.
bool ScenarioText::FillWithProgram(std::int64_t untilMs) {
    std::optional<std::int64_t> nextStart;
    const ProgramArming* quiet = nullptr;
    int quietSlot = 0;
    for (int slot = 0; slot < kSlots; ++slot) {
        const std::vector<ProgramArming>& armings = m_study.Armings(slot);
        std::size_t& at = m_fillArming[slot];
        while (at < armings.size() && EndOf(armings[at], m_endMs) <= m_cursorMs) {
            CheckMargin(slot, at++);
        }
        if (at < armings.size() && m_cursorMs >= armings[at].lastRefreshMs) {
            CheckMargin(slot, at);
        }
        if (at == armings.size()) {
            continue;
        }
        const ProgramArming& arming = armings[at];
        if (arming.armMs > m_cursorMs) {
            nextStart = std::min(nextStart.value_or(arming.armMs), arming.armMs);
            continue;
        }
        if (arming.refreshes > 0 && m_cursorMs < arming.lastRefreshMs) {
            ExpectRefreshed(slot, at, untilMs);
            return true;
        }
        const std::int64_t quietEnd =
            arming.expired ? arming.endMs - m_toleranceMs - 1 : EndOf(arming, m_endMs);
        if (quiet == nullptr && m_cursorMs < quietEnd) {
            quiet = &arming;
            quietSlot = slot;
        }
    }
    if (quiet != nullptr) {
        const std::int64_t quietEnd =
            quiet->expired ? quiet->endMs - m_toleranceMs - 1 : EndOf(*quiet, m_endMs);
        const std::int64_t end = std::min(untilMs, quietEnd);
        Line("expect no expiry " + std::to_string(quietSlot) + " for " + Duration(end - m_cursorMs),
             "line " + std::to_string(quiet->armLine) + ": the program's arming, running to " +
                 Fixed(static_cast<double>(EndOf(*quiet, m_endMs)) / 1000.0, 3) + " s" +
                 (quiet->expired ? " where it expired" : ""));
        m_cursorMs = end;
        return true;
    }
    if (nextStart && *nextStart < untilMs) {
        Line("wait " + Duration(*nextStart - m_cursorMs),
             "to " + Fixed(static_cast<double>(*nextStart) / 1000.0, 3) +
                 " s, the program's next arming");
        m_cursorMs = *nextStart;
        return true;
    }
    return false;
}

// Once the program's last refresh of an arming has come, the least time it left at a refresh,
// which a refresh too late anywhere in the arming lessens, however the windows of `expect
// refreshed` fell; none for an arming that ended within the tolerance after it, whose margin may
// be gone by the time the scenario looks.
void ScenarioText::CheckMargin(int slot, std::size_t index) {
    std::vector<bool>& checked = m_marginChecked[slot];
    checked.resize(m_study.Armings(slot).size());
    const ProgramArming& arming = m_study.Armings(slot)[index];
    if (checked[index] || arming.refreshes == 0 || arming.leastLeftMs < 0) {
        return;
    }
    checked[index] = true;
    const auto least = static_cast<std::int64_t>(std::floor(arming.leastLeftMs)) - m_toleranceMs;
    if (least < 1 || (arming.endMs >= 0 && arming.endMs - arming.lastRefreshMs <= m_toleranceMs)) {
        return;
    }
    Line("expect margin " + std::to_string(slot) + " >= " + Duration(least),
         "lines " + std::to_string(arming.armLine) + "-" + std::to_string(arming.lastRefreshLine) +
             ": the least time the program's refreshes left, " + Fixed(arming.leastLeftMs, 3) +
             " ms, less the tolerance");
}

// The outputs values that held for the tolerance before `beforeMs`, expected in their order; all
// of them before an action or another expectation, which comes after them in the recording.
void ScenarioText::FlushPending(std::int64_t beforeMs) {
    for (;;) {
        Pending* first = nullptr;
        for (Pending& pending : m_pending) {
            if (pending.live && pending.ms + m_toleranceMs < beforeMs &&
                (first == nullptr || pending.ms < first->ms)) {
                first = &pending;
            }
        }
        if (first == nullptr) {
            return;
        }
        first->live = false;
        const int slot = static_cast<int>(first - m_pending);
        const std::int64_t ms = first->ms;
        Fill(std::max(m_cursorMs, ms - m_toleranceMs));
        Line("expect outputs " + std::to_string(slot) + " == " + Hex(first->value) + Within(ms),
             first->comment);
        m_cursorMs = std::max(m_cursorMs, ms);
    }
}

void ScenarioText::Spawn() {
    m_spawned = true;
    m_startingUp = true;
    std::string command = "spawn";
    for (const std::string& word : m_study.Options().program) {
        command += " " + Word(word);
    }
    Action(std::max(m_cursorMs, m_study.SpawnMs()), command,
           "the program under test, pid " + std::to_string(m_study.ProgramPid()) +
               " in the recording, from its first event at " +
               Fixed(static_cast<double>(m_study.SpawnMs()) / 1000.0, 3) + " s");
}

// Replayed alone, a slot's refreshes come exactly as recorded: their count is held at each
// arming's end.
void ScenarioText::CheckRefreshCount(int slot, const std::string& comment) {
    if (m_study.Spawns() || !m_countOpen[slot]) {
        return;
    }
    m_countOpen[slot] = false;
    Line("expect refreshes " + std::to_string(slot) + " == " + std::to_string(m_refreshes[slot]),
         comment + "; the refreshes so far");
}

void ScenarioText::Take(const Event& event) {
    const std::int64_t ms = Ms(event.t);
    FlushPending(ms);
    if (m_study.Spawns() && !m_spawned && ms >= m_study.SpawnMs()) {
        Spawn();
    }
    const std::string by = By(event);
    const int slot = event.slot;
    switch (event.kind) {
        case EventKind::kOutputs:
            TakeOutputs(event, ms, by);
            break;
        case EventKind::kExpire:
            TakeExpiry(event, ms);
            break;
        case EventKind::kInterrupt:
            if (m_interruptDue[slot] && (!m_study.Spawns() || !Replayed(event))) {
                m_interruptDue[slot] = false;
                Await(ms, "expect interrupt " + std::to_string(slot),
                      From(event, "the callback for the expiry ran" + by));
            }
            break;
        case EventKind::kArm:
            TakeArm(event, ms, by);
            break;
        case EventKind::kDisarm:
            TakeDisarm(event, ms, by);
            break;
        case EventKind::kRefresh:
            ++m_refreshes[slot];
            m_deadlineS[slot] = m_deadlineS[slot] >= 0 ? event.t + m_timeoutS[slot] : -1;
            if (Replayed(event)) {
                Action(ms, "refresh " + std::to_string(slot), From(event, "refresh" + by));
                m_replayedCall[slot] = VLXSIM_OP_REFRESH_WDT;
            }
            break;
        case EventKind::kCall:
            TakeCall(event, ms, by);
            break;
        case EventKind::kFault:
        case EventKind::kHeal:
        case EventKind::kReset:
        case EventKind::kConfig:
            TakeSteering(event, ms, by);
            break;
        case EventKind::kDelay:
            TakeDelay(event, ms, by);
            break;
        default:
            TakeNote(event);
            break;
    }
    m_slotEventSeen = m_slotEventSeen || slot >= 0;
}

// What a scenario cannot replay, said where it was: the recorded run's own expectations (what it
// held to is what this one expects), events lost, a backplane file replaced. Start, end, Modbus
// requests (their calls are replayed) and kinds unknown say nothing.
void ScenarioText::TakeNote(const Event& event) {
    if (event.kind == EventKind::kExpect) {
        Comment(From(
            event, "the recorded run's expectation of its line " +
                       std::to_string(static_cast<std::int64_t>(event.Number("line").value_or(0))) +
                       (event.fields.value("held", false) ? " held: " : " failed: ") +
                       Shortened(Printable(event.Text("text")))));
    } else if (event.kind == EventKind::kLost) {
        Comment(From(event,
                     std::to_string(static_cast<std::int64_t>(event.Number("count").value_or(0))) +
                         " events lost here, which the scenario lacks"));
    } else if (event.kind == EventKind::kBackplane) {
        Comment(From(event, "the backplane file was replaced; what follows is the new one's"));
    }
}

void ScenarioText::TakeOutputs(const Event& event, std::int64_t ms, const std::string& by) {
    const int slot = event.slot;
    const std::optional<std::uint32_t> to = MaskOf(event, "to");
    if (!to) {
        return;
    }
    const std::string cause = event.Text("cause");
    const std::string change =
        "outputs " + Hex(MaskOf(event, "from").value_or(0)) + " to " + Hex(*to) + " (" +
        (cause == "write" ? "a write" : "by " + Shortened(Printable(cause))) + ")";
    if (cause == "write" && Replayed(event)) {
        Action(ms, "write " + std::to_string(slot) + " " + Hex(*to), From(event, change + by));
        m_replayedCall[slot] = VLXSIM_OP_WRITE_DO;
    }
    // A live one left here changed again within the tolerance: too soon to be looked at.
    m_pending[slot] = {true, ms, *to, From(event, change + (cause == "write" ? by : ""))};
}

void ScenarioText::TakeExpiry(const Event& event, std::int64_t ms) {
    const int slot = event.slot;
    const double late = event.Number("late_ms").value_or(0);
    ++m_expiries[slot];
    m_interruptDue[slot] = true;
    // An expiry made due at once (vlxsim expire) is recorded as on time: it is told from the
    // watchdog's own by the deadline the arming and refreshes before it set.
    const double deadline = m_deadlineS[slot];
    m_deadlineS[slot] = -1;
    if (deadline >= 0 && event.t < deadline - kExpiryLeewayS) {
        Action(ms, "expire " + std::to_string(slot),
               From(event, "made to expire, " + Fixed((deadline - event.t) * 1000, 3) +
                               " ms before its deadline"));
    } else {
        FlushPending(kAll);
        Fill(std::max(m_cursorMs, ms - m_toleranceMs));
        const auto within = m_toleranceMs + static_cast<std::int64_t>(std::ceil(late));
        Line("expect expiry " + std::to_string(slot) + " within " + Duration(within) +
                 " of last refresh",
             From(event, "it expired, noticed " + Fixed(late, 3) + " ms after its deadline"));
        m_cursorMs = std::max(m_cursorMs, ms);
    }
    CheckRefreshCount(slot, From(event, "the arming ended in the expiry"));
}

void ScenarioText::TakeArm(const Event& event, std::int64_t ms, const std::string& by) {
    const int slot = event.slot;
    const auto timeout = static_cast<std::int64_t>(event.Number("timeout_s").value_or(1));
    m_armedEver[slot] = true;
    m_timeoutS[slot] = event.Number("timeout_s").value_or(1);
    m_deadlineS[slot] = event.t + m_timeoutS[slot];
    CheckRefreshCount(slot, From(event, "armed again"));
    if (Replayed(event)) {
        Action(ms, "arm " + std::to_string(slot) + " " + std::to_string(timeout),
               From(event, "armed for " + std::to_string(timeout) + " s" + by));
        m_replayedCall[slot] = VLXSIM_OP_SET_WDT_CONFIG;
        m_countOpen[slot] = true;
        return;
    }
    const std::vector<ProgramArming>& armings = m_study.Armings(slot);
    std::size_t& next = m_nextArming[slot];
    while (next < armings.size() && armings[next].armLine < event.line) {
        ++next;
    }
    // One over within the tolerance may be over before the scenario looks.
    if (next < armings.size() && armings[next].armLine == event.line &&
        EndOf(armings[next], m_endMs) - armings[next].armMs > m_toleranceMs) {
        Await(ms, "expect state " + std::to_string(slot) + " running",
              From(event, "the program armed it for " + std::to_string(timeout) + " s"));
    }
}

void ScenarioText::TakeDisarm(const Event& event, std::int64_t ms, const std::string& by) {
    const int slot = event.slot;
    m_deadlineS[slot] = -1;
    CheckRefreshCount(slot, From(event, "turned off"));
    if (ms == m_powerOnMs && event.pid == m_powerOnPid) {
        return;  // the module at power-on after the reset or configuration just replayed
    }
    if (Replayed(event)) {
        Action(ms, "disarm " + std::to_string(slot), From(event, "turned off" + by));
        m_replayedCall[slot] = VLXSIM_OP_SET_WDT_CONFIG;
    } else {
        Await(ms, "expect state " + std::to_string(slot) + " off",
              From(event, "the program turned it off"));
    }
}

// The calls that change what no event shows: the safe value, the interrupt turned on or off.
void ScenarioText::TakeCall(const Event& event, std::int64_t ms, const std::string& by) {
    const std::string op = event.Text("op");
    const int opNumber = steer::ParseOp(op);
    const std::int64_t slowMs = TakeSlowBus(event.slot, opNumber);
    if (Replayed(event)) {
        TakeReplayedCall(event, ms, by, op);
    }
    if (event.slot >= 0 && m_replayedCall[event.slot] == opNumber && slowMs > 0) {
        // The replayed call waits as the recorded one did; the scenario's time goes on with it.
        m_cursorMs += slowMs;
        Comment(From(event, "the call above waits " + Duration(slowMs) + " on the slow bus"));
    }
    if (event.slot >= 0) {
        m_replayedCall[event.slot] = -1;
    }
}

// The slow bus's milliseconds for a call, taken from the delays as the library takes them.
std::int64_t ScenarioText::TakeSlowBus(int slot, int op) {
    if (op < 0 || op >= VLXSIM_OP_COUNT) {
        return 0;
    }
    std::int64_t ms = 0;
    for (const int delays : {kSlots, slot}) {
        if (delays < 0) {
            continue;
        }
        SlowBus& bus = m_slowBus[delays][op];
        if (bus.ms > 0 && bus.calls != 0) {
            ms += bus.ms;
            if (bus.calls > 0 && --bus.calls == 0) {
                bus = {};
            }
        }
    }
    return std::min<std::int64_t>(ms, VLXSIM_LONGEST_DELAY_MS);
}

// A call of a process replayed: those that change what no event shows (the safe value, the
// interrupt turned on or off), and those refused, which no event shows either (a write, an
// arming, a refresh), replayed to be refused again, as a fault counts them.
void ScenarioText::TakeReplayedCall(const Event& event, std::int64_t ms, const std::string& by,
                                    const std::string& op) {
    const bool worked = Succeeded(event);
    const std::string refused = worked ? "" : ", refused";
    const int slot = event.slot;
    if (!worked && slot >= 0 && (op == "vlx_WriteDO" || op == "vlx_RefreshModuleWDT")) {
        const std::optional<std::int64_t> value = Argument(event, 3, 0, recording::kMostMask);
        if (op == "vlx_RefreshModuleWDT" || value) {
            Action(ms,
                   op == "vlx_WriteDO" ? "write " + std::to_string(slot) + " " +
                                             Hex(static_cast<std::uint32_t>(*value))
                                       : "refresh " + std::to_string(slot),
                   From(event, op + by + refused));
            m_replayedCall[slot] = op == "vlx_WriteDO" ? VLXSIM_OP_WRITE_DO : VLXSIM_OP_REFRESH_WDT;
        }
    } else if (!worked && slot >= 0 && op == "vlx_SetModuleWDTConfig") {
        const std::optional<std::int64_t> enable = Argument(event, 2, 0, 1);
        const std::optional<std::int64_t> timeout =
            Argument(event, 3, 1, recording::kLongestTimeoutSeconds);
        if (enable && (*enable == 0 || timeout)) {
            Action(ms,
                   *enable != 0 ? "arm " + std::to_string(slot) + " " + std::to_string(*timeout)
                                : "disarm " + std::to_string(slot),
                   From(event, op + by + refused));
            m_replayedCall[slot] = VLXSIM_OP_SET_WDT_CONFIG;
        }
    } else if (op == "vlx_WriteModuleSafeValueDO" && slot >= 0) {
        if (const std::optional<std::int64_t> value = Argument(event, 3, 0, recording::kMostMask)) {
            Action(ms,
                   "safe " + std::to_string(slot) + " " + Hex(static_cast<std::uint32_t>(*value)),
                   From(event, op + by + refused));
            m_replayedCall[slot] = VLXSIM_OP_WRITE_SAFE_VALUE;
        }
    } else if (op == "vlx_SetModuleWDTInterruptStatus") {
        const std::optional<std::int64_t> of = Argument(event, 0, 0, kSlots - 1);
        const std::optional<std::int64_t> on = Argument(event, 1, 0, 1);
        if (of && on) {
            Action(ms, "interrupt " + std::to_string(*of) + (*on != 0 ? " on" : " off"),
                   From(event, op + by + refused +
                                   (*on != 0 ? ", with the scenario's own callback" : "")));
            m_replayedCall[*of] = VLXSIM_OP_SET_WDT_INTERRUPT_STATUS;
        }
    }
}

void ScenarioText::TakeSteering(const Event& event, std::int64_t ms, const std::string& by) {
    const std::string slot = event.slot >= 0 ? std::to_string(event.slot) : "all";
    switch (event.kind) {
        case EventKind::kFault:
            if (event.slot >= 0) {
                TakeFault(event, ms, by);
            } else {
                Comment(From(event, "a fault set for every slot" + by +
                                        ", of an operation the recording does not name: not "
                                        "replayed"));
            }
            break;
        case EventKind::kHeal:
            Action(ms, "heal " + slot, From(event, "healed" + by));
            for (int s = 0; s <= kSlots; ++s) {
                if (event.slot < 0 || s == event.slot) {
                    ClearSlowBus(s);
                }
            }
            break;
        case EventKind::kReset:
            Action(ms, "reset", From(event, "reset" + by));
            m_powerOnMs = ms;
            m_powerOnPid = event.pid;
            ClearSlowBus(kSlots);
            for (int s = 0; s < kSlots; ++s) {
                CheckRefreshCount(s, From(event, "the reset"));
                ClearSlowBus(s);
                m_deadlineS[s] = -1;
            }
            break;
        default:  // a configuration: the modules are the setting's, and none changes after it
            Comment(From(event, m_slotEventSeen
                                    ? "the modules configured" + by +
                                          ", which a scenario's statements cannot do: not "
                                          "replayed"
                                    : "the modules configured" + by + ", as the setting does"));
            m_powerOnMs = ms;
            m_powerOnPid = event.pid;
            break;
    }
}

// A slot's fault, as the calls after it show it: the slot failing every call when none worked
// until it was healed, or else the calls of each operation that failed before one worked.
void ScenarioText::TakeFault(const Event& event, std::int64_t ms, const std::string& by) {
    const std::string slot = std::to_string(event.slot);
    const FaultSeen* seen = m_study.Fault(event.line);
    if (seen == nullptr || !seen->anyWorked) {
        Action(ms, "fail " + slot,
               From(event, "a fault set" + by + "; every call after it failed until healed"));
        return;
    }
    bool any = false;
    for (int op = 0; op < VLXSIM_OP_COUNT; ++op) {
        if (seen->failed[op] > 0 && !steer::ConcernsNoSlot(op)) {
            any = true;
            const std::int64_t count = std::min<std::int64_t>(seen->failed[op], steer::kMostCalls);
            Action(ms, "fail " + slot + " " + vlxsim_OpName(op) + " " + std::to_string(count),
                   From(event, "a fault set" + by + ": " + std::to_string(count) +
                                   " calls of it failed after it, then one worked or none came"));
        }
    }
    if (!any) {
        Comment(From(event, "a fault set" + by + " that no call after it met: not replayed"));
    }
}

// A slow bus set: replayed as the delay statement, which takes the same operations and counts.
void ScenarioText::TakeDelay(const Event& event, std::int64_t ms, const std::string& by) {
    const std::string name = event.Text("op");
    const int op = steer::ParseOp(name);
    const auto delayMs = static_cast<std::int64_t>(event.Number("ms").value_or(0));
    const auto calls = static_cast<std::int64_t>(event.Number("calls").value_or(-1));
    if (op < 0 || (steer::ConcernsNoSlot(op) && event.slot >= 0)) {
        Comment(From(event, "a slow bus for \"" + Shortened(Printable(name)) + "\"" + by +
                                ", which no scenario can set: not replayed"));
        return;
    }
    const bool ended = delayMs == 0 || calls == 0;
    m_slowBus[event.slot >= 0 ? event.slot : kSlots][op] =
        ended ? SlowBus{} : SlowBus{delayMs, calls > 0 ? calls : -1};
    std::string statement = "delay " + (event.slot >= 0 ? std::to_string(event.slot) : "all") +
                            " " + vlxsim_OpName(op) + " " + Duration(ended ? 0 : delayMs);
    if (!ended && calls > 0) {
        statement += " " + std::to_string(std::min<std::int64_t>(calls, steer::kMostCalls));
    }
    Action(ms, statement,
           From(event, ended ? "the slow bus ended" + by
                             : "a slow bus set" + by + (calls > 0 ? "" : ", for every call")));
}

void ScenarioText::Finish() {
    FlushPending(kAll);
    if (m_study.Spawns() && !m_spawned) {
        Spawn();
    }
    Fill(m_endMs);
    for (int slot = 0; slot < kSlots; ++slot) {
        for (std::size_t at = m_fillArming[slot]; at < m_study.Armings(slot).size(); ++at) {
            if (m_study.Armings(slot)[at].lastRefreshMs <= m_cursorMs) {
                CheckMargin(slot, at);
            }
        }
        CheckRefreshCount(slot, "the recording's end");
        if (m_armedEver[slot]) {
            Line("expect expiries " + std::to_string(slot) + " == " +
                     std::to_string(m_expiries[slot]) + " within " + Duration(m_toleranceMs),
                 "the recording's end, at " + Fixed(m_recording.end, 6) +
                     " s: no expiry but those it had");
        }
    }
}

}  // namespace

ScenarioStudy::ScenarioStudy(ScenarioOptions options)
    : m_options(std::move(options)), m_programPid(m_options.pid.value_or(-1)) {}

void ScenarioStudy::NoteRefusal(int line, const std::string& why) {
    if (m_refusal.empty()) {
        m_refusalLine = line;
        m_refusal = why;
    }
}

void ScenarioStudy::CloseArming(int slot, std::int64_t ms, bool expired) {
    if (m_open[slot]) {
        m_open[slot] = false;
        m_armings[slot].back().endMs = ms;
        m_armings[slot].back().expired = expired;
    }
}

// A call: the module's channels, and what a fault set on its slot did to it.
void ScenarioStudy::AddCall(const Event& event) {
    const int slot = event.slot;
    if (slot >= 0 && m_channels[slot] == 0 && Succeeded(event) && GivesChannels(event.Text("op"))) {
        m_channels[slot] = static_cast<int>(Argument(event, 2, 1, 32).value_or(0));
    }
    if (slot >= 0 && m_openFault[slot].first != 0) {
        FaultSeen& seen = m_openFault[slot].second;
        const int op = steer::ParseOp(event.Text("op"));
        if (op >= 0 && Succeeded(event)) {
            seen.worked[op] = true;
            seen.anyWorked = true;
        } else if (op >= 0 && !seen.worked[op]) {
            ++seen.failed[op];
        }
    }
}

// An arming: the program's process, the first to arm, and each of its armings.
void ScenarioStudy::AddArm(const Event& event, std::int64_t ms) {
    const int slot = event.slot;
    if (m_programPid < 0) {
        m_programPid = event.pid;
    }
    const double timeout = *event.Number("timeout_s");
    if (Replayed(event) && !IsWhole(timeout, 1, recording::kLongestTimeoutSeconds)) {
        NoteRefusal(event.line, "an arming for " + Fixed(timeout, 6) +
                                    " s, which a scenario cannot make: it arms for whole seconds");
    }
    CloseArming(slot, ms, false);
    if (event.pid == m_programPid && m_programArmedMs < 0) {
        m_programArmedMs = ms;
    }
    if (Spawns() && event.pid == m_programPid) {
        ProgramArming arming;
        arming.armMs = ms;
        arming.armLine = event.line;
        arming.timeoutMs = static_cast<std::int64_t>(timeout * 1000);
        arming.lastRefreshMs = ms;
        arming.lastRefreshLine = event.line;
        m_armings[slot].push_back(arming);
        m_open[slot] = true;
    }
}

// A refresh of the program's arming: its gap and the time it left.
void ScenarioStudy::AddRefresh(const Event& event, std::int64_t ms) {
    if (!m_open[event.slot]) {
        return;
    }
    ProgramArming& arming = m_armings[event.slot].back();
    arming.longestGapMs = std::max(arming.longestGapMs, ms - arming.lastRefreshMs);
    const double left = event.Number("left_ms").value_or(0);
    arming.leastLeftMs = arming.leastLeftMs < 0 ? left : std::min(arming.leastLeftMs, left);
    arming.lastRefreshMs = ms;
    arming.lastRefreshLine = event.line;
    ++arming.refreshes;
}

// The process of an event: when it was first seen, and whether it answered Modbus requests.
void ScenarioStudy::NoteProcess(const Event& event, std::int64_t ms) {
    if (event.pid < 0) {
        return;
    }
    m_pidSeen = m_pidSeen || event.pid == m_options.pid;
    if (m_firstMsOfPid.size() < kMostProcessesFollowed) {
        m_firstMsOfPid.emplace(event.pid, ms);
    }
    if (event.kind == EventKind::kModbus && m_servedPids.size() < kMostProcessesFollowed) {
        m_servedPids.insert(event.pid);
    }
}

void ScenarioStudy::Add(const Event& event) {
    const std::int64_t ms = Ms(event.t);
    const int slot = event.slot;
    if (NeedsSlot(event.kind) && slot < 0) {
        NoteRefusal(event.line, "\"" + event.name + "\" names no slot");
        return;
    }
    if (slot >= 0) {
        m_present[slot] = true;
    }
    NoteProcess(event, ms);
    switch (event.kind) {
        case EventKind::kCall:
            AddCall(event);
            break;
        case EventKind::kFault:
            if (slot >= 0) {
                CloseFault(slot);
                m_openFault[slot] = {event.line, FaultSeen{}};
            }
            break;
        case EventKind::kHeal:
            for (int s = 0; s < kSlots; ++s) {
                if (slot < 0 || s == slot) {
                    CloseFault(s);
                }
            }
            break;
        case EventKind::kArm:
            AddArm(event, ms);
            break;
        case EventKind::kRefresh:
            AddRefresh(event, ms);
            break;
        case EventKind::kExpire:
            CloseArming(slot, ms, true);
            break;
        case EventKind::kDisarm:
            CloseArming(slot, ms, false);
            break;
        case EventKind::kReset:
        case EventKind::kConfig:
            for (int s = 0; s < kSlots; ++s) {
                CloseArming(s, ms, false);
                if (event.kind == EventKind::kReset) {
                    CloseFault(s);
                }
            }
            break;
        default:
            break;
    }
}

void ScenarioStudy::CloseFault(int slot) {
    if (m_openFault[slot].first != 0) {
        m_faults[m_openFault[slot].first] = m_openFault[slot].second;
        m_openFault[slot].first = 0;
    }
}

const FaultSeen* ScenarioStudy::Fault(int line) const {
    const auto over = m_faults.find(line);
    if (over != m_faults.end()) {
        return &over->second;
    }
    for (const auto& [openedAt, seen] : m_openFault) {
        if (openedAt == line) {
            return &seen;
        }
    }
    return nullptr;
}

std::string ScenarioStudy::Refusal() const {
    if (!m_refusal.empty()) {
        return std::to_string(m_refusalLine) + ": " + m_refusal;
    }
    if (Spawns() && m_programPid < 0) {
        return "no process armed a slot, so none is the program's: name its process with --pid";
    }
    if (m_options.pid && !m_pidSeen) {
        return "no event of process " + std::to_string(*m_options.pid);
    }
    std::size_t length = 0;
    for (const std::string& word : m_options.program) {
        length += word.size() + 3;
    }
    if (length > kLongestCommand) {
        return "a program of over " + std::to_string(kLongestCommand) + " characters";
    }
    return "";
}

std::int64_t ScenarioStudy::SpawnMs() const {
    const auto first = m_firstMsOfPid.find(m_programPid);
    return first != m_firstMsOfPid.end() ? first->second
                                         : std::max<std::int64_t>(m_programArmedMs, 0);
}

bool ScenarioStudy::VirtualClock(const Recording& recording) const {
    // A recording of `vlxsim run` on the virtual clock names no backplane file.
    return m_options.virtualClock.value_or(recording.backplane.empty());
}

std::int64_t ScenarioStudy::ToleranceMs(const Recording& recording) const {
    // The virtual clock keeps every event to its moment; the real one does not, whichever
    // side of the replay it is on.
    return m_options.toleranceMs.value_or(
        recording.backplane.empty() && VirtualClock(recording) ? 0 : kRealClockToleranceMs);
}

std::string ScenarioStudy::Modules() const {
    std::string modules;
    for (int slot = 0; slot < kSlots; ++slot) {
        if (m_present[slot]) {
            modules += (modules.empty() ? "" : ",") + std::to_string(slot) + ":" +
                       std::to_string(m_channels[slot] != 0 ? m_channels[slot] : 32);
        }
    }
    return modules;
}

bool ScenarioStudy::Write(const Recording& recording, std::ostream& out) const {
    ScenarioText text(*this, recording, out);
    text.Header();
    std::string why;
    const bool read = recording.ForEachEvent([&](const Event& event) { text.Take(event); }, &why);
    text.Finish();
    return read && static_cast<bool>(out);
}

bool WriteScenario(const Recording& recording, const ScenarioStudy* study, std::ostream& out) {
    if (study != nullptr) {
        return study->Write(recording, out);
    }
    ScenarioStudy own{ScenarioOptions{}};
    std::string why;
    if (!recording.ForEachEvent([&](const Event& event) { own.Add(event); }, &why) ||
        !own.Refusal().empty()) {
        return false;
    }
    return own.Write(recording, out);
}

}  // namespace vlxsim::cli::exporting
