#pragma once
// One module and its watchdog, as the state diagram in README.md draws them:
//
//   OFF ──Arm──▶ RUNNING ──RunOutIfDue / Expire──▶ EXPIRED ──Arm──▶ RUNNING
//    ▲              │ ▲ Refresh                        │
//    └──TurnOff─────┘ └─┘                              └──TurnOff──▶ OFF
//
// A record comes from the shared file, which anyone can write: every function checks what it
// reads, and a record that is not Sound() is used by none of them.

#include <cstdint>

#include "vlxsim/SharedState.h"

namespace vlxsim::watchdog {

// The record can be used: presence, channel count, state and timeout are in range.
bool Sound(const ModuleRecord& module);

void PowerOn(ModuleRecord& module, bool present, int channels);

// OFF, RUNNING or EXPIRED ──▶ RUNNING: a new countdown, the latched timeout cleared. The
// outputs keep what they hold until written.
void Arm(ModuleRecord& module, std::int32_t timeoutSeconds, std::int64_t now);
// Any state ──▶ OFF: the outputs are free again; the latched timeout stays until the next arming.
void TurnOff(ModuleRecord& module);
// RUNNING ──▶ RUNNING with a new deadline; false in any other state.
bool Refresh(ModuleRecord& module, std::int64_t now);
// RUNNING ──▶ EXPIRED: the outputs take the safe value, the timeout latches, and with the
// interrupt on an interrupt is raised. False when the watchdog was not running.
bool Expire(ModuleRecord& module);
// Expire() once the deadline has passed.
bool RunOutIfDue(ModuleRecord& module, std::int64_t now);

// In EXPIRED the outputs hold the safe value: the write fails.
bool WriteOutputs(ModuleRecord& module, std::uint32_t value);
void WriteSafeValue(ModuleRecord& module, std::uint32_t value);
// The slot's timeout interrupt, a setting of the module in any state.
void SetInterrupt(ModuleRecord& module, bool on);

// The deadline of a running watchdog, never later than one timeout from now; INT64_MAX otherwise.
std::int64_t Deadline(const ModuleRecord& module, std::int64_t now);
// Until the deadline, from 0 to one timeout; 0 unless running.
std::int64_t TimeLeftNs(const ModuleRecord& module, std::int64_t now);
// The watchdog status word, as vlx_GetModuleWDTStatus reports it.
std::uint32_t StatusWord(const ModuleRecord& module);

}  // namespace vlxsim::watchdog
