// At start, and after a failed network publish: the box's network setup (the business
// "network") runs again from the store, then the other businesses; the idle flag is set
// when all is done.
#pragma once

#include <string>

#include "publish/task_handlers.hpp"

namespace agent::publish {

void CheckSql2RestartAllNetworkAndBusiness(const Conn& conn, int lastExitCode);

// Runs the stored network business (a second time 30 seconds later if the first run fails);
// true only when its script ended with status 0.
bool CheckSql2RestartAllNetwork(const Conn& conn, int lastExitCode);

// Puts the VLAN or dial-up list its "network_mode" names, base64, into "pppoe_info".
std::string setPPPoeInfo(const std::string& param);
// Drops "is_restart_business", which only steers the business task handler.
std::string deleteArgs(const std::string& param);

}  // namespace agent::publish
