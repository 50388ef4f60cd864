#pragma once
// Where `vlxsim serve` keeps each thing it serves: the units of the slots and the holding
// registers. The server reads it; the `vlxsim` profile that the library's Modbus backend reads
// and the map in `vlxsim serve --help` are held to it by a test.

namespace vlxsim::cli {

constexpr int kFirstUnit = 1;  // slot 0; slot N is unit kFirstUnit + N

enum HoldingRegister {
    kOutputsLow,
    kOutputsHigh,
    kSafeValueLow,
    kSafeValueHigh,
    kArmingTimeout,  // kept by the server, per slot, for the next arming
    kWatchdog,
    kRefresh,
    kStatusWord,
    kTimeLeft,
    kRefreshMargin,
    kInterrupt,
    kChannels,
    kExpiries,
    kRefreshes,
    kHoldingRegisters
};

constexpr bool IsReadOnlyRegister(int address) {
    return address == kStatusWord || address == kTimeLeft || address == kRefreshMargin ||
           address == kChannels || address == kExpiries || address == kRefreshes;
}

constexpr int kStatusInputs = 4;  // enabled, timeout, interrupt enabled, safe outputs

}  // namespace vlxsim::cli
