/*
 * One background thread does all the serving: it polls a stop event, the listening socket and the
 * clients, and gathers each client's bytes until a whole frame is there to answer or, in the
 * silent mode, to drop. Construction sets everything up before that thread starts, and from listen
 * on the system queues connections, so a test can connect as soon as it has the port. Destruction
 * signals the event and joins the thread before closing what it polls. The client list lives on
 * the thread's own stack and needs no lock.
 */
#pragma once
// A Modbus/TCP server on loopback, on a port the system picks, that misbehaves as a test
// asks: it accepts and never answers, or answers each request as if from another unit. One
// thread serves every client; it ends, closing them all, when the server is destroyed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <vector>

class FakeModbusServer {
  public:
    enum class Behaviour { kSilent, kOtherUnit };

    explicit FakeModbusServer(Behaviour behaviour) : m_behaviour(behaviour) {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_listener, 16) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~FakeModbusServer() {
        const std::uint64_t one = 1;
        // No thread was started when the constructor returned early, so there is nothing to wake
        // or join.
        if (m_thread.joinable() && write(m_stop, &one, sizeof one) == sizeof one) {
            m_thread.join();
        }
        close(m_listener);
        close(m_stop);
    }
    FakeModbusServer(const FakeModbusServer&) = delete;
    FakeModbusServer& operator=(const FakeModbusServer&) = delete;

    // Stays 0 when the socket could not be bound or listened on, so a test can tell that nothing
    // is being served.
    int port = 0;

  private:
    struct Client {
        int fd;
        std::vector<std::uint8_t> pending;
    };

    void Serve() {
        std::vector<Client> clients;
        for (;;) {
            // Rebuilt on every round: the first two places are fixed, so clients[i] is polled at
            // waits[i + 2].
            std::vector<pollfd> waits = {{m_stop, POLLIN, 0}, {m_listener, POLLIN, 0}};
            for (const Client& client : clients) {
                waits.push_back({client.fd, POLLIN, 0});
            }
            if (poll(waits.data(), waits.size(), -1) < 0 || waits[0].revents != 0) {
                break;
            }
            if (waits[1].revents & POLLIN) {
                clients.push_back({accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC), {}});
            }
            // Bounded by waits, not clients: a client accepted in this round has no poll result
            // yet and is read in the next one.
            for (std::size_t i = 2; i < waits.size(); ++i) {
                if (waits[i].revents != 0 && !Take(clients[i - 2])) {
                    close(clients[i - 2].fd);
                    // Only marked here, since erasing inside the loop would shift the later
                    // clients away from their places in waits.
                    clients[i - 2].fd = -1;
                }
            }
            std::erase_if(clients, [](const Client& client) { return client.fd < 0; });
        }
        for (const Client& client : clients) {
            close(client.fd);
        }
    }

    // Reads what the client sent and answers every whole request in it; false once it is gone.
    bool Take(Client& client) {
        std::uint8_t buffer[512];
        const ssize_t got = read(client.fd, buffer, sizeof buffer);
        if (got <= 0) {
            return false;
        }
        client.pending.insert(client.pending.end(), buffer, buffer + got);
        // One read may bring part of a request or several. The length field counts what follows
        // the first six bytes: a value of 6 makes a request of 12 bytes.
        while (client.pending.size() >= 8 &&
               client.pending.size() >= 6u + (client.pending[4] << 8 | client.pending[5])) {
            const std::size_t length = 6u + (client.pending[4] << 8 | client.pending[5]);
            std::vector<std::uint8_t> request(client.pending.begin(),
                                              client.pending.begin() + length);
            client.pending.erase(client.pending.begin(), client.pending.begin() + length);
            if (m_behaviour == Behaviour::kOtherUnit) {
                const std::vector<std::uint8_t> reply = FromAnotherUnit(request);
                if (write(client.fd, reply.data(), reply.size()) < 0) {
                    return false;
                }
            }
        }
        return true;
    }

    // What a sound device would answer, but for the unit: zeros read, a write echoed.
    static std::vector<std::uint8_t> FromAnotherUnit(const std::vector<std::uint8_t>& request) {
        std::vector<std::uint8_t> reply(request.begin(), request.begin() + 8);
        // The transaction id is kept, so only the unit tells the reply from a proper one; unit 255
        // wraps to 0.
        reply[6] = static_cast<std::uint8_t>(request[6] + 1);
        if (request[7] == 0x03 && request.size() >= 12) {
            const int count = request[10] << 8 | request[11];
            reply.push_back(static_cast<std::uint8_t>(2 * count));
            reply.insert(reply.end(), 2 * count, 0);
        } else if (request.size() >= 12) {
            reply.insert(reply.end(), request.begin() + 8, request.begin() + 12);
        }
        // Set last, once the size is known: a read of 2 registers gives 8 + 1 + 4 = 13 bytes, so
        // the field holds 7.
        reply[4] = static_cast<std::uint8_t>((reply.size() - 6) >> 8);
        reply[5] = static_cast<std::uint8_t>(reply.size() - 6);
        return reply;
    }

    const Behaviour m_behaviour;
    int m_listener = -1;
    // Serve never reads the event, so once written it stays readable and ends the next poll even
    // if the thread was busy.
    int m_stop = eventfd(0, EFD_CLOEXEC);
    std::thread m_thread;
};
