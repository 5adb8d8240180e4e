// Files for Debian's caching resolver ("unbound") run as the box's local resolver: a
// configuration that listens on a loopback port of the test's, answers one local name,
// and logs every query into "unbound.log" in its directory.
#pragma once

#include <string>

namespace agent::testing {

inline constexpr const char* kResolverProgram = "/usr/sbin/unbound";
// The name only the local resolver knows, and its answer.
inline constexpr const char* kLocalName = "discovery.platform.test";
inline constexpr const char* kLocalAddress = "127.0.0.9";
inline constexpr const char* kRootHints =
    ".  3600000  NS  A.ROOT-SERVERS.NET.\nA.ROOT-SERVERS.NET.  3600000  A  198.51.100.1\n";

inline std::string ResolverConfig(const std::string& dir, int port) {
  return "server:\n  interface: 127.0.0.1\n  port: " + std::to_string(port) +
         "\n  do-ip6: no\n  username: \"\"\n  chroot: \"\"\n  directory: \"" + dir +
         "\"\n  pidfile: \"\"\n  use-syslog: no\n  logfile: \"unbound.log\"\n  log-queries: yes\n"
         "  module-config: \"iterator\"\n  root-hints: \"named.root\"\n"
         "  local-zone: \"platform.test.\" static\n"
         "  local-data: \"" + std::string(kLocalName) + ". A " + kLocalAddress + "\"\n"
         "remote-control:\n  control-enable: no\n";
}

}  // namespace agent::testing
