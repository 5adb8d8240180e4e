/*
 * Keeps one process-wide PlatformServices value. DefaultPlatformServices builds the defaults, and
 * LoadPlatformServices lays the merged configuration over a fresh copy of them and replaces the
 * stored value. Services and MutableServices hand out that stored value. LoadPlatformServices
 * reads Config() and Facts().agentDir, so it belongs after both are filled; before it runs,
 * Services() returns the defaults.
 */
#include "boot/platform_services.hpp"

#include "boot/settings.hpp"
#include "boot/startup_facts.hpp"
#include "utils/host_facts.hpp"

namespace agent::boot {

namespace {
// Filled with the defaults at static initialisation, so readers before LoadPlatformServices see
// defaults rather than empty strings.
PlatformServices services = DefaultPlatformServices();

// A missing setting and an empty one both leave the current value, so a setting cannot empty a
// field.
void TextSetting(const char* key, std::string& into) {
  if (auto v = Config().Text(key); v && !v->empty()) into = *v;
}
// The configured value is joined onto the agent directory, so "ca/x.pem" names a file under
// agentDir.
void PathSetting(const char* key, std::string& into) {
  if (auto v = Config().Text(key); v && !v->empty()) into = utils::JoinPath(Facts().agentDir, *v);
}
}  // namespace

PlatformServices DefaultPlatformServices() {
  PlatformServices s;
  // Placeholders under .invalid: a box that is not configured for a platform fails fast
  // and says which setting is missing instead of talking to somebody else's service.
  s.discoverySaas = "https://discovery.saas.invalid";
  s.discoverySaasV6 = "https://discovery-v6.saas.invalid";
  s.discoveryZezev = "https://discovery.zezev.invalid";
  s.fileServiceUrl = "https://files.platform.invalid";
  s.ntpServers = {"0.pool.ntp.org:123", "1.pool.ntp.org:123", "2.pool.ntp.org:123",
                  "3.pool.ntp.org:123", "time.cloudflare.com:123", "time.google.com:123"};
  return s;
}

void LoadPlatformServices() {
  PlatformServices s = DefaultPlatformServices();
  TextSetting("discovery.saas", s.discoverySaas);
  TextSetting("discovery.saasv6", s.discoverySaasV6);
  TextSetting("discovery.zezev", s.discoveryZezev);
  TextSetting("discovery.key", s.discoveryKey);
  TextSetting("discovery.text", s.discoveryText);
  TextSetting("openapi.secret", s.openapiSecret);
  TextSetting("fileservice.url", s.fileServiceUrl);
  PathSetting("https.ca", s.httpsCa);
  PathSetting("mqtt.ca", s.mqttCa);
  PathSetting("mq.ca", s.mqCa);
  // The client certificate and key get defaults under the agent's ca directory before mq.cert and
  // mq.key may override them; the other path fields stay empty unless set.
  s.mqCert = utils::JoinPath(Facts().agentDir, "ca/rmq-client.cert.pem");
  s.mqKey = utils::JoinPath(Facts().agentDir, "ca/rmq-client.key.pem");
  PathSetting("mq.cert", s.mqCert);
  PathSetting("mq.key", s.mqKey);
  // A missing or empty list keeps the default servers.
  if (auto servers = Config().Strings("ntp.servers"); !servers.empty()) s.ntpServers = servers;
  // The whole value is replaced, so a second call also drops any earlier edits made through
  // MutableServices.
  services = std::move(s);
}

const PlatformServices& Services() { return services; }
PlatformServices& MutableServices() { return services; }

}  // namespace agent::boot
