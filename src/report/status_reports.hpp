// The heartbeat, the initial report and the version reports: that the worker is alive and
// what runs on the box.
#pragma once

#include <nlohmann/json.hpp>

namespace agent::report {

inline constexpr std::chrono::seconds kHeartbeatPeriod{300};

// The heartbeat now and every 300 seconds after (fixed rate); never returns.
[[noreturn]] void HeartBit();

// The initial report, once.
void InitReport();

// One version report; "Action" is 0 for a later one, 1 for the first.
void versionReportEntry(bool later);

// The version report schedule: at start, an hour later, then early each morning.
[[noreturn]] void VersionReport();

// The deployed plugins or businesses as [{"BusinessId":n,"VersionId":n}, ...].
nlohmann::json DeployedList(const char* type);

}  // namespace agent::report
