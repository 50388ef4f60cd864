/*
 * Splits a listen address into host and port, both handed back as text.
 */
#include "vlxsim/cli/HostPort.h"

#include "vlxsim/Decimal.h"

namespace vlxsim::cli {

bool ParseHostPort(const std::string& text, std::string* host, std::string* port) {
    // The last colon, since an IPv6 host contains colons itself.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    std::string name = text.substr(0, colon);
    const std::string number = text.substr(colon + 1);
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);  // [::1]:1502
    }
    // Checked before either result is written, so a refused address leaves both untouched.
    if (!ParseDecimal(number, 0, 65535)) {
        return false;
    }
    *host = name;
    *port = number;
    return true;
}

}  // namespace vlxsim::cli
