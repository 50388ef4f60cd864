#pragma once
// The backplane as a Modbus server shows it: unit 1 to 8 is slot 0 to 7; the outputs are
// coils, the status bits discrete inputs, the module and its watchdog holding registers.
// Every read and change goes through the I/O library's own operations, so faults, the trace
// and the journal see what a Modbus client does.

#include <modbus/modbus.h>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "vlxsim/cli/serve/ServedMap.h"
#include "vlxsim/cli/serve/SlotQueue.h"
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
    std::array<SlotQueue, VLXSIM_SLOTS> queues;
    // Each map's posted requests, kept as long as these: a loop that answered them may still
    // wake their loop after it has gone.
    std::deque<PostedRequests> posted;
};

// One request, its whole frame (header and PDU) as it came, and the reply made for it.
struct Exchange {
    std::int32_t port;  // the client's library connection
    // The client's IPv4 address and port for the backplane's events; zero for another peer.
    std::uint32_t peerAddress;
    std::int32_t peerPort;
    std::size_t owner;  // which client of its loop sent it: requests of one follow each other
    const std::uint8_t* frame;
    int size;
    // 0 while not carried out: its slot was held elsewhere, or it follows a request of its
    // client's that was not carried out or owes a delay.
    int replyLength;
    std::int64_t owedMs;  // the slow-bus delay it owes: its reply is due that much later
    std::array<std::uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> reply;
};

// One for each client loop: the values of the request it is answering are its own. Made one
// at a time (each takes a place in the slots' `posted`).
class RegisterMap {
  public:
    RegisterMap(ServedSlots& slots, bool readOnly);
    RegisterMap(const RegisterMap&) = delete;
    RegisterMap& operator=(const RegisterMap&) = delete;

    // Answers requests that are all for the same unit, in order, under the slot's lock: each
    // is carried out through the library connection it names, as if alone, and its reply
    // written beside it: the values read, or a Modbus exception, with the delay it owes.
    // Nothing of a request changes before every address and value of it has been checked.
    // The requests other loops have for the unit meanwhile are answered under the same hold,
    // by this loop or theirs. None waits for the slot's lock: when another process or thread
    // holds it, they are left, to be posted again; and a request that follows one of its
    // client's that owes a delay is left too, to be carried out once that delay is over.
    void AnswerAll(Exchange* const* exchanges, int count);
    // A request whose slot has been held elsewhere for as long as a call waits: answered as
    // for a slot without a module, without its lock.
    void AnswerUnreached(Exchange& exchange);

  private:
    // With the slot's turn: answers what is posted for it, again while more is posted, up to
    // kMostPerTurn requests or a lock that could not be had; then hands the turn on to the
    // loop that posted first.
    void AnswerPosted(int slot);
    // Under one hold of the slot's lock, what is posted for it meanwhile; the answered go to
    // m_answered. Their count is added to `answered`. False when the lock could not be had at
    // once (and what was posted is left, or answered as for a slot without a module when the
    // backplane cannot be used).
    bool AnswerUnderOneHold(int slot, int* answered);
    void AnswerOne(Exchange& exchange, int slot, const vlxsim_ModuleState& module);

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
    PostedRequests& m_posted;                 // this loop's requests for one unit in a turn
    std::vector<PostedRequests*> m_answered;  // in a turn of a slot, to be woken
    // What the request being answered read, at its addresses.
    std::array<bool, kMaxChannels> m_coils{};
    std::array<bool, kStatusInputs> m_statusInputs{};
    std::array<std::uint16_t, kHoldingRegisters> m_registers{};
};

}  // namespace vlxsim::cli
