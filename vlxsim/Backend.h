#pragma once
// The twelve operations as a backend carries them out: the local backplane (LocalBackend.h) or
// a Modbus/TCP device (modbus/Device.h). Operations.cpp journals each call and makes the checks
// that every backend makes alike before it calls one: a read has somewhere to store, uart_Open
// names the one port (""), the slot is one of the eight, a setting is 0 or 1, the mode is 0 and
// an arming's timeout is positive. A backend checks the rest: the handle, its own slots, the
// channel count, and whatever its modules or device refuse.

#include <cstdint>
#include <optional>

#include "vlxsdk/vlxsdk.h"

namespace vlxsim {

// A read's outcome: failed, or succeeded with the value to store, or succeeded storing nothing
// (a fault injected on the local backplane).
struct Reading {
    bool succeeded = false;
    std::optional<std::uint32_t> value;
};

class Backend {
  public:
    virtual ~Backend() = default;

    // A fresh handle on the one port, or 0.
    virtual std::int32_t Open() = 0;
    virtual std::int32_t Close(std::int32_t handle) = 0;
    virtual std::int32_t WriteOutputs(std::int32_t handle, std::int32_t slot, std::int32_t channels,
                                      std::uint32_t value) = 0;
    virtual Reading ReadOutputs(std::int32_t handle, std::int32_t slot, std::int32_t channels) = 0;
    virtual std::int32_t WriteSafeValue(std::int32_t handle, std::int32_t slot,
                                        std::int32_t channels, std::uint32_t value) = 0;
    virtual Reading ReadSafeValue(std::int32_t handle, std::int32_t slot,
                                  std::int32_t channels) = 0;
    // Arms with the timeout, in seconds and positive, or turns the watchdog off.
    virtual std::int32_t SetWatchdog(std::int32_t handle, std::int32_t slot, bool arm,
                                     std::int32_t timeout) = 0;
    virtual std::int32_t Refresh(std::int32_t handle, std::int32_t slot) = 0;
    // The status word, or a failed read (which vlx_GetModuleWDTStatus gives as 0, as it gives
    // a watchdog and interrupt that are off). Handle 0 stands for no connection.
    virtual Reading Status(std::int32_t handle, std::int32_t slot) = 0;
    virtual std::int32_t RegisterInterrupt(std::int32_t slot, VLX_WDT_CALLBACK callback) = 0;
    virtual std::int32_t SetInterrupt(std::int32_t slot, bool on) = 0;
    virtual std::int32_t UnregisterInterrupt(std::int32_t slot) = 0;

    // The handles open now.
    virtual int OpenConnections() = 0;
};

}  // namespace vlxsim
