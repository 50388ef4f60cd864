#pragma once
// `vlxsim serve`: the backplane as a Modbus/TCP server, one more process on it.

#include "vlxsim/cli/Verbs.h"

namespace vlxsim::cli {

// Serves until SIGINT, SIGTERM, SIGHUP or SIGQUIT, then closes every connection: status 0.
Outcome Serve(const Given& given);

// Its --help: the options; the register map follows, as ServedMapHelp says it.
extern const char kServeHelp[];

}  // namespace vlxsim::cli
