#pragma once
// Where a Modbus/TCP device keeps what the twelve operations reach: which unit is which slot,
// and the holding registers of the outputs, the safe value and the watchdog. A profile is a
// small INI file (profiles/*.ini are the built-in ones; README.md describes every key).

#include <string>

namespace vlxsim::modbus {

constexpr int kNoRegister = -1;

// One bit of a holding register.
struct RegisterBit {
    int address = kNoRegister;
    int bit = 0;
};

struct Profile {
    std::string name;   // "vlxsim", "coupler", or the file's path
    int firstUnit = 1;  // the unit of slot 0; slot N is unit firstUnit + N
    int slots = 1;
    int channels = 0;  // every module's count; 0: each module's is in channelsRegister
    int channelsRegister = kNoRegister;
    int outputs = kNoRegister;    // channels 0 to 15; the next register holds 16 to 31
    int safeValue = kNoRegister;  // likewise; none: the outputs fall to 0 and stay writable
    int timeout = kNoRegister;
    int timeoutUnitsPerSecond = 1;  // 1 (seconds) or 1000 (milliseconds)
    int enable = kNoRegister;       // none: a nonzero timeout arms, 0 turns the watchdog off
    int refresh = kNoRegister;
    int refreshValue = 1;
    int statusWord = kNoRegister;  // the library's status word as it is; or the two bits:
    RegisterBit timedOut;
    RegisterBit safeOutputs;
    int expiries = kNoRegister;   // counts the expiries, low 16 bits
    int interrupt = kNoRegister;  // none: this process keeps the setting itself
    // What else the device shows, which no operation reads: the time left in ms, the refresh
    // margin in ms and the refreshes counted (vlxsim serve's map has them).
    int timeLeft = kNoRegister;
    int refreshMargin = kNoRegister;
    int refreshes = kNoRegister;

    // Channels a module of this device may have, and the registers a value of them takes.
    int MostChannels() const { return channels != 0 ? channels : 32; }
    int ValueRegisters() const { return MostChannels() > 16 ? 2 : 1; }
};

// The built-in profiles, "vlxsim" (the map of `vlxsim serve`) and "coupler"; false for any
// other name.
bool BuiltInProfile(const std::string& name, Profile* profile);
// A profile file: only a regular file is read. False, and one line (the path, the line and
// what is wrong) in `reason`, when it cannot be used.
bool ReadProfileFile(const std::string& path, Profile* profile, std::string* reason);
// The text of a profile, called `name` in what `reason` says.
bool ParseProfile(const std::string& text, const std::string& name, Profile* profile,
                  std::string* reason);

}  // namespace vlxsim::modbus
