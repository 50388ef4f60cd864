/*
 * Turns the text of a device profile, an INI text built into the library or read from a file, into
 * a Profile, or into a reason with the line at fault. One Parse travels through inih both as the
 * stream NextLine reads from and as the user data TakeKey stores into, so the two share the line
 * count and the first error. The kKeys table decides which keys exist, how a value is checked and
 * where it goes. Rules that span several keys wait until the whole text has been read. The
 * caller's Profile is written only when everything has passed.
 */
#include "vlxsim/modbus/Profile.h"

#include <fcntl.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "vlxsim/Decimal.h"
#include "vlxsim/Printable.h"

// Declared outside the namespace, as their definitions must be. The sizes must not count a
// terminating NUL: NextLine refuses a text with a NUL byte in it.
extern const unsigned char kVlxsimProfile[];
extern const std::size_t kVlxsimProfileSize;
extern const unsigned char kCouplerProfile[];
extern const std::size_t kCouplerProfileSize;

namespace vlxsim::modbus {
namespace {

constexpr std::size_t kLargestFile = 64 * 1024;  // a profile is a few dozen lines
constexpr int kLastUnit = 255;
constexpr int kMostSlots = 8;
// The most characters a line may have, its end ("\n" or "\r\n") not counted: what inih's
// buffer holds with that end and the terminating NUL.
constexpr std::size_t kLongestLine = 197;

// A number as a profile writes it: decimal as the library reads every number (no sign, no
// leading zero), or hexadecimal after 0x; nothing else.
std::optional<long> Number(const std::string& text, long least, long most) {
    // A bare "0x" has no digits, so it is not taken as hexadecimal and goes to ParseDecimal.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (!hex) {
        const std::optional<std::int64_t> value = ParseDecimal(text, least, most);
        return value ? std::optional<long>(*value) : std::nullopt;
    }
    const std::string digits = text.substr(2);
    // These checks keep std::stol from throwing: there is at least one digit, and eight at most
    // give 0xFFFFFFFF, which a 64-bit long holds. They also refuse what std::stol would accept,
    // such as a sign, blanks or a second 0x. Leading zeros are allowed here: 0x000A is 10.
    if (digits.size() > 8 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return std::nullopt;
    }
    const long value = std::stol(digits, nullptr, 16);
    if (value < least || value > most) {
        return std::nullopt;
    }
    return value;
}

// One key a profile may have. Names must differ across sections too, because Parse::lines knows a
// key by its name alone.
struct Key {
    const char* section;
    const char* name;
    bool required;
    const char* takes;  // said when the value cannot be read
    // Stores the value; false when it cannot be read.
    bool (*set)(const std::string& value, Profile& profile);
};

// Leaves the field as it was when the text is refused. The cast loses nothing as long as callers
// keep their limits within an int; the largest now is 65535.
bool SetNumber(const std::string& text, int& field, long least, long most) {
    const std::optional<long> value = Number(text, least, most);
    if (value) {
        field = static_cast<int>(*value);
    }
    return value.has_value();
}

bool SetRegister(const std::string& text, int& field) {
    return SetNumber(text, field, 0, 0xFFFF);
}

bool SetRegisterOrNone(const std::string& text, int& field) {
    if (text == "none") {
        field = kNoRegister;
        return true;
    }
    return SetRegister(text, field);
}

// "0x10/3" gives address 16 and bit 3. The address may already be stored when the bit is refused,
// which does no harm: ParseProfile drops the whole profile on any error.
bool SetBit(const std::string& text, RegisterBit& field) {
    const std::size_t slash = text.find('/');
    return slash != std::string::npos && SetRegister(text.substr(0, slash), field.address) &&
           SetNumber(text.substr(slash + 1), field.bit, 0, 15);
}

constexpr char kRegisterOrNone[] = "a register, 0 to 65535, or none";

// A register the device shows, which no operation reads.
template <int Profile::*field>
bool SetShown(const std::string& text, Profile& profile) {
    // With the field as a template argument each instance is a plain function, which is what
    // Key::set can point to.
    return SetRegisterOrNone(text, profile.*field);
}

// Constant: the library reads a profile as it loads, before any other initialisation of its own.
constexpr Key kKeys[] = {
    {"device", "first_unit", false, "a unit id, 0 to 255",
     [](const std::string& v, Profile& p) { return SetNumber(v, p.firstUnit, 0, kLastUnit); }},
    {"device", "slots", false, "1 to 8",
     [](const std::string& v, Profile& p) { return SetNumber(v, p.slots, 1, kMostSlots); }},
    {"device", "channels", true, "1 to 32, or \"register\" and a register",
     [](const std::string& v, Profile& p) {
         // Each branch sets both fields, so that only one of them gives the count: "register 100"
         // leaves channels 0 and channelsRegister 100, while "16" leaves channels 16 and
         // channelsRegister kNoRegister.
         if (v.rfind("register ", 0) == 0) {
             p.channels = 0;
             return SetRegister(v.substr(9), p.channelsRegister);
         }
         p.channelsRegister = kNoRegister;
         return SetNumber(v, p.channels, 1, 32);
     }},
    {"device", "outputs", true, "a register, 0 to 65535",
     [](const std::string& v, Profile& p) { return SetRegister(v, p.outputs); }},
    {"device", "safe_value", false, "a register, 0 to 65535, or none",
     [](const std::string& v, Profile& p) { return SetRegisterOrNone(v, p.safeValue); }},
    {"watchdog", "timeout", true, "a register, 0 to 65535",
     [](const std::string& v, Profile& p) { return SetRegister(v, p.timeout); }},
    {"watchdog", "timeout_unit", true, "s or ms",
     [](const std::string& v, Profile& p) {
         // 0 stands for any other text and is what has the key refused.
         p.timeoutUnitsPerSecond = v == "s" ? 1 : v == "ms" ? 1000 : 0;
         return p.timeoutUnitsPerSecond != 0;
     }},
    {"watchdog", "enable", false, "a register, 0 to 65535, or none",
     [](const std::string& v, Profile& p) { return SetRegisterOrNone(v, p.enable); }},
    {"watchdog", "refresh", true, "a register, 0 to 65535",
     [](const std::string& v, Profile& p) { return SetRegister(v, p.refresh); }},
    {"watchdog", "refresh_value", false, "0 to 65535",
     [](const std::string& v, Profile& p) { return SetNumber(v, p.refreshValue, 0, 0xFFFF); }},
    {"watchdog", "status", false, "a register, 0 to 65535",
     [](const std::string& v, Profile& p) { return SetRegister(v, p.statusWord); }},
    {"watchdog", "timed_out", false, "REGISTER/BIT, the bit 0 to 15",
     [](const std::string& v, Profile& p) { return SetBit(v, p.timedOut); }},
    {"watchdog", "safe_outputs", false, "REGISTER/BIT, the bit 0 to 15",
     [](const std::string& v, Profile& p) { return SetBit(v, p.safeOutputs); }},
    {"watchdog", "expiries", true, "a register, 0 to 65535",
     [](const std::string& v, Profile& p) { return SetRegister(v, p.expiries); }},
    {"watchdog", "interrupt", false, "a register, 0 to 65535, or none",
     [](const std::string& v, Profile& p) { return SetRegisterOrNone(v, p.interrupt); }},
    // What no operation reads.
    {"watchdog", "time_left", false, kRegisterOrNone, SetShown<&Profile::timeLeft>},
    {"watchdog", "margin", false, kRegisterOrNone, SetShown<&Profile::refreshMargin>},
    {"watchdog", "refreshes", false, kRegisterOrNone, SetShown<&Profile::refreshes>},
};

// What the parse has found so far. inih reads the text through Next(), one line a call, so
// the line a key is on is the one read last.
struct Parse {
    explicit Parse(const std::string& profileText) : text(profileText) {}

    // A reference: the text must outlive the Parse.
    const std::string& text;
    // Offset of the first byte not yet handed to inih.
    std::size_t at = 0;
    int line = 0;
    // Starts with the defaults of Profile, which stay for optional keys that are not given.
    Profile profile;
    // Tells a key that was given from one left at its default, which the value alone cannot.
    std::map<std::string, int> lines;  // of each key given
    int errorLine = 0;                 // the first error's, 0 while none
    std::string error;

    // Keeps the first error only, and returns false so that a caller can return it directly; from
    // TakeKey that becomes the 0 by which inih learns of a refusal.
    bool Fail(const std::string& what) {
        if (errorLine == 0) {
            errorLine = line;
            error = what;
        }
        return false;
    }
};

// The name of the section a line opens, if it opens one as inih reads it: "[name]" after
// any blanks.
std::optional<std::string> SectionOf(const std::string& line) {
    const std::size_t open = line.find_first_not_of(" \t\r\f\v");
    if (open == std::string::npos || line[open] != '[') {
        return std::nullopt;
    }
    const std::size_t close = line.find(']', open);
    if (close == std::string::npos) {
        return std::nullopt;  // inih says it is neither a section nor a key
    }
    return line.substr(open + 1, close - open - 1);
}

bool KnownSection(const std::string& name) {
    return name == "device" || name == "watchdog";
}

std::string NoSuchSection(const std::string& name) {
    return "no section [" + Printable(name) + "] (there are [device] and [watchdog])";
}

// Stands in for fgets as inih's reader: one line with its end and a NUL, or null when there is no
// more.
char* NextLine(char* buffer, int size, void* stream) {
    Parse& parse = *static_cast<Parse*>(stream);
    if (parse.errorLine != 0 || parse.at >= parse.text.size()) {
        return nullptr;  // the first error ends the reading
    }
    // Counted before the checks, so that a refusal names this line.
    ++parse.line;
    const std::size_t end = parse.text.find('\n', parse.at);
    // The line's end is included; a last line without one runs to the end of the text. "ab\ncd"
    // gives lengths 3 and 2.
    const std::size_t length = (end == std::string::npos ? parse.text.size() : end + 1) - parse.at;
    const std::string line = parse.text.substr(parse.at, length);
    std::string content = line;
    if (!content.empty() && content.back() == '\n') {
        content.pop_back();
    }
    if (!content.empty() && content.back() == '\r') {
        content.pop_back();
    }
    // inih takes the buffer as a C string and would silently drop whatever follows the NUL.
    if (content.find('\0') != std::string::npos) {
        parse.Fail("a NUL byte: a profile is text");
        return nullptr;
    }
    // 197 characters, "\r\n" and the NUL need 200 bytes. The second test holds the line to the
    // size inih really passed, and the memcpy below relies on it.
    if (content.size() > kLongestLine || line.size() + 1 > static_cast<std::size_t>(size)) {
        parse.Fail("longer than " + std::to_string(kLongestLine) + " characters");
        return nullptr;
    }
    // A section no key follows is never seen by TakeKey: it is refused here, as it opens.
    const std::optional<std::string> section = SectionOf(content);
    if (section && !KnownSection(*section)) {
        parse.Fail(NoSuchSection(*section));
        return nullptr;
    }
    std::memcpy(buffer, line.data(), line.size());
    buffer[line.size()] = 0;
    parse.at += length;
    return buffer;
}

// Called by inih for each key and value it finds; 1 accepts, 0 refuses.
int TakeKey(void* user, const char* section, const char* name, const char* value) {
    Parse& parse = *static_cast<Parse*>(user);
    const std::string sectionName = section, keyName = name;
    if (!KnownSection(sectionName)) {
        return parse.Fail(sectionName.empty() ? "a key before [device] or [watchdog]"
                                              : NoSuchSection(sectionName));
    }
    for (const Key& key : kKeys) {
        if (sectionName != key.section || keyName != key.name) {
            continue;
        }
        // Recorded before the value is stored, so a second value never replaces the first.
        if (!parse.lines.emplace(keyName, parse.line).second) {
            return parse.Fail(keyName + " is given a second time");
        }
        if (!key.set(value, parse.profile)) {
            return parse.Fail(keyName + " takes " + key.takes + ", not \"" + Printable(value) +
                              "\"");
        }
        return 1;
    }
    return parse.Fail("no key " + Printable(keyName) + " in [" + sectionName + "]");
}

// What the keys say together: the line of the first key that is wrong, or of the end.
bool CheckTogether(Parse& parse) {
    const Profile& p = parse.profile;
    const auto given = [&](const char* key) { return parse.lines.count(key) != 0; };
    const auto failAt = [&](const char* key, const std::string& what) {
        parse.line = parse.lines[key];
        return parse.Fail(what);
    };
    const auto failAtEnd = [&](const std::string& what) {
        // An empty text leaves the line at 0, which as errorLine would mean no error.
        parse.line = std::max(parse.line, 1);
        return parse.Fail(what + " (by the last line)");
    };
    if (p.firstUnit + p.slots - 1 > kLastUnit) {
        return failAt("slots", "the last slot's unit would be past 255");
    }
    if (given("status") && (given("timed_out") || given("safe_outputs"))) {
        return failAt(given("timed_out") ? "timed_out" : "safe_outputs",
                      "status holds the status word: timed_out and safe_outputs go without it");
    }
    // Of several missing keys, the one that comes first in kKeys is named.
    for (const Key& key : kKeys) {
        if (key.required && !given(key.name)) {
            return failAtEnd(std::string("[") + key.section + "] has no " + key.name);
        }
    }
    // As status cannot be mixed with the other two, what passes is status alone or both bits;
    // timed_out by itself is refused here.
    if (!given("status") && !(given("timed_out") && given("safe_outputs"))) {
        return failAtEnd("[watchdog] has no status, nor timed_out and safe_outputs");
    }
    return true;
}

// Up to one byte more than a profile may have.
bool ReadAll(int fd, std::string* text) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0 || text->size() > kLargestFile) {
            // Too large counts as success, for the caller to refuse by size. False means only that
            // read failed, with errno still telling why.
            return got == 0 || text->size() > kLargestFile;
        }
        text->append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace

bool ParseProfile(const std::string& text, const std::string& name, Profile* profile,
                  std::string* reason) {
    Parse parse(text);
    const int syntaxLine = ini_parse_stream(NextLine, &parse, TakeKey, &parse);
    if (syntaxLine > 0 && (parse.errorLine == 0 || syntaxLine < parse.errorLine)) {
        parse.errorLine = 0;
        parse.line = syntaxLine;
        parse.Fail("neither a [section] nor a key = value");
    }
    // After an error the reading stopped early, so keys further down would wrongly seem missing.
    if (parse.errorLine == 0) {
        CheckTogether(parse);
    }
    if (parse.errorLine != 0) {
        *reason =
            Printable(name) + ": line " + std::to_string(parse.errorLine) + ": " + parse.error;
        return false;
    }
    *profile = parse.profile;
    // Set after the assignment, which replaces the whole Profile.
    profile->name = name;
    return true;
}

// False for an unknown name and for a text that does not parse alike; the reason is dropped.
bool BuiltInProfile(const std::string& name, Profile* profile) {
    const auto parse = [&](const unsigned char* text, std::size_t size) {
        std::string unused;
        return ParseProfile(std::string(reinterpret_cast<const char*>(text), size), name, profile,
                            &unused);
    };
    if (name == "vlxsim") {
        return parse(kVlxsimProfile, kVlxsimProfileSize);
    }
    if (name == "coupler") {
        return parse(kCouplerProfile, kCouplerProfileSize);
    }
    return false;
}

bool ReadProfileFile(const std::string& path, Profile* profile, std::string* reason) {
    // Without blocking: a FIFO would otherwise hold the library's loading until a writer came.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    std::string text, refusal;
    struct stat about {};
    if (fd < 0) {
        refusal = std::strerror(errno);
    } else if (fstat(fd, &about) != 0 || !S_ISREG(about.st_mode)) {
        refusal = "not a regular file";
    } else if (!ReadAll(fd, &text)) {
        refusal = std::strerror(errno);
    } else if (text.size() > kLargestFile) {
        refusal = "larger than 64 KiB: not a profile";
    }
    // Closed only after the refusal is worded, since close may change errno.
    if (fd >= 0) {
        close(fd);
    }
    if (!refusal.empty()) {
        *reason = Printable(path) + ": " + refusal;
        return false;
    }
    // The path serves as the profile's name, so it also begins a parse error's message.
    return ParseProfile(text, path, profile, reason);
}

}  // namespace vlxsim::modbus
