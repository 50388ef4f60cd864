#pragma once
// Modbus/TCP frames made byte by byte, and a client that sends them as they are, for tests
// that must send what no well-behaved client would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// A frame: transaction id 1, the protocol id, the length (by default the unit id and the PDU
// counted), the unit id and the PDU.
inline Bytes Frame(std::uint8_t unit, const Bytes& pdu, int protocol = 0, int length = -1) {
    if (length < 0) {
        length = static_cast<int>(pdu.size()) + 1;
    }
    Bytes frame(7 + pdu.size());
    frame[1] = 0x01;
    frame[2] = static_cast<std::uint8_t>(protocol >> 8);
    frame[3] = static_cast<std::uint8_t>(protocol);
    frame[4] = static_cast<std::uint8_t>(length >> 8);
    frame[5] = static_cast<std::uint8_t>(length);
    frame[6] = unit;
    std::copy(pdu.begin(), pdu.end(), frame.begin() + 7);
    return frame;
}

class RawModbusClient {
  public:
    // From the loopback address given (127.0.0.1 when none).
    explicit RawModbusClient(int port, const char* from = nullptr) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (from != nullptr) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            inet_pton(AF_INET, from, &source.sin_addr);
            bind(m_fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawModbusClient() { close(m_fd); }
    RawModbusClient(const RawModbusClient&) = delete;
    RawModbusClient& operator=(const RawModbusClient&) = delete;

    bool Connected() const { return m_connected; }

    bool Send(const Bytes& bytes) {
        return send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    // The PDU of the next reply (function code first); empty when the server closed the
    // connection or sent nothing in time.
    Bytes ReplyPdu(int timeoutMilliseconds = 5000) {
        Bytes header(7);
        if (!Read(header, timeoutMilliseconds)) {
            return {};
        }
        Bytes pdu(static_cast<std::size_t>((header[4] << 8 | header[5]) - 1));
        return Read(pdu, timeoutMilliseconds) ? pdu : Bytes{};
    }

    // Whether the server ends the connection (an end of stream or a reset) in time.
    bool ClosedByServer(int timeoutMilliseconds = 5000) {
        pollfd readable{m_fd, POLLIN, 0};
        if (poll(&readable, 1, timeoutMilliseconds) <= 0) {
            return false;
        }
        std::uint8_t byte = 0;
        const ssize_t got = recv(m_fd, &byte, 1, 0);
        return got == 0 || (got < 0 && errno == ECONNRESET);
    }

  private:
    bool Read(Bytes& into, int timeoutMilliseconds) {
        for (std::size_t have = 0; have < into.size();) {
            pollfd readable{m_fd, POLLIN, 0};
            if (poll(&readable, 1, timeoutMilliseconds) <= 0) {
                return false;
            }
            const ssize_t got = recv(m_fd, into.data() + have, into.size() - have, 0);
            if (got <= 0) {
                return false;
            }
            have += static_cast<std::size_t>(got);
        }
        return true;
    }

    int m_fd = -1;
    bool m_connected = false;
};
