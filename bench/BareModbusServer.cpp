// The reference for `vlxsim serve`: libmodbus serving an in-memory mapping of the same shape
// from one select loop, as libmodbus's own examples do, with nothing behind it. What it
// reaches is the most a server on this library can.
//
//     bare_modbus_server      (listens on a loopback port the system picks, printed; SIGTERM ends)

#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>

namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void OnStop(int) {
    g_stop = 1;
}

int BoundPort(int listener) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

}  // namespace

int main() {
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    modbus_t* modbus = modbus_new_tcp_pi("127.0.0.1", "0");
    modbus_mapping_t* mapping = modbus_mapping_new(32, 4, 14, 0);
    const int listener = modbus_tcp_pi_listen(modbus, 128);
    if (listener < 0 || mapping == nullptr) {
        std::fprintf(stderr, "bare_modbus_server: cannot listen\n");
        return 1;
    }
    std::printf("bare libmodbus server: listening on 127.0.0.1:%d\n", BoundPort(listener));
    std::fflush(stdout);

    fd_set clients;
    FD_ZERO(&clients);
    FD_SET(listener, &clients);
    int highest = listener;
    while (!g_stop) {
        fd_set ready = clients;
        if (select(highest + 1, &ready, nullptr, nullptr, nullptr) < 0) {
            continue;
        }
        for (int fd = 0; fd <= highest; ++fd) {
            if (!FD_ISSET(fd, &ready)) {
                continue;
            }
            if (fd == listener) {
                int taken = listener;
                const int client = modbus_tcp_pi_accept(modbus, &taken);
                if (client >= 0 && client < FD_SETSIZE) {
                    const int on = 1;  // as vlxsim serve does, so that both pay the same
                    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    FD_SET(client, &clients);
                    highest = client > highest ? client : highest;
                } else if (client >= 0) {
                    close(client);
                }
                continue;
            }
            std::uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
            modbus_set_socket(modbus, fd);
            const int length = modbus_receive(modbus, request);
            if (length > 0) {
                modbus_reply(modbus, request, length, mapping);
            } else if (length < 0) {
                close(fd);
                FD_CLR(fd, &clients);
            }
        }
    }
    for (int fd = 0; fd <= highest; ++fd) {
        if (FD_ISSET(fd, &clients) && fd != listener) {
            close(fd);
        }
    }
    close(listener);
    modbus_set_socket(modbus, -1);
    modbus_free(modbus);
    modbus_mapping_free(mapping);
    return 0;
}
