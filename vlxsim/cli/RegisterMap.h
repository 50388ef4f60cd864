#pragma once
// The backplane as a Modbus server shows it: unit 1 to 8 is slot 0 to 7; the outputs are
// coils, the status bits discrete inputs, the module and its watchdog holding registers.
// Every read and change goes through the I/O library's own operations, so faults, the trace
// and the journal see what a Modbus client does.

#include <modbus/modbus.h>

#include <array>
#include <cstdint>
#include <optional>

#include "vlxsim/cli/ServedMap.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli {

constexpr int kMaxChannels = VLXSIM_MAX_CHANNELS;

// What the server's client loops share. A request is answered under the library's lock of its
// slot (vlxsim_WithSlot), so one client's request (a read-modify-write of some coils, say) is
// not split by another's, and what is kept here for a slot is read and written only there.
struct ServedSlots {
    // Register 4 as last written by a client; before that, the module's last arming timeout.
    std::array<std::optional<std::uint16_t>, VLXSIM_SLOTS> armingTimeout{};
};

// One for each client loop: the values of the request it is answering are its own.
class RegisterMap {
  public:
    RegisterMap(ServedSlots& slots, bool readOnly);
    ~RegisterMap();
    RegisterMap(const RegisterMap&) = delete;
    RegisterMap& operator=(const RegisterMap&) = delete;

    // Carries out one request on the unit's slot through the library connection port; pdu is
    // the function code and what follows it. 0: the answer is to be built from Reply();
    // otherwise the Modbus exception code to answer with. Nothing changes before every
    // address and value of the request has been checked.
    int Serve(std::int32_t port, int unit, const std::uint8_t* pdu, int length);

    // What modbus_reply answers a served request from: the values just read.
    modbus_mapping_t* Reply() { return m_reply; }

  private:
    struct Request {
        int function;
        int address;
        int quantity;
        const std::uint8_t* data;  // the value (FC 5, 6) or the packed values (FC 15, 16)
    };

    // Serve's work, with the slot held and its module as just read.
    int Answer(std::int32_t port, int slot, const vlxsim_ModuleState& module,
               const std::uint8_t* pdu, int length);
    int Decode(const std::uint8_t* pdu, int length, Request* request) const;
    int Execute(std::int32_t port, int slot, const vlxsim_ModuleState& module,
                const Request& request);
    int ReadCoils(std::int32_t port, int slot, const vlxsim_ModuleState& module,
                  const Request& request);
    int ReadStatusInputs(std::int32_t port, int slot, const Request& request);
    int ReadRegisters(std::int32_t port, int slot, const vlxsim_ModuleState& module,
                      const Request& request);
    int WriteCoils(std::int32_t port, int slot, const vlxsim_ModuleState& module,
                   const Request& request);
    int CheckRegisterWrites(int slot, const vlxsim_ModuleState& module, const Request& request,
                            std::uint16_t* values) const;
    int WriteRegisters(std::int32_t port, int slot, const vlxsim_ModuleState& module,
                       const Request& request, const std::uint16_t* values);
    std::uint16_t ArmingTimeout(int slot, const vlxsim_ModuleState& module) const;

    ServedSlots& m_slots;
    bool m_readOnly;
    modbus_mapping_t* m_reply;
};

}  // namespace vlxsim::cli
