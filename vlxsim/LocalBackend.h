#pragma once
// The twelve operations on the simulated backplane of Library.h, and the connections open on it.

#include "vlxsim/Backend.h"
#include "vlxsim/Handles.h"

namespace vlxsim {

class LocalBackend final : public Backend {
  public:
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
    int OpenConnections() override;

    // Every handle ends: another backplane is used from now on.
    void CloseAll();
    // In a forked child, before anything else: the handles open stay open, in the child too.
    void AfterFork() { m_handles.AfterFork(); }

  private:
    bool IsOpen(std::int32_t handle) const { return m_handles.IsOpen(handle); }

    HandleTable m_handles;
};

}  // namespace vlxsim
