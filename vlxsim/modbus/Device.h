#pragma once
// The twelve operations (Backend.h) on a Modbus/TCP device, as its profile maps them to holding
// registers. Each uart_Open hands out a connection (one left idle by an earlier uart_Close when
// it is still sound, or a new one); the operations without a handle, and the interrupt's polls,
// use a connection of the library's own. Every call waits at most the target's timeout in all,
// and returns 0 when the device refuses it, answers otherwise than asked, or does not answer.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vlxsim/Backend.h"
#include "vlxsim/modbus/Connection.h"
#include "vlxsim/modbus/Poller.h"
#include "vlxsim/modbus/Target.h"

namespace vlxsim::modbus {

class Device final : public Backend {
  public:
    explicit Device(const Target& target);
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // From now on every call fails: the polling ends and every connection is closed.
    void Retire();
    int OpenConnections() override;
    // In a forked child, before anything else: connections and polling of its own (the
    // parent's sockets and thread are the parent's), its handles open as they were, each
    // connected anew at its next use; no callback registered.
    void AfterFork();

    std::int32_t Open() override;
    std::int32_t Close(std::int32_t handle) override;
    std::int32_t WriteOutputs(std::int32_t handle, std::int32_t slot, std::int32_t channels,
                              std::uint32_t value) override;
    Reading ReadOutputs(std::int32_t handle, std::int32_t slot, std::int32_t channels) override;
    std::int32_t WriteSafeValue(std::int32_t handle, std::int32_t slot, std::int32_t channels,
                                std::uint32_t value) override;
    Reading ReadSafeValue(std::int32_t handle, std::int32_t slot, std::int32_t channels) override;
    std::int32_t SetWatchdog(std::int32_t handle, std::int32_t slot, bool arm,
                             std::int32_t timeout) override;
    std::int32_t Refresh(std::int32_t handle, std::int32_t slot) override;
    Reading Status(std::int32_t handle, std::int32_t slot) override;
    std::int32_t RegisterInterrupt(std::int32_t slot, VLX_WDT_CALLBACK callback) override;
    std::int32_t SetInterrupt(std::int32_t slot, bool on) override;
    std::int32_t UnregisterInterrupt(std::int32_t slot) override;

  private:
    // A connection held for one call: the handle's, or the library's own.
    class Held;
    struct Watch {
        std::uint32_t status;
        std::uint16_t expiries;
    };

    Held Hold(std::int32_t handle, const Budget& budget);
    Held HoldOwn(const Budget& budget);
    bool ValidSlot(std::int32_t slot) const;
    int Unit(std::int32_t slot) const { return m_target.profile.firstUnit + slot; }
    // The module has that many channels: as the profile says, or as its register says (read
    // when not yet known, and known until a request on the slot finds no such address or
    // module, or the connection is lost).
    bool HasChannels(Connection& connection, const Budget& budget, std::int32_t slot,
                     std::int32_t channels);
    std::int32_t WriteValue(std::int32_t handle, std::int32_t slot, std::int32_t channels,
                            int address, std::uint32_t value);
    Reading ReadValue(std::int32_t handle, std::int32_t slot, std::int32_t channels, int address);
    std::optional<Watch> ReadWatch(Connection& connection, const Budget& budget, std::int32_t slot);
    // The slot's status word and count of expiries, on the library's own connection.
    std::optional<Watch> ReadWatchOwn(std::int32_t slot);
    std::optional<std::uint16_t> ReadExpiries(int slot);
    // Whether a request on the slot was done; one that found no such address or module, or
    // lost its connection, forgets what is known of the module.
    bool Done(std::int32_t slot, Outcome outcome);

    const Target m_target;
    std::atomic<bool> m_retired{false};
    std::mutex m_mutex;  // the handles and the idle connections
    std::map<std::int32_t, std::shared_ptr<Connection>> m_open;
    std::vector<std::shared_ptr<Connection>> m_idle;
    std::int32_t m_nextHandle = 1;
    Connection m_own;
    std::atomic<int> m_channels[kPollerSlots] = {};  // 0: not known
    Poller m_poller;
};

}  // namespace vlxsim::modbus
