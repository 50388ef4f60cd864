// The waveform viewer's save file beside the dump: each used slot's signals, the outputs in
// hexadecimal and the time left as an analog trace, drawn a few rows tall.

#include <cmath>
#include <string>

#include "vlxsim/cli/export/Writers.h"

namespace vlxsim::cli::exporting {
namespace {

// The viewer's trace flags, as its save files spell them in hexadecimal after '@'.
constexpr const char* kHex = "@22";           // right-justified, hexadecimal
constexpr const char* kBinary = "@28";        // right-justified, binary
constexpr const char* kAnalog = "@10020";     // right-justified, analog, interpolated
constexpr const char* kAnalogRow = "@20000";  // a row that stretches the analog trace above
constexpr const char* kComment = "@200";      // a blank row with a label
constexpr int kAnalogRows = 6;

}  // namespace

bool WriteGtkw(const Timeline& timeline, const std::string& vcdName, const std::string& saveName,
               std::ostream& out) {
    // The zoom is a power of two of the time units a pixel shows; this one (found by zooming
    // the viewer to the whole of dumps of several lengths) has the whole recording in view.
    const double units = std::max(timeline.end * 1e6, 1.0);
    const double zoom = 2 - std::log2(units);
    out << "[*] vlxsim export\n"
        // A dump named relative to the save file is looked for beside it only when the save
        // file names itself too; otherwise the viewer looks in its working folder.
        << "[dumpfile] \"" << vcdName << "\"\n"
        << "[savefile] \"" << saveName << "\"\n"
        << "[timestart] 0\n"
        << "[size] 1400 900\n"
        << "[pos] -1 -1\n"
        << "*" << Fixed(zoom, 6) << " -1\n"
        << "[sst_width] 200\n[signals_width] 230\n[sst_expanded] 1\n[sst_vpaned_height] 200\n";
    for (const SlotTimeline& slot : timeline.slots) {
        if (!slot.used) {
            continue;
        }
        const std::string scope = "slot" + std::to_string(slot.slot) + ".";
        out << kComment << "\n-slot " << slot.slot << "\n"
            << kHex << "\n"
            << scope << "outputs[31:0]\n"
            << kBinary << "\n"
            << scope << "safe_outputs\n"
            << scope << "expired\n"
            << scope << "interrupt\n"
            << scope << "refresh\n"
            << kAnalog << "\n"
            << scope << "time_left_ms\n"
            << kAnalogRow << "\n";
        for (int row = 0; row < kAnalogRows; ++row) {
            out << "-\n";
        }
    }
    out << "[pattern_trace] 1\n[pattern_trace] 0\n";
    return static_cast<bool>(out);
}

}  // namespace vlxsim::cli::exporting
