// The twelve operations of the controller's I/O library, on the simulated backplane, or on
// the Modbus/TCP device that this process drives instead (Remote.h).

#include <initializer_list>
#include <string>

#include "vlxsim/Library.h"
#include "vlxsim/Remote.h"
#include "vlxsim/Watchdog.h"
#include "vlxsim/modbus/Device.h"

using vlxsim::Backplane;
using vlxsim::Library;
using vlxsim::ModuleRecord;
using vlxsim::SharedState;
using vlxsim::modbus::Device;
namespace watchdog = vlxsim::watchdog;

namespace {

// One call: its arguments go to the journal with its result when it ends.
class Call {
  public:
    Call(vlxsim_Op op, std::initializer_list<std::int64_t> args) : m_call{} {
        m_call.op = op;
        for (std::int64_t arg : args) {
            m_call.args[m_call.argCount++] = arg;
        }
    }
    template <class Result>
    Result Finish(Result result) {
        m_call.result = static_cast<std::int64_t>(result);
        Library::Get().Calls().Record(m_call);
        return result;
    }
    void Wrote(std::uint32_t value) {
        m_call.wroteValue = 1;
        m_call.value = value;
    }

  private:
    vlxsim_Call m_call;
};

// The module in the slot, if the slot holds one whose record can be used.
ModuleRecord* FindModule(SharedState& state, std::int32_t slot) {
    if (slot < 0 || slot >= vlxsim::kSlots || !state.modules[slot].present ||
        !watchdog::Sound(state.modules[slot])) {
        return nullptr;
    }
    return &state.modules[slot];
}

// An injected fault takes this call; a countdown is used up by it.
bool Faulted(SharedState& state, std::int32_t slot, vlxsim_Op op) {
    if (slot >= 0 && slot < vlxsim::kSlots) {
        ModuleRecord& module = state.modules[slot];
        if (module.failing) {
            return true;
        }
        if (module.failNext[op] > 0) {
            --module.failNext[op];
            return true;
        }
    }
    if (state.failNextAnySlot[op] > 0) {
        --state.failNextAnySlot[op];
        return true;
    }
    return false;
}

// A call that needs the backplane but no module (unregistering) fails when the backplane
// cannot be used or a fault takes it.
bool BackplaneRefuses(std::int32_t slot, vlxsim_Op op) {
    Backplane::Lock lock(Library::Get().Plane());
    return !lock || Faulted(lock.state(), slot, op);
}

// Opening and closing a connection touch no module: the backplane is locked only when a fault
// is pending for them, to use it up.
bool ConnectionRefused(vlxsim_Op op) {
    Backplane& backplane = Library::Get().Plane();
    if (!backplane.Usable()) {
        return true;
    }
    return backplane.AnySlotFaultPending(op) && BackplaneRefuses(VLXSIM_ALL_SLOTS, op);
}

// Runs an operation on the module in the slot, under the backplane's lock, after recording
// the expiries that are due. Fails without a usable backplane or module, with a channel count
// other than the module's (when one is given), or with an injected fault.
template <class Body>
std::int32_t WithModule(vlxsim_Op op, std::int32_t slot, const std::int32_t* channels, Body body) {
    Backplane& backplane = Library::Get().Plane();
    Backplane::Lock lock(backplane);
    if (!lock) {
        return 0;
    }
    backplane.Settle(lock);
    SharedState& state = lock.state();
    ModuleRecord* module = FindModule(state, slot);
    if (module == nullptr || (channels != nullptr && *channels != module->channels) ||
        Faulted(state, slot, op)) {
        return 0;
    }
    return body(*module, backplane.NowNs(), lock);
}

bool Connected(std::int32_t hPort) {
    return Library::Get().IsOpen(hPort);
}

// A read of the DO value or the safe value: stored through the pointer, unless a fault says
// to report success and store nothing.
std::int32_t ReadInto(ModuleRecord& module, std::uint32_t value, std::uint32_t* out, Call& call) {
    if (module.readsWithoutValue > 0) {
        --module.readsWithoutValue;
        return 1;
    }
    *out = value;
    call.Wrote(value);
    return 1;
}

// A device's read, in the journal with the value it stored.
std::int32_t RemoteRead(std::int32_t result, const std::uint32_t* value, Call& call) {
    if (result) {
        call.Wrote(*value);
    }
    return result;
}

}  // namespace

extern "C" {

int32_t uart_Open(const char* connection) {
    Call call(VLXSIM_OP_UART_OPEN,
              {connection == nullptr
                   ? -1
                   : static_cast<std::int64_t>(std::char_traits<char>::length(connection))});
    if (Device* device = vlxsim::RemoteDevice()) {
        return call.Finish(device->Open(connection));
    }
    // The controller's local backplane is the only port: it is opened with an empty text.
    if (connection == nullptr || *connection != 0 || ConnectionRefused(VLXSIM_OP_UART_OPEN)) {
        return call.Finish(0);
    }
    return call.Finish(Library::Get().OpenConnection());
}

int32_t uart_Close(int32_t hPort) {
    Call call(VLXSIM_OP_UART_CLOSE, {hPort});
    if (Device* device = vlxsim::RemoteDevice()) {
        return call.Finish(device->Close(hPort));
    }
    Library& library = Library::Get();
    if (!library.IsOpen(hPort)) {
        return call.Finish(0);
    }
    library.CloseConnection(hPort);  // a port ends even when its close reports a fault
    return call.Finish(ConnectionRefused(VLXSIM_OP_UART_CLOSE) ? 0 : 1);
}

int32_t vlx_WriteDO(int32_t hPort, int32_t slot, int32_t channels, uint32_t value) {
    Call call(VLXSIM_OP_WRITE_DO, {hPort, slot, channels, value});
    if (Device* device = vlxsim::RemoteDevice()) {
        return call.Finish(device->WriteOutputs(hPort, slot, channels, value));
    }
    if (!Connected(hPort)) {
        return call.Finish(0);
    }
    return call.Finish(WithModule(VLXSIM_OP_WRITE_DO, slot, &channels,
                                  [&](ModuleRecord& module, std::int64_t, Backplane::Lock&) {
                                      return watchdog::WriteOutputs(module, value) ? 1 : 0;
                                  }));
}

int32_t vlx_ReadDO(int32_t hPort, int32_t slot, int32_t channels, uint32_t* value) {
    Call call(VLXSIM_OP_READ_DO, {hPort, slot, channels, value != nullptr});
    if (Device* device = vlxsim::RemoteDevice()) {
        return call.Finish(
            RemoteRead(device->ReadOutputs(hPort, slot, channels, value), value, call));
    }
    if (!Connected(hPort) || value == nullptr) {
        return call.Finish(0);
    }
    return call.Finish(WithModule(VLXSIM_OP_READ_DO, slot, &channels,
                                  [&](ModuleRecord& module, std::int64_t, Backplane::Lock&) {
                                      return ReadInto(module, module.outputs, value, call);
                                  }));
}

int32_t vlx_WriteModuleSafeValueDO(int32_t hPort, int32_t slot, int32_t channels,
                                   uint32_t safeValue) {
    Call call(VLXSIM_OP_WRITE_SAFE_VALUE, {hPort, slot, channels, safeValue});
    if (Device* device = vlxsim::RemoteDevice()) {
        return call.Finish(device->WriteSafeValue(hPort, slot, channels, safeValue));
    }
    if (!Connected(hPort)) {
        return call.Finish(0);
    }
    return call.Finish(WithModule(VLXSIM_OP_WRITE_SAFE_VALUE, slot, &channels,
                                  [&](ModuleRecord& module, std::int64_t, Backplane::Lock&) {
                                      watchdog::WriteSafeValue(module, safeValue);
                                      return 1;
                                  }));
}

int32_t vlx_ReadModuleSafeValueDO(int32_t hPort, int32_t slot, int32_t channels,
                                  uint32_t* safeValue) {
    Call call(VLXSIM_OP_READ_SAFE_VALUE, {hPort, slot, channels, safeValue != nullptr});
    if (Device* device = vlxsim::RemoteDevice()) {
        return call.Finish(
            RemoteRead(device->ReadSafeValue(hPort, slot, channels, safeValue), safeValue, call));
    }
    if (!Connected(hPort) || safeValue == nullptr) {
        return call.Finish(0);
    }
    return call.Finish(WithModule(VLXSIM_OP_READ_SAFE_VALUE, slot, &channels,
                                  [&](ModuleRecord& module, std::int64_t, Backplane::Lock&) {
                                      return ReadInto(module, module.safeValue, safeValue, call);
                                  }));
}

int32_t vlx_SetModuleWDTConfig(int32_t hPort, int32_t slot, int32_t enable, int32_t timeout,
                               int32_t mode) {
    Call call(VLXSIM_OP_SET_WDT_CONFIG, {hPort, slot, enable, timeout, mode});
    if (Device* device = vlxsim::RemoteDevice()) {
        return call.Finish(device->SetWatchdog(hPort, slot, enable, timeout, mode));
    }
    // mode is reserved and must be 0; the timeout is in seconds and must be positive to arm.
    if (!Connected(hPort) || mode != 0 || (enable != 0 && enable != 1) ||
        (enable == 1 && timeout <= 0)) {
        return call.Finish(0);
    }
    return call.Finish(
        WithModule(VLXSIM_OP_SET_WDT_CONFIG, slot, nullptr,
                   [&](ModuleRecord& module, std::int64_t now, Backplane::Lock& lock) {
                       if (enable == 1) {
                           watchdog::Arm(module, timeout, now);
                       } else {
                           watchdog::TurnOff(module);
                       }
                       lock.Changed();
                       return 1;
                   }));
}

int32_t vlx_RefreshModuleWDT(int32_t hPort, int32_t slot) {
    Call call(VLXSIM_OP_REFRESH_WDT, {hPort, slot});
    if (Device* device = vlxsim::RemoteDevice()) {
        return call.Finish(device->Refresh(hPort, slot));
    }
    if (!Connected(hPort)) {
        return call.Finish(0);
    }
    // A later deadline needs no interrupt thread to look again: it wakes at the old one and
    // finds the new.
    return call.Finish(WithModule(VLXSIM_OP_REFRESH_WDT, slot, nullptr,
                                  [&](ModuleRecord& module, std::int64_t now, Backplane::Lock&) {
                                      return watchdog::Refresh(module, now) ? 1 : 0;
                                  }));
}

uint32_t vlx_GetModuleWDTStatus(int32_t hPort, int32_t slot) {
    Call call(VLXSIM_OP_GET_WDT_STATUS, {hPort, slot});
    if (Device* device = vlxsim::RemoteDevice()) {
        return call.Finish(device->Status(hPort, slot));
    }
    if (hPort != 0 && !Connected(hPort)) {
        return call.Finish(0u);
    }
    const std::int32_t status =
        WithModule(VLXSIM_OP_GET_WDT_STATUS, slot, nullptr,
                   [](ModuleRecord& module, std::int64_t, Backplane::Lock&) {
                       return static_cast<std::int32_t>(watchdog::StatusWord(module));
                   });
    return call.Finish(static_cast<std::uint32_t>(status));
}

int32_t vlx_InitModuleWDTInterrupt(int32_t slot, VLX_WDT_CALLBACK callback) {
    Call call(VLXSIM_OP_INIT_WDT_INTERRUPT,
              {slot, static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(callback))});
    if (Device* device = vlxsim::RemoteDevice()) {
        return call.Finish(device->RegisterInterrupt(slot, callback));
    }
    if (callback == nullptr) {
        return call.Finish(0);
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
    return call.Finish(result);
}

int32_t vlx_SetModuleWDTInterruptStatus(int32_t slot, int32_t enable) {
    Call call(VLXSIM_OP_SET_WDT_INTERRUPT_STATUS, {slot, enable});
    if (Device* device = vlxsim::RemoteDevice()) {
        return call.Finish(device->SetInterrupt(slot, enable));
    }
    if (enable != 0 && enable != 1) {
        return call.Finish(0);
    }
    return call.Finish(WithModule(VLXSIM_OP_SET_WDT_INTERRUPT_STATUS, slot, nullptr,
                                  [&](ModuleRecord& module, std::int64_t, Backplane::Lock& lock) {
                                      module.interruptEnabled = enable;
                                      lock.Changed();
                                      return 1;
                                  }));
}

int32_t vlx_UnregisterSlotInterrupt(uint8_t slot) {
    Call call(VLXSIM_OP_UNREGISTER_SLOT_INTERRUPT, {slot});
    if (Device* device = vlxsim::RemoteDevice()) {
        return call.Finish(device->UnregisterInterrupt(slot));
    }
    if (slot >= vlxsim::kSlots || BackplaneRefuses(slot, VLXSIM_OP_UNREGISTER_SLOT_INTERRUPT)) {
        return call.Finish(0);
    }
    Library::Get().Callbacks().Unregister(slot);
    return call.Finish(1);
}

}  // extern "C"
