#pragma once
// `vlxsim metrics`: the backplane's metrics over HTTP, alone; and the same endpoint as
// `vlxsim serve --metrics` starts it beside Modbus.

#include <functional>
#include <memory>
#include <string>

#include "vlxsim/cli/Verbs.h"
#include "vlxsim/cli/metrics/MetricsServer.h"
#include "vlxsim/cli/metrics/ServeCounters.h"

namespace vlxsim::cli {

// Serves until SIGINT, SIGTERM, SIGHUP or SIGQUIT: status 0.
Outcome Metrics(const Given& given);

extern const char kMetricsHelp[];

// Listens on host:port (loopback unless allowRemote, which warns in one line on standard error,
// naming the command) and serves the metrics there, with the server's counters when given.
// Null with the command's status and why when it cannot; address: where it listens.
// lookForBackplane, when given, runs on the server's thread before each scrape: whether there
// is a backplane to read.
std::unique_ptr<MetricsServer> StartMetrics(const std::string& command, const std::string& host,
                                            const std::string& port, bool allowRemote,
                                            const ServeCounters* counters, std::string* address,
                                            int* status, std::string* error,
                                            std::function<bool()> lookForBackplane = {});

}  // namespace vlxsim::cli
