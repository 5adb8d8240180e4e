// Why the worker runs, as the daemon tells it at every start: first start after boot, a
// restart, an update's outcome or a recovery; turned into reports for the platform.
#pragma once

#include <string>

namespace agent::report {

void agentHandle(const std::string& body);

}  // namespace agent::report
