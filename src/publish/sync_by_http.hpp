// At worker start: tells the platform's open API what runs here and receives its whole view
// of the box, the synchronisation map, retrying until an answer can be read.
#pragma once

#include <string>
#include <vector>

#include "msgq/discovery.hpp"
#include "utils/retry.hpp"
#include "utils/stop_token.hpp"

namespace agent::publish {

inline constexpr const char* kOpenApiAppId = "10000";
inline constexpr const char* kSyncPath = "/openapi/agent/getAgentPluginInfo";

// Ends after the first answer it could read (posted to the synchronisation queue when it is
// a usable map), at once when discovery knows no open-API host, or on a stop request.
void SyncDbByHttp(const utils::StopToken& stop);
// The same against the given open-API hosts ("host[:port]").
void SyncDbByHttp(const std::vector<msgq::hostInfo>& hosts, const utils::StopToken& stop);

// The hosts are asked in turn, 5 seconds apart and 10 seconds between rounds; once more than
// 10 attempts have failed, a round ends with a pause of 600 seconds and the count starts again.
utils::RetrySchedule SyncSchedule(int hosts);

// The request body: settings map with "extra_cfg", "Version", and the running plugins and
// businesses ("System", "Business"; null when none).
std::string SyncRequestBody();

// sha256 hex of base64(app id + secret + body).
std::string SyncSignature(const std::string& secret, const std::string& body);

}  // namespace agent::publish
