#include "vlxsim/cli/run/OwnConnections.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace vlxsim::cli::run {
namespace {

// The inodes of the sockets among this process's descriptors ("socket:[INODE]").
std::set<unsigned long> OwnSocketInodes() {
    std::set<unsigned long> inodes;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        return inodes;
    }
    while (const dirent* entry = readdir(folder)) {
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[64] = {};
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        unsigned long inode = 0;
        if (length > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1) {
            inodes.insert(inode);
        }
    }
    closedir(folder);
    return inodes;
}

}  // namespace

std::vector<std::pair<std::uint32_t, std::int32_t>> OwnTcpEnds() {
    std::vector<std::pair<std::uint32_t, std::int32_t>> ends;
    const std::set<unsigned long> inodes = OwnSocketInodes();
    std::FILE* table = inodes.empty() ? nullptr : std::fopen("/proc/net/tcp", "re");
    if (table == nullptr) {
        return ends;
    }
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...": the local
    // address as the kernel holds it in network order, written as a number of this machine.
    char line[512];
    std::fgets(line, sizeof line, table);  // the heading
    while (std::fgets(line, sizeof line, table) != nullptr) {
        unsigned int address = 0, port = 0, peerAddress = 0, peerPort = 0, state = 0;
        unsigned long inode = 0;
        if (std::sscanf(line, " %*d: %8X:%4X %8X:%4X %2X %*s %*s %*s %*u %*u %lu", &address, &port,
                        &peerAddress, &peerPort, &state, &inode) == 6 &&
            inodes.count(inode) != 0 && inode != 0) {
            ends.emplace_back(ntohl(address), static_cast<std::int32_t>(port));
        }
    }
    std::fclose(table);
    return ends;
}

}  // namespace vlxsim::cli::run
