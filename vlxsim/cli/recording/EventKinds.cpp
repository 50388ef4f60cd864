/*
 * Describes each kind of recording line as one row of a constant table, and looks rows up for the
 * code that writes and reads recordings. The rows point at the field arrays above them, which say
 * where a value comes from in the ring's event and what bounds a reader holds it to. A row is
 * found by its enumerator, by its name in the file, or by the ring's own number for the event.
 * Everything is fixed at compile time, so the lookups need no setup and share no changing state.
 */
#include "vlxsim/cli/recording/EventKinds.h"

#include <iterator>

#include "vlxsim/vlxsim.h"

namespace vlxsim::cli::recording {
namespace {

constexpr Field kCall[] = {{"op", Form::kOp, 0, Check::kNone, 0, 0},
                           {"args", Form::kArgs, 0, Check::kNone, 0, 0},
                           {"result", Form::kResult, 0, Check::kNone, 0, 0}};
// The low bound of 1e-6 refuses a timeout of zero, while a safe value of 0 is accepted.
constexpr Field kArm[] = {
    {"timeout_s", Form::kWhole, 0, Check::kNumber, 1e-6, kLongestTimeoutSeconds},
    {"safe", Form::kWhole, 1, Check::kWholeNumber, 0, kMostMask}};
// The time left is measured before the deadline; a refresh after it is an expiry's.
constexpr Field kRefresh[] = {
    {"left_ms", Form::kMilliseconds, 0, Check::kNumber, 0, kMostMagnitude}};
// The low bound is negative, so an expiry stamped slightly ahead of its deadline still passes.
// 1500000 ns in the event stands for 1.5 ms here.
constexpr Field kExpire[] = {
    {"late_ms", Form::kMilliseconds, 0, Check::kNumber, -kMostMagnitude, kMostMagnitude}};
constexpr Field kOutputs[] = {{"from", Form::kWhole, 0, Check::kWholeNumber, 0, kMostMask},
                              {"to", Form::kWhole, 1, Check::kWholeNumber, 0, kMostMask},
                              {"cause", Form::kCause, 2, Check::kPresent, 0, 0}};
constexpr Field kInterrupt[] = {
    {"latency_ms", Form::kMilliseconds, 0, Check::kNumber, -kMostMagnitude, kMostMagnitude}};
// The peer takes values[0] and values[1], so the unit starts at 2. Follower::LeaveOutServedReads
// reads the peer and the function (values[3]) by the same indexes directly, so a change of layout
// must be made in both.
constexpr Field kModbus[] = {{"peer", Form::kPeer, 0, Check::kNone, 0, 0},
                             {"unit", Form::kWhole, 2, Check::kNone, 0, 0},
                             {"function", Form::kWhole, 3, Check::kNone, 0, 0},
                             {"address", Form::kWhole, 4, Check::kNone, 0, 0},
                             {"count", Form::kWhole, 5, Check::kNone, 0, 0},
                             {"exception", Form::kWhole, 6, Check::kNone, 0, 0}};
// A slow bus for the operation: its milliseconds (0: ended) and the calls it takes (-1: every
// call until healed).
constexpr Field kDelay[] = {
    {"op", Form::kOp, 0, Check::kPresent, 0, 0},
    {"ms", Form::kWhole, 0, Check::kWholeNumber, 0, VLXSIM_LONGEST_DELAY_MS},
    {"calls", Form::kWhole, 1, Check::kWholeNumber, VLXSIM_EVERY_CALL, 2147483647.0}};
constexpr Field kLost[] = {{"count", Form::kNone, 0, Check::kWholeNumber, 0, kMostMagnitude}};

// A scenario's expectation, as `vlxsim run --record` decided it (`found` is kept, unchecked).
constexpr Field kExpect[] = {{"line", Form::kNone, 0, Check::kWholeNumber, 1, 2147483647.0},
                             {"text", Form::kNone, 0, Check::kPresent, 0, 0},
                             {"held", Form::kNone, 0, Check::kBoolean, 0, 0}};

// Taking the array by reference lets N be deduced, so a row's count follows its array; rows
// without fields give nullptr and 0 by hand.
template <std::size_t N>
constexpr int Count(const Field (&)[N]) {
    return static_cast<int>(N);
}

// In the order of EventKind.
constexpr KindInfo kKinds[] = {
    {EventKind::kUnknown, "?", 0, false, nullptr, 0},
    {EventKind::kStart, "start", 0, false, nullptr, 0},
    {EventKind::kCall, "call", VLXSIM_EVENT_CALL, true, kCall, Count(kCall)},
    {EventKind::kArm, "arm", VLXSIM_EVENT_ARM, true, kArm, Count(kArm)},
    {EventKind::kDisarm, "disarm", VLXSIM_EVENT_DISARM, true, nullptr, 0},
    {EventKind::kRefresh, "refresh", VLXSIM_EVENT_REFRESH, true, kRefresh, Count(kRefresh)},
    {EventKind::kExpire, "expire", VLXSIM_EVENT_EXPIRE, true, kExpire, Count(kExpire)},
    {EventKind::kOutputs, "outputs", VLXSIM_EVENT_OUTPUTS, true, kOutputs, Count(kOutputs)},
    {EventKind::kInterrupt, "interrupt", VLXSIM_EVENT_INTERRUPT, true, kInterrupt,
     Count(kInterrupt)},
    {EventKind::kFault, "fault", VLXSIM_EVENT_FAULT, true, nullptr, 0},
    {EventKind::kHeal, "heal", VLXSIM_EVENT_HEAL, true, nullptr, 0},
    {EventKind::kDelay, "delay", VLXSIM_EVENT_DELAY, true, kDelay, Count(kDelay)},
    {EventKind::kConfig, "config", VLXSIM_EVENT_CONFIG, true, nullptr, 0},
    {EventKind::kReset, "reset", VLXSIM_EVENT_RESET, false, nullptr, 0},
    {EventKind::kModbus, "modbus", VLXSIM_EVENT_MODBUS, false, kModbus, Count(kModbus)},
    {EventKind::kLost, "lost", 0, false, kLost, Count(kLost)},
    {EventKind::kBackplane, "backplane", 0, false, nullptr, 0},
    {EventKind::kExpect, "expect", 0, false, kExpect, Count(kExpect)},
    {EventKind::kEnd, "end", 0, false, nullptr, 0},
};

// With kArm and kDisarm swapped, row 3 would hold kind 4 and the build would stop.
constexpr bool InKindOrder() {
    for (std::size_t i = 0; i < std::size(kKinds); ++i) {
        if (static_cast<std::size_t>(kKinds[i].kind) != i) {
            return false;
        }
    }
    // A row missing from the end passes the loop, so the size is checked too: kEnd is 18, and 19
    // rows are needed. This relies on kEnd staying the last enumerator.
    return static_cast<std::size_t>(EventKind::kEnd) + 1 == std::size(kKinds);
}
static_assert(InKindOrder(), "kKinds is looked up by EventKind");

}  // namespace

const KindInfo& InfoOf(EventKind kind) {
    // Indexes without a range check, so the kind must be one of the enumerators.
    return kKinds[static_cast<int>(kind)];
}

EventKind KindNamed(std::string_view name) {
    for (const KindInfo& info : kKinds) {
        // The match is exact and case-sensitive, so "Call" comes back as kUnknown.
        if (info.kind != EventKind::kUnknown && name == info.name) {
            return info.kind;
        }
    }
    return EventKind::kUnknown;
}

const KindInfo* InfoOfRingKind(int ringKind) {
    for (const KindInfo& info : kKinds) {
        // Zero marks rows with no ring event behind them; without this test, a ring kind of 0
        // would match the "?" row.
        if (info.ringKind != 0 && info.ringKind == ringKind) {
            return &info;
        }
    }
    return nullptr;
}

}  // namespace vlxsim::cli::recording
