/*
 * Builds a recording as text, one JSON object and a newline for each start, event, loss, replaced
 * backplane and end. The line builders keep no state and return the finished line, leaving the
 * order of lines and the writing to their caller. Times pass through one formatter, so every "t"
 * after the start line has six decimals. Checking is separate from formatting: CanBeTrue judges an
 * event's values, while EventLine writes them as they are and does not call it.
 */
#include "vlxsim/cli/RecordingLines.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "vlxsim/cli/JsonText.h"

namespace vlxsim::cli {
namespace {

// "2026-12-21T19:32:40.123456Z"
std::string IsoTime(std::int64_t wallNs) {
    const auto seconds = static_cast<time_t>(wallNs / 1'000'000'000);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // strftime's length leaves out the terminating null, so the fraction starts on top of it.
    // Digits past the microsecond are cut, not rounded: a remainder of 123456789 ns gives
    // ".123456Z". The remainder takes the sign of wallNs, so the time must not be before 1970.
    std::snprintf(text + length, sizeof text - length, ".%06" PRId64 "Z",
                  (wallNs % 1'000'000'000) / 1000);
    return text;
}

// Nanoseconds as seconds (unitNs 1e9) or milliseconds (1e6), to the microsecond; less than
// half a microsecond below 0 is 0, not "-0.000".
std::string Scaled(std::int64_t ns, std::int64_t unitNs) {
    char text[48];
    // Both units end at the microsecond: 1234567 ns is "1.235" in milliseconds and "0.001235" in
    // seconds.
    std::snprintf(text, sizeof text, "%.*f", unitNs == 1'000'000 ? 3 : 6,
                  static_cast<double>(ns) / static_cast<double>(unitNs));
    // -400 ns in seconds prints as "-0.000000", with only zeros and the point after the sign, so
    // the sign is dropped; -600 ns prints as "-0.000001" and keeps it.
    if (text[0] == '-' && std::string_view(text + 1).find_first_not_of("0.") == std::string::npos) {
        return text + 1;
    }
    return text;
}

// a - b, or the nearest a 64-bit number holds where the difference overflows.
std::int64_t Difference(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) {
        // After an overflow `difference` holds the wrapped value, so the operands give the
        // direction: a below b means the true result lies under INT64_MIN.
        return a < b ? INT64_MIN : INT64_MAX;
    }
    return difference;
}

bool IsMask(std::int64_t value) {
    return value >= 0 && static_cast<double>(value) <= kMostMask;
}

// The names go into the line without JSON escaping, so they must stay free of quotes and
// backslashes.
const char* KindName(int kind) {
    switch (kind) {
        case VLXSIM_EVENT_CALL:
            return "call";
        case VLXSIM_EVENT_ARM:
            return "arm";
        case VLXSIM_EVENT_DISARM:
            return "disarm";
        case VLXSIM_EVENT_REFRESH:
            return "refresh";
        case VLXSIM_EVENT_EXPIRE:
            return "expire";
        case VLXSIM_EVENT_OUTPUTS:
            return "outputs";
        case VLXSIM_EVENT_INTERRUPT:
            return "interrupt";
        case VLXSIM_EVENT_FAULT:
            return "fault";
        case VLXSIM_EVENT_HEAL:
            return "heal";
        case VLXSIM_EVENT_CONFIG:
            return "config";
        case VLXSIM_EVENT_RESET:
            return "reset";
        case VLXSIM_EVENT_MODBUS:
            return "modbus";
        default:
            return "?";
    }
}

// Any value but the three listed is written as "config".
const char* CauseName(std::int64_t cause) {
    switch (cause) {
        case VLXSIM_CAUSE_WRITE:
            return "write";
        case VLXSIM_CAUSE_EXPIRY:
            return "expiry";
        case VLXSIM_CAUSE_RESET:
            return "reset";
        default:
            return "config";
    }
}

std::string Peer(std::int64_t address, std::int64_t port) {
    const auto a = static_cast<std::uint32_t>(address);
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
           std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff) + ":" +
           std::to_string(port);
}

}  // namespace

// Kinds without a case of their own pass on the process id alone.
bool CanBeTrue(const vlxsim_Event& event) {
    const std::int64_t* v = event.values;
    if (event.pid <= 0) {
        return false;  // every event is a process's, and written with its id
    }
    switch (event.kind) {
        case VLXSIM_EVENT_ARM:
            return v[0] >= 1 && static_cast<double>(v[0]) <= kLongestTimeoutSeconds && IsMask(v[1]);
        case VLXSIM_EVENT_REFRESH:
            return v[0] >= 0;  // the time left before the deadline; after it, an expiry
        case VLXSIM_EVENT_OUTPUTS:
            return IsMask(v[0]) && IsMask(v[1]);
        default:
            return true;
    }
}

std::string StartLine(const std::string& backplane, std::int64_t wallNs) {
    return "{\"t\":0.000000,\"event\":\"start\",\"version\":1,\"backplane\":" +
           JsonString(backplane) + ",\"t0\":\"" + IsoTime(wallNs) + "\"}\n";
}

std::string EventLine(const vlxsim_Event& event, std::int64_t startNs) {
    std::string line = "{\"t\":" + Scaled(Difference(event.timeNs, startNs), 1'000'000'000) +
                       ",\"event\":\"" + KindName(event.kind) + "\"";
    // A negative slot marks an event that belongs to no slot, and the key is left out.
    if (event.slot >= 0) {
        line += ",\"slot\":" + std::to_string(event.slot);
    }
    line += ",\"pid\":" + std::to_string(event.pid);
    const std::int64_t* v = event.values;
    switch (event.kind) {
        case VLXSIM_EVENT_CALL: {
            line += ",\"op\":" + JsonString(vlxsim_OpName(event.op)) + ",\"args\":[";
            // The result sits right behind the arguments: with argCount 2 and values 5, 1, 0 the
            // line has "args":[5,1] and "result":0. So argCount must be below the size of
            // `values`.
            for (int i = 0; i < event.argCount; ++i) {
                line += (i > 0 ? "," : "") + std::to_string(v[i]);
            }
            line += "],\"result\":" + std::to_string(v[event.argCount]);
            break;
        }
        case VLXSIM_EVENT_ARM:
            line += ",\"timeout_s\":" + std::to_string(v[0]) + ",\"safe\":" + std::to_string(v[1]);
            break;
        case VLXSIM_EVENT_REFRESH:
            line += ",\"left_ms\":" + Scaled(v[0], 1'000'000);
            break;
        case VLXSIM_EVENT_EXPIRE:
            line += ",\"late_ms\":" + Scaled(v[0], 1'000'000);
            break;
        case VLXSIM_EVENT_OUTPUTS:
            line += ",\"from\":" + std::to_string(v[0]) + ",\"to\":" + std::to_string(v[1]) +
                    ",\"cause\":\"" + CauseName(v[2]) + "\"";
            break;
        case VLXSIM_EVENT_INTERRUPT:
            line += ",\"latency_ms\":" + Scaled(v[0], 1'000'000);
            break;
        case VLXSIM_EVENT_MODBUS:
            line += ",\"peer\":" + JsonString(Peer(v[0], v[1])) +
                    ",\"unit\":" + std::to_string(v[2]) + ",\"function\":" + std::to_string(v[3]) +
                    ",\"address\":" + std::to_string(v[4]) + ",\"count\":" + std::to_string(v[5]) +
                    ",\"exception\":" + std::to_string(v[6]);
            break;
        // The remaining kinds, an unknown one included, have only the common keys.
        default:
            break;
    }
    return line + "}\n";
}

// Here tNs is already the time since the start, whereas EventLine takes the start off itself.
std::string LostLine(std::int64_t tNs, std::uint64_t count) {
    return "{\"t\":" + Scaled(tNs, 1'000'000'000) +
           ",\"event\":\"lost\",\"count\":" + std::to_string(count) + "}\n";
}

std::string ReplacedLine(std::int64_t tNs, const std::string& backplane) {
    return "{\"t\":" + Scaled(tNs, 1'000'000'000) +
           ",\"event\":\"backplane\",\"replaced\":true,\"backplane\":" + JsonString(backplane) +
           "}\n";
}

std::string SecondsText(std::int64_t ns) {
    return Scaled(ns, 1'000'000'000);
}

std::string EndLine(std::int64_t tNs, std::uint64_t lost) {
    return "{\"t\":" + Scaled(tNs, 1'000'000'000) +
           ",\"event\":\"end\",\"lost\":" + std::to_string(lost) + "}\n";
}

}  // namespace vlxsim::cli
