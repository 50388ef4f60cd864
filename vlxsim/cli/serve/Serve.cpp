// Poll loops, one a thread, serve every client: a loop to a client, up to kMostLoops, and past
// those the clients share them. Each client has a buffer of its own that collects a frame
// across reads, and a frame is answered only once whole, so a client that sends half a frame,
// or nothing, holds up no one. Most of a reply's cost is the kernel's on loopback, and sending
// a reply wakes its client, which often takes the loop's processor from it there and then: a
// loop of its own keeps a client so put off from holding up others, and, on a busy machine,
// the server asks the scheduler for the processors with a thread for each client, as a server
// with a thread per client does, not with one for each core. A loop answers what its clients sent
// in one turn unit by unit: it posts a unit's requests to the unit's queue, and whichever loop has
// the unit's turn answers all that the loops have posted, under one hold of its slot's lock
// (SlotQueue.h). The slot's lock (a few system calls) is what the loops share, and taken once for
// the requests of many loops it is taken less often, with no queue of loops on it.

#include "vlxsim/cli/serve/Serve.h"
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
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vlxsim/cli/StopSignals.h"
#include "vlxsim/cli/metrics/MetricsCommand.h"
#include "vlxsim/cli/metrics/ServeCounters.h"
#include "vlxsim/cli/serve/RegisterMap.h"
#include "vlxsim/cli/serve/ServeOptions.h"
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
    "                      connection takes the place of the client heard from\n"
    "                      longest ago of the address holding the most places, if\n"
    "                      that holds two more than its own; else it is closed\n"
    "                      at once\n"
    "  --idle-timeout S    a client silent for S whole seconds is closed (60; 0:\n"
    "                      never)\n"
    "  --metrics HOST:PORT also serve the metrics over HTTP there, as vlxsim\n"
    "                      metrics does, with the requests by function, exceptions\n"
    "                      by code and clients connected (127.0.0.1:9464 is the\n"
    "                      usual; --allow-remote is needed for any other address)\n"
    "  -v                  a line on standard error for each connection opened and\n"
    "                      closed, with the client's address; -vv (or -v twice)\n"
    "                      also one for each request\n"
    "A request for a slot another process holds waits for it without holding up\n"
    "any other, and is answered 0B after a second; a slow bus delays each request\n"
    "by its own delay.\n"
    "The host is looked up once: the address checked is the one listened on. A\n"
    "frame must arrive whole within 2 seconds of its first byte (or the idle\n"
    "timeout, if shorter), or its connection is closed. Runs until SIGINT,\n"
    "SIGTERM, SIGHUP or SIGQUIT, then closes every connection and exits 0.\n"
    "\n";

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kListenBacklog = 128;
constexpr int kAcceptsPerTurn = 64;
constexpr int kMostLoops = 128;
// For the standard streams, the backplane file and its slots' lock files and the listener; each
// loop's wake takes one more.
constexpr int kSpareDescriptors = 16;
// The function codes from 0x80 up are the exception replies' own: a request cannot have one.
constexpr int kExceptionFunctions = 0x80;
// The longest a begun frame may take to arrive whole (or the idle timeout, when shorter): a
// client that trickles a byte at a time keeps no place from others for longer.
constexpr std::chrono::seconds kMostFrameTime{2};

int Word(const std::uint8_t* bytes) {
    return bytes[0] << 8 | bytes[1];
}

// A client's place, as the thread that accepts connections sees it: whose it is, when it was
// last heard, and whether it is to be given up to a newcomer (see AcceptWaiting). A cache line
// of its own: the loops write it at each read, and seats of clients of different loops must
// not share a line.
struct alignas(64) Seat {
    std::string address;  // the peer's, without its port
    std::atomic<std::int64_t> lastHeardNs{0};
    std::atomic<bool> givenUp{false};  // to be closed by its loop, for a newcomer
    std::atomic<bool> closed{false};
};

struct Client {
    int fd;
    std::int32_t port;  // the library connection; 0 until one could be opened
    Clock::time_point lastHeard;
    Clock::time_point frameBegan;  // when the first byte of the frame in the buffer came
    std::size_t used;
    std::array<std::uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> buffer;
    std::shared_ptr<Seat> seat;
    // Until then it is not read and no request of its is taken: a reply owing a delay is due
    // then (held below), or its slot, held elsewhere, is tried again. max: not waiting.
    Clock::time_point waitUntil = Clock::time_point::max();
    std::size_t heldReplyLength = 0;
    std::array<std::uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> heldReply{};
    // Since when its next request has found its slot held elsewhere (max: it has not), and
    // the pause before it is tried again, twice as long each time.
    Clock::time_point slotHeldSince = Clock::time_point::max();
    std::chrono::microseconds retryPause{0};
    // In a turn of the loop: whether its frames are to be taken, and whether it must go once
    // those are answered.
    bool ready;
    bool leaving;
    sockaddr_in peer;  // for the backplane's events; zero for a peer that is not IPv4
};

// A request taken in a turn of a loop, and whose it is.
struct Pending {
    std::size_t client;
    bool posted;  // in this turn's batches already
    Exchange exchange;
};

// A request waits for a slot held elsewhere as long as a call waits for its lock, tried again
// after a pause twice as long each time, up to the longest.
constexpr std::chrono::milliseconds kSlotPatience{1000};
constexpr std::chrono::microseconds kFirstRetry{50};
constexpr std::chrono::microseconds kLongestRetry{5000};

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
        for (const auto& [fd, seat] : m_handed) {
            close(fd);
            seat->closed = true;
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
    void Hand(int fd, std::shared_ptr<Seat> seat) {
        ++m_count;
        m_counters.Opened();
        {
            std::lock_guard lock(m_handedMutex);
            m_handed.emplace_back(fd, std::move(seat));
        }
        Wake();
    }
    void Wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(m_wake, &one, sizeof one);
    }

  private:
    static bool Waiting(const Client& client) {
        return client.waitUntil != Clock::time_point::max();
    }

    void Run() {
        std::vector<pollfd> polled;
        while (!m_stopping) {
            polled.assign(1, pollfd{m_wake, POLLIN, 0});
            for (const Client& client : m_clients) {
                polled.push_back(
                    pollfd{client.fd, static_cast<short>(Waiting(client) ? 0 : POLLIN), 0});
            }
            const timespec timeout = NextDeadline();
            if (ppoll(polled.data(), polled.size(), timeout.tv_sec < 0 ? nullptr : &timeout,
                      nullptr) < 0) {
                continue;
            }
            const Clock::time_point now = Clock::now();
            m_pending.clear();
            for (std::size_t i = 0; i < m_clients.size(); ++i) {
                Client& client = m_clients[i];
                const short events = polled[i + 1].revents;
                client.ready = false;
                client.leaving = client.seat->givenUp.load(std::memory_order_relaxed);
                if (Waiting(client) && client.waitUntil <= now) {
                    EndWait(client, now);
                    client.ready = true;
                }
                if (Waiting(client)) {
                    // Not read meanwhile: only a connection that broke ends the wait.
                    client.leaving = client.leaving || (events & (POLLERR | POLLHUP)) != 0;
                } else if (events != 0) {
                    client.leaving = client.leaving || !Read(client, now);
                    client.ready = true;
                }
                if (client.ready && !client.leaving && !Waiting(client)) {
                    client.leaving = !TakeFrames(i);
                }
            }
            AnswerPending();
            SendReplies(now);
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
        for (auto& [fd, seat] : m_handed) {
            LogOpened(fd);
            Client& client = m_clients.emplace_back();
            client.fd = fd;
            client.port = 0;
            client.lastHeard = client.frameBegan = now;
            client.used = 0;
            client.seat = std::move(seat);
            socklen_t length = sizeof(sockaddr_in);
            sockaddr_in& peer = client.peer;
            if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
                peer.sin_family != AF_INET) {
                peer = sockaddr_in{};
            }
        }
        m_handed.clear();
    }

    // A wait over: the reply held for it is sent, and its frames may be taken again.
    void EndWait(Client& client, Clock::time_point now) {
        client.waitUntil = Clock::time_point::max();
        if (client.heldReplyLength > 0) {
            const ssize_t sent =
                send(client.fd, client.heldReply.data(), client.heldReplyLength, MSG_NOSIGNAL);
            client.leaving = client.leaving || sent != static_cast<ssize_t>(client.heldReplyLength);
            client.heldReplyLength = 0;
        }
        Heard(client, now);
        if (client.used > 0) {
            client.frameBegan = now;
        }
    }

    static void Heard(Client& client, Clock::time_point now) {
        client.lastHeard = now;
        client.seat->lastHeardNs.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    }

    // When the client is closed unless it sends: its idle time up, or the time for the frame
    // it has begun. A client waiting for its reply or its slot is not.
    Clock::time_point Deadline(const Client& client) const {
        Clock::time_point deadline = Clock::time_point::max();
        if (Waiting(client)) {
            return deadline;
        }
        if (m_options.idleTimeoutSeconds > 0) {
            deadline = client.lastHeard + std::chrono::seconds(m_options.idleTimeoutSeconds);
        }
        if (client.used > 0) {
            deadline = std::min(deadline, client.frameBegan + m_frameTime);
        }
        return deadline;
    }

    // Until the first client's deadline or end of a wait (-1 seconds: none).
    timespec NextDeadline() const {
        Clock::time_point first = Clock::time_point::max();
        for (const Client& client : m_clients) {
            first = std::min({first, Deadline(client), client.waitUntil});
        }
        if (first == Clock::time_point::max()) {
            return timespec{-1, 0};
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(first - Clock::now());
        const long long ns = std::clamp<long long>(left.count(), 0, 60'000'000'000LL);
        return timespec{static_cast<time_t>(ns / 1'000'000'000),
                        static_cast<long>(ns % 1'000'000'000)};
    }

    // Reads what the client sent; false when it must go once what it sent is answered.
    bool Read(Client& client, Clock::time_point now) {
        const ssize_t got = recv(client.fd, client.buffer.data() + client.used,
                                 client.buffer.size() - client.used, 0);
        if (got < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        if (got == 0) {
            return false;
        }
        if (client.used == 0) {
            client.frameBegan = now;
        }
        client.used += static_cast<std::size_t>(got);
        Heard(client, now);
        return true;
    }

    // Takes every frame whole in the client's buffer, to be answered in this turn; false when
    // it must go once those are answered.
    bool TakeFrames(std::size_t index) {
        Client& client = m_clients[index];
        for (std::size_t start = 0; client.used - start >= kHeaderLength;) {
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
            pending.exchange.owner = index;
            pending.exchange.frame = frame;
            pending.exchange.size = kUnitIdAt + length;
            start += static_cast<std::size_t>(kUnitIdAt + length);
        }
        return true;
    }

    // Answers the requests taken in this turn, those for one unit together under its slot's
    // lock taken once. A client's own requests keep their order: one for another unit waits
    // for the next pass, and so do those it sent after it; those after one that was left (its
    // slot held elsewhere) or owes a delay wait for a later turn.
    void AnswerPending() {
        m_stuck.assign(m_clients.size(), false);
        for (;;) {
            int unit = -1;
            m_batch.clear();
            m_batchOwners.clear();
            m_blocked = m_stuck;
            for (Pending& pending : m_pending) {
                if (pending.posted || m_blocked[pending.client]) {
                    continue;
                }
                const int its = pending.exchange.frame[kUnitIdAt];
                unit = unit < 0 ? its : unit;
                if (its == unit) {
                    pending.posted = true;
                    m_batch.push_back(&pending.exchange);
                    m_batchOwners.push_back(pending.client);
                } else {
                    m_blocked[pending.client] = true;
                }
            }
            if (m_batch.empty()) {
                return;
            }
            m_map.AnswerAll(m_batch.data(), static_cast<int>(m_batch.size()));
            for (std::size_t i = 0; i < m_batch.size(); ++i) {
                const Exchange& exchange = *m_batch[i];
                if (exchange.replyLength == 0 || exchange.owedMs > 0) {
                    m_stuck[m_batchOwners[i]] = true;
                }
                if (exchange.replyLength != 0) {
                    NoteAnswer(m_clients[m_batchOwners[i]], exchange);
                }
            }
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

    // Sends each client its replies of this turn in one write, up to the first that owes a
    // delay (held until it is due) or the first request not carried out (its slot held
    // elsewhere: tried again after a pause, and answered 0B once it has waited as long as a
    // call would), and keeps what is left of its buffer for later. A client that lets its
    // replies pile up until a send would block is let go.
    void SendReplies(Clock::time_point now) {
        for (std::size_t first = 0; first < m_pending.size();) {
            const std::size_t index = m_pending[first].client;
            Client& client = m_clients[index];
            std::size_t length = 0, consumed = 0;
            std::size_t end = first;
            for (; end < m_pending.size() && m_pending[end].client == index; ++end) {
            }
            for (std::size_t i = first; i < end; ++i) {
                Exchange& exchange = m_pending[i].exchange;
                if (exchange.replyLength == 0) {
                    if (client.slotHeldSince == Clock::time_point::max()) {
                        client.slotHeldSince = now;
                        client.retryPause = kFirstRetry;
                    }
                    if (now - client.slotHeldSince < kSlotPatience) {
                        client.waitUntil = now + client.retryPause;
                        client.retryPause = std::min(2 * client.retryPause, kLongestRetry);
                        break;
                    }
                    m_map.AnswerUnreached(exchange);
                    NoteAnswer(client, exchange);
                    // Those after it are taken in the next turn, each waiting its own time.
                    client.waitUntil = now;
                    client.slotHeldSince = Clock::time_point::max();
                } else {
                    client.slotHeldSince = Clock::time_point::max();
                }
                const auto size = static_cast<std::size_t>(exchange.replyLength);
                consumed += static_cast<std::size_t>(exchange.size);
                if (exchange.owedMs > 0) {
                    std::copy_n(exchange.reply.data(), size, client.heldReply.data());
                    client.heldReplyLength = size;
                    client.waitUntil = now + std::chrono::milliseconds(exchange.owedMs);
                    break;
                }
                if (m_replies.size() < length + size) {
                    m_replies.resize(length + size);
                }
                std::copy_n(exchange.reply.data(), size, m_replies.data() + length);
                length += size;
                if (Waiting(client)) {
                    break;
                }
            }
            if (length > 0) {
                const ssize_t sent = send(client.fd, m_replies.data(), length, MSG_NOSIGNAL);
                client.leaving = client.leaving || sent != static_cast<ssize_t>(length);
            }
            if (consumed > 0) {
                std::memmove(client.buffer.data(), client.buffer.data() + consumed,
                             client.used - consumed);
                client.used -= consumed;
            }
            first = end;
        }
    }

    void Close(std::size_t index) {
        Client& client = m_clients[index];
        if (client.port != 0) {
            uart_Close(client.port);
        }
        LogClosed(client.fd);
        // The place is given back before the descriptor: a client that sees its connection
        // end and connects again at once finds the place free.
        client.seat->closed = true;
        --m_count;
        m_counters.Closed();
        close(client.fd);
        if (index + 1 != m_clients.size()) {
            client = std::move(m_clients.back());
        }
        m_clients.pop_back();
    }

    const ServeOptions& m_options;
    ServeCounters& m_counters;
    RegisterMap m_map;
    int m_wake;                        // an eventfd: a client handed over, or the end
    std::chrono::seconds m_frameTime;  // for a begun frame to arrive whole
    std::vector<Client> m_clients;
    // A turn's requests, the batch of one unit among them, the clients whose next request is
    // for a later batch or a later turn, and the replies to one client: kept from turn to
    // turn, so that a request allocates nothing.
    std::vector<Pending> m_pending;
    std::vector<Exchange*> m_batch;
    std::vector<std::size_t> m_batchOwners;  // the client of each request in m_batch
    std::vector<bool> m_blocked;
    std::vector<bool> m_stuck;
    std::vector<std::uint8_t> m_replies;
    std::mutex m_handedMutex;
    std::vector<std::pair<int, std::shared_ptr<Seat>>> m_handed;
    std::atomic<int> m_count{0};
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

// The clients' places, as the thread that accepts them keeps them, each with its loop.
struct Places {
    std::vector<std::pair<std::shared_ptr<Seat>, ClientLoop*>> seats;
};

// Places given up for newcomers and not yet closed by their loops, at most.
constexpr int kMostGivingUp = 8;

// The peer's address without its port, an IPv4-mapped IPv6 address as the IPv4 address it is.
std::string PeerAddress(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::string();
    }
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        return std::string(reinterpret_cast<const char*>(&v4.sin_addr), sizeof v4.sin_addr);
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    const auto* bytes = reinterpret_cast<const char*>(&v6.sin6_addr);
    return IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr) ? std::string(bytes + 12, 4)
                                               : std::string(bytes, sizeof v6.sin6_addr);
}

// With every place taken, a newcomer takes the place of the client heard from longest ago of
// the address that holds the most places, when that holds two more than the newcomer's: so
// the idle clients of one address cannot keep every other address out, and two addresses do
// not take a place from each other by turns. False when no place is to be had.
bool GiveUpAPlace(Places& places, const std::string& newcomer) {
    std::map<std::string, int> held;
    int givingUp = 0;
    for (const auto& [seat, loop] : places.seats) {
        if (seat->givenUp) {
            ++givingUp;
        } else {
            ++held[seat->address];
        }
    }
    if (givingUp >= kMostGivingUp) {
        return false;
    }
    int most = 0;
    for (const auto& [address, count] : held) {
        most = std::max(most, count);
    }
    if (most < held[newcomer] + 2) {
        return false;
    }
    std::pair<std::shared_ptr<Seat>, ClientLoop*>* longest = nullptr;
    for (auto& each : places.seats) {
        const Seat& seat = *each.first;
        if (!seat.givenUp && held[seat.address] == most &&
            (longest == nullptr || seat.lastHeardNs < longest->first->lastHeardNs)) {
            longest = &each;
        }
    }
    longest->first->givenUp = true;
    longest->second->Wake();
    return true;
}

// Takes each new connection and hands it to the loop with the fewest clients; when the server
// has as many as it may, only in place of one given up for it, or else closes it at once.
void AcceptWaiting(int listener, int maxClients, std::vector<std::unique_ptr<ClientLoop>>& loops,
                   Places& places) {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            return;  // none waiting (or one that went away before it was taken)
        }
        std::erase_if(places.seats, [](const auto& each) { return each.first->closed.load(); });
        int clients = 0;
        ClientLoop* fewest = loops.front().get();
        for (const auto& loop : loops) {
            clients += loop->Clients();
            fewest = loop->Clients() < fewest->Clients() ? loop.get() : fewest;
        }
        for (const auto& [seat, loop] : places.seats) {
            clients -= seat->givenUp ? 1 : 0;
        }
        auto seat = std::make_shared<Seat>();
        seat->address = PeerAddress(fd);
        seat->lastHeardNs = Clock::now().time_since_epoch().count();
        if (clients >= maxClients && !GiveUpAPlace(places, seat->address)) {
            LogRefused(fd, maxClients);
            close(fd);
            continue;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        places.seats.emplace_back(seat, fewest);
        fewest->Hand(fd, std::move(seat));
    }
}

// Enough descriptors for every client, or why not.
bool RaiseDescriptorLimit(int maxClients, int loops, int metricsDescriptors, std::string* error) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t needed =
        static_cast<rlim_t>(maxClients + loops + kSpareDescriptors + metricsDescriptors);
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

// A loop to a client, as many as may be served at once, up to kMostLoops.
int LoopCount(int maxClients) {
    return std::min(maxClients, kMostLoops);
}

// The client loops, started.
bool StartLoops(const ServeOptions& options, ServedSlots& slots, ServeCounters& counters,
                std::vector<std::unique_ptr<ClientLoop>>& loops) {
    for (int i = 0; i < LoopCount(options.maxClients); ++i) {
        loops.push_back(std::make_unique<ClientLoop>(options, slots, counters));
        if (!loops.back()->Ready()) {
            return false;
        }
        loops.back()->Start();
    }
    return true;
}

// Where the server listens, and its metrics when served ("" for none).
void SayListening(const Listener& listener, const std::string& backplane,
                  const std::string& metricsAddress) {
    if (!listener.loopback) {
        std::fprintf(stderr,
                     "vlxsim serve: warning: listening on %s without authentication: anyone who "
                     "reaches this port can switch the outputs\n",
                     listener.address.c_str());
    }
    std::printf("vlxsim serve: listening on %s for %s (unit 1 to 8 is slot 0 to 7)\n",
                listener.address.c_str(),
                backplane.empty() ? "a private backplane" : Printable(backplane).c_str());
    if (!metricsAddress.empty()) {
        std::printf("vlxsim serve: metrics on http://%s/metrics\n", metricsAddress.c_str());
    }
    std::fflush(stdout);
}

}  // namespace

Outcome Serve(const Given& given) {
    ServeOptions options;
    std::string error;
    if (!ParseServeOptions(given, &options, &error)) {
        return Error(2, error);
    }
    if (!RaiseDescriptorLimit(options.maxClients, LoopCount(options.maxClients),
                              options.metrics ? kMetricsDescriptors : 0, &error)) {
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
    Places places;
    if (!StartLoops(options, slots, counters, loops)) {
        close(listener.fd);
        return Error(1, "cannot start a client loop");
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
    SayListening(listener, backplane, metrics != nullptr ? metricsAddress : "");
    while (!stop_signals::Requested()) {
        pollfd polled{listener.fd, POLLIN, 0};
        if (ppoll(&polled, 1, nullptr, &stop_signals::WaitMask()) > 0) {
            AcceptWaiting(listener.fd, options.maxClients, loops, places);
        }
    }
    metrics.reset();
    loops.clear();  // each stops and closes its clients
    close(listener.fd);
    return {0};
}

}  // namespace vlxsim::cli
