// Where the platform's services are and how the agent proves itself to them. All of these
// are deployment settings: nothing secret is compiled in.
#pragma once

#include <string>
#include <vector>

namespace agent::boot {

struct PlatformServices {
  std::string discoverySaas;    // base URL (scheme://host[:port]) of the discovery service
  std::string discoverySaasV6;  // the same for IPv6-only boxes
  std::string discoveryZezev;   // the discovery service of the "zezev" platform
  std::string discoveryKey;     // signing values of the discovery request (none by default)
  std::string discoveryText;
  std::string openapiSecret;    // open-API app secret (none by default)
  std::string fileServiceUrl;   // recovery packages and resolver files
  std::string httpsCa;          // PEM trusted for the services instead of the system roots
  std::string mqttCa;           // PEM replacing the compiled-in MQTT root
  std::string mqCa;             // PEM replacing the compiled-in AMQP root
  std::string mqCert;           // AMQP client certificate
  std::string mqKey;            // AMQP client key
  std::vector<std::string> ntpServers;
};

// Reads the settings from the merged configuration, with their defaults.
void LoadPlatformServices();
const PlatformServices& Services();
PlatformServices& MutableServices();  // tests only

// The defaults, as documented in the README.
PlatformServices DefaultPlatformServices();

}  // namespace agent::boot
