#include "vlxsim/modbus/Connection.h"

#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

namespace vlxsim::modbus {
namespace {

constexpr int kHeader = 7;  // transaction, protocol, length, unit
constexpr int kFunctionAt = kHeader;
constexpr std::uint8_t kExceptionBit = 0x80;
constexpr int kExceptionLength = kHeader + 2;
constexpr int kWriteReplyLength = kHeader + 5;  // the echo of address and value or count
constexpr int kLongestFrameLength = 254;        // what the header may count: the unit and a PDU

std::uint8_t High(int word) {
    return static_cast<std::uint8_t>(word >> 8);
}
std::uint8_t Low(int word) {
    return static_cast<std::uint8_t>(word & 0xFF);
}
int Word(const std::uint8_t* bytes) {
    return bytes[0] << 8 | bytes[1];
}

// libmodbus takes a timeout as seconds and microseconds, and refuses one of zero.
bool SetWait(modbus_t* modbus, const Budget& budget) {
    const auto left = budget.Left().count();
    if (left <= 0) {
        return false;
    }
    return modbus_set_response_timeout(modbus, static_cast<std::uint32_t>(left / 1'000'000),
                                       static_cast<std::uint32_t>(left % 1'000'000)) == 0;
}

// Until the socket is ready for `events`, within the budget.
bool WaitFor(int socket, short events, const Budget& budget) {
    for (;;) {
        const auto left = budget.Left().count();
        if (left <= 0) {
            return false;
        }
        pollfd wait{socket, events, 0};
        const int ready = poll(&wait, 1, static_cast<int>((left + 999) / 1000));
        if (ready > 0) {
            return true;  // a hang-up or an error shows in the send or receive that follows
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

bool SendAll(int socket, const std::uint8_t* bytes, std::size_t size, const Budget& budget) {
    for (std::size_t sent = 0; sent < size;) {
        const ssize_t done = send(socket, bytes + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (done > 0) {
            sent += static_cast<std::size_t>(done);
        } else if (done < 0 && errno == EINTR) {
            continue;
        } else if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(socket, POLLOUT, budget)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

// Exactly `size` bytes; false when the device hangs up or they do not come within the budget.
bool ReceiveAll(int socket, std::uint8_t* bytes, std::size_t size, const Budget& budget) {
    for (std::size_t got = 0; got < size;) {
        if (!WaitFor(socket, POLLIN, budget)) {
            return false;
        }
        const ssize_t done = recv(socket, bytes + got, size - got, MSG_DONTWAIT);
        if (done > 0) {
            got += static_cast<std::size_t>(done);
        } else if (done == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return false;
        }
    }
    return true;
}

}  // namespace

Connection::Connection(const Target& target)
    : m_host(target.host), m_port(std::to_string(target.port)) {}

Connection::~Connection() {
    Close();
    if (m_modbus != nullptr) {
        modbus_free(m_modbus);
    }
}

bool Connection::Open(const Budget& budget) {
    // A connection kept from before may have been closed by the device meanwhile (it went
    // away and came back): then it is made anew rather than failing the call that finds it.
    if (StillThere()) {
        return true;
    }
    if (m_modbus == nullptr) {
        m_modbus = modbus_new_tcp_pi(m_host.c_str(), m_port.c_str());
        if (m_modbus == nullptr) {
            return false;
        }
    }
    // libmodbus connects within its response timeout; the requests are framed here.
    if (!SetWait(m_modbus, budget) || modbus_connect(m_modbus) != 0) {
        return false;
    }
    m_connected = true;
    m_transaction = 0;  // the first request on a connection is transaction 1
    // libmodbus connects waiting with select(), which cannot take a descriptor past FD_SETSIZE.
    const int socket = modbus_get_socket(m_modbus);
    if (socket >= FD_SETSIZE) {
        Close();
        return false;
    }
    // Requests go out at once, whatever the address family (libmodbus sets this for IPv4 only).
    const int noDelay = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    return true;
}

bool Connection::Usable(const Budget& budget) {
    if (m_connected) {
        return true;
    }
    const bool reconnect = m_reconnect;
    m_reconnect = false;  // tried once: a connection that fails now is lost
    return reconnect && Open(budget);
}

void Connection::AfterFork() {
    new (&m_turn) Turn;
    m_reconnect = m_connected;
    if (m_connected) {
        close(modbus_get_socket(m_modbus));
        modbus_set_socket(m_modbus, -1);
        m_connected = false;
    }
}

void Connection::Close() {
    if (m_connected) {
        modbus_close(m_modbus);
        m_connected = false;
    }
}

bool Connection::StillThere() {
    if (!m_connected) {
        return false;
    }
    pollfd look{modbus_get_socket(m_modbus), POLLIN, 0};
    if (poll(&look, 1, 0) != 0) {  // hung up, failed, or sent what no one asked for
        Close();
        return false;
    }
    return true;
}

Outcome Connection::Exchange(const Budget& budget, const std::uint8_t* request, int length,
                             std::uint8_t* reply, int replyLength) {
    if (!m_connected) {
        return Outcome::kLost;
    }
    // Each request its own transaction, so that a reply is known by the request it answers.
    ++m_transaction;
    std::uint8_t frame[MODBUS_TCP_MAX_ADU_LENGTH];
    const std::uint8_t header[] = {High(m_transaction), Low(m_transaction), 0, 0,
                                   High(length),        Low(length)};
    std::memcpy(frame, header, sizeof header);
    std::memcpy(frame + sizeof header, request, static_cast<std::size_t>(length));
    const int socket = modbus_get_socket(m_modbus);
    std::uint8_t received[MODBUS_TCP_MAX_ADU_LENGTH];
    if (!SendAll(socket, frame, sizeof header + static_cast<std::size_t>(length), budget) ||
        !ReceiveAll(socket, received, kHeader, budget)) {
        Close();
        return Outcome::kLost;
    }
    // The header counts the unit and the PDU: at least a function code, at most a whole PDU.
    const int counted = Word(received + 4);
    if (counted < 2 || counted > kLongestFrameLength ||
        !ReceiveAll(socket, received + kHeader, static_cast<std::size_t>(counted - 1), budget)) {
        Close();
        return Outcome::kLost;
    }
    const int got = counted + 6;
    // The reply must carry this request's transaction, protocol 0, the unit asked and the
    // function asked. Any other (one no one asked for, or one of an earlier request) closes
    // the connection: what follows it on the stream cannot be trusted to be in step.
    const bool framed =
        Word(received) == m_transaction && Word(received + 2) == 0 && received[6] == request[0];
    if (framed && received[kFunctionAt] == (request[1] | kExceptionBit) &&
        got == kExceptionLength) {
        const std::uint8_t code = received[kFunctionAt + 1];
        return code == MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS ||
                       code == MODBUS_EXCEPTION_GATEWAY_TARGET
                   ? Outcome::kNoSuchThing
                   : Outcome::kException;
    }
    if (!framed || received[kFunctionAt] != request[1] || got != replyLength) {
        Close();
        return Outcome::kLost;
    }
    std::memcpy(reply, received, static_cast<std::size_t>(got));
    return Outcome::kDone;
}

Outcome Connection::Read(const Budget& budget, int unit, int address, int count,
                         std::uint16_t* values) {
    const std::uint8_t request[] = {Low(unit),     MODBUS_FC_READ_HOLDING_REGISTERS,
                                    High(address), Low(address),
                                    High(count),   Low(count)};
    std::uint8_t reply[MODBUS_TCP_MAX_ADU_LENGTH];
    const Outcome outcome =
        Exchange(budget, request, sizeof request, reply, kHeader + 2 + 2 * count);
    if (outcome != Outcome::kDone) {
        return outcome;
    }
    if (reply[kFunctionAt + 1] != 2 * count) {
        Close();
        return Outcome::kLost;
    }
    for (int i = 0; i < count; ++i) {
        values[i] = static_cast<std::uint16_t>(Word(reply + kHeader + 2 + 2 * i));
    }
    return Outcome::kDone;
}

Outcome Connection::Write(const Budget& budget, int unit, int address, int count,
                          const std::uint16_t* values) {
    std::uint8_t request[MODBUS_MAX_PDU_LENGTH + 1];
    int length = 0;
    request[length++] = Low(unit);
    request[length++] =
        count == 1 ? MODBUS_FC_WRITE_SINGLE_REGISTER : MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
    request[length++] = High(address);
    request[length++] = Low(address);
    if (count != 1) {
        request[length++] = High(count);
        request[length++] = Low(count);
        request[length++] = static_cast<std::uint8_t>(2 * count);
    }
    for (int i = 0; i < count; ++i) {
        request[length++] = High(values[i]);
        request[length++] = Low(values[i]);
    }
    std::uint8_t reply[MODBUS_TCP_MAX_ADU_LENGTH];
    const Outcome outcome = Exchange(budget, request, length, reply, kWriteReplyLength);
    if (outcome != Outcome::kDone) {
        return outcome;
    }
    // The reply echoes the address, and the value written or the count.
    if (std::memcmp(reply + kFunctionAt + 1, request + 2, 4) != 0) {
        Close();
        return Outcome::kLost;
    }
    return Outcome::kDone;
}

}  // namespace vlxsim::modbus
