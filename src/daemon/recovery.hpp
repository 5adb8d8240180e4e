// Recovery of a broken agent: a fresh package for the box's flavour from the platform's file
// service, installed in place, trying the fallback resolvers in turn. At most once per day of
// the month in each process.
#pragma once

#include <string>

#include "utils/stop_token.hpp"

namespace agent::daemon {

// The build to fetch: "ndk.zezev"/"ndk.saas" on "iot" boxes, else from the settings' "Mode"
// or, when that is empty, the machine architecture; empty when nothing fits.
std::string PackageFlavour(const std::string& packtype, const std::string& platform, const std::string& mode,
                           const std::string& machine);

// The recovery package's URL on the file service.
std::string RecoveryUrl(const std::string& flavour);

// True when a package was installed or the executable restored from its backup copy; false
// when refused for today, when every download failed, or when stop was requested.
bool agentRecoveryByHTTP(const utils::StopToken& stop);

}  // namespace agent::daemon
