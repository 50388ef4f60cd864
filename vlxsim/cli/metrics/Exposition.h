#pragma once
// The backplane's metrics in the text exposition format (version 0.0.4) that Prometheus
// scrapes, read through the library's exported control interface as any other process would.

#include <string>

#include "vlxsim/cli/metrics/ServeCounters.h"

namespace vlxsim::cli {

// The content type the format is served with, exactly.
extern const char kExpositionContentType[];

// Every family with its # HELP and # TYPE, samples labelled by slot; with counters, also the
// Modbus server's requests, exceptions and connections. Without a backplane to read, only
// vlxsim_backplane_usable 0 of the backplane's.
std::string WriteExposition(const ServeCounters* counters, bool backplaneThere = true);

}  // namespace vlxsim::cli
