#pragma once
// One TCP connection to the device: libmodbus connects it, and its requests and replies are
// framed, sent and read here. Every wait, connecting included, ends by the budget of the call
// that waits. Each request carries a transaction of its own, and a connection that failed in
// any way but a Modbus exception (a reply of another transaction included) is closed at once,
// so no late or unasked reply is ever taken for an answer.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "vlxsim/modbus/Target.h"

typedef struct _modbus modbus_t;

namespace vlxsim::modbus {

using Clock = std::chrono::steady_clock;

// How long one call of the library may still wait for the device.
class Budget {
  public:
    explicit Budget(int milliseconds)
        : m_end(Clock::now() + std::chrono::milliseconds(milliseconds)) {}
    Clock::time_point End() const { return m_end; }
    std::chrono::microseconds Left() const {
        return std::chrono::duration_cast<std::chrono::microseconds>(m_end - Clock::now());
    }

  private:
    Clock::time_point m_end;
};

// One request at a time on a connection, each waiter giving up when its budget ends: a timed
// lock, named as the standard's locks are (std::unique_lock takes it). Not a std::timed_mutex,
// whose timed wait ThreadSanitizer cannot follow.
class Turn {
  public:
    void lock() {
        std::unique_lock guard(m_mutex);
        m_free.wait(guard, [&] { return !m_taken; });
        m_taken = true;
    }
    bool try_lock_until(Clock::time_point until) {
        std::unique_lock guard(m_mutex);
        if (!m_free.wait_until(guard, until, [&] { return !m_taken; })) {
            return false;
        }
        m_taken = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard guard(m_mutex);
            m_taken = false;
        }
        m_free.notify_one();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_free;
    bool m_taken = false;
};

enum class Outcome {
    kDone,
    kException,    // the device answered with a Modbus exception; the connection is sound
    kNoSuchThing,  // exception 02 or 0B: no such address, or no module at the unit
    kLost,         // no answer in time, or not one that fits the request: the connection is closed
};

class Connection {
  public:
    explicit Connection(const Target& target);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects when not connected, or when the device has closed the connection meanwhile;
    // false when that cannot be done within the budget.
    bool Open(const Budget& budget);
    void Close();
    bool Connected() const { return m_connected; }
    // Connected, or connected again at this first use since a fork; false when lost.
    bool Usable(const Budget& budget);
    // Connected, or to be connected again at its next use, as a fork left it.
    bool Sound() const { return m_connected || m_reconnect; }
    // Connected, and the device has not hung up nor sent anything unasked (a look, no wait).
    bool StillThere();

    // Holding registers: a read (function 3), a write of one (6) or of several (16).
    Outcome Read(const Budget& budget, int unit, int address, int count, std::uint16_t* values);
    Outcome Write(const Budget& budget, int unit, int address, int count,
                  const std::uint16_t* values);

    // Requests go one at a time on a connection: whoever makes them holds this meanwhile.
    Turn& RequestTurn() { return m_turn; }

    // In a forked child, before anything else: the parent's socket is the parent's. The child's
    // copy of it is closed (not shut down, which would end the parent's connection too), a turn
    // a thread of the parent's held is free, and a connection that was sound connects anew at
    // its next use.
    void AfterFork();

  private:
    Outcome Exchange(const Budget& budget, const std::uint8_t* request, int length,
                     std::uint8_t* reply, int replyLength);

    const std::string m_host, m_port;
    modbus_t* m_modbus = nullptr;  // made at the first connection
    bool m_connected = false;
    bool m_reconnect = false;         // sound at a fork: connected anew at the next use
    std::uint16_t m_transaction = 0;  // of the last request on this connection; 0 before one
    Turn m_turn;
};

}  // namespace vlxsim::modbus
