// The executable's own getaddrinfo: the HTTP client, the MQTT and the AMQP client libraries all
// resolve names through it. While DOT_NAMESERVER names a server, names are asked of that
// server (read at every lookup, so a change applies at once); otherwise, and for numeric
// hosts, the C library answers as usual.
#include <dlfcn.h>
#include <netdb.h>

#include "utils/dns_lookup.hpp"
#include "utils/env.hpp"

namespace {

agent::utils::GetaddrinfoFn SystemGetaddrinfo() {
  static auto real = reinterpret_cast<agent::utils::GetaddrinfoFn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  auto system = SystemGetaddrinfo();
  if (system == nullptr) return EAI_SYSTEM;
  std::string server = agent::utils::Getenv("DOT_NAMESERVER");
  if (server.empty() || node == nullptr || (hints != nullptr && (hints->ai_flags & AI_NUMERICHOST)))
    return system(node, service, hints, res);
  // Addresses need no name server.
  addrinfo numericHints{};
  if (hints != nullptr) numericHints = *hints;
  numericHints.ai_flags |= AI_NUMERICHOST;
  if (system(node, service, &numericHints, res) == 0) return 0;
  return agent::utils::LookupThrough(server, node, service, hints, res, system);
}
