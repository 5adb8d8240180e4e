// The local resolver's files in the plugin directory, shared by the worker (which fetches new
// ones as tools and tells the daemon) and the daemon (which runs the resolver from them).
#pragma once

#include <array>
#include <string_view>

namespace agent::boot {

inline constexpr std::string_view kResolverProgram = "unbound";
inline constexpr std::string_view kResolverConfig = "unbound.conf";
inline constexpr std::array<std::string_view, 3> kResolverFiles = {kResolverProgram, kResolverConfig, "named.root"};

// Daemon message type: the resolver's files changed, restart it.
inline constexpr int kResolverFilesMsgType = 252;

}  // namespace agent::boot
