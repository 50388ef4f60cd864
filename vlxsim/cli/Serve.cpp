// A few poll loops, one a thread, serve every client. Each client has a buffer of its own that
// collects a frame across reads, and a frame is answered only once whole, so a client that
// sends half a frame, or nothing, holds up no one. The loops are there because most of a
// reply's cost is the kernel's on loopback (sending and waking the client), and that spreads
// over the cores, one loop to a core. A loop answers what its clients sent in one turn unit by
// unit: it posts a unit's requests to the unit's queue, and whichever loop has the unit's turn
// answers all that the loops have posted, under one hold of its slot's lock (SlotQueue.h). The
// slot's lock (a few system calls) is what the loops share, and taken once for the requests of
// many loops it is taken less often, with no queue of loops on it.

#include "vlxsim/cli/Serve.h"
#include "vlxsim/Printable.h"

#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vlxsim/cli/RegisterMap.h"
#include "vlxsim/cli/ServeOptions.h"
#include "vlxsim/cli/StopSignals.h"
#include "vlxsim/cli/metrics/MetricsCommand.h"
#include "vlxsim/cli/metrics/ServeCounters.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli {

const char kServeHelp[] =
    "usage: vlxsim serve [--listen HOST:PORT] [--allow-remote] [--read-only]\n"
    "                    [--max-clients N] [--idle-timeout S] [--metrics HOST:PORT]\n"
    "                    [-v | -vv]\n"
    "Serves the backplane on Modbus/TCP, as one more process on it: every request\n"
    "goes through the library's operations, so faults, the trace, `vlxsim watch`\n"
    "and the tool see it.\n"
    "\n"
    "  --listen HOST:PORT  where to listen (127.0.0.1:1502; port 0 lets the system\n"
    "                      pick one, printed on start)\n"
    "  --allow-remote      needed for any address but loopback: Modbus/TCP has no\n"
    "                      authentication, so anyone who reaches the port can\n"
    "                      switch outputs\n"
    "  --read-only         every write answers exception 01\n"
    "  --max-clients N     clients served at once (32, at most 1000); past it a new\n"
    "                      connection is closed at once\n"
    "  --idle-timeout S    a client silent for S whole seconds is closed (60; 0:\n"
    "                      never)\n"
    "  --metrics HOST:PORT also serve the metrics over HTTP there, as vlxsim\n"
    "                      metrics does, with the requests by function, exceptions\n"
    "                      by code and clients connected (127.0.0.1:9464 is the\n"
    "                      usual; --allow-remote is needed for any other address)\n"
    "  -v                  a line on standard error for each connection opened and\n"
    "                      closed, with the client's address; -vv (or -v twice)\n"
    "                      also one for each request\n"
    "The host is looked up once: the address checked is the one listened on. A\n"
    "frame must arrive whole within 2 seconds of its first byte (or the idle\n"
    "timeout, if shorter), or its connection is closed. Runs until SIGINT or\n"
    "SIGTERM, then closes every connection and exits 0.\n"
    "\n";

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kListenBacklog = 128;
constexpr int kAcceptsPerTurn = 64;
// Sixteen loops' wakes fit in the spare descriptors, with the standard streams, the backplane
// file and its slots' lock files and the listener.
constexpr int kMostLoops = 16;
constexpr int kSpareDescriptors = 32;
// The function codes from 0x80 up are the exception replies' own: a request cannot have one.
constexpr int kExceptionFunctions = 0x80;
// The longest a begun frame may take to arrive whole (or the idle timeout, when shorter): a
// client that trickles a byte at a time keeps no place from others for longer.
constexpr std::chrono::seconds kMostFrameTime{2};

int Word(const std::uint8_t* bytes) {
    return bytes[0] << 8 | bytes[1];
}

struct Client {
    int fd;
    std::int32_t port;  // the library connection; 0 until one could be opened
    Clock::time_point lastHeard;
    Clock::time_point frameBegan;  // when the first byte of the frame in the buffer came
    std::size_t used;
    std::array<std::uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> buffer;
    // In a turn of the loop: the bytes of whole frames taken from the buffer, and whether the
    // client must go once they are answered.
    std::size_t taken;
    bool leaving;
    sockaddr_in peer;  // for the backplane's events; zero for a peer that is not IPv4
};

// A request taken in a turn of a loop, and whose it is.
struct Pending {
    std::size_t client;
    Exchange exchange;
};

// One thread's poll loop over the clients handed to it.
class ClientLoop {
  public:
    ClientLoop(const ServeOptions& options, ServedSlots& slots, ServeCounters& counters)
        : m_options(options),
          m_counters(counters),
          m_map(slots, options.readOnly),
          m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          m_frameTime(options.idleTimeoutSeconds > 0
                          ? std::min<std::chrono::seconds>(
                                kMostFrameTime, std::chrono::seconds(options.idleTimeoutSeconds))
                          : kMostFrameTime) {}
    ~ClientLoop() {
        Stop();
        while (!m_clients.empty()) {
            Close(m_clients.size() - 1);
        }
        for (const int fd : m_handed) {
            close(fd);
        }
        close(m_wake);
    }
    ClientLoop(const ClientLoop&) = delete;
    ClientLoop& operator=(const ClientLoop&) = delete;

    bool Ready() const { return m_wake >= 0; }
    void Start() {
        m_thread = std::thread([this] { Run(); });
    }
    // Ends the loop; its clients are closed with it.
    void Stop() {
        m_stopping = true;
        Wake();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    // Clients served now, and those handed over but not yet taken.
    int Clients() const { return m_count; }
    void Hand(int fd) {
        ++m_count;
        m_counters.Opened();
        {
            std::lock_guard lock(m_handedMutex);
            m_handed.push_back(fd);
        }
        Wake();
    }

  private:
    void Wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(m_wake, &one, sizeof one);
    }

    void Run() {
        std::vector<pollfd> polled;
        while (!m_stopping) {
            polled.assign(1, pollfd{m_wake, POLLIN, 0});
            for (const Client& client : m_clients) {
                polled.push_back(pollfd{client.fd, POLLIN, 0});
            }
            if (poll(polled.data(), polled.size(), NextDeadlineMs()) < 0) {
                continue;
            }
            const Clock::time_point now = Clock::now();
            m_pending.clear();
            for (std::size_t i = 0; i < m_clients.size(); ++i) {
                m_clients[i].taken = 0;
                m_clients[i].leaving = polled[i + 1].revents != 0 && !Receive(i, now);
            }
            AnswerPending();
            SendReplies();
            // From the last, so that closing one (the last takes its place) keeps the indexes
            // of those still to be looked at.
            for (std::size_t i = m_clients.size(); i-- > 0;) {
                if (m_clients[i].leaving || Deadline(m_clients[i]) <= now) {
                    Close(i);
                }
            }
            if (polled[0].revents != 0) {
                TakeHanded(now);
            }
        }
    }

    void TakeHanded(Clock::time_point now) {
        std::uint64_t wakes = 0;
        [[maybe_unused]] const ssize_t got = read(m_wake, &wakes, sizeof wakes);
        std::lock_guard lock(m_handedMutex);
        for (const int fd : m_handed) {
            LogOpened(fd);
            m_clients.push_back(Client{fd, 0, now, now, 0, {}, 0, false, {}});
            socklen_t length = sizeof(sockaddr_in);
            sockaddr_in& peer = m_clients.back().peer;
            if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
                peer.sin_family != AF_INET) {
                peer = sockaddr_in{};
            }
        }
        m_handed.clear();
    }

    // When the client is closed unless it sends: its idle time up, or the time for the frame
    // it has begun.
    Clock::time_point Deadline(const Client& client) const {
        Clock::time_point deadline = Clock::time_point::max();
        if (m_options.idleTimeoutSeconds > 0) {
            deadline = client.lastHeard + std::chrono::seconds(m_options.idleTimeoutSeconds);
        }
        if (client.used > 0) {
            deadline = std::min(deadline, client.frameBegan + m_frameTime);
        }
        return deadline;
    }

    // Milliseconds until the first client's deadline (rounded up); -1: none.
    int NextDeadlineMs() const {
        Clock::time_point first = Clock::time_point::max();
        for (const Client& client : m_clients) {
            first = std::min(first, Deadline(client));
        }
        if (first == Clock::time_point::max()) {
            return -1;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now());
        return static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
    }

    // Reads what the client sent and takes every frame now whole, to be answered in this turn;
    // false when it must go once those are answered.
    bool Receive(std::size_t index, Clock::time_point now) {
        Client& client = m_clients[index];
        const ssize_t got = recv(client.fd, client.buffer.data() + client.used,
                                 client.buffer.size() - client.used, 0);
        if (got < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        if (got == 0) {
            return false;
        }
        const bool frameWaiting = client.used > 0;
        client.used += static_cast<std::size_t>(got);
        client.lastHeard = now;
        std::size_t& start = client.taken;
        while (client.used - start >= kHeaderLength) {
            const std::uint8_t* frame = client.buffer.data() + start;
            const int protocol = Word(frame + 2), length = Word(frame + 4);  // unit id and PDU
            // Not Modbus, or longer than Modbus allows: nothing after it can be trusted.
            if (protocol != 0 || length < 2 || kUnitIdAt + length > MODBUS_TCP_MAX_ADU_LENGTH) {
                return false;
            }
            // No exception reply can be formed for such a code (it would be the code + 0x80),
            // and no answer may look like another: the client is let go.
            if (client.used - start > kHeaderLength &&
                frame[kHeaderLength] >= kExceptionFunctions) {
                return false;
            }
            if (client.used - start < static_cast<std::size_t>(kUnitIdAt + length)) {
                break;  // the rest of it comes with a later read
            }
            if (client.port == 0) {
                client.port = uart_Open("");
            }
            Pending& pending = m_pending.emplace_back();
            pending.client = index;
            pending.exchange.port = client.port;
            pending.exchange.peerAddress = ntohl(client.peer.sin_addr.s_addr);
            pending.exchange.peerPort = ntohs(client.peer.sin_port);
            pending.exchange.frame = frame;
            pending.exchange.size = kUnitIdAt + length;
            start += static_cast<std::size_t>(kUnitIdAt + length);
        }
        // What is left began with this read, unless it is the frame that was waiting already
        // (the buffer is moved up once this turn's frames are answered).
        if (client.used > start && (start > 0 || !frameWaiting)) {
            client.frameBegan = now;
        }
        return true;
    }

    // Answers the requests taken in this turn, those for one unit together under its slot's
    // lock taken once. A client's own requests keep their order: one for another unit waits
    // for the next pass, and so do those it sent after it.
    void AnswerPending() {
        std::size_t left = m_pending.size();
        while (left > 0) {
            int unit = -1;
            m_batch.clear();
            m_batchOwners.clear();
            m_blocked.assign(m_clients.size(), false);
            for (Pending& pending : m_pending) {
                if (pending.exchange.replyLength != 0 || m_blocked[pending.client]) {
                    continue;
                }
                const int its = pending.exchange.frame[kUnitIdAt];
                unit = unit < 0 ? its : unit;
                if (its == unit) {
                    m_batch.push_back(&pending.exchange);
                    m_batchOwners.push_back(pending.client);
                } else {
                    m_blocked[pending.client] = true;
                }
            }
            m_map.AnswerAll(m_batch.data(), static_cast<int>(m_batch.size()));
            for (std::size_t i = 0; i < m_batch.size(); ++i) {
                NoteAnswer(m_clients[m_batchOwners[i]], *m_batch[i]);
            }
            left -= m_batch.size();
        }
    }

    // Counts the answer (kept among the backplane's events as it was made). An exception's
    // answer carries the function code with its top bit set, then the code.
    void NoteAnswer(const Client& client, const Exchange& exchange) {
        const bool failed = (exchange.reply[kHeaderLength] & 0x80) != 0;
        const int exception = failed ? exchange.reply[kHeaderLength + 1] : 0;
        m_counters.Answered(exchange.frame[kHeaderLength], exception);
        LogRequest(client.fd, exchange.frame[kUnitIdAt], exchange.frame[kHeaderLength], exception);
    }

    // Sends each client its replies of this turn in one write, and keeps what is left of its
    // buffer for the next. A client that lets its replies pile up until a send would block
    // is let go.
    void SendReplies() {
        for (std::size_t first = 0; first < m_pending.size();) {
            const std::size_t index = m_pending[first].client;
            std::size_t length = 0;
            std::size_t end = first;
            for (; end < m_pending.size() && m_pending[end].client == index; ++end) {
                const Exchange& exchange = m_pending[end].exchange;
                const auto size = static_cast<std::size_t>(exchange.replyLength);
                if (m_replies.size() < length + size) {
                    m_replies.resize(length + size);
                }
                std::copy_n(exchange.reply.data(), size, m_replies.data() + length);
                length += size;
            }
            Client& client = m_clients[index];
            const ssize_t sent = send(client.fd, m_replies.data(), length, MSG_NOSIGNAL);
            client.leaving = client.leaving || sent != static_cast<ssize_t>(length);
            first = end;
        }
        for (Client& client : m_clients) {
            if (client.taken == 0) {
                continue;
            }
            std::memmove(client.buffer.data(), client.buffer.data() + client.taken,
                         client.used - client.taken);
            client.used -= client.taken;
        }
    }

    void Close(std::size_t index) {
        Client& client = m_clients[index];
        if (client.port != 0) {
            uart_Close(client.port);
        }
        LogClosed(client.fd);
        close(client.fd);
        if (index + 1 != m_clients.size()) {
            client = m_clients.back();
        }
        m_clients.pop_back();
        --m_count;
        m_counters.Closed();
    }

    const ServeOptions& m_options;
    ServeCounters& m_counters;
    RegisterMap m_map;
    int m_wake;                        // an eventfd: a client handed over, or the end
    std::chrono::seconds m_frameTime;  // for a begun frame to arrive whole
    std::vector<Client> m_clients;
    // A turn's requests, the batch of one unit among them, the clients whose next request is
    // for a later batch, and the replies to one client: kept from turn to turn, so that a
    // request allocates nothing.
    std::vector<Pending> m_pending;
    std::vector<Exchange*> m_batch;
    std::vector<std::size_t> m_batchOwners;  // the client of each request in m_batch
    std::vector<bool> m_blocked;
    std::vector<std::uint8_t> m_replies;
    std::mutex m_handedMutex;
    std::vector<int> m_handed;
    std::atomic<int> m_count{0};
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

// Takes each new connection and hands it to the loop with the fewest clients, or closes it at
// once when the server has as many as it may.
void AcceptWaiting(int listener, int maxClients, std::vector<std::unique_ptr<ClientLoop>>& loops) {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            return;  // none waiting (or one that went away before it was taken)
        }
        int clients = 0;
        ClientLoop* fewest = loops.front().get();
        for (const auto& loop : loops) {
            clients += loop->Clients();
            fewest = loop->Clients() < fewest->Clients() ? loop.get() : fewest;
        }
        if (clients >= maxClients) {
            LogRefused(fd, maxClients);
            close(fd);
            continue;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        fewest->Hand(fd);
    }
}

// Enough descriptors for every client, or why not.
bool RaiseDescriptorLimit(int maxClients, int metricsDescriptors, std::string* error) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t needed = static_cast<rlim_t>(maxClients + kSpareDescriptors + metricsDescriptors);
    if (limit.rlim_cur >= needed) {
        return true;
    }
    limit.rlim_cur = std::min(needed, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= needed) {
        return true;
    }
    *error = "--max-clients " + std::to_string(maxClients) + " needs " + std::to_string(needed) +
             " descriptors; this process may have " + std::to_string(limit.rlim_max);
    return false;
}

}  // namespace

Outcome Serve(const Arguments& args) {
    ServeOptions options;
    std::string error;
    if (!ParseServeOptions(args, &options, &error)) {
        return Error(2, error);
    }
    if (!RaiseDescriptorLimit(options.maxClients, options.metrics ? kMetricsDescriptors : 0,
                              &error)) {
        return Error(2, error);
    }
    if (!BackplaneReady()) {
        return {1};
    }
    const std::string backplane = vlxsim_BackplanePath();  // opened now, reported if replaced
    StartServeLog(options.verbosity);

    stop_signals::Block();

    Listener listener;
    if (const int status = Listen(options, kListenBacklog, &listener, &error)) {
        return Error(status, error);
    }

    // Started with the stop signals blocked, so that only this thread takes them.
    ServedSlots slots;
    ServeCounters counters;
    std::vector<std::unique_ptr<ClientLoop>> loops;
    // Two at least: a loop whose client waits for a slot that another process holds keeps its
    // other clients waiting too, but not those of the other loops.
    const int loopCount = std::min<int>(
        options.maxClients, std::clamp<int>(std::thread::hardware_concurrency(), 2, kMostLoops));
    for (int i = 0; i < loopCount; ++i) {
        loops.push_back(std::make_unique<ClientLoop>(options, slots, counters));
        if (!loops.back()->Ready()) {
            close(listener.fd);
            return Error(1, "cannot start a client loop");
        }
        loops.back()->Start();
    }
    std::string metricsAddress;
    std::unique_ptr<MetricsServer> metrics;
    if (options.metrics) {
        int status = 0;
        metrics = StartMetrics("serve", options.metricsHost, options.metricsPort,
                               options.allowRemote, &counters, &metricsAddress, &status, &error);
        if (metrics == nullptr) {
            loops.clear();
            close(listener.fd);
            return Error(status, error);
        }
    }
    if (!listener.loopback) {
        std::fprintf(stderr,
                     "vlxsim serve: warning: listening on %s without authentication: anyone who "
                     "reaches this port can switch the outputs\n",
                     listener.address.c_str());
    }
    std::printf("vlxsim serve: listening on %s for %s (unit 1 to 8 is slot 0 to 7)\n",
                listener.address.c_str(),
                backplane.empty() ? "a private backplane" : Printable(backplane).c_str());
    if (metrics != nullptr) {
        std::printf("vlxsim serve: metrics on http://%s/metrics\n", metricsAddress.c_str());
    }
    std::fflush(stdout);
    while (!stop_signals::Requested()) {
        pollfd polled{listener.fd, POLLIN, 0};
        if (ppoll(&polled, 1, nullptr, &stop_signals::WaitMask()) > 0) {
            AcceptWaiting(listener.fd, options.maxClients, loops);
        }
    }
    metrics.reset();
    loops.clear();  // each stops and closes its clients
    close(listener.fd);
    return {0};
}

}  // namespace vlxsim::cli
