// Choosing the DNS server the agent resolves names through. The choice is the environment
// variable DOT_NAMESERVER ("address:port"), which the agent's own lookups obey at once and
// child processes inherit.
#pragma once

#include <string>

namespace agent::boot {

// Makes `server` the resolver in use, when resolver switching is on. On "arm32"/"elf"
// boxes that are not "iot" it also rewrites the system's resolver file.
void SetDotServer(const std::string& server);

}  // namespace agent::boot
