#pragma once
// This process's own TCP connections, as the system lists them: the local end of each, by
// which `vlxsim serve` names the client of a request it answered (the peer of its `modbus`
// events), so that a recording can tell the run's own requests from those of its programs.

#include <cstdint>
#include <utility>
#include <vector>

namespace vlxsim::cli::run {

// The IPv4 address (its first byte the highest, as the ring's events keep it) and port of the
// local end of each TCP socket this process holds now; none where the system does not say.
std::vector<std::pair<std::uint32_t, std::int32_t>> OwnTcpEnds();

}  // namespace vlxsim::cli::run
