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
constexpr int kUnitIdAt = 6;      // in a frame: after transaction id, protocol id and length
constexpr int kHeaderLength = 7;  // with the unit id

// What the server's client loops share. A request is answered under the library's lock of its
// slot (vlxsim_WithSlot), so one client's request (a read-modify-write of some coils, say) is
// not split by another's, and what is kept here for a slot is read and written only there.
struct ServedSlots {
    // Register 4 as last written by a client; before that, the module's last arming timeout.
    std::array<std::optional<std::uint16_t>, VLXSIM_SLOTS> armingTimeout{};
};

// One request, its whole frame (header and PDU) as it came, and the reply made for it.
struct Exchange {
    std::int32_t port;  // the client's library connection
    const std::uint8_t* frame;
    int size;
    int replyLength;
    std::array<std::uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> reply;
};

// One for each client loop: the values of the request it is answering are its own.
class RegisterMap {
  public:
    RegisterMap(ServedSlots& slots, bool readOnly);
    RegisterMap(const RegisterMap&) = delete;
    RegisterMap& operator=(const RegisterMap&) = delete;

    // Answers requests that are all for the same unit, in order, under the slot's lock taken
    // once: each is carried out through the library connection it names, as if alone, and its
    // reply written beside it: the values read, or a Modbus exception. Nothing of a request
    // changes before every address and value of it has been checked.
    void AnswerAll(Exchange* const* exchanges, int count);

  private:
    struct Request {
        int function;
        int address;
        int quantity;
        const std::uint8_t* data;  // the value (FC 5, 6) or the packed values (FC 15, 16)
    };

    // One request, with the slot held and its module as just read: 0 when the reply is to
    // be made from the values read, or the Modbus exception code to answer with.
    int Serve(std::int32_t port, int slot, const vlxsim_ModuleState& module,
              const std::uint8_t* pdu, int length);
    // The reply to the frame from the values read, or the exception; its length.
    int Reply(const std::uint8_t* frame, int exception, std::uint8_t* reply) const;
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
    // What the request being answered read, at its addresses.
    std::array<bool, kMaxChannels> m_coils{};
    std::array<bool, kStatusInputs> m_statusInputs{};
    std::array<std::uint16_t, kHoldingRegisters> m_registers{};
};

}  // namespace vlxsim::cli
