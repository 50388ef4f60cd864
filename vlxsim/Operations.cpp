// The twelve operations of the controller's I/O library: each call is journaled, checked as
// every backend checks it, and carried out by the backend this process drives (TargetChoice.h).

#include <initializer_list>
#include <string>

#include "vlxsim/EventRing.h"
#include "vlxsim/Library.h"
#include "vlxsim/Mappings.h"
#include "vlxsim/TargetChoice.h"

using vlxsim::ChosenBackend;
using vlxsim::Library;
using vlxsim::Reading;

namespace {

// One call: its arguments go to the journal with its result when it ends. A call that touched
// a backplane file cut under it (a fault on its mapping, made harmless: Mappings.h) fails and
// stores nothing, but for opening and closing, which only looked for a fault pending in it.
class Call {
  public:
    Call(vlxsim_Op op, std::initializer_list<std::int64_t> args)
        : m_call{}, m_faults(vlxsim::mappings::ThreadFaults()) {
        m_call.op = op;
        for (std::int64_t arg : args) {
            m_call.args[m_call.argCount++] = arg;
        }
        vlxsim::events::CallBegins(&m_call);
    }
    template <class Result>
    Result Finish(Result result) {
        m_call.result = static_cast<std::int64_t>(result);
        vlxsim::events::CallEnds(m_call);
        if (Faulted()) {
            result = 0;
            m_call.result = 0;
            m_call.wroteValue = 0;
        }
        Library::Get().Calls().Record(m_call);
        return result;
    }
    // A status read's word as its result; false when a fault on the backplane's mapping took
    // the call, which then gives 0 as a failed read.
    bool FinishRead(std::uint32_t word) {
        Finish(word);
        return !Faulted();
    }
    // A read stores its value, if it has one, and the journal shows it.
    std::int32_t Finish(const Reading& reading, std::uint32_t* out) {
        if (reading.value) {
            m_call.wroteValue = 1;
            m_call.value = *reading.value;
        }
        const std::int32_t result = Finish<std::int32_t>(reading.succeeded ? 1 : 0);
        if (m_call.wroteValue != 0) {
            *out = *reading.value;
        }
        return result;
    }

  private:
    bool Faulted() const {
        return m_call.op != VLXSIM_OP_UART_OPEN && m_call.op != VLXSIM_OP_UART_CLOSE &&
               vlxsim::mappings::ThreadFaults() != m_faults;
    }

    vlxsim_Call m_call;
    const std::uint32_t m_faults;
};

// Checked before the backend is chosen, so a slot outside the range fails alike on whichever
// backend is in use.
bool ValidSlot(std::int32_t slot) {
    return slot >= 0 && slot < VLXSIM_SLOTS;
}

// Stricter than C truth: 2 or -1 is refused rather than taken as on.
bool ValidSetting(std::int32_t enable) {
    return enable == 0 || enable == 1;
}

// vlx_GetModuleWDTStatus as one call, with whether the word was read: the operation itself
// returns 0 for a failed read as for a watchdog and interrupt that are off.
Reading StatusRead(std::int32_t hPort, std::int32_t slot) {
    Call call(VLXSIM_OP_GET_WDT_STATUS, {hPort, slot});
    Reading reading = ValidSlot(slot) ? ChosenBackend().Status(hPort, slot) : Reading{};
    if (!reading.succeeded) {
        reading.value.reset();
    }
    if (!call.FinishRead(reading.value.value_or(0u))) {
        return {};
    }
    return reading;
}

}  // namespace

extern "C" {

int32_t uart_Open(const char* connection) {
    // The journal gets the text's length, not the text: -1 for null, 0 for "", 4 for "COM1". Null
    // is tested first because length() would read through it.
    Call call(VLXSIM_OP_UART_OPEN,
              {connection == nullptr
                   ? -1
                   : static_cast<std::int64_t>(std::char_traits<char>::length(connection))});
    // The controller's backplane (or the device) is the only port: it is opened with "".
    if (connection == nullptr || *connection != 0) {
        return call.Finish(0);
    }
    return call.Finish(ChosenBackend().Open());
}

int32_t uart_Close(int32_t hPort) {
    Call call(VLXSIM_OP_UART_CLOSE, {hPort});
    // No check of the handle here: the backend that issued it knows whether it is open.
    return call.Finish(ChosenBackend().Close(hPort));
}

int32_t vlx_WriteDO(int32_t hPort, int32_t slot, int32_t channels, uint32_t value) {
    // The arguments are recorded before any check, so a refused call shows in the journal with
    // what it was given.
    Call call(VLXSIM_OP_WRITE_DO, {hPort, slot, channels, value});
    if (!ValidSlot(slot)) {
        return call.Finish(0);
    }
    // Only the slot is checked here; the handle and the channel count are left to the backend.
    return call.Finish(ChosenBackend().WriteOutputs(hPort, slot, channels, value));
}

int32_t vlx_ReadDO(int32_t hPort, int32_t slot, int32_t channels, uint32_t* value) {
    // The journal notes only whether a pointer was given, as 1 or 0. What was read goes into the
    // call's value field instead.
    Call call(VLXSIM_OP_READ_DO, {hPort, slot, channels, value != nullptr});
    if (!ValidSlot(slot) || value == nullptr) {
        return call.Finish(0);
    }
    // The two-argument Finish writes through value, which is why null is refused above before the
    // backend is asked.
    return call.Finish(ChosenBackend().ReadOutputs(hPort, slot, channels), value);
}

int32_t vlx_WriteModuleSafeValueDO(int32_t hPort, int32_t slot, int32_t channels,
                                   uint32_t safeValue) {
    Call call(VLXSIM_OP_WRITE_SAFE_VALUE, {hPort, slot, channels, safeValue});
    if (!ValidSlot(slot)) {
        return call.Finish(0);
    }
    return call.Finish(ChosenBackend().WriteSafeValue(hPort, slot, channels, safeValue));
}

int32_t vlx_ReadModuleSafeValueDO(int32_t hPort, int32_t slot, int32_t channels,
                                  uint32_t* safeValue) {
    Call call(VLXSIM_OP_READ_SAFE_VALUE, {hPort, slot, channels, safeValue != nullptr});
    if (!ValidSlot(slot) || safeValue == nullptr) {
        return call.Finish(0);
    }
    return call.Finish(ChosenBackend().ReadSafeValue(hPort, slot, channels), safeValue);
}

int32_t vlx_SetModuleWDTConfig(int32_t hPort, int32_t slot, int32_t enable, int32_t timeout,
                               int32_t mode) {
    Call call(VLXSIM_OP_SET_WDT_CONFIG, {hPort, slot, enable, timeout, mode});
    // mode is reserved and must be 0; the timeout is in seconds and must be positive to arm.
    if (!ValidSlot(slot) || mode != 0 || !ValidSetting(enable) || (enable == 1 && timeout <= 0)) {
        return call.Finish(0);
    }
    return call.Finish(ChosenBackend().SetWatchdog(hPort, slot, enable == 1, timeout));
}

int32_t vlx_RefreshModuleWDT(int32_t hPort, int32_t slot) {
    Call call(VLXSIM_OP_REFRESH_WDT, {hPort, slot});
    if (!ValidSlot(slot)) {
        return call.Finish(0);
    }
    return call.Finish(ChosenBackend().Refresh(hPort, slot));
}

uint32_t vlx_GetModuleWDTStatus(int32_t hPort, int32_t slot) {
    return StatusRead(hPort, slot).value.value_or(0u);
}

int32_t vlxsim_ReadWDTStatus(int32_t hPort, int32_t slot, uint32_t* status) {
    if (status == nullptr) {
        return 0;
    }
    const Reading reading = StatusRead(hPort, slot);
    *status = reading.value.value_or(0u);
    return reading.succeeded ? 1 : 0;
}

int32_t vlx_InitModuleWDTInterrupt(int32_t slot, VLX_WDT_CALLBACK callback) {
    // The callback is recorded as its address in number form, so null appears as 0.
    Call call(VLXSIM_OP_INIT_WDT_INTERRUPT,
              {slot, static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(callback))});
    // A null callback does not unregister the old one; vlx_UnregisterSlotInterrupt is the call for
    // that.
    if (!ValidSlot(slot) || callback == nullptr) {
        return call.Finish(0);
    }
    return call.Finish(ChosenBackend().RegisterInterrupt(slot, callback));
}

int32_t vlx_SetModuleWDTInterruptStatus(int32_t slot, int32_t enable) {
    Call call(VLXSIM_OP_SET_WDT_INTERRUPT_STATUS, {slot, enable});
    if (!ValidSlot(slot) || !ValidSetting(enable)) {
        return call.Finish(0);
    }
    // ValidSetting has left only 0 and 1, so the comparison loses nothing.
    return call.Finish(ChosenBackend().SetInterrupt(slot, enable == 1));
}

// The slot is a single byte here, unlike in the other calls: a caller's -1 arrives as 255 and
// fails the slot check.
int32_t vlx_UnregisterSlotInterrupt(uint8_t slot) {
    Call call(VLXSIM_OP_UNREGISTER_SLOT_INTERRUPT, {slot});
    if (!ValidSlot(slot)) {
        return call.Finish(0);
    }
    return call.Finish(ChosenBackend().UnregisterInterrupt(slot));
}

}  // extern "C"
