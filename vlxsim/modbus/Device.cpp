#include "vlxsim/modbus/Device.h"

#include <algorithm>
#include <new>
#include <set>

#include "vlxsim/ChannelMask.h"
#include "vlxsim/Handles.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::modbus {
namespace {

constexpr std::size_t kMostIdle = 4;  // connections kept for the next uart_Open
constexpr int kMostRegistersRead = 125;
constexpr std::uint16_t kOn = 1, kOff = 0;

// Holding registers, read in as few requests as their spread allows.
class Registers {
  public:
    // Walks the sorted addresses and stretches each request as far as the limit allows, reading
    // the gaps too. With {10, 12, 200} the first request covers 10 to 12 (count 3), as 200 - 10 is
    // not below 125, and the second covers 200 alone. After a failure m_values may be half filled
    // and must not be used.
    Outcome Read(Connection& connection, const Budget& budget, int unit,
                 const std::set<int>& addresses) {
        for (auto first = addresses.begin(); first != addresses.end();) {
            auto last = first;
            while (std::next(last) != addresses.end() &&
                   *std::next(last) - *first < kMostRegistersRead) {
                ++last;
            }
            const int count = *last - *first + 1;
            std::uint16_t values[kMostRegistersRead];
            const Outcome outcome = connection.Read(budget, unit, *first, count, values);
            if (outcome != Outcome::kDone) {
                return outcome;
            }
            for (int i = 0; i < count; ++i) {
                m_values[*first + i] = values[i];
            }
            first = std::next(last);
        }
        return Outcome::kDone;
    }
    std::uint16_t operator[](int address) const { return m_values.at(address); }
    bool Bit(const RegisterBit& bit) const { return (m_values.at(bit.address) >> bit.bit) & 1; }

  private:
    std::map<int, std::uint16_t> m_values;
};

}  // namespace

// What a call holds while it talks to the device; one made without arguments tests false and
// stands for a call that must fail. The order of the members matters: they are destroyed last to
// first, so the turn is unlocked while m_kept still keeps the Connection, and the Turn inside it,
// alive.
class Device::Held {
  public:
    Held() = default;
    Held(std::shared_ptr<Connection> kept, Connection* connection, std::unique_lock<Turn> turn)
        : m_kept(std::move(kept)), m_connection(connection), m_turn(std::move(turn)) {}
    explicit operator bool() const { return m_connection != nullptr; }
    Connection& operator*() const { return *m_connection; }
    Connection* operator->() const { return m_connection; }

  private:
    std::shared_ptr<Connection> m_kept;  // a handle's, for as long as the call runs
    Connection* m_connection = nullptr;
    std::unique_lock<Turn> m_turn;  // released first
};

// The poller's thread comes back into this object through ReadExpiries and uses m_own and
// m_channels. m_poller is declared after them in the class, so it is destroyed first and its
// thread has ended before they go.
Device::Device(const Target& target)
    : m_target(target),
      m_own(target),
      m_poller([this](int slot) { return ReadExpiries(slot); },
               std::chrono::milliseconds(target.pollMs)) {}

// The flag goes up first, so that calls starting from here on are refused while the rest is taken
// down. The polling ends before the connection it reads through is closed.
void Device::Retire() {
    m_retired = true;
    m_poller.Shutdown();
    {
        std::lock_guard lock(m_mutex);
        m_open.clear();  // a call under way keeps its connection until it ends
        m_idle.clear();
    }
    std::lock_guard turn(m_own.RequestTurn());
    m_own.Close();
}

void Device::AfterFork() {
    new (&m_mutex) std::mutex;
    for (auto& [handle, connection] : m_open) {
        connection->AfterFork();
    }
    for (const std::shared_ptr<Connection>& idle : m_idle) {
        idle->AfterFork();
    }
    m_idle.clear();  // nothing left to keep: made anew at the next uart_Open
    m_own.AfterFork();
    m_poller.AfterFork();
}

int Device::OpenConnections() {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_open.size());
}

Device::Held Device::Hold(std::int32_t handle, const Budget& budget) {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_open.find(handle);
        if (m_retired || found == m_open.end()) {
            return {};
        }
        connection = found->second;
    }
    std::unique_lock turn(connection->RequestTurn(), std::defer_lock);
    // A connection that was lost stays lost: the next uart_Open makes a new one.
    if (!turn.try_lock_until(budget.End()) || !connection->Usable(budget)) {
        return {};
    }
    Connection* const raw = connection.get();
    return Held(std::move(connection), raw, std::move(turn));
}

// Unlike Hold, this connects again when the connection is gone. The tests run in order: Open
// changes the connection, so the turn must be held by then.
Device::Held Device::HoldOwn(const Budget& budget) {
    std::unique_lock turn(m_own.RequestTurn(), std::defer_lock);
    if (m_retired || !turn.try_lock_until(budget.End()) || !m_own.Open(budget)) {
        return {};
    }
    return Held(nullptr, &m_own, std::move(turn));
}

bool Device::ValidSlot(std::int32_t slot) const {
    return slot >= 0 && slot < m_target.profile.slots;
}

// Any other exception leaves the channel count as known, for the module did answer. The slot
// indexes m_channels unchecked, so it must have passed ValidSlot.
bool Device::Done(std::int32_t slot, Outcome outcome) {
    if (outcome == Outcome::kNoSuchThing || outcome == Outcome::kLost) {
        m_channels[slot] = 0;  // the module may not be the one known: learn it again
    }
    return outcome == Outcome::kDone;
}

bool Device::HasChannels(Connection& connection, const Budget& budget, std::int32_t slot,
                         std::int32_t channels) {
    const Profile& profile = m_target.profile;
    if (profile.channels != 0) {
        return channels == profile.channels;
    }
    int known = m_channels[slot];
    if (known == 0) {
        std::uint16_t count = 0;
        if (!Done(slot, connection.Read(budget, Unit(slot), profile.channelsRegister, 1, &count))) {
            return false;
        }
        // A count outside 1 to 32 is kept as 0, not known: with 33 in the register this call
        // fails, and the next one reads the register again.
        known = count >= 1 && count <= 32 ? count : 0;
        m_channels[slot] = known;
    }
    return known != 0 && channels == known;
}

// Tries the idle connections, the one put back last first, and drops those no longer sound.
// Connecting may take the whole budget, so it is done outside m_mutex.
std::int32_t Device::Open() {
    if (m_retired) {
        return 0;
    }
    const Budget budget(m_target.timeoutMs);
    std::shared_ptr<Connection> opened;
    {
        std::lock_guard lock(m_mutex);
        while (!m_idle.empty() && opened == nullptr) {
            std::shared_ptr<Connection> idle = std::move(m_idle.back());
            m_idle.pop_back();
            if (idle->StillThere()) {
                opened = std::move(idle);
            }
        }
    }
    if (opened == nullptr) {
        opened = std::make_shared<Connection>(m_target);
        if (!opened->Open(budget)) {
            return 0;
        }
    }
    std::lock_guard lock(m_mutex);
    const std::int32_t handle = TakeFreeHandle(m_open, m_nextHandle);
    m_open.emplace(handle, std::move(opened));
    return handle;
}

std::int32_t Device::Close(std::int32_t handle) {
    std::shared_ptr<Connection> closed;
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_open.find(handle);
        if (m_retired || found == m_open.end()) {
            return 0;
        }
        closed = std::move(found->second);
        m_open.erase(found);
    }
    { std::lock_guard turn(closed->RequestTurn()); }  // a call still under way on it ends first
    const bool sound = closed->Sound();               // else lost, and closed already
    std::lock_guard lock(m_mutex);
    if (!m_retired && closed->Connected() && m_idle.size() < kMostIdle) {
        m_idle.push_back(std::move(closed));
    }
    return sound ? 1 : 0;
}

std::int32_t Device::WriteValue(std::int32_t handle, std::int32_t slot, std::int32_t channels,
                                int address, std::uint32_t value) {
    if (!ValidSlot(slot)) {
        return 0;
    }
    const Budget budget(m_target.timeoutMs);
    Held held = Hold(handle, budget);
    if (!held || !HasChannels(*held, budget, slot, channels)) {
        return 0;
    }
    value &= ChannelMask(channels);
    // Low word first: 0x00012345 becomes 0x2345 and 0x0001. With ValueRegisters() at 1 just the
    // low word is sent.
    const std::uint16_t words[] = {static_cast<std::uint16_t>(value & 0xFFFF),
                                   static_cast<std::uint16_t>(value >> 16)};
    return Done(slot,
                held->Write(budget, Unit(slot), address, m_target.profile.ValueRegisters(), words))
               ? 1
               : 0;
}

// Where the module tells its own channel count, that is read along with the value rather than
// taken from m_channels, so a changed module is noticed by the read itself.
Reading Device::ReadValue(std::int32_t handle, std::int32_t slot, std::int32_t channels,
                          int address) {
    const Profile& profile = m_target.profile;
    if (!ValidSlot(slot) || (profile.channels != 0 && channels != profile.channels)) {
        return {};
    }
    const Budget budget(m_target.timeoutMs);
    Held held = Hold(handle, budget);
    if (!held) {
        return {};
    }
    std::set<int> wanted = {address};
    if (profile.ValueRegisters() == 2) {
        wanted.insert(address + 1);
    }
    if (profile.channels == 0) {
        wanted.insert(profile.channelsRegister);  // known afresh with every read
    }
    Registers registers;
    if (!Done(slot, registers.Read(*held, budget, Unit(slot), wanted))) {
        return {};
    }
    if (profile.channels == 0) {
        const int count = registers[profile.channelsRegister];
        m_channels[slot] = count >= 1 && count <= 32 ? count : 0;
        if (channels != count) {
            return {};
        }
    }
    const std::uint32_t high = profile.ValueRegisters() == 2 ? registers[address + 1] : 0;
    return {true, (high << 16 | registers[address]) & ChannelMask(channels)};
}

std::int32_t Device::WriteOutputs(std::int32_t handle, std::int32_t slot, std::int32_t channels,
                                  std::uint32_t value) {
    return WriteValue(handle, slot, channels, m_target.profile.outputs, value);
}

Reading Device::ReadOutputs(std::int32_t handle, std::int32_t slot, std::int32_t channels) {
    return ReadValue(handle, slot, channels, m_target.profile.outputs);
}

// Without a register for the safe value nothing is written: the result is 1 if the wanted value,
// cut to its channels, is the 0 the device falls back to, and 0 for another value.
std::int32_t Device::WriteSafeValue(std::int32_t handle, std::int32_t slot, std::int32_t channels,
                                    std::uint32_t value) {
    if (m_target.profile.safeValue != kNoRegister) {
        return WriteValue(handle, slot, channels, m_target.profile.safeValue, value);
    }
    // The device falls back to 0 on its own: that is the one safe value it can take.
    const Budget budget(m_target.timeoutMs);
    Held held = ValidSlot(slot) ? Hold(handle, budget) : Held();
    return held && HasChannels(*held, budget, slot, channels) &&
                   (value & ChannelMask(channels)) == 0
               ? 1
               : 0;
}

Reading Device::ReadSafeValue(std::int32_t handle, std::int32_t slot, std::int32_t channels) {
    if (m_target.profile.safeValue != kNoRegister) {
        return ReadValue(handle, slot, channels, m_target.profile.safeValue);
    }
    const Budget budget(m_target.timeoutMs);
    Held held = ValidSlot(slot) ? Hold(handle, budget) : Held();
    if (!held || !HasChannels(*held, budget, slot, channels)) {
        return {};
    }
    return {true, 0};
}

// The timeout is in seconds and is turned into the register's unit: with a profile in ms, 65 gives
// 65000 and fits, while 66 gives 66000 and is refused before any request.
std::int32_t Device::SetWatchdog(std::int32_t handle, std::int32_t slot, bool arm,
                                 std::int32_t timeout) {
    const Profile& profile = m_target.profile;
    // An arming's timeout must fit the device's register in its unit.
    const long long units = static_cast<long long>(timeout) * profile.timeoutUnitsPerSecond;
    if (!ValidSlot(slot) || (arm && units > 0xFFFF)) {
        return 0;
    }
    const Budget budget(m_target.timeoutMs);
    Held held = Hold(handle, budget);
    if (!held) {
        return 0;
    }
    const int unit = Unit(slot);
    const auto write = [&](int address, std::initializer_list<std::uint16_t> values) {
        return Done(slot, held->Write(budget, unit, address, static_cast<int>(values.size()),
                                      values.begin()));
    };
    const auto timeoutValue = static_cast<std::uint16_t>(arm ? units : 0);
    bool done = false;
    if (profile.enable == kNoRegister) {
        done = write(profile.timeout, {timeoutValue});  // a nonzero timeout arms, 0 turns off
    } else if (!arm) {
        done = write(profile.enable, {kOff});
    } else if (profile.enable == profile.timeout + 1) {
        done = write(profile.timeout, {timeoutValue, kOn});  // in one request
    } else {
        // The timeout goes first, so that the watchdog is not enabled with an old one, and if that
        // write fails the enable is not sent. If just the second fails, the result is 0 with the
        // timeout already changed.
        done = write(profile.timeout, {timeoutValue}) && write(profile.enable, {kOn});
    }
    return done ? 1 : 0;
}

std::int32_t Device::Refresh(std::int32_t handle, std::int32_t slot) {
    if (!ValidSlot(slot)) {
        return 0;
    }
    const Budget budget(m_target.timeoutMs);
    Held held = Hold(handle, budget);
    const auto value = static_cast<std::uint16_t>(m_target.profile.refreshValue);
    return held && Done(slot, held->Write(budget, Unit(slot), m_target.profile.refresh, 1, &value))
               ? 1
               : 0;
}

std::optional<Device::Watch> Device::ReadWatch(Connection& connection, const Budget& budget,
                                               std::int32_t slot) {
    const Profile& profile = m_target.profile;
    std::set<int> wanted = {profile.expiries};
    if (profile.statusWord != kNoRegister) {
        wanted.insert(profile.statusWord);
    } else {
        wanted.insert({profile.timedOut.address, profile.safeOutputs.address,
                       profile.enable != kNoRegister ? profile.enable : profile.timeout});
        if (profile.interrupt != kNoRegister) {
            wanted.insert(profile.interrupt);
        }
    }
    Registers registers;
    if (!Done(slot, registers.Read(connection, budget, Unit(slot), wanted))) {
        return std::nullopt;
    }
    std::uint32_t status = 0;
    if (profile.statusWord != kNoRegister) {
        status = registers[profile.statusWord];
    } else {
        const bool enabled =
            registers[profile.enable != kNoRegister ? profile.enable : profile.timeout] != 0;
        status = (enabled ? VLXSIM_STATUS_ENABLED : 0) |
                 (registers.Bit(profile.timedOut) ? VLXSIM_STATUS_TIMEOUT : 0) |
                 (registers.Bit(profile.safeOutputs) ? VLXSIM_STATUS_SAFE_OUTPUTS : 0);
        if (profile.interrupt != kNoRegister && registers[profile.interrupt] != 0) {
            status |= VLXSIM_STATUS_INT_ENABLED;
        }
    }
    // With no interrupt register on the device, that bit of a status word says nothing of this
    // process, so it is cleared before the poller's own setting is put in.
    if (profile.interrupt == kNoRegister) {  // the setting is this process's
        status = (status & ~std::uint32_t{VLXSIM_STATUS_INT_ENABLED}) |
                 (m_poller.InterruptOn(slot) ? VLXSIM_STATUS_INT_ENABLED : 0);
    }
    return Watch{status, registers[profile.expiries]};
}

Reading Device::Status(std::int32_t handle, std::int32_t slot) {
    if (!ValidSlot(slot)) {
        return {};
    }
    const Budget budget(m_target.timeoutMs);
    Held held = handle == 0 ? HoldOwn(budget) : Hold(handle, budget);
    if (!held) {
        return {};
    }
    const std::optional<Watch> watch = ReadWatch(*held, budget, slot);
    if (!watch) {
        return {};
    }
    return {true, watch->status};
}

std::optional<Device::Watch> Device::ReadWatchOwn(std::int32_t slot) {
    const Budget budget(m_target.timeoutMs);
    Held held = HoldOwn(budget);
    return held ? ReadWatch(*held, budget, slot) : std::nullopt;
}

std::optional<std::uint16_t> Device::ReadExpiries(int slot) {
    const std::optional<Watch> watch = ReadWatchOwn(slot);
    return watch ? std::optional<std::uint16_t>(watch->expiries) : std::nullopt;
}

// The device must answer before anything is registered: for a slot new to the poller, the count
// read here is where it starts, so earlier expiries call nothing.
std::int32_t Device::RegisterInterrupt(std::int32_t slot, VLX_WDT_CALLBACK callback) {
    if (!ValidSlot(slot)) {
        return 0;
    }
    const std::optional<Watch> watch = ReadWatchOwn(slot);
    if (!watch) {
        return 0;
    }
    m_poller.Register(slot, callback, watch->expiries,
                      (watch->status & VLXSIM_STATUS_INT_ENABLED) != 0);
    return 1;
}

// Device first, process second: the poller is told after the device has answered, so a failure
// leaves its setting as it was. When the interrupt was on already, expiries stays empty and the
// count seen so far is kept.
std::int32_t Device::SetInterrupt(std::int32_t slot, bool on) {
    if (!ValidSlot(slot)) {
        return 0;
    }
    const Profile& profile = m_target.profile;
    std::optional<std::uint16_t> expiries;
    {
        const Budget budget(m_target.timeoutMs);
        Held held = HoldOwn(budget);
        if (!held) {
            return 0;
        }
        // Turned on, the count as it is now is taken as seen. It is read before the setting is
        // written, so that an expiry as the interrupt comes on is called back rather than lost.
        // A device without the setting is asked all the same, to know that it answers.
        const bool turnedOn = on && !m_poller.InterruptOn(slot);
        if (turnedOn || profile.interrupt == kNoRegister) {
            const std::optional<Watch> watch = ReadWatch(*held, budget, slot);
            if (!watch) {
                return 0;
            }
            if (turnedOn) {
                expiries = watch->expiries;
            }
        }
        const auto value = on ? kOn : kOff;
        if (profile.interrupt != kNoRegister &&
            !Done(slot, held->Write(budget, Unit(slot), profile.interrupt, 1, &value))) {
            return 0;
        }
    }
    // Outside the block above, so the own connection is free again: the poller's thread needs its
    // turn to read counts.
    m_poller.SetInterrupt(slot, on, expiries);
    return 1;
}

// Asks nothing of the device, so a callback can be dropped while the device does not answer.
std::int32_t Device::UnregisterInterrupt(std::int32_t slot) {
    if (m_retired || !ValidSlot(slot)) {
        return 0;
    }
    m_poller.Unregister(slot);
    return 1;
}

}  // namespace vlxsim::modbus
