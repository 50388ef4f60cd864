/*
 * Turns the text that names a Modbus/TCP device into a Target, and a Target back into one line for
 * reports. ParseTarget checks the scheme, hands what stands before the first ? to ParseAuthority,
 * then each piece between & signs to ParseOption. All of them fill one local Target, which reaches
 * the caller only once the whole text is accepted. The first error ends the parse: its message is
 * left in reason and false is passed up.
 */
#include "vlxsim/modbus/Target.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>
#include <set>

#include "vlxsim/Decimal.h"
#include "vlxsim/Printable.h"

namespace vlxsim::modbus {
namespace {

constexpr char kScheme[] = "modbus://";
// Limits timeout and poll alike; ParseOption's message spells the number out, so the two must
// change together.
constexpr std::int64_t kLongestWaitMs = 60'000;
constexpr std::size_t kLongestHostName = 253;  // the most a name in the DNS can have

// Outside text as a report quotes it, on one line.
std::string Quoted(const std::string& text) {
    return "\"" + Printable(text) + "\"";
}

bool IsIpv6Address(const std::string& text) {
    in6_addr address{};
    return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// Returns false so that a caller can store the message and leave in one statement; reason must not
// be null.
bool Refuse(std::string* reason, const std::string& what) {
    *reason = what;
    return false;
}

// HOST[:PORT], the host a name, an IPv4 address or a bracketed IPv6 address.
bool ParseAuthority(const std::string& text, Target* target, std::string* reason) {
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) {
            return Refuse(reason, "an IPv6 address without its closing ]");
        }
        // For "[::1]:502" close is 4, so the three characters from index 1 give "::1".
        target->host = text.substr(1, close - 1);
        if (!IsIpv6Address(target->host)) {
            return Refuse(reason, Quoted(target->host) + " is not an IPv6 address");
        }
        if (close + 1 < text.size() && text[close + 1] != ':') {
            return Refuse(reason, "after the address, only :PORT");
        }
        // Skips "]:". An empty result can mean no port or a bare colon, so the next check looks at
        // the length again.
        port = close + 1 < text.size() ? text.substr(close + 2) : "";
        if (close + 1 < text.size() && port.empty()) {
            return Refuse(reason, "no port after the colon");
        }
    } else {
        // Without brackets the first colon ends the host, so "::1" is refused as having no host.
        const std::size_t colon = text.find(':');
        target->host = text.substr(0, colon);
        if (target->host.empty()) {
            return Refuse(reason, "no host");
        }
        if (target->host.size() > kLongestHostName) {
            return Refuse(reason, "a host name has at most 253 characters, not " +
                                      std::to_string(target->host.size()));
        }
        if (target->host.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                           "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") !=
            std::string::npos) {
            return Refuse(reason, Quoted(target->host) + " is not a host name or address");
        }
        if (colon != std::string::npos) {
            port = text.substr(colon + 1);
            if (port.empty()) {
                return Refuse(reason, "no port after the colon");
            }
        }
    }
    if (!port.empty()) {
        // Skipped when no port was written, which leaves the default in place.
        const std::optional<std::int64_t> number = ParseDecimal(port, 1, 65535);
        if (!number) {
            return Refuse(reason, "the port is 1 to 65535, not " + Quoted(port));
        }
        target->port = static_cast<int>(*number);
    }
    return true;
}

bool ParseOption(const std::string& option, Target* target, std::set<std::string>& seen,
                 std::string* reason) {
    // Splits at the first =, so a value may itself contain one.
    const std::size_t equals = option.find('=');
    const std::string name = option.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : option.substr(equals + 1);
    if (name != "profile" && name != "timeout" && name != "poll") {
        return Refuse(reason,
                      "no option " + Quoted(name) + " (there are profile, timeout and poll)");
    }
    if (!seen.insert(name).second) {
        return Refuse(reason, name + " is given twice");
    }
    if (value.empty()) {
        return Refuse(reason, name + " without a value");
    }
    if (name == "profile") {
        // Built-in names win: a file named coupler has to be given as ./coupler.
        if (BuiltInProfile(value, &target->profile)) {
            return true;
        }
        std::string why;
        if (!ReadProfileFile(value, &target->profile, &why)) {
            return Refuse(reason, "profile " + why);
        }
        return true;
    }
    const std::optional<std::int64_t> ms = ParseDecimal(value, 1, kLongestWaitMs);
    if (!ms) {
        return Refuse(reason, name + " is 1 to 60000 ms, not " + Quoted(value));
    }
    (name == "timeout" ? target->timeoutMs : target->pollMs) = static_cast<int>(*ms);
    return true;
}

}  // namespace

std::string Target::Describe() const {
    // ParseAuthority lets a colon into the host only for an IPv6 address, which needs its brackets
    // back to stand apart from the port.
    const bool v6 = host.find(':') != std::string::npos;
    return kScheme + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + " (profile " +
           Printable(profile.name) + ", timeout " + std::to_string(timeoutMs) + " ms, poll " +
           std::to_string(pollMs) + " ms)";
}

bool ParseTarget(const std::string& text, Target* target, std::string* reason) {
    Target parsed;
    // Stands unless a profile option replaces it.
    BuiltInProfile("vlxsim", &parsed.profile);
    if (text.rfind(kScheme, 0) != 0) {
        return Refuse(reason, "neither local nor modbus://HOST[:PORT]");
    }
    // sizeof counts the terminating zero, hence 10 - 1 = 9 characters skipped.
    const std::string rest = text.substr(sizeof kScheme - 1);
    const std::size_t question = rest.find('?');
    if (!ParseAuthority(rest.substr(0, question), &parsed, reason)) {
        return false;
    }
    std::set<std::string> seen;
    // at is the separator before the option: the ? first, then each &. In "h?poll=5&timeout=9" at
    // is 1 and next 8, so six characters from index 2 give "poll=5". A trailing separator yields
    // an empty option, which is refused.
    for (std::size_t at = question; at != std::string::npos;) {
        const std::size_t next = rest.find('&', at + 1);
        const std::string option =
            rest.substr(at + 1, next == std::string::npos ? next : next - at - 1);
        if (!ParseOption(option, &parsed, seen, reason)) {
            return false;
        }
        at = next;
    }
    *target = parsed;
    return true;
}

}  // namespace vlxsim::modbus
