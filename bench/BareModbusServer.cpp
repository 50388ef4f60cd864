// The references for `vlxsim serve`, with nothing behind them:
//
//     bare_modbus_server          libmodbus serving an in-memory mapping of the same shape from
//                                 one select loop, as libmodbus's own examples do
//     bare_modbus_server threads  a thread per client answering from one plain mapping, with no
//                                 lock: the most a server on this library can reach
//     bare_modbus_server echo     a thread per client sending back what it reads: the floor of
//                                 a request and its answer on loopback, with no Modbus at all
//
// Each listens on a loopback port the system picks, printed; SIGTERM ends it.

#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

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

void NoDelay(int client) {
    const int on = 1;  // as vlxsim serve does, so that all pay the same
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int SelectLoop(modbus_t* modbus, int listener, modbus_mapping_t* mapping) {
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
                    NoDelay(client);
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
    modbus_set_socket(modbus, -1);
    return 0;
}

// One client's connection, on a context of its own; every thread answers from the one mapping.
void AnswerClient(int client, modbus_mapping_t* mapping) {
    modbus_t* modbus = modbus_new_tcp_pi("127.0.0.1", "0");
    modbus_set_socket(modbus, client);
    std::uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
    for (int length; (length = modbus_receive(modbus, request)) >= 0;) {
        if (length > 0) {
            modbus_reply(modbus, request, length, mapping);
        }
    }
    modbus_set_socket(modbus, -1);
    modbus_free(modbus);
    close(client);
}

void EchoClient(int client) {
    char bytes[MODBUS_TCP_MAX_ADU_LENGTH];
    for (ssize_t length; (length = read(client, bytes, sizeof bytes)) > 0;) {
        for (ssize_t sent = 0, wrote; sent < length; sent += wrote) {
            if ((wrote = write(client, bytes + sent, static_cast<std::size_t>(length - sent))) <=
                0) {
                close(client);
                return;
            }
        }
    }
    close(client);
}

// Client threads are detached: they end with their connection, or with the process.
int ThreadPerClient(int listener, modbus_mapping_t* mapping, bool echo) {
    while (!g_stop) {
        const int client = accept(listener, nullptr, nullptr);
        if (client < 0) {
            continue;
        }
        NoDelay(client);
        // SIGTERM must reach this thread, whose accept it ends: the client threads block it.
        sigset_t stopping, before;
        sigemptyset(&stopping);
        sigaddset(&stopping, SIGTERM);
        sigaddset(&stopping, SIGINT);
        pthread_sigmask(SIG_BLOCK, &stopping, &before);
        if (echo) {
            std::thread(EchoClient, client).detach();
        } else {
            std::thread(AnswerClient, client, mapping).detach();
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc > 2 || (mode != "" && mode != "threads" && mode != "echo")) {
        std::fprintf(stderr, "usage: bare_modbus_server [threads | echo]\n");
        return 2;
    }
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
    const char* title = mode == "threads" ? "bare libmodbus server, a thread per client"
                        : mode == "echo"  ? "TCP echo"
                                          : "bare libmodbus server";
    std::printf("%s: listening on 127.0.0.1:%d\n", title, BoundPort(listener));
    std::fflush(stdout);

    const int status = mode.empty() ? SelectLoop(modbus, listener, mapping)
                                    : ThreadPerClient(listener, mapping, mode == "echo");
    close(listener);
    modbus_free(modbus);
    if (!mode.empty()) {
        std::_Exit(status);  // client threads may still be reading; the mapping stays theirs
    }
    modbus_mapping_free(mapping);
    return status;
}
