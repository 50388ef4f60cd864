#include "vlxsim/cli/serve/RegisterMap.h"

#include <sched.h>

#include <algorithm>
#include <atomic>

namespace vlxsim::cli {
namespace {

using ReadValue = std::int32_t (*)(std::int32_t, std::int32_t, std::int32_t, std::uint32_t*);
using WriteValue = std::int32_t (*)(std::int32_t, std::int32_t, std::int32_t, std::uint32_t);

constexpr std::uint16_t kSaturated = 0xFFFF;  // what a count or time past 16 bits reads
// The most requests a loop answers for others in one turn of a slot, so that its own clients
// do not wait on theirs for long; past it, the turn goes to the loop that posted first.
constexpr int kMostPerTurn = 64;
// A loop waiting for its requests looks this many times before it sleeps, the first few with a
// pause between and the rest giving up the processor between; once asleep, it looks again this
// often (milliseconds), woken or not. With a loop to a client there are often more loops
// waiting than processors: one that spins keeps the loop with the turn, or the clients, from
// a processor, and one that sleeps must be woken, which on a busy machine waits its turn in
// the run queue while its client waits.
constexpr int kPauseLooks = 50;
constexpr int kSpinLooks = 20000;
constexpr int kLongestSleepMs = 10;

void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

bool IsWrite(int function) {
    return function == MODBUS_FC_WRITE_SINGLE_COIL || function == MODBUS_FC_WRITE_SINGLE_REGISTER ||
           function == MODBUS_FC_WRITE_MULTIPLE_COILS ||
           function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
}

bool IsRead(int function) {
    return function == MODBUS_FC_READ_COILS || function == MODBUS_FC_READ_DISCRETE_INPUTS ||
           function == MODBUS_FC_READ_HOLDING_REGISTERS;
}

std::uint16_t Saturate(std::int64_t value) {
    return static_cast<std::uint16_t>(std::clamp<std::int64_t>(value, 0, kSaturated));
}

std::uint16_t Word(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

// Bits first to first + count - 1 set.
std::uint32_t BitRange(int first, int count) {
    return static_cast<std::uint32_t>(((std::uint64_t{1} << count) - 1) << first);
}

// Writes one or both 16-bit halves of a 32-bit value; a half not given keeps what the module
// holds, read first.
bool WriteHalves(ReadValue read, WriteValue write, std::int32_t port, int slot, int channels,
                 std::optional<std::uint16_t> low, std::optional<std::uint16_t> high) {
    std::uint32_t value = 0;
    if (!(low && high) && !read(port, slot, channels, &value)) {
        return false;
    }
    if (low) {
        value = (value & 0xFFFF0000u) | *low;
    }
    if (high) {
        value = (value & 0x0000FFFFu) | static_cast<std::uint32_t>(*high) << 16;
    }
    return write(port, slot, channels, value) != 0;
}

}  // namespace

RegisterMap::RegisterMap(ServedSlots& slots, bool readOnly)
    : m_slots(slots), m_readOnly(readOnly), m_posted(slots.posted.emplace_back()) {}

void RegisterMap::AnswerAll(Exchange* const* exchanges, int count) {
    const int slot = count > 0 ? exchanges[0]->frame[kUnitIdAt] - Served().firstUnit : -1;
    // Another unit: as for a slot without a module.
    if (slot < 0 || slot >= VLXSIM_SLOTS) {
        for (int i = 0; i < count; ++i) {
            AnswerOne(*exchanges[i], slot, vlxsim_ModuleState{});
        }
        return;
    }
    SlotQueue& queue = m_slots.queues[slot];
    m_posted.exchanges = exchanges;
    m_posted.count = count;
    queue.Post(m_posted);
    // A turn takes a few microseconds: waited for awake at first, as going to sleep and being
    // woken take longer.
    for (int looks = 0;; ++looks) {
        const std::uint32_t state = StateOf(m_posted);
        if (state == PostedRequests::kAnswered) {
            return;
        }
        if (queue.TakeTurn()) {
            AnswerPosted(slot);
        } else if (state == PostedRequests::kYourTurn) {
            // Handed on to this loop as another took it: that one answers these.
            ChangeState(m_posted, PostedRequests::kYourTurn, PostedRequests::kWaiting);
        } else if (looks < kPauseLooks) {
            SpinPause();
        } else if (looks < kSpinLooks) {
            sched_yield();
        } else if (state == PostedRequests::kAsleep ||
                   ChangeState(m_posted, PostedRequests::kWaiting, PostedRequests::kAsleep)) {
            Sleep(m_posted, kLongestSleepMs);
        }
    }
}

void RegisterMap::AnswerPosted(int slot) {
    SlotQueue& queue = m_slots.queues[slot];
    int answered = 0;
    for (;;) {
        m_answered.clear();
        // A slot whose lock could not be had is not waited for again by this loop: its other
        // clients' units have waited long enough.
        const bool held = AnswerUnderOneHold(slot, &answered);
        PostedRequests* const next = !held || answered >= kMostPerTurn ? queue.Oldest() : nullptr;
        const bool nextAsleep = next != nullptr && Tell(*next, PostedRequests::kYourTurn);
        // Those asleep stay in m_answered, to be woken once the turn is free, so that a loop
        // woken can take it at once.
        std::erase_if(m_answered, [](PostedRequests* posted) {
            return !Tell(*posted, PostedRequests::kAnswered);
        });
        queue.EndTurn();
        for (PostedRequests* posted : m_answered) {
            Wake(*posted);
        }
        if (nextAsleep) {
            Wake(*next);
        }
        // What is posted meanwhile is taken by the loops that posted it, each in its turn.
        if (next != nullptr || !held) {
            return;
        }
        // Posted as this turn ended, by a loop that found it taken: it waits for this one.
        if (!queue.AnyPosted() || !queue.TakeTurn()) {
            return;
        }
    }
}

bool RegisterMap::AnswerUnderOneHold(int slot, int* answered) {
    struct Work {
        RegisterMap* map;
        int slot;
        int* answered;
        bool first;
    } work{this, slot, answered, true};
    // Each request reads the module afresh, as the one before it may have changed it. A
    // client's request after one of its own that owes a delay waits for the delay to end, as
    // a caller's next call waits for its last to return.
    const auto answer = [](void* context, const vlxsim_ModuleState* first) {
        Work& held = *static_cast<Work*>(context);
        SlotQueue& queue = held.map->m_slots.queues[held.slot];
        while (*held.answered < kMostPerTurn) {
            PostedRequests* posted = queue.TakeAll();
            if (posted == nullptr) {
                break;
            }
            for (; posted != nullptr; posted = posted->next) {
                for (int i = 0; i < posted->count; ++i) {
                    Exchange& exchange = *posted->exchanges[i];
                    const Exchange* before = i > 0 ? posted->exchanges[i - 1] : nullptr;
                    if (before != nullptr && before->owner == exchange.owner &&
                        (before->replyLength == 0 || before->owedMs > 0)) {
                        continue;
                    }
                    vlxsim_ModuleState module = *first;
                    if (!held.first && !vlxsim_ReadModule(held.slot, &module)) {
                        module.present = 0;
                    }
                    held.first = false;
                    held.map->AnswerOne(exchange, held.slot, module);
                    exchange.owedMs = vlxsim_TakeOwedDelay();
                }
                *held.answered += posted->count;
                held.map->m_answered.push_back(posted);
            }
        }
    };
    const int done = vlxsim_WithSlotNow(slot, answer, &work);
    if (done == 1) {
        return true;
    }
    // Held elsewhere: what was posted meanwhile is left, to be posted again. Otherwise (the
    // backplane cannot be used) as for a slot without a module.
    for (PostedRequests* posted = m_slots.queues[slot].TakeAll(); posted != nullptr;
         posted = posted->next) {
        for (int i = 0; done != 2 && i < posted->count; ++i) {
            AnswerOne(*posted->exchanges[i], slot, vlxsim_ModuleState{});
        }
        *answered += posted->count;
        m_answered.push_back(posted);
    }
    return false;
}

void RegisterMap::AnswerUnreached(Exchange& exchange) {
    AnswerOne(exchange, exchange.frame[kUnitIdAt] - Served().firstUnit, vlxsim_ModuleState{});
}

// Answers the request and keeps it among the backplane's events, with its address and count as
// the ring keeps them: the reads and the writes of many name both, the writes of one a single
// register or coil.
void RegisterMap::AnswerOne(Exchange& exchange, int slot, const vlxsim_ModuleState& module) {
    const std::uint8_t* pdu = exchange.frame + kHeaderLength;
    const int exception = Serve(exchange.port, slot, module, pdu, exchange.size - kHeaderLength);
    exchange.replyLength = Reply(exchange.frame, exception, exchange.reply.data());
    const int function = pdu[0];
    const bool addressed = exchange.size >= kHeaderLength + 5;
    const bool single =
        function == MODBUS_FC_WRITE_SINGLE_COIL || function == MODBUS_FC_WRITE_SINGLE_REGISTER;
    vlxsim_NoteModbusRequest(exchange.peerAddress, exchange.peerPort, exchange.frame[kUnitIdAt],
                             function, addressed ? Word(pdu + 1) : 0,
                             !addressed ? 0
                             : single   ? 1
                                        : Word(pdu + 3),
                             exception);
}

int RegisterMap::Reply(const std::uint8_t* frame, int exception, std::uint8_t* reply) const {
    const std::uint8_t* pdu = frame + kHeaderLength;
    const int function = pdu[0];
    // A request answered with values has its address and quantity, checked.
    const int address = exception == 0 ? Word(pdu + 1) : 0;
    const int quantity = exception == 0 ? Word(pdu + 3) : 0;
    std::copy(frame, frame + kHeaderLength, reply);  // transaction, protocol, unit
    std::uint8_t* out = reply + kHeaderLength;
    const auto put = [&](int byte) { *out++ = static_cast<std::uint8_t>(byte); };
    const auto putBits = [&](const bool* bits) {
        put((quantity + 7) / 8);
        for (int first = 0; first < quantity; first += 8) {
            int byte = 0;
            for (int bit = 0; bit < 8 && first + bit < quantity; ++bit) {
                byte |= bits[address + first + bit] << bit;
            }
            put(byte);
        }
    };
    if (exception != 0) {
        put(function | 0x80);
        put(exception);
    } else if (function == MODBUS_FC_READ_COILS) {
        put(function);
        putBits(m_coils.data());
    } else if (function == MODBUS_FC_READ_DISCRETE_INPUTS) {
        put(function);
        putBits(m_statusInputs.data());
    } else if (function == MODBUS_FC_READ_HOLDING_REGISTERS) {
        put(function);
        put(quantity * 2);
        for (int i = address; i < address + quantity; ++i) {
            put(m_registers[i] >> 8);
            put(m_registers[i] & 0xFF);
        }
    } else {
        // A single write echoes its request; a multiple write, its address and quantity.
        out = std::copy(pdu, pdu + 5, out);
    }
    const int pduLength = static_cast<int>(out - (reply + kHeaderLength));
    reply[4] = static_cast<std::uint8_t>((pduLength + 1) >> 8);  // with the unit id
    reply[5] = static_cast<std::uint8_t>((pduLength + 1) & 0xFF);
    return kHeaderLength + pduLength;
}

int RegisterMap::Serve(std::int32_t port, int slot, const vlxsim_ModuleState& module,
                       const std::uint8_t* pdu, int length) {
    if (!module.present) {
        return MODBUS_EXCEPTION_GATEWAY_TARGET;
    }
    Request request{};
    if (const int error = Decode(pdu, length, &request)) {
        return error;
    }
    const int end = request.address + request.quantity;
    switch (request.function) {
        case MODBUS_FC_READ_COILS:
        case MODBUS_FC_WRITE_SINGLE_COIL:
        case MODBUS_FC_WRITE_MULTIPLE_COILS:
            if (end > module.channels) {
                return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
            }
            break;
        case MODBUS_FC_READ_DISCRETE_INPUTS:
            if (end > kStatusInputs) {
                return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
            }
            break;
        default:  // holding registers
            if (end > kHoldingRegisters) {
                return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
            }
            for (int address = request.address; IsWrite(request.function) && address < end;
                 ++address) {
                if (IsReadOnlyRegister(Served().at[static_cast<std::size_t>(address)])) {
                    return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
                }
            }
    }
    std::uint16_t values[kHoldingRegisters] = {};
    const bool writesRegisters = request.function == MODBUS_FC_WRITE_SINGLE_REGISTER ||
                                 request.function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
    if (writesRegisters) {
        if (const int error = CheckRegisterWrites(slot, module, request, values)) {
            return error;
        }
    }
    // A slot made to fail fails every call; say so rather than answer with what it did not do.
    if (module.failing) {
        return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    }
    if (writesRegisters) {
        return WriteRegisters(port, slot, module, request, values);
    }
    return Execute(port, slot, module, request);
}

int RegisterMap::Decode(const std::uint8_t* pdu, int length, Request* request) const {
    const int function = pdu[0];
    if (!(IsRead(function) || IsWrite(function)) || (m_readOnly && IsWrite(function))) {
        return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    }
    if (length < 5) {
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    }
    request->function = function;
    request->address = Word(pdu + 1);
    request->quantity = Word(pdu + 3);
    request->data = pdu + 3;
    int limit = 0, bytes = 0;
    switch (function) {
        case MODBUS_FC_READ_COILS:
        case MODBUS_FC_READ_DISCRETE_INPUTS:
            limit = MODBUS_MAX_READ_BITS;
            break;
        case MODBUS_FC_READ_HOLDING_REGISTERS:
            limit = MODBUS_MAX_READ_REGISTERS;
            break;
        case MODBUS_FC_WRITE_SINGLE_COIL:
            request->quantity = 1;
            limit = 1;
            if (Word(request->data) != 0xFF00 && Word(request->data) != 0) {
                return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
            }
            break;
        case MODBUS_FC_WRITE_SINGLE_REGISTER:
            request->quantity = 1;
            limit = 1;
            break;
        case MODBUS_FC_WRITE_MULTIPLE_COILS:
            limit = MODBUS_MAX_WRITE_BITS;
            bytes = (request->quantity + 7) / 8;
            break;
        case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
            limit = MODBUS_MAX_WRITE_REGISTERS;
            bytes = request->quantity * 2;
            break;
    }
    if (request->quantity < 1 || request->quantity > limit) {
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    }
    // The frame holds exactly what its function needs: a byte count and that many bytes for
    // the multiple writes, two words for the rest.
    if (bytes > 0) {
        request->data = pdu + 6;
        return length == 6 + bytes && pdu[5] == bytes ? 0 : MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    }
    return length == 5 ? 0 : MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
}

int RegisterMap::Execute(std::int32_t port, int slot, const vlxsim_ModuleState& module,
                         const Request& request) {
    switch (request.function) {
        case MODBUS_FC_READ_COILS:
            return ReadCoils(port, slot, module, request);
        case MODBUS_FC_READ_DISCRETE_INPUTS:
            return ReadStatusInputs(port, slot, request);
        case MODBUS_FC_READ_HOLDING_REGISTERS:
            return ReadRegisters(port, slot, module, request);
        default:
            return WriteCoils(port, slot, module, request);
    }
}

int RegisterMap::ReadCoils(std::int32_t port, int slot, const vlxsim_ModuleState& module,
                           const Request& request) {
    std::uint32_t outputs = 0;
    if (!vlx_ReadDO(port, slot, module.channels, &outputs)) {
        return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    }
    for (int coil = request.address; coil < request.address + request.quantity; ++coil) {
        m_coils[coil] = (outputs >> coil) & 1u;
    }
    return 0;
}

int RegisterMap::ReadStatusInputs(std::int32_t port, int slot, const Request& request) {
    // A status read that failed is an exception, never the inputs of a watchdog that is off.
    std::uint32_t status = 0;
    if (!vlxsim_ReadWDTStatus(port, slot, &status)) {
        return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    }
    for (int input = request.address; input < request.address + request.quantity; ++input) {
        m_statusInputs[input] = (status >> input) & 1u;
    }
    return 0;
}

int RegisterMap::ReadRegisters(std::int32_t port, int slot, const vlxsim_ModuleState& module,
                               const Request& request) {
    const int first = request.address, end = request.address + request.quantity;
    const auto wants = [&](HoldingRegister held) {
        return AddressOf(held) >= first && AddressOf(held) < end;
    };
    std::uint32_t outputs = 0, safeValue = 0, status = 0;
    if ((wants(kOutputsLow) || wants(kOutputsHigh)) &&
        !vlx_ReadDO(port, slot, module.channels, &outputs)) {
        return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    }
    if ((wants(kSafeValueLow) || wants(kSafeValueHigh)) &&
        !vlx_ReadModuleSafeValueDO(port, slot, module.channels, &safeValue)) {
        return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    }
    if ((wants(kWatchdog) || wants(kStatusWord) || wants(kInterrupt)) &&
        !vlxsim_ReadWDTStatus(port, slot, &status)) {
        return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    }
    const std::uint16_t registers[kHoldingRegisters] = {
        static_cast<std::uint16_t>(outputs & 0xFFFF),
        static_cast<std::uint16_t>(outputs >> 16),
        static_cast<std::uint16_t>(safeValue & 0xFFFF),
        static_cast<std::uint16_t>(safeValue >> 16),
        ArmingTimeout(slot, module),
        static_cast<std::uint16_t>((status & VLXSIM_STATUS_ENABLED) ? 1 : 0),
        0,  // refresh is written, never read
        static_cast<std::uint16_t>(status),
        Saturate(module.wdtState == VLXSIM_WDT_RUNNING ? module.timeLeftMs : 0),
        module.leastMarginMs < 0 ? kSaturated : Saturate(module.leastMarginMs),
        static_cast<std::uint16_t>((status & VLXSIM_STATUS_INT_ENABLED) ? 1 : 0),
        static_cast<std::uint16_t>(module.channels),
        static_cast<std::uint16_t>(module.expiries & 0xFFFF),
        static_cast<std::uint16_t>(module.refreshes & 0xFFFF),
    };
    for (int address = first; address < end; ++address) {
        m_registers[static_cast<std::size_t>(address)] =
            registers[Served().at[static_cast<std::size_t>(address)]];
    }
    return 0;
}

int RegisterMap::WriteCoils(std::int32_t port, int slot, const vlxsim_ModuleState& module,
                            const Request& request) {
    const std::uint32_t written = BitRange(request.address, request.quantity);
    std::uint32_t outputs = 0;
    // Coils left out keep what the module holds; writing every channel needs no read.
    if (written != BitRange(0, module.channels) &&
        !vlx_ReadDO(port, slot, module.channels, &outputs)) {
        return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    }
    outputs &= ~written;
    for (int i = 0; i < request.quantity; ++i) {
        const bool on = request.function == MODBUS_FC_WRITE_SINGLE_COIL
                            ? request.data[0] == 0xFF
                            : (request.data[i / 8] >> (i % 8)) & 1;
        outputs |= static_cast<std::uint32_t>(on) << (request.address + i);
    }
    return vlx_WriteDO(port, slot, module.channels, outputs)
               ? 0
               : MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
}

int RegisterMap::CheckRegisterWrites(int slot, const vlxsim_ModuleState& module,
                                     const Request& request, std::uint16_t* values) const {
    // By register, whatever its address.
    for (int i = 0; i < request.quantity; ++i) {
        values[Served().at[static_cast<std::size_t>(request.address + i)]] =
            Word(request.data + 2 * i);
    }
    const int end = request.address + request.quantity;
    const auto wants = [&](HoldingRegister held) {
        return AddressOf(held) >= request.address && AddressOf(held) < end;
    };
    const std::uint16_t timeout =
        wants(kArmingTimeout) ? values[kArmingTimeout] : ArmingTimeout(slot, module);
    if (wants(kWatchdog) && (values[kWatchdog] > 1 || (values[kWatchdog] == 1 && timeout == 0))) {
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    }
    if (wants(kInterrupt) && values[kInterrupt] > 1) {
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    }
    return 0;
}

int RegisterMap::WriteRegisters(std::int32_t port, int slot, const vlxsim_ModuleState& module,
                                const Request& request, const std::uint16_t* values) {
    const int end = request.address + request.quantity;
    const auto wants = [&](HoldingRegister held) {
        return AddressOf(held) >= request.address && AddressOf(held) < end;
    };
    const auto given = [&](HoldingRegister held) {
        return wants(held) ? std::optional<std::uint16_t>(values[held]) : std::nullopt;
    };
    bool done = true;
    // In this order, so that one write of the safe value, the timeout and the watchdog sets
    // the safe value and the timeout before it arms.
    if (wants(kOutputsLow) || wants(kOutputsHigh)) {
        done = WriteHalves(vlx_ReadDO, vlx_WriteDO, port, slot, module.channels, given(kOutputsLow),
                           given(kOutputsHigh));
    }
    if (done && (wants(kSafeValueLow) || wants(kSafeValueHigh))) {
        done = WriteHalves(vlx_ReadModuleSafeValueDO, vlx_WriteModuleSafeValueDO, port, slot,
                           module.channels, given(kSafeValueLow), given(kSafeValueHigh));
    }
    if (done && wants(kArmingTimeout)) {
        m_slots.armingTimeout[slot] = values[kArmingTimeout];
    }
    if (done && wants(kWatchdog)) {
        const bool arm = values[kWatchdog] == 1;
        done = vlx_SetModuleWDTConfig(port, slot, arm ? 1 : 0,
                                      arm ? ArmingTimeout(slot, module) : 0, 0) != 0;
    }
    if (done && wants(kRefresh)) {
        done = vlx_RefreshModuleWDT(port, slot) != 0;
    }
    if (done && wants(kInterrupt)) {
        done = vlx_SetModuleWDTInterruptStatus(slot, values[kInterrupt]) != 0;
    }
    return done ? 0 : MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
}

std::uint16_t RegisterMap::ArmingTimeout(int slot, const vlxsim_ModuleState& module) const {
    return m_slots.armingTimeout[slot].value_or(Saturate(module.timeoutSeconds));
}

}  // namespace vlxsim::cli
