// Process-wide facts every download uses, fixed at start-up: the user-agent text and
// IPv6-only mode (download hosts are then rewritten to their "v6-" names).
#pragma once

#include <string>

namespace agent::utils {

void SetUserAgent(const std::string& text);
std::string UserAgent();

void SetOnlyIpv6(bool on);
bool OnlyIpv6();

}  // namespace agent::utils
