// A Modbus/TCP server on loopback, on a port the system picks, that misbehaves as a test
// asks, in a process of its own (so that the test's count of descriptors and threads is the
// library's alone):
//   fake_modbus_server silent        accepts, reads, and never answers
//   fake_modbus_server other-unit    answers each request as if from another unit
//   fake_modbus_server counting      answers as the map of `vlxsim serve` would, registers
//                                    0 and 1 the number of reads it has had, 11 (channels)
//                                    32; it hangs up on a request whose transaction id is not
//                                    the one after the last on its connection (1 first)
//   fake_modbus_server one-unasked   the same, and it sends its first reply a second time,
//                                    unasked
// It prints "fake: listening on 127.0.0.1:PORT" and serves until it is killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Client {
    int fd;
    std::vector<std::uint8_t> pending;
    std::uint16_t nextTransaction = 1;
};

enum class Behaviour { kSilent, kOtherUnit, kCounting, kOneUnasked };
Behaviour g_behaviour = Behaviour::kSilent;
int g_reads = 0;  // answered, over every connection

constexpr int kChannelsRegister = 11;

// A reply as a sound device would make it: registers read as `value` says, a write echoed.
std::vector<std::uint8_t> Answer(const std::vector<std::uint8_t>& request,
                                 int (*value)(int address)) {
    if (request.size() < 12) {
        return {};
    }
    std::vector<std::uint8_t> reply(request.begin(), request.begin() + 12);  // an echo
    if (request[7] == 0x03) {
        const int first = request[8] << 8 | request[9];
        const int count = request[10] << 8 | request[11];
        reply.assign(9 + 2 * count, 0);
        std::copy(request.begin(), request.begin() + 8, reply.begin());
        reply[8] = static_cast<std::uint8_t>(2 * count);
        for (int i = 0; i < count; ++i) {
            reply[9 + 2 * i] = static_cast<std::uint8_t>(value(first + i) >> 8);
            reply[10 + 2 * i] = static_cast<std::uint8_t>(value(first + i));
        }
    }
    reply[4] = static_cast<std::uint8_t>((reply.size() - 6) >> 8);
    reply[5] = static_cast<std::uint8_t>(reply.size() - 6);
    return reply;
}

// What the behaviour sends for one request, unasked bytes included.
std::vector<std::uint8_t> Reply(const std::vector<std::uint8_t>& request) {
    if (g_behaviour == Behaviour::kOtherUnit) {
        std::vector<std::uint8_t> reply = Answer(request, [](int) { return 0; });
        if (!reply.empty()) {
            reply[6] = static_cast<std::uint8_t>(request[6] + 1);
        }
        return reply;
    }
    if (g_behaviour == Behaviour::kSilent) {
        return {};
    }
    const bool read = request.size() >= 8 && request[7] == 0x03;
    g_reads += read ? 1 : 0;
    std::vector<std::uint8_t> reply = Answer(request, [](int address) {
        return address == 0                   ? g_reads & 0xFFFF
               : address == 1                 ? g_reads >> 16
               : address == kChannelsRegister ? 32
                                              : 0;
    });
    if (g_behaviour == Behaviour::kOneUnasked && read && g_reads == 1) {
        const std::vector<std::uint8_t> again = reply;
        reply.insert(reply.end(), again.begin(),
                     again.end());  // in the same write: there before the next request
    }
    return reply;
}

// Reads what the client sent and answers every whole request in it; false once it is gone.
bool Take(Client& client) {
    std::uint8_t buffer[512];
    const ssize_t got = read(client.fd, buffer, sizeof buffer);
    if (got <= 0) {
        return false;
    }
    client.pending.insert(client.pending.end(), buffer, buffer + got);
    for (;;) {
        if (client.pending.size() < 8) {
            return true;
        }
        const std::size_t length = 6u + (client.pending[4] << 8 | client.pending[5]);
        if (client.pending.size() < length) {
            return true;
        }
        const std::vector<std::uint8_t> request(client.pending.begin(),
                                                client.pending.begin() + length);
        client.pending.erase(client.pending.begin(), client.pending.begin() + length);
        const bool counts =
            g_behaviour == Behaviour::kCounting || g_behaviour == Behaviour::kOneUnasked;
        if (counts && (request[0] << 8 | request[1]) != client.nextTransaction++) {
            return false;
        }
        const std::vector<std::uint8_t> reply = Reply(request);
        if (!reply.empty() && write(client.fd, reply.data(), reply.size()) < 0) {
            return false;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string behaviour = argc == 2 ? argv[1] : "";
    if (behaviour == "other-unit") {
        g_behaviour = Behaviour::kOtherUnit;
    } else if (behaviour == "counting") {
        g_behaviour = Behaviour::kCounting;
    } else if (behaviour == "one-unasked") {
        g_behaviour = Behaviour::kOneUnasked;
    } else if (behaviour != "silent") {
        std::fprintf(stderr, "usage: fake_modbus_server silent|other-unit|counting|one-unasked\n");
        return 2;
    }
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("fake_modbus_server");
        return 1;
    }
    std::printf("fake: listening on 127.0.0.1:%d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    std::vector<Client> clients;
    for (;;) {
        std::vector<pollfd> waits = {{listener, POLLIN, 0}};
        for (const Client& client : clients) {
            waits.push_back({client.fd, POLLIN, 0});
        }
        if (poll(waits.data(), waits.size(), -1) < 0) {
            return 1;
        }
        if (waits[0].revents & POLLIN) {
            clients.push_back({accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), {}});
        }
        for (std::size_t i = 1; i < waits.size(); ++i) {
            if (waits[i].revents != 0 && !Take(clients[i - 1])) {
                close(clients[i - 1].fd);
                clients[i - 1].fd = -1;
            }
        }
        std::erase_if(clients, [](const Client& client) { return client.fd < 0; });
    }
}
