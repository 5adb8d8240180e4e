// The heartbeat, the initial report and the version reports: that the worker is alive and
// what runs on the box.
#pragma once

#include <nlohmann/json.hpp>

#include "utils/stop_token.hpp"

namespace agent::report {

inline constexpr std::chrono::seconds kHeartbeatPeriod{300};

// The heartbeat now and every 300 seconds after (fixed rate), until a stop is requested.
void HeartBit(const utils::StopToken& stop);

// The initial report, once.
void InitReport();

// One version report; "Action" is 0 for a later one, 1 for the first.
void versionReportEntry(bool later);

// The version report schedule: at start, an hour later, then early each morning, until a
// stop is requested.
void VersionReport(const utils::StopToken& stop);

// The deployed plugins or businesses as [{"BusinessId":n,"VersionId":n}, ...].
nlohmann::json DeployedList(const char* type);

}  // namespace agent::report
