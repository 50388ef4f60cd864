/*
 * Judges a scenario's expectations by letting time pass in the host and comparing what a slot
 * shows with what the statement asks for. Start takes the baselines; the host then calls Sample at
 * each look, which copies counters into the slot histories and drains the event rings into
 * callback counts and expiries. Check picks a method by verb, and each but the margin check waits
 * through Within or PassTime, judging recorded state or a fresh read through the handle. Start
 * must come before Check, as times and counts are relative to it. The seen counters keep an event
 * from satisfying two checks of one kind.
 */
#include "vlxsim/cli/run/Expectations.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>

#include "vlxsim/cli/run/ScenarioParser.h"
#include "vlxsim/cli/steer/Vocabulary.h"

namespace vlxsim::cli::run {
namespace {

using steer::Hex;
using steer::WatchdogStateName;

std::string Duration(std::int64_t ms) {
    return std::to_string(ms) + " ms";
}

std::string StatusText(std::uint32_t word) {
    const std::string bits = steer::StatusBitNames(word, false);
    char text[48];
    std::snprintf(text, sizeof text, "0x%" PRIx32 " (%s)", word,
                  bits.empty() ? "none" : bits.c_str());
    return text;
}

// The watchdog's state as its status word tells it, which every backend gives alike.
std::int64_t StateOf(std::uint32_t status) {
    // The enabled bit is looked at first, so a word with safe outputs but no enabled bit is off,
    // not expired.
    if (!(status & VLXSIM_STATUS_ENABLED)) {
        return VLXSIM_WDT_OFF;
    }
    return (status & VLXSIM_STATUS_SAFE_OUTPUTS) ? VLXSIM_WDT_EXPIRED : VLXSIM_WDT_RUNNING;
}

// Keeps three decimals so that a miss of less than a millisecond still shows: 1234567 ns gives
// "1.235 ms".
std::string Ms(std::int64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(ns) / 1e6);
    return text;
}

}  // namespace

bool Expectations::Foreign() const {
    // An empty target is this machine's backplane, and a served one has it behind it, so both can
    // be looked at directly as well as through the handle.
    return !m_target.empty() && !ServedTarget(m_target);
}

void Expectations::Start(std::int64_t startNs) {
    // Must be set before Sample, which stamps what it finds with NowMs, and that counts from here.
    m_startNs = startNs;
    // When this stays false, no events are taken: the program's callback counts and the expiries
    // CheckExpiry waits for do not grow.
    m_eventsFollowed = !Foreign() && vlxsim_EventsStart(&m_cursor, 0) != 0;
    Sample();  // what was there before is no event of the checks
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        // The Sample above took counts left from before as changes and stamped them with the
        // present time; those stamps are dropped while the counts stay as baselines.
        m_history[slot].refreshTimesMs.clear();
        m_history[slot].lastExpiryMs = -1;
        // Two copies of one baseline: the seen one moves on with each raised check that holds, the
        // one at start stays for the message of CheckInterrupt.
        m_raisedSeen[slot] = m_history[slot].interrupts;
        m_raisedAtStart[slot] = m_history[slot].interrupts;
        m_expiriesAtStart[slot] = m_history[slot].expiries;
        m_refreshesAtStart[slot] = m_history[slot].refreshes;
    }
}

void Expectations::Sample() {
    // The histories and deadlines then stay as they are, and checks built on them see no change.
    if (Foreign()) {
        return;
    }
    const std::int64_t now = NowMs();
    // Built anew at each look, so a watchdog that was stopped or has expired drops out of the
    // list.
    m_runningDeadlinesNs.clear();
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        vlxsim_ModuleState module{};
        if (!vlxsim_ReadModule(slot, &module)) {
            continue;
        }
        if (module.wdtState == VLXSIM_WDT_RUNNING) {
            m_runningDeadlinesNs.push_back(module.deadlineNs);
        }
        SlotHistory& history = m_history[slot];
        // Compared for difference, not by how much: several refreshes between two looks leave one
        // time, that of the look. The gaps in CheckRefreshed are therefore as fine as the host's
        // looks are frequent.
        if (module.refreshes != history.refreshes) {
            history.refreshes = module.refreshes;
            history.refreshTimesMs.push_back(now);
        }
        if (module.expiries != history.expiries) {
            history.expiries = module.expiries;
            history.lastExpiryMs = now;
        }
        history.interrupts = module.interrupts;
    }
    TakeCallbackEvents();
}

// The rings' interrupt events, each written as a callback starts by the process that runs it:
// the callbacks of the program under test that ran since the last look.
void Expectations::TakeCallbackEvents() {
    if (!m_eventsFollowed) {
        return;
    }
    std::array<vlxsim_Event, 64> events{};
    // At most 64 batches of 64, 4096 events, are taken in one look, so a busy writer cannot hold
    // the loop here. The cursor keeps the place for the next look.
    for (int read = 0; read < 64; ++read) {
        const int got =
            vlxsim_EventsRead(&m_cursor, events.data(), static_cast<int>(events.size()));
        for (int i = 0; i < got; ++i) {
            const vlxsim_Event& event = events[static_cast<std::size_t>(i)];
            // The slot indexes the per-slot arrays below, so an event without a slot in range must
            // be skipped before it is used.
            if (event.slot < 0 || event.slot >= VLXSIM_SLOTS) {
                continue;
            }
            const auto slot = static_cast<std::size_t>(event.slot);
            // Counted apart from the chain below: if the host also holds this process to be under
            // test, one event counts in both totals.
            if (event.kind == VLXSIM_EVENT_INTERRUPT && event.pid == getpid()) {
                ++m_ownCallbackEvents[slot];
            }
            if (event.kind == VLXSIM_EVENT_INTERRUPT && m_host.UnderTest(event.pid)) {
                ++m_programCallbacks[slot];
            } else if (event.kind == VLXSIM_EVENT_ARM) {
                // In seconds, as CheckExpiry multiplies it by 1'000'000'000.
                m_timeoutS[slot] = event.values[0];
                m_lastRefreshNs[slot] = event.timeNs;  // arming sets the first deadline
            } else if (event.kind == VLXSIM_EVENT_REFRESH) {
                // Only the time changes; the timeout of the last arming still applies to the new
                // deadline.
                m_lastRefreshNs[slot] = event.timeNs;
            } else if (event.kind == VLXSIM_EVENT_EXPIRE && m_lastRefreshNs[slot] >= 0) {
                // The refresh time and timeout are copied as they stand at this point in the event
                // order, so a later refresh or arming does not alter the deadline this expiry is
                // judged by. An expiry with no arming or refresh seen before it (-1) has no known
                // deadline and is left out.
                m_expiries[slot].push_back({event.timeNs, m_lastRefreshNs[slot], m_timeoutS[slot]});
            }
        }
        // A batch that is not full means the rings are drained for now.
        if (got < static_cast<int>(events.size())) {
            break;
        }
    }
}

std::optional<std::int32_t> Expectations::Channels(int slot) {
    if (!Foreign()) {
        vlxsim_ModuleState module{};
        if (vlxsim_ReadModule(slot, &module) && module.present) {
            return module.channels;
        }
        return std::nullopt;
    }
    // There is no module state to ask, so the width is found by trying reads, widest first; the
    // first that succeeds is taken. Each call can cost three reads on the connection.
    for (const std::int32_t channels : {32, 16, 8}) {
        std::uint32_t value = 0;
        if (vlx_ReadDO(*m_handle, slot, channels, &value)) {
            return channels;
        }
    }
    return std::nullopt;
}

// The fault counts still to come for the operation on the slot, its own and any slot's.
std::pair<std::int32_t, std::int32_t> Expectations::FaultsLeft(int slot, int op) const {
    // The operation indexes both arrays, so it must lie from 0 to below VLXSIM_OP_COUNT. When the
    // counts cannot be read the answer is zeros, which WhyReadFailed takes as no fault.
    std::int32_t own[VLXSIM_OP_COUNT] = {};
    std::int32_t any[VLXSIM_OP_COUNT] = {};
    if (Foreign() || !vlxsim_ReadFaults(slot, own) || !vlxsim_ReadFaults(VLXSIM_ALL_SLOTS, any)) {
        return {0, 0};
    }
    return {own[op], any[op]};
}

// A device's connection that failed a call is lost, and so is every call on its handle:
// the run opens another for what comes next, as a program would.
void Expectations::ReconnectAfterFailure() {
    // Without a target the handle is kept, as there is no device connection to lose. Otherwise the
    // new handle is written through the pointer, so the owner of the handle sees it too.
    if (m_target.empty()) {
        return;
    }
    if (*m_handle != 0) {
        uart_Close(*m_handle);
    }
    *m_handle = uart_Open("");
}

// Why a read of the slot failed, as far as the backplane tells.
std::string Expectations::WhyReadFailed(int slot, int op,
                                        std::pair<std::int32_t, std::int32_t> faults) {
    const std::string name = "the read failed: ";
    // The counts are read again and set against those from before the read; a drop shows that the
    // failure used a fault up.
    const std::pair<std::int32_t, std::int32_t> after = FaultsLeft(slot, op);
    const auto fired = [](std::int32_t before, std::int32_t now) {
        // A count going from 2 to 1 has fired and one staying at 2 has not; a negative count is
        // taken as fired without any drop.
        return before != 0 && (before < 0 || now < before);
    };
    if (fired(faults.first, after.first) || fired(faults.second, after.second)) {
        return name + "a fail fault on " + vlxsim_OpName(op);
    }
    vlxsim_ModuleState module{};
    // Looked at after the faults, so an injected failure is named even when the slot is also empty
    // or failing.
    if (!Foreign() && vlxsim_ReadModule(slot, &module)) {
        if (!module.present) {
            return name + "no module in slot " + std::to_string(slot);
        }
        if (module.failing) {
            return name + "slot " + std::to_string(slot) + " fails every call";
        }
    }
    return name + (m_target.empty() ? "the library refused it" : "no answer from " + m_target);
}

// The status word, or none when the read failed (and why): the library's status read that
// says whether it read, as the operation's 0 is a failure and a watchdog that is off alike.
std::optional<std::uint32_t> Expectations::ReadStatus(int slot, std::string* why) {
    // Taken before the read, or WhyReadFailed would have nothing to compare the later counts with.
    const std::pair<std::int32_t, std::int32_t> faults = FaultsLeft(slot, VLXSIM_OP_GET_WDT_STATUS);
    std::uint32_t word = 0;
    if (vlxsim_ReadWDTStatus(*m_handle, slot, &word)) {
        return word;
    }
    *why = WhyReadFailed(slot, VLXSIM_OP_GET_WDT_STATUS, faults);
    ReconnectAfterFailure();
    return std::nullopt;
}

// The outputs, or none when the read failed (and why).
std::optional<std::uint32_t> Expectations::ReadOutputs(int slot, std::string* why) {
    const std::pair<std::int32_t, std::int32_t> faults = FaultsLeft(slot, VLXSIM_OP_READ_DO);
    std::uint32_t value = 0;
    // A slot whose width is unknown is not read at all, and the message then names the missing
    // module.
    const std::optional<std::int32_t> channels = Channels(slot);
    if (channels && vlx_ReadDO(*m_handle, slot, *channels, &value)) {
        return value;
    }
    *why = channels ? WhyReadFailed(slot, VLXSIM_OP_READ_DO, faults)
                    : "the read failed: no module in slot " + std::to_string(slot);
    ReconnectAfterFailure();
    return std::nullopt;
}

bool Expectations::Within(const Statement& statement, const std::function<bool()>& holds) {
    // The flag means something only during the wait, when the host can ask ReadFailed between
    // looks; it is cleared on both sides so that no earlier failure leaks into another wait.
    m_readFailed = false;
    const bool held = m_host.PassTime(NowMs() + statement.withinMs, holds, true);
    m_readFailed = false;
    return held;
}

// The next expiry comes, while the watchdog runs and up to D past its deadline, and within
// D of the deadline the refresh before it set (its time and the timeout of the arming, as
// the events say).
bool Expectations::CheckExpiry(const Statement& statement, Finding* finding) {
    const int slot = statement.slot;
    finding->expected = "an expiry within " + Duration(statement.withinMs) +
                        " of the deadline the last refresh set";
    std::vector<Expiry>& expiries = m_expiries[slot];
    std::size_t& seen = m_expiriesSeen[slot];
    // Compares with the expiries already used, so one that came between two checks satisfies the
    // next one without a wait.
    const auto came = [&] { return expiries.size() > seen; };
    // D past the deadline as it stands, while the watchdog runs; a refresh moves it on.
    const auto deadlineAndD = [&]() -> std::optional<std::int64_t> {
        vlxsim_ModuleState module{};
        if (!vlxsim_ReadModule(slot, &module) || module.wdtState != VLXSIM_WDT_RUNNING) {
            return std::nullopt;
        }
        // Rounded up to a whole millisecond, so the wait does not end before the deadline plus D.
        // A deadline 2000000001 ns after the start with D of 50 ms gives 2001 + 50 = 2051.
        return (module.deadlineNs - m_startNs + 999'999) / 1'000'000 + statement.withinMs;
    };
    // With no running watchdog INT64_MIN loses to the other bound, and the wait is D from now.
    std::int64_t untilMs =
        std::max(NowMs() + statement.withinMs, deadlineAndD().value_or(INT64_MIN));
    // Each round waits for the limit known so far. If a refresh has meanwhile moved the deadline,
    // the limit grows and the wait goes on; if it has not grown, the watchdog no longer runs or a
    // stop has come, the check fails.
    while (!m_host.PassTime(untilMs, came, true)) {
        const std::optional<std::int64_t> later = deadlineAndD();
        if (m_host.StopHasCome() || !later || *later <= untilMs) {
            finding->found = "no expiry";
            return false;
        }
        untilMs = *later;
    }
    // Uses up one expiry, even if it then proves too early or too late; the next check looks at
    // the one after it.
    const Expiry& expiry = expiries[seen++];
    // Negative when it came early. With a refresh at 1.000 s, a timeout of 2 s and an expiry at
    // 3.012 s this is 12 ms, which holds for D of 20 ms and fails for 10 ms.
    const std::int64_t afterNs =
        expiry.atNs - (expiry.lastRefreshNs + expiry.timeoutS * 1'000'000'000);
    finding->found = "it expired " + Ms(afterNs < 0 ? -afterNs : afterNs) +
                     (afterNs < 0 ? " before" : " after") + " the deadline, " +
                     std::to_string(expiry.timeoutS) + " s after the last refresh";
    return afterNs <= statement.withinMs * 1'000'000 && -afterNs <= statement.withinMs * 1'000'000;
}

bool Expectations::CheckOutputs(const Statement& statement, Finding* finding) {
    const int slot = statement.slot;
    const auto wanted = static_cast<std::uint32_t>(statement.value);
    finding->expected = "outputs " + Hex(wanted);
    return Within(statement, [&] {
        // Each look overwrites what was found, so a check that fails reports the last look: a
        // value or the reason the read failed.
        const std::optional<std::uint32_t> value = ReadOutputs(slot, &finding->found);
        m_readFailed = !value;
        if (value) {
            finding->found = "outputs " + Hex(*value);
        }
        // An empty optional equals no value, so a failed read never matches, not even when 0 is
        // wanted.
        return value == wanted;
    });
}

bool Expectations::CheckStatus(const Statement& statement, Finding* finding) {
    const int slot = statement.slot;
    const auto wanted = static_cast<std::uint32_t>(statement.value);
    finding->expected = "status " + StatusText(wanted);
    return Within(statement, [&] {
        const std::optional<std::uint32_t> word = ReadStatus(slot, &finding->found);
        m_readFailed = !word;
        if (word) {
            finding->found = "status " + StatusText(*word);
        }
        // The whole word has to match; one extra bit set makes the check fail.
        return word == wanted;
    });
}

bool Expectations::CheckState(const Statement& statement, Finding* finding) {
    const int slot = statement.slot;
    finding->expected = WatchdogStateName(statement.value);
    return Within(statement, [&] {
        const std::optional<std::uint32_t> word = ReadStatus(slot, &finding->found);
        m_readFailed = !word;
        if (!word) {
            return false;
        }
        // Derived from the word read through the handle, not from the module state, so it works
        // for a foreign target as well.
        const std::int64_t state = StateOf(*word);
        finding->found = WatchdogStateName(state);
        return state == statement.value;
    });
}

bool Expectations::CheckRefreshed(const Statement& statement, Finding* finding) {
    const int slot = statement.slot;
    finding->expected =
        "a refresh at least every " + Duration(statement.ms) + " for " + Duration(statement.forMs);
    const std::int64_t start = NowMs();
    // No condition is given, so the span runs its full length unless a stop ends it; the end is
    // therefore read from the clock.
    m_host.PassTime(start + statement.forMs, nullptr, false);
    const std::int64_t end = NowMs();
    std::int64_t last = start;
    std::int64_t longest = 0;
    // Gaps run from the start to the first refresh, between refreshes, and from the last one to
    // the end. Over 1000 ms with refreshes at 300, 550 and 900 they are 300, 250, 350 and 100, so
    // the longest is 350. With no refresh, the gap is the whole span.
    for (const std::int64_t at : m_history[slot].refreshTimesMs) {
        if (at > start && at <= end) {
            longest = std::max(longest, at - last);
            last = at;
        }
    }
    longest = std::max(longest, end - last);
    finding->found = "the longest gap was " + Duration(longest);
    return longest <= statement.ms;
}

bool Expectations::CheckMargin(const Statement& statement, Finding* finding) {
    finding->expected = "a least margin of " + Duration(statement.ms) + " or more";
    vlxsim_ModuleState module{};
    // Judged at once, without waiting; a negative margin stands for no refresh yet.
    if (!vlxsim_ReadModule(statement.slot, &module) || module.leastMarginMs < 0) {
        finding->found = "no refresh since arming";
        return false;
    }
    finding->found = "a least margin of " + Duration(module.leastMarginMs);
    return module.leastMarginMs >= statement.ms;
}

bool Expectations::CheckNoExpiry(const Statement& statement, Finding* finding) {
    const int slot = statement.slot;
    finding->expected = "no expiry for " + Duration(statement.forMs);
    const std::uint64_t before = m_history[slot].expiries;
    const std::int64_t start = NowMs();
    // Idling must not end this wait, because nothing happening is just what is hoped for. The time
    // in the message is that of the look that noticed the expiry, counted from the start of this
    // check.
    const bool expired = m_host.PassTime(
        start + statement.forMs, [&] { return m_history[slot].expiries != before; }, false);
    finding->found = expired ? "it expired after " + Duration(m_history[slot].lastExpiryMs - start)
                             : "no expiry";
    return !expired;
}

bool Expectations::CheckInterrupt(const Statement& statement, Finding* finding) {
    const int slot = statement.slot;
    // A callback of the program under test ran; in a scenario that spawned none,
    // the scenario's own or another process's. Each counts once.
    finding->expected =
        std::string(!m_host.ProgramsStarted() ? "a callback"
                                              : "a callback of the program under test") +
        " on slot " + std::to_string(slot) + " within " + Duration(statement.withinMs);
    const auto own = [&] {
        // Once programs were started this returns the seen count itself, so the comparison below
        // cannot hold and the scenario's own callbacks do not count.
        return !m_host.ProgramsStarted() ? m_host.OwnCallbacks(slot) : m_callbacksSeen[slot];
    };
    const bool ran = Within(statement, [&] {
        return m_programCallbacks[slot] > m_programCallbacksSeen[slot] ||
               own() > m_callbacksSeen[slot];
    });
    if (!ran) {
        // Counted from Start, not from the last check, to tell a callback that did not run from an
        // interrupt that was not raised.
        const std::uint64_t raised = m_history[slot].interrupts - m_raisedAtStart[slot];
        finding->found = raised == 0
                             ? "none, and the backplane raised no interrupt"
                             : "none, though the backplane raised " + std::to_string(raised) +
                                   (raised == 1 ? " interrupt" : " interrupts") +
                                   " on the slot in the scenario";
        return false;
    }
    // All callbacks so far are used up together: if three ran before this check, the next one
    // needs a fourth. The maximum below keeps the own count from going back.
    m_programCallbacksSeen[slot] = m_programCallbacks[slot];
    m_callbacksSeen[slot] = std::max(m_callbacksSeen[slot], own());
    finding->found = "a callback ran";
    return true;
}

bool Expectations::CheckRaised(const Statement& statement, Finding* finding) {
    const int slot = statement.slot;
    finding->expected = "the backplane to raise an interrupt on slot " + std::to_string(slot) +
                        " within " + Duration(statement.withinMs);
    finding->found = "none";
    std::uint64_t& seen = m_raisedSeen[slot];
    if (!Within(statement, [&] { return m_history[slot].interrupts > seen; })) {
        return false;
    }
    // Takes in every interrupt raised so far. This count is apart from that of callbacks, so one
    // interrupt can satisfy both a raised and a callback check.
    seen = m_history[slot].interrupts;
    finding->found = "an interrupt raised";
    return true;
}

// The count of expiries or of refreshes since the scenario started.
bool Expectations::CheckCount(const Statement& statement, Finding* finding) {
    const int slot = statement.slot;
    const bool expiries = statement.verb == Verb::kExpectExpiries;
    const auto noun = [&](std::uint64_t count) {
        return std::to_string(count) + (expiries ? (count == 1 ? " expiry" : " expiries")
                                                 : (count == 1 ? " refresh" : " refreshes"));
    };
    finding->expected = noun(static_cast<std::uint64_t>(statement.value)) + " since the start";
    // The count must be equal, not at least: with 5 at the start and 3 wanted, it holds at a total
    // of 8 but not at 9.
    return Within(statement, [&] {
        const std::uint64_t count = expiries ? m_history[slot].expiries - m_expiriesAtStart[slot]
                                             : m_history[slot].refreshes - m_refreshesAtStart[slot];
        finding->found = noun(count);
        return count == static_cast<std::uint64_t>(statement.value);
    });
}

bool Expectations::Checks(Verb verb) {
    // Rests on the order of the enum: a verb from kExpectOutputs on counts as a check here, so a
    // new one also needs a case in Check.
    return verb >= Verb::kExpectOutputs && verb != Verb::kExpectLine && verb != Verb::kExpectExit;
}

bool Expectations::Check(const Statement& statement, Finding* finding) {
    switch (statement.verb) {
        case Verb::kExpectOutputs:
            return CheckOutputs(statement, finding);
        case Verb::kExpectStatus:
            return CheckStatus(statement, finding);
        case Verb::kExpectState:
            return CheckState(statement, finding);
        case Verb::kExpectRefreshed:
            return CheckRefreshed(statement, finding);
        case Verb::kExpectMargin:
            return CheckMargin(statement, finding);
        case Verb::kExpectNoExpiry:
            return CheckNoExpiry(statement, finding);
        case Verb::kExpectInterrupt:
            return CheckInterrupt(statement, finding);
        case Verb::kExpectRaised:
            return CheckRaised(statement, finding);
        case Verb::kExpectExpiry:
            return CheckExpiry(statement, finding);
        case Verb::kExpectExpiries:
        case Verb::kExpectRefreshes:
            return CheckCount(statement, finding);
        // Fails without filling in the finding, so callers should ask Checks first.
        default:
            return false;
    }
}

}  // namespace vlxsim::cli::run
