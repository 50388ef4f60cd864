// The timeline drawn as SVG text: for each slot used, the time left against the timeout as a
// sawtooth, the refreshes as ticks (a near miss taller, in orange), expiries in red, callbacks
// as purple marks and changes of the outputs along the top.

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "vlxsim/cli/export/Writers.h"

namespace vlxsim::cli::exporting {
namespace {

constexpr double kWidth = 1200;
constexpr double kLeft = 110, kRight = 30;  // the margins, room for the labels
constexpr double kTop = 50;
constexpr double kLaneHeight = 150, kLaneGap = 34;
constexpr double kAxisHeight = 40;
constexpr double kExpectationsHeight = 30;  // the strip of a scenario's expectations, if any

constexpr const char* kSawtoothColour = "#1f77b4";
constexpr const char* kRefreshColour = "#2ca02c";
constexpr const char* kNearMissColour = "#ff7f0e";
constexpr const char* kExpiryColour = "#d62728";
constexpr const char* kCallbackColour = "#9467bd";
constexpr const char* kHeldColour = "#1a7f37";

// A step between the time axis's ticks of 1, 2 or 5 times a power of ten, giving about ten.
double TickStep(double span) {
    const double rough = span / 10;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (const double factor : {1.0, 2.0, 5.0}) {
        if (factor * power >= rough) {
            return factor * power;
        }
    }
    return 10 * power;
}

bool Drawn(const SlotTimeline& slot) {
    return slot.used && (!slot.left.empty() || !slot.outputs.empty() || !slot.expiries.empty() ||
                         !slot.interrupts.empty());
}

// Where a time of the recording goes across the drawing.
struct TimeScale {
    double end;  // the recording's last time, or a millisecond for one of no length
    double X(double t) const { return kLeft + (kWidth - kLeft - kRight) * t / end; }
};

std::string Number(double value) {
    return Fixed(value, 1);
}

// The column of pixels an x falls in: what is closer than a pixel cannot be told apart.
long Pixel(double x) {
    return std::lround(std::floor(x));
}

// The corners of the time left as they can be seen: within a pixel's column, the first, the
// lowest, the highest and the last, in time order, so the line keeps its every extreme (an
// expiry's zero among them) while a long recording stays a drawing of its width.
std::vector<LeftPoint> Thinned(const std::vector<LeftPoint>& left, const TimeScale& scale) {
    std::vector<LeftPoint> kept;
    for (std::size_t first = 0; first < left.size();) {
        std::size_t end = first + 1, lowest = first, highest = first;
        while (end < left.size() && Pixel(scale.X(left[end].t)) == Pixel(scale.X(left[first].t))) {
            lowest = left[end].leftMs < left[lowest].leftMs ? end : lowest;
            highest = left[end].leftMs > left[highest].leftMs ? end : highest;
            ++end;
        }
        std::vector<std::size_t> chosen = {first, lowest, highest, end - 1};
        std::sort(chosen.begin(), chosen.end());
        chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
        for (const std::size_t i : chosen) {
            kept.push_back(left[i]);
        }
        first = end;
    }
    return kept;
}

// A label beside a mark at x: after it, or before it near the right edge, so that it stays
// inside the drawing.
std::string LabelAt(double x) {
    constexpr double kRoomForLabel = 80;
    return x + kRoomForLabel > kWidth ? "x=\"" + Number(x - 4) + "\" text-anchor=\"end\""
                                      : "x=\"" + Number(x + 4) + "\"";
}

std::string Seconds(double t) {
    return Fixed(t, t < 10 ? 3 : 2) + " s";
}

// A slot's lane: where its times and its time left go.
struct Lane {
    const TimeScale& scale;
    double top, bottom;
    double fullMs;  // the time left at the lane's top
    double Y(double leftMs) const {
        return bottom - kLaneHeight * std::clamp(leftMs, 0.0, fullMs) / fullMs;
    }
};

void DrawFrame(std::ostream& svg, const Lane& lane, const SlotTimeline& slot) {
    svg << "<rect x=\"" << Number(kLeft) << "\" y=\"" << Number(lane.top) << "\" width=\""
        << Number(kWidth - kLeft - kRight) << "\" height=\"" << Number(kLaneHeight)
        << "\" fill=\"#f6f8fa\" stroke=\"#d0d7de\"/>\n"
        << "<text x=\"10\" y=\"" << Number(lane.top + 18) << "\" font-weight=\"bold\">slot "
        << slot.slot << "</text>\n";
    if (slot.maxTimeoutMs > 0) {
        svg << "<text x=\"10\" y=\"" << Number(lane.top + 36) << "\" font-size=\"11\">timeout "
            << Fixed(slot.maxTimeoutMs, 0) << " ms</text>\n";
    }
}

// The timeout and a quarter of it (under which a refresh is a near miss), while in force.
void DrawTimeouts(std::ostream& svg, const Lane& lane, const SlotTimeline& slot, double end) {
    struct Span {
        double from, to, timeoutMs;
    };
    std::vector<Span> spans;
    for (std::size_t i = 0; i < slot.armings.size(); ++i) {
        const double to = i + 1 < slot.armings.size() ? slot.armings[i + 1].t : end;
        spans.push_back({slot.armings[i].t, to, slot.armings[i].timeoutMs});
    }
    if (spans.empty() && !slot.refreshes.empty()) {
        spans.push_back({0, end, slot.refreshes.front().timeoutMs});
    }
    const TimeScale& scale = lane.scale;
    for (const Span& span : spans) {
        svg << "<line x1=\"" << Number(scale.X(span.from)) << "\" x2=\"" << Number(scale.X(span.to))
            << "\" y1=\"" << Number(lane.Y(span.timeoutMs)) << "\" y2=\""
            << Number(lane.Y(span.timeoutMs))
            << "\" stroke=\"#57606a\" stroke-dasharray=\"6 4\"/>\n"
            << "<line x1=\"" << Number(scale.X(span.from)) << "\" x2=\"" << Number(scale.X(span.to))
            << "\" y1=\"" << Number(lane.Y(steer::NearMissBelowMs(span.timeoutMs))) << "\" y2=\""
            << Number(lane.Y(steer::NearMissBelowMs(span.timeoutMs))) << "\" stroke=\""
            << kNearMissColour << "\" stroke-dasharray=\"2 3\"/>\n";
    }
}

void DrawTimeLeft(std::ostream& svg, const Lane& lane, const SlotTimeline& slot) {
    if (slot.left.empty()) {
        return;
    }
    svg << "<polyline class=\"time-left\" fill=\"none\" stroke=\"" << kSawtoothColour
        << "\" stroke-width=\"2\" points=\"";
    for (const LeftPoint& point : Thinned(slot.left, lane.scale)) {
        svg << Number(lane.scale.X(point.t)) << ',' << Number(lane.Y(point.leftMs)) << ' ';
    }
    svg << "\"/>\n";
}

// A near miss is drawn each time; the other refreshes once for each pixel they fall in.
void DrawRefreshes(std::ostream& svg, const Lane& lane, const SlotTimeline& slot) {
    for (std::size_t i = 0; i < slot.refreshes.size();) {
        const Refresh& refresh = slot.refreshes[i];
        const double x = lane.scale.X(refresh.t);
        std::size_t inPixel = 1;
        if (!refresh.NearMiss()) {
            while (i + inPixel < slot.refreshes.size() && !slot.refreshes[i + inPixel].NearMiss() &&
                   Pixel(lane.scale.X(slot.refreshes[i + inPixel].t)) == Pixel(x)) {
                ++inPixel;
            }
        }
        const char* colour = refresh.NearMiss() ? kNearMissColour : kRefreshColour;
        svg << "<line class=\"refresh\" x1=\"" << Number(x) << "\" x2=\"" << Number(x) << "\" y1=\""
            << Number(lane.bottom) << "\" y2=\""
            << Number(lane.bottom - (refresh.NearMiss() ? 22 : 10)) << "\" stroke=\"" << colour
            << "\" stroke-width=\"2\"><title>";
        if (inPixel == 1) {
            svg << "refresh at " << Seconds(refresh.t) << ", " << Fixed(refresh.leftMs, 3)
                << " ms left";
        } else {
            svg << inPixel << " refreshes from " << Seconds(refresh.t) << " to "
                << Seconds(slot.refreshes[i + inPixel - 1].t);
        }
        svg << "</title></line>\n";
        if (refresh.NearMiss()) {
            svg << "<circle cx=\"" << Number(x) << "\" cy=\"" << Number(lane.Y(refresh.leftMs))
                << "\" r=\"4\" fill=\"" << kNearMissColour << "\"/>\n";
        }
        i += inPixel;
    }
}

void DrawExpiries(std::ostream& svg, const Lane& lane, const SlotTimeline& slot) {
    for (const Expiry& expiry : slot.expiries) {
        const double x = lane.scale.X(expiry.t);
        svg << "<line class=\"expiry\" x1=\"" << Number(x) << "\" x2=\"" << Number(x) << "\" y1=\""
            << Number(lane.top) << "\" y2=\"" << Number(lane.bottom) << "\" stroke=\""
            << kExpiryColour << "\" stroke-width=\"3\"><title>expired at " << Seconds(expiry.t)
            << ", noticed " << Fixed(expiry.lateMs, 3) << " ms past the deadline</title></line>\n"
            << "<text " << LabelAt(x) << " y=\"" << Number(lane.top + 14) << "\" fill=\""
            << kExpiryColour << "\" font-size=\"12\">expired</text>\n";
    }
}

void DrawCallbacks(std::ostream& svg, const Lane& lane, const SlotTimeline& slot) {
    for (const Callback& callback : slot.interrupts) {
        const double x = lane.scale.X(callback.t);
        svg << "<path class=\"callback\" d=\"M" << Number(x) << ',' << Number(lane.bottom - 30)
            << " l-6,-10 h12 z\" fill=\"" << kCallbackColour << "\"><title>callback in process "
            << callback.pid << " " << Fixed(callback.latencyMs, 3)
            << " ms after the deadline</title></path>\n";
    }
}

// The changes are marked once for each pixel; the mark's note says how many it stands for.
void DrawOutputChanges(std::ostream& svg, const Lane& lane, const SlotTimeline& slot) {
    double lastLabel = -1e9;
    for (std::size_t i = 0; i < slot.outputs.size();) {
        const OutputChange& change = slot.outputs[i];
        const double x = lane.scale.X(change.t);
        std::size_t inPixel = 1;
        while (i + inPixel < slot.outputs.size() &&
               Pixel(lane.scale.X(slot.outputs[i + inPixel].t)) == Pixel(x)) {
            ++inPixel;
        }
        const OutputChange& last = slot.outputs[i + inPixel - 1];
        svg << "<rect class=\"outputs\" x=\"" << Number(x - 3) << "\" y=\"" << Number(lane.top - 9)
            << "\" width=\"6\" height=\"6\" fill=\"#24292f\"><title>outputs " << Hex(change.from)
            << " to " << Hex(change.to) << " (" << XmlEscaped(change.cause) << ")";
        if (inPixel > 1) {
            svg << " and " << inPixel - 1 << " more changes, the last to " << Hex(last.to);
        }
        svg << "</title></rect>\n";
        if (x - lastLabel > 80) {
            svg << "<text " << LabelAt(x) << " y=\"" << Number(lane.top - 2)
                << "\" font-size=\"11\" fill=\"#24292f\">" << Hex(last.to) << "</text>\n";
            lastLabel = x;
        }
        i += inPixel;
    }
}

// Each expectation where it was decided: a green dot where it held, a red cross where it
// failed, its text on hover; a failed one's line number beside it where there is room.
void DrawExpectations(std::ostream& svg, const TimeScale& scale,
                      const std::vector<ExpectationMark>& expectations, double top) {
    const double y = top + kExpectationsHeight / 2;
    svg << "<g class=\"expectations\">\n<text x=\"10\" y=\"" << Number(y + 4)
        << "\" font-weight=\"bold\">expected</text>\n<line x1=\"" << Number(kLeft) << "\" x2=\""
        << Number(kWidth - kRight) << "\" y1=\"" << Number(y) << "\" y2=\"" << Number(y)
        << "\" stroke=\"#d0d7de\"/>\n";
    double lastLabel = -1e9;
    for (const ExpectationMark& mark : expectations) {
        const double x = scale.X(mark.t);
        svg << "<g class=\"" << (mark.held ? "held" : "failed") << "\"><title>line " << mark.line
            << ", " << Seconds(mark.t) << ": " << XmlEscaped(mark.text)
            << (mark.held ? " held: " : " failed: ") << XmlEscaped(mark.found) << "</title>";
        if (mark.held) {
            svg << "<circle cx=\"" << Number(x) << "\" cy=\"" << Number(y) << "\" r=\"5\" fill=\""
                << kHeldColour << "\"/>";
        } else {
            svg << "<path d=\"M" << Number(x - 5) << ',' << Number(y - 5)
                << " l10,10 m0,-10 l-10,10\""
                << " stroke=\"" << kExpiryColour << "\" stroke-width=\"3\"/>";
        }
        svg << "</g>\n";
        if (!mark.held && x - lastLabel > 60) {
            svg << "<text " << LabelAt(x + 4) << " y=\"" << Number(y - 4)
                << "\" font-size=\"11\" fill=\"" << kExpiryColour << "\">line " << mark.line
                << "</text>\n";
            lastLabel = x;
        }
    }
    svg << "</g>\n";
}

void DrawLane(std::ostream& svg, const TimeScale& scale, const SlotTimeline& slot, double top,
              double end) {
    const Lane lane{scale, top, top + kLaneHeight,
                    slot.maxTimeoutMs > 0 ? slot.maxTimeoutMs * 1.1 : 1};
    svg << "<g class=\"slot\" id=\"slot" << slot.slot << "\">\n";
    DrawFrame(svg, lane, slot);
    DrawTimeouts(svg, lane, slot, end);
    DrawTimeLeft(svg, lane, slot);
    DrawRefreshes(svg, lane, slot);
    DrawExpiries(svg, lane, slot);
    DrawCallbacks(svg, lane, slot);
    DrawOutputChanges(svg, lane, slot);
    svg << "</g>\n";
}

}  // namespace

std::string DrawTimeline(const Recording& recording, const Timeline& timeline, bool standalone) {
    const TimeScale scale{std::max(timeline.end, 1e-3)};
    std::vector<const SlotTimeline*> lanes;
    for (const SlotTimeline& slot : timeline.slots) {
        if (Drawn(slot)) {
            lanes.push_back(&slot);
        }
    }
    const double strip = timeline.expectations.empty() ? 0 : kExpectationsHeight;
    const double height = kTop + strip +
                          std::max<std::size_t>(lanes.size(), 1) * (kLaneHeight + kLaneGap) +
                          kAxisHeight;
    std::ostringstream svg;
    svg << "<svg" << (standalone ? " xmlns=\"http://www.w3.org/2000/svg\"" : "") << " width=\""
        << Number(kWidth) << "\" height=\"" << Number(height) << "\" viewBox=\"0 0 "
        << Number(kWidth) << ' ' << Number(height)
        << "\" font-family=\"sans-serif\" font-size=\"13\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text x=\"10\" y=\"22\" font-size=\"15\" font-weight=\"bold\">"
        << XmlEscaped(TitleOf(recording)) << "</text>\n"
        << "<text x=\"10\" y=\"40\" font-size=\"11\">time left (blue), "
           "refreshes (green; orange under a quarter of the timeout), expiries (red), "
           "callbacks (purple), outputs (black)"
        << (strip > 0 ? ", expectations (green held, red failed)" : "") << "</text>\n";
    if (strip > 0) {
        DrawExpectations(svg, scale, timeline.expectations, kTop);
    }
    if (lanes.empty()) {
        svg << "<text x=\"" << Number(kLeft) << "\" y=\"" << Number(kTop + strip + 40)
            << "\">no slot's watchdog or outputs in this recording</text>\n";
    }
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        DrawLane(svg, scale, *lanes[i], kTop + strip + 14 + i * (kLaneHeight + kLaneGap),
                 scale.end);
    }
    const double axis = height - kAxisHeight + 4;
    const double step = TickStep(scale.end);
    svg << "<g class=\"axis\" font-size=\"11\">\n<line x1=\"" << Number(kLeft) << "\" x2=\""
        << Number(kWidth - kRight) << "\" y1=\"" << Number(axis) << "\" y2=\"" << Number(axis)
        << "\" stroke=\"#24292f\"/>\n";
    for (int tick = 0; tick * step <= scale.end + step * 1e-9 && tick < 100; ++tick) {
        const double x = scale.X(tick * step);
        svg << "<line x1=\"" << Number(x) << "\" x2=\"" << Number(x) << "\" y1=\"" << Number(axis)
            << "\" y2=\"" << Number(axis + 5) << "\" stroke=\"#24292f\"/>\n"
            << "<text x=\"" << Number(x) << "\" y=\"" << Number(axis + 18)
            << "\" text-anchor=\"middle\">" << Fixed(tick * step, step < 0.01 ? 3 : 2)
            << " s</text>\n";
    }
    svg << "</g>\n</svg>\n";
    return svg.str();
}

std::string TitleOf(const Recording& recording) {
    if (!recording.scenario.empty()) {
        return recording.scenario;
    }
    return recording.backplane.empty() ? recording.path : recording.backplane;
}

bool WriteSvg(const Recording& recording, const Timeline& timeline, std::ostream& out) {
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << DrawTimeline(recording, timeline, true);
    return static_cast<bool>(out);
}

}  // namespace vlxsim::cli::exporting
