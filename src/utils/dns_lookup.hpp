// Name lookups sent to one chosen DNS server (c-ares) instead of the system's resolvers.
#pragma once

#include <netdb.h>

#include <string>

namespace agent::utils {

// The signature of the C library's getaddrinfo.
using GetaddrinfoFn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

// Resolves node through `server` ("address:port", port 53 when absent). The answer is built
// from the C library's own numeric lookups (`numeric`), so its freeaddrinfo can free it.
// Returns an EAI_* code like getaddrinfo.
int LookupThrough(const std::string& server, const char* node, const char* service, const struct addrinfo* hints,
                  struct addrinfo** res, GetaddrinfoFn numeric);

}  // namespace agent::utils
