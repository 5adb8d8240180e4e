// Why the worker runs, as the daemon tells it at every start: first start after boot, a
// restart, an update's outcome or a recovery; turned into reports for the platform.
#pragma once

#include <string>

namespace agent::report {

void agentHandle(const std::string& body);

// Error-report flag: the store was damaged and replaced by a fresh one at start-up.
inline constexpr int kStoreReplacedFlag = 7;

// Hands an error report (flag, message; "TimeStamp" when stamped) to the transports.
void SendErrorReport(int flag, const std::string& message, bool stamped);

}  // namespace agent::report
