#include "vlxsim/LocalBackend.h"

#include "vlxsim/Delays.h"
#include "vlxsim/HeldSlot.h"
#include "vlxsim/Library.h"
#include "vlxsim/Watchdog.h"

namespace vlxsim {
namespace {

// The module in the slot, if the slot holds one whose record can be used.
ModuleRecord* FindModule(SharedState& state, std::int32_t slot) {
    if (slot < 0 || slot >= kSlots || !state.modules[slot].present ||
        !watchdog::Sound(state.modules[slot])) {
        return nullptr;
    }
    return &state.modules[slot];
}

// An injected fault takes this call; a countdown is used up by it. Under the slot's lock: the
// counts for any slot are shared with calls on the others.
bool Faulted(SharedState& state, std::int32_t slot, vlxsim_Op op) {
    if (slot >= 0 && slot < kSlots) {
        ModuleRecord& module = state.modules[slot];
        if (module.failing) {
            return true;
        }
        if (module.failNext[op] > 0) {
            --module.failNext[op];
            return true;
        }
    }
    return UseUpOne(state.failNextAnySlot[op]);
}

// A call that needs the backplane but no module (unregistering) fails when the backplane
// cannot be used or a fault takes it.
bool BackplaneRefuses(std::int32_t slot, vlxsim_Op op) {
    if (HeldSlot::Current() != nullptr) {
        return true;  // unregistering waits for a callback, which may wait for the slot held
    }
    std::int64_t delayMs = 0;
    bool refused = true;
    {
        Backplane::Lock lock(Library::Get().Plane(), slot);
        if (lock) {
            delayMs = TakeDelayMs(lock.state(), slot, op);
            refused = Faulted(lock.state(), slot, op);
        }
    }
    SlowDown(delayMs);
    return refused;
}

// Opening and closing a connection touch no module and lock nothing: a fault pending for them
// is used up with an atomic operation.
bool ConnectionRefused(vlxsim_Op op) {
    Backplane& backplane = Library::Get().Plane();
    if (!backplane.Usable()) {
        return true;
    }
    if (!backplane.AnySlotFaultPending(op)) {
        return false;  // the common case, at the cost of one look
    }
    SlowDown(backplane.TakeAnySlotDelayMs(op));
    return backplane.UseUpAnySlotFault(op);
}

// Runs an operation on the module in the slot, under the slot's lock, after recording the
// slot's expiries that are due. Fails without a usable backplane or module, with a channel
// count other than the module's (when one is given), or with an injected fault.
template <class Body>
std::int32_t OnModule(Backplane::Lock& lock, vlxsim_Op op, std::int32_t slot,
                      const std::int32_t* channels, Body body, std::int64_t* delayMs) {
    const std::int64_t now = Library::Get().Plane().Settle(lock);
    SharedState& state = lock.state();
    *delayMs = TakeDelayMs(state, slot, op);
    ModuleRecord* module = FindModule(state, slot);
    if (module == nullptr || (channels != nullptr && *channels != module->channels) ||
        Faulted(state, slot, op)) {
        return 0;
    }
    return body(*module, now, lock);
}

// OnModule with the slot's lock: the one this thread holds for vlxsim_WithSlot's work, or its
// own. Work holding one slot takes no other: whole-backplane work takes them in slot order.
template <class Body>
std::int32_t WithModule(vlxsim_Op op, std::int32_t slot, const std::int32_t* channels, Body body) {
    if (slot < 0 || slot >= kSlots) {
        return 0;  // no module there, and no slot's lock to take
    }
    std::int64_t delayMs = 0;
    if (Backplane::Lock* held = HeldSlot::Current()) {
        if (held->Slot() != slot) {
            return 0;
        }
        const std::int32_t result = OnModule(*held, op, slot, channels, body, &delayMs);
        HeldSlot::OweDelay(delayMs);  // waited for once the work lets the slot go
        return result;
    }
    std::int32_t result = 0;
    {
        Backplane::Lock lock(Library::Get().Plane(), slot);
        if (!lock) {
            return 0;
        }
        result = OnModule(lock, op, slot, channels, body, &delayMs);
    }
    // A slow bus answers late, and holds up no other call on the slot meanwhile.
    SlowDown(delayMs);
    return result;
}

// A read of the DO value or the safe value, unless a fault says to report success and store
// nothing.
Reading ReadValue(vlxsim_Op op, std::int32_t slot, std::int32_t channels,
                  std::uint32_t ModuleRecord::*field) {
    Reading reading;
    reading.succeeded =
        WithModule(op, slot, &channels, [&](ModuleRecord& module, std::int64_t, Backplane::Lock&) {
            if (module.readsWithoutValue > 0) {
                --module.readsWithoutValue;
            } else {
                reading.value = module.*field;
            }
            return 1;
        }) != 0;
    return reading;
}

}  // namespace

std::int32_t LocalBackend::Open() {
    if (ConnectionRefused(VLXSIM_OP_UART_OPEN)) {
        return 0;
    }
    return m_handles.Open();
}

std::int32_t LocalBackend::Close(std::int32_t handle) {
    if (!m_handles.Close(handle)) {
        return 0;
    }
    // The port has ended even when its close reports a fault.
    return ConnectionRefused(VLXSIM_OP_UART_CLOSE) ? 0 : 1;
}

void LocalBackend::CloseAll() {
    m_handles.CloseAll();
}

int LocalBackend::OpenConnections() {
    return m_handles.Size();
}

std::int32_t LocalBackend::WriteOutputs(std::int32_t handle, std::int32_t slot,
                                        std::int32_t channels, std::uint32_t value) {
    if (!IsOpen(handle)) {
        return 0;
    }
    return WithModule(VLXSIM_OP_WRITE_DO, slot, &channels,
                      [&](ModuleRecord& module, std::int64_t, Backplane::Lock&) {
                          return watchdog::WriteOutputs(module, value) ? 1 : 0;
                      });
}

Reading LocalBackend::ReadOutputs(std::int32_t handle, std::int32_t slot, std::int32_t channels) {
    if (!IsOpen(handle)) {
        return {};
    }
    return ReadValue(VLXSIM_OP_READ_DO, slot, channels, &ModuleRecord::outputs);
}

std::int32_t LocalBackend::WriteSafeValue(std::int32_t handle, std::int32_t slot,
                                          std::int32_t channels, std::uint32_t value) {
    if (!IsOpen(handle)) {
        return 0;
    }
    return WithModule(VLXSIM_OP_WRITE_SAFE_VALUE, slot, &channels,
                      [&](ModuleRecord& module, std::int64_t, Backplane::Lock&) {
                          watchdog::WriteSafeValue(module, value);
                          return 1;
                      });
}

Reading LocalBackend::ReadSafeValue(std::int32_t handle, std::int32_t slot, std::int32_t channels) {
    if (!IsOpen(handle)) {
        return {};
    }
    return ReadValue(VLXSIM_OP_READ_SAFE_VALUE, slot, channels, &ModuleRecord::safeValue);
}

std::int32_t LocalBackend::SetWatchdog(std::int32_t handle, std::int32_t slot, bool arm,
                                       std::int32_t timeout) {
    if (!IsOpen(handle)) {
        return 0;
    }
    return WithModule(VLXSIM_OP_SET_WDT_CONFIG, slot, nullptr,
                      [&](ModuleRecord& module, std::int64_t now, Backplane::Lock& lock) {
                          if (arm) {
                              watchdog::Arm(module, timeout, now);
                          } else {
                              watchdog::TurnOff(module);
                          }
                          lock.Changed();
                          return 1;
                      });
}

std::int32_t LocalBackend::Refresh(std::int32_t handle, std::int32_t slot) {
    if (!IsOpen(handle)) {
        return 0;
    }
    // A later deadline needs no interrupt thread to look again: it wakes at the old one and
    // finds the new.
    return WithModule(VLXSIM_OP_REFRESH_WDT, slot, nullptr,
                      [&](ModuleRecord& module, std::int64_t now, Backplane::Lock&) {
                          return watchdog::Refresh(module, now) ? 1 : 0;
                      });
}

Reading LocalBackend::Status(std::int32_t handle, std::int32_t slot) {
    if (handle != 0 && !IsOpen(handle)) {
        return {};
    }
    Reading reading;
    reading.succeeded = WithModule(VLXSIM_OP_GET_WDT_STATUS, slot, nullptr,
                                   [&](ModuleRecord& module, std::int64_t, Backplane::Lock&) {
                                       reading.value = watchdog::StatusWord(module);
                                       return 1;
                                   }) != 0;
    if (!reading.succeeded) {
        reading.value.reset();
    }
    return reading;
}

std::int32_t LocalBackend::RegisterInterrupt(std::int32_t slot, VLX_WDT_CALLBACK callback) {
    if (HeldSlot::Current() != nullptr) {
        return 0;  // the callbacks' locks are never waited for under a slot's
    }
    std::uint64_t interruptsSoFar = 0;
    const std::int32_t result =
        WithModule(VLXSIM_OP_INIT_WDT_INTERRUPT, slot, nullptr,
                   [&](ModuleRecord& module, std::int64_t, Backplane::Lock&) {
                       interruptsSoFar = module.interrupts;
                       return 1;
                   });
    if (result) {
        Library::Get().Callbacks().Register(slot, callback, interruptsSoFar);
    }
    return result;
}

std::int32_t LocalBackend::SetInterrupt(std::int32_t slot, bool on) {
    return WithModule(VLXSIM_OP_SET_WDT_INTERRUPT_STATUS, slot, nullptr,
                      [&](ModuleRecord& module, std::int64_t, Backplane::Lock& lock) {
                          watchdog::SetInterrupt(module, on);
                          lock.Changed();
                          return 1;
                      });
}

std::int32_t LocalBackend::UnregisterInterrupt(std::int32_t slot) {
    if (BackplaneRefuses(slot, VLXSIM_OP_UNREGISTER_SLOT_INTERRUPT)) {
        return 0;
    }
    Library::Get().Callbacks().Unregister(slot);
    return 1;
}

}  // namespace vlxsim
