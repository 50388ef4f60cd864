// One row for each line of the recording, in time order, events this reader does not know
// included: RFC 4180, CRLF line ends, '.' as the decimal point, text that could pass for a
// formula made inert.

#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include "vlxsim/cli/export/Writers.h"

namespace vlxsim::cli::exporting {
namespace {

// Text from the recording that a spreadsheet would take for a formula gets a ' before it,
// which the spreadsheet shows as text; the numbers this writer makes itself never need it.
std::string Inert(const std::string& text) {
    return !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos
               ? "'" + text
               : text;
}

// A text field: inert, and quoted where it needs to be.
std::string Quoted(const std::string& text) {
    const std::string field = Inert(text);
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
        return field;
    }
    std::string quoted = "\"";
    for (const char c : field) {
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return quoted + "\"";
}

std::string NumberOrBlank(const Event& event, const char* field, int decimals) {
    const std::optional<double> value = event.Number(field);
    return value ? Fixed(*value, decimals) : "";
}

std::string MaskOrBlank(const Event& event, const char* field) {
    const std::optional<double> value = event.Number(field);
    return value && *value >= 0 && *value <= recording::kMostMask
               ? Hex(static_cast<std::uint32_t>(*value))
               : "";
}

// The fields that have no column of their own, as name=value in the line's order.
std::string Detail(const Event& event, const std::set<std::string>& inColumns) {
    std::string detail;
    for (const auto& [name, value] : event.fields.items()) {
        if (name == "t" || name == "event" || name == "slot" || name == "pid" ||
            inColumns.count(name) != 0) {
            continue;
        }
        if (!detail.empty()) {
            detail += ' ';
        }
        // A mask reads as the outputs column does.
        const bool mask = event.kind == EventKind::kOutputs && name == "from" && value.is_number();
        detail +=
            name + "=" +
            (mask                ? Hex(static_cast<std::uint32_t>(value.get<double>()))
             : value.is_string() ? value.get<std::string>()
                                 : value.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    return detail;
}

}  // namespace

bool WriteCsv(const Recording& recording, std::ostream& out) {
    out << "t_s,slot,event,pid,outputs,safe,left_ms,late_ms,detail\r\n";
    std::string why;
    const bool read = recording.ForEachEvent(
        [&](const Event& event) {
            // outputs: what they became; safe: the safe value an arming set.
            std::set<std::string> inColumns;
            std::string outputs, safe, left, late;
            if (event.kind == EventKind::kOutputs) {
                outputs = MaskOrBlank(event, "to");
                inColumns.insert("to");
            } else if (event.kind == EventKind::kArm) {
                safe = MaskOrBlank(event, "safe");
                inColumns.insert("safe");
            } else if (event.kind == EventKind::kRefresh) {
                left = NumberOrBlank(event, "left_ms", 3);
                inColumns.insert("left_ms");
            } else if (event.kind == EventKind::kExpire) {
                late = NumberOrBlank(event, "late_ms", 3);
                inColumns.insert("late_ms");
            }
            out << Fixed(event.t, 6) << ',' << (event.slot >= 0 ? std::to_string(event.slot) : "")
                << ',' << Quoted(event.name) << ','
                << (event.pid >= 0 ? std::to_string(event.pid) : "") << ',' << outputs << ','
                << safe << ',' << left << ',' << late << ',' << Quoted(Detail(event, inColumns))
                << "\r\n";
        },
        &why);
    return read && static_cast<bool>(out);
}

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string fixed = text;
    // The C library writes the locale's decimal point; the files always have '.'.
    for (char& c : fixed) {
        if (c == ',') {
            c = '.';
        }
    }
    return fixed;
}

}  // namespace vlxsim::cli::exporting
