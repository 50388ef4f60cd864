// A page that stands alone (it refers to nothing outside itself): the timeline, then a summary
// of each slot's refreshes and expiries.

#include <string>

#include "vlxsim/cli/export/Writers.h"

namespace vlxsim::cli::exporting {
namespace {

// Renders a recording and its timeline as one HTML page with its style sheet inline. WriteHtml
// streams the page from top to bottom: title, a note on how the recording was made and what it
// lacks, the drawing, a row for each used slot, then the expectations. The helpers above it keep
// no state and return finished markup, which is inserted as it stands, so text taken from the
// recording has to be escaped where it is joined in. Output goes straight to the stream, so a
// failed write can leave part of a page behind.
constexpr const char* kStyle =
    "body{font-family:sans-serif;margin:16px;color:#24292f}"
    "table{border-collapse:collapse;margin-top:12px}"
    "th,td{border:1px solid #d0d7de;padding:4px 8px;text-align:right;vertical-align:top}"
    "td{white-space:nowrap}th{background:#f6f8fa}td.expiries{text-align:left;white-space:normal}"
    ".near{color:#b35900;font-weight:bold}.expired{color:#d62728;font-weight:bold}"
    "p.note{color:#57606a}"
    // The drawing scales down to the window's width rather than running past it.
    "svg{max-width:100%;height:auto;display:block}";

// Takes seconds and prints milliseconds: 0.0125 becomes "12.5 ms". An absent value becomes a dash,
// which keeps it distinct from a measured zero.
std::string Ms(const std::optional<double>& seconds) {
    return seconds ? Fixed(*seconds * 1000, 1) + " ms" : "&ndash;";
}

// Returns markup built from fixed text and numbers alone, which is why the caller does not escape
// it. Each expiry gets its own div, with its callbacks appended in their stored order.
std::string ExpiryList(const SlotTimeline& slot) {
    if (slot.expiries.empty()) {
        return "none";
    }
    std::string list;
    for (const Expiry& expiry : slot.expiries) {
        list += "<div class=\"expired\">at " + Fixed(expiry.t, 3) + " s: safe outputs " +
                Fixed(expiry.toSafeMs, 1) + " ms after the deadline";
        if (expiry.callbacks.empty()) {
            list += ", no callback";
        }
        for (const Callback& callback : expiry.callbacks) {
            list += ", callback " + Fixed(callback.latencyMs, 1) + " ms";
            // A negative pid means the process is unknown, so the latency is then shown without
            // one.
            if (callback.pid >= 0) {
                list += " (process " + std::to_string(callback.pid) + ")";
            }
        }
        list += "</div>";
    }
    return list;
}

// The scenario's expectations in the order they were decided, beside the timeline's marks.
std::string ExpectationTable(const Timeline& timeline) {
    // With no expectations the result is empty, so the caller can append it unconditionally and no
    // bare header row appears.
    if (timeline.expectations.empty()) {
        return "";
    }
    std::string table =
        "<table id=\"expectations\">\n<tr><th>at</th><th>line</th><th>expectation</th>"
        "<th>outcome</th><th>found</th></tr>\n";
    for (const ExpectationMark& mark : timeline.expectations) {
        // The outcome cell's opening tag is left unfinished so that either branch can close it,
        // the failed one adding its class first.
        table += "<tr><td>" + Fixed(mark.t, 3) + " s</td><td>" + std::to_string(mark.line) +
                 "</td><td class=\"expiries\">" + XmlEscaped(mark.text) + "</td><td" +
                 (mark.held ? ">held" : " class=\"expired\">failed") +
                 "</td><td class=\"expiries\">" + XmlEscaped(mark.found) + "</td></tr>\n";
    }
    return table + "</table>\n";
}

}  // namespace

bool WriteHtml(const Recording& recording, const Timeline& timeline, std::ostream& out) {
    // A scenario's recording is titled by its name alone, as its report names it.
    const std::string title =
        recording.scenario.empty() ? "Recording of " + TitleOf(recording) : recording.scenario;
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>"
        << XmlEscaped(title) << "</title>\n<style>" << kStyle << "</style>\n</head>\n<body>\n<h1>"
        << XmlEscaped(title) << "</h1>\n<p class=\"note\">";
    if (!recording.t0.empty()) {
        out << "Started " << XmlEscaped(recording.t0) << ", ";
    }
    out << Fixed(recording.end, 3) << " s recorded";
    // Both names are needed for this phrase; a run on the virtual clock names no backplane and
    // goes without it.
    if (!recording.scenario.empty() && !recording.backplane.empty()) {
        out << " by vlxsim run on " << XmlEscaped(recording.backplane);
    }
    out << ".";
    if (recording.runnerReads == "left out") {
        out << " The run's own reads of the slots, to check its expectations, are left out ("
            << recording.runnerReadsLeftOut << " events; vlxsim run --record-all keeps them); "
            << "the programs' are all here.";
    }
    const std::int64_t lost = recording.lost;
    if (lost > 0) {
        out << " <span class=\"expired\">" << lost << " events lost</span> (the recorder fell "
            << "behind).";
    }
    if (recording.problemCount > 0) {
        out << " " << recording.problemCount << " damaged lines skipped.";
    }
    out << "</p>\n" << DrawTimeline(recording, timeline, false);

    out << "<table id=\"summary\">\n<tr><th>slot</th><th>refreshes</th><th>period p50</th>"
        << "<th>p99</th><th>max</th><th>least margin</th><th>at</th>"
        << "<th>near misses (under &frac14; of the timeout)</th>"
        << "<th>expiries: from the deadline to safe outputs and to the callback</th></tr>\n";
    for (const SlotTimeline& slot : timeline.slots) {
        if (!slot.used) {
            continue;
        }
        // The least margin is already in milliseconds, so it bypasses Ms, which would multiply it
        // by 1000 again.
        const SlotSummary summary = Summarize(slot);
        out << "<tr><td>" << slot.slot << "</td><td>" << summary.refreshes << "</td><td>"
            << Ms(summary.periodP50S) << "</td><td>" << Ms(summary.periodP99S) << "</td><td>"
            << Ms(summary.periodMaxS) << "</td><td>"
            << (summary.leastMarginMs ? Fixed(*summary.leastMarginMs, 1) + " ms" : "&ndash;")
            << "</td><td>"
            << (summary.leastMarginAt ? Fixed(*summary.leastMarginAt, 3) + " s" : "&ndash;")
            << "</td><td" << (summary.nearMisses > 0 ? " class=\"near\"" : "") << ">"
            << summary.nearMisses << "</td><td class=\"expiries\">" << ExpiryList(slot)
            << "</td></tr>\n";
    }
    out << "</table>\n" << ExpectationTable(timeline) << "</body>\n</html>\n";
    // Stream failure is sticky, so this one test covers the earlier writes too. Nothing is flushed
    // here.
    return static_cast<bool>(out);
}

}  // namespace vlxsim::cli::exporting
