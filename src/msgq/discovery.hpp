// Broker discovery: which AMQP brokers, MQTT brokers and open-API hosts to use, asked of the
// platform's discovery service with a signed request, completed from the configured lists,
// and cached for a day.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/http_client.hpp"

namespace agent::msgq {

struct hostInfo {
  std::string Node;  // AMQP: the broker's node name, "default" for backups
  std::string Ip;    // the host (MQTT: host and port as one text)
  int Port = 0;      // AMQP only
};

struct DiscoveryResult {
  std::vector<hostInfo> amqp;
  std::vector<hostInfo> mqtt;
  std::vector<hostInfo> openapi;
};

inline constexpr long long kDiscoveryCacheSeconds = 86400;

// Never fails; a list may be empty. Callers are serialised and share one refresh a day.
DiscoveryResult getHostInfo();

// The three lists read from a discovery answer; empty lists for anything unusable.
DiscoveryResult parseResp2Ret(std::string_view body);

// Lower-case hex of HMAC-SHA-512 under the discovery key over a, b and c joined.
std::string calcDevHexedSign(const std::string& a, const std::string& b, const std::string& c);

// The discovery service's address for this box, and one signed request to it as the worker
// makes it (the self-check reads the answer's status itself).
std::string DiscoveryUrl();
utils::Result<utils::HttpResponse> RequestDiscovery(const std::string& ts);

// The configured brokers and hosts added where discovery gave none (logged).
void AddConfiguredFallbacks(DiscoveryResult& r);

// The last refreshed result (the open-API hosts are read by the synchronisation).
DiscoveryResult CachedDiscovery();

}  // namespace agent::msgq
