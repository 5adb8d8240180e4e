/*
 * Asks the platform's discovery service for AMQP brokers, MQTT brokers and open-API hosts with an
 * HMAC-signed request, turns the JSON answer into three host lists, tops them up from the
 * configured lists and caches the result. getHostInfo holds discoveryMu throughout and returns the
 * cache while it is under a day old. Otherwise it tries the service once, points the DoT resolver
 * at the second fallback resolver and tries again, then parses, adds fallbacks and stores. The
 * resolver is put back from DOT_NAMESERVER on every exit. CachedDiscovery reads the same cache
 * under the same mutex.
 */
#include "msgq/discovery.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include "boot/platform_services.hpp"
#include "boot/resolver.hpp"
#include "boot/settings.hpp"
#include "log/log.hpp"
#include "utils/json_text.hpp"
#include "utils/clock.hpp"
#include "utils/download_settings.hpp"
#include "utils/env.hpp"
#include "utils/http_client.hpp"
#include "utils/text.hpp"

namespace agent::msgq {

namespace {

std::mutex discoveryMu;  // held for the whole of getHostInfo
DiscoveryResult cache;
// Zero means never refreshed. While nonzero, the cache is served as long as now minus this is at
// most kDiscoveryCacheSeconds.
long long refreshedAt = 0;

using nlohmann::json;

// Answers null for a non-object or a missing name, so callers can chain lookups on untrusted JSON
// without type exceptions.
const json* Member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Appends {"host": text} entries of section[list].
void ReadHosts(const json* section, const char* list, std::vector<hostInfo>& into) {
  // A missing section, a missing list or a non-array list adds nothing. Entries without a string
  // "host" are skipped one by one.
  const json* entries = section ? Member(*section, list) : nullptr;
  if (entries == nullptr || !entries->is_array()) return;
  for (const auto& e : *entries) {
    const json* host = Member(e, "host");
    if (host == nullptr || !host->is_string()) continue;
    // An empty node and port 0 make Describe print just the host.
    into.push_back({"", host->get<std::string>(), 0});
  }
}

// Appends AMQP entries; masters carry a node name, backups are "default".
void ReadBrokers(const json* section, const char* list, bool master, std::vector<hostInfo>& into) {
  const json* entries = section ? Member(*section, list) : nullptr;
  if (entries == nullptr || !entries->is_array()) return;
  for (const auto& e : *entries) {
    const json* host = Member(e, "host");
    const json* port = Member(e, "port");
    const json* node = master ? Member(e, "node") : nullptr;
    if (host == nullptr || !host->is_string() || port == nullptr || !port->is_number()) continue;
    if (master && (node == nullptr || !node->is_string())) continue;
    // The port is read as a double so that out-of-int values are skipped before the cast. A value
    // of 3e9 is dropped, and 5671.9 passes and truncates to 5671.
    double p = port->get<double>();
    if (p < -2147483648.0 || p > 2147483647.0) continue;
    into.push_back({master ? node->get<std::string>() : "default", host->get<std::string>(), static_cast<int>(p)});
  }
}

// Accepts an optional sign and then digits only. "+5672" gives 5672, while "", "-" and "56a" fail.
// std::stoi throws out_of_range beyond int, and that becomes false.
bool ParsePort(const std::string& text, int& port) {
  if (text.empty()) return false;
  std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == text.size()) return false;
  for (std::size_t j = i; j < text.size(); ++j)
    if (!std::isdigit(static_cast<unsigned char>(text[j]))) return false;
  try {
    port = std::stoi(text);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

std::string DiscoveryUrl() {
  const boot::PlatformServices& s = boot::Services();
  // The zezev platform has its own discovery base. Otherwise OnlyIpv6 picks the v6 or v4 SaaS
  // base.
  if (boot::Runtime().platform == "zezev") return s.discoveryZezev + "/api/services/v2/zezev";
  return (utils::OnlyIpv6() ? s.discoverySaasV6 : s.discoverySaas) + "/api/services/v2/saas";
}

utils::Result<utils::HttpResponse> RequestDiscovery(const std::string& ts) {
  const boot::PlatformServices& s = boot::Services();
  utils::HttpRequest request;
  request.url = DiscoveryUrl();
  // The signature covers discoveryText twice followed by ts, and the same ts goes in the Ts
  // header.
  request.headers = {"Auth: " + calcDevHexedSign(s.discoveryText, s.discoveryText, ts), "Ts: " + ts};
  request.total = std::chrono::seconds(30);
  request.caFile = s.httpsCa;
  return utils::HttpFetch(request);
}

namespace {

// One attempt: a body, or nothing when the request or the reading failed (logged).
std::optional<std::string> AskService(const std::string& ts) {
  auto answer = RequestDiscovery(ts);
  if (!answer) {
    // EFBIG marks a failure while reading the body, which is logged apart from a failed request.
    if (answer.error().Code() == EFBIG)
      log::Error("fail to ReadAll mq domain service", answer.error());
    else
      log::Error("fail to request mq domain service", answer.error());
    return std::nullopt;
  }
  return answer->body;
}

// Entries {"n1","a",5671} and {"","b",0} give "[n1@a:5671 b]".
std::string Describe(const std::vector<hostInfo>& list) {
  std::string out;
  for (const auto& h : list) out += (out.empty() ? "" : " ") + (h.Node.empty() ? "" : h.Node + "@") + h.Ip +
                                     (h.Port ? ":" + std::to_string(h.Port) : "");
  return "[" + out + "]";
}

}  // namespace

void AddConfiguredFallbacks(DiscoveryResult& r) {
  const boot::ConfigTree& config = boot::Config();
  // Measured before any configured entry is appended. With discovered brokers present, configured
  // entries on port 7973 are left out.
  bool discovered = !r.amqp.empty();
  if (config.Has("mq.hosts")) {
    for (const auto& entry : config.Strings("mq.hosts")) {
      auto colon = entry.find(':');
      int port = 0;
      // Needs exactly one colon, so an unbracketed IPv6 entry is logged and skipped.
      if (colon == std::string::npos || entry.find(':', colon + 1) != std::string::npos ||
          !ParsePort(entry.substr(colon + 1), port)) {
        log::Error("Error in parsing host ", entry);
        continue;
      }
      if (discovered && port == 7973) continue;
      r.amqp.push_back({"", entry.substr(0, colon), port});
    }
  }
  log::Info("flush mq hosts", Describe(r.amqp));
  // The configured open-API and MQTT lists are used only when discovery gave none, with the v6
  // keys under OnlyIpv6.
  if (r.openapi.empty())
    for (const auto& h : config.Strings(utils::OnlyIpv6() ? "openapi.v6-hosts" : "openapi.hosts"))
      r.openapi.push_back({"", h, 0});
  log::Info("flush saas hosts", Describe(r.openapi));
  if (r.mqtt.empty())
    for (const auto& h : config.Strings(utils::OnlyIpv6() ? "mqtt.v6-hosts" : "mqtt.hosts"))
      r.mqtt.push_back({"", h, 0});
  log::Info("flush mqtt hosts", Describe(r.mqtt));
}


std::string calcDevHexedSign(const std::string& a, const std::string& b, const std::string& c) {
  const std::string& key = boot::Services().discoveryKey;
  std::string data = a + b + c;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-512 yields 64 bytes, so the answer is 128 hex characters.
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return utils::HexLower(mac, len);
}

DiscoveryResult parseResp2Ret(std::string_view body) {
  DiscoveryResult r;
  try {
    // Depth is checked before parsing, and the parse runs with exceptions off. Every rejection
    // yields three empty lists.
    if (utils::NestedTooDeep(body)) return r;
    json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return r;
    const json* code = Member(doc, "code");
    // 200 and 200.0 both pass. A string "200" fails.
    if (code == nullptr || !code->is_number() || code->get<double>() != 200) return r;
    const json* data = Member(doc, "data");
    if (data == nullptr || !data->is_object()) return r;
    bool v6 = utils::OnlyIpv6();
    ReadHosts(Member(*data, v6 ? "v6-openapi" : "openapi"), "master", r.openapi);
    const json* mqtt = Member(*data, v6 ? "v6-mqtt" : "mqtt");
    // Masters are read before backups.
    ReadHosts(mqtt, "master", r.mqtt);
    ReadHosts(mqtt, "backup", r.mqtt);
    const json* rmq = Member(*data, "rmq");
    ReadBrokers(rmq, "master", true, r.amqp);
    ReadBrokers(rmq, "backup", false, r.amqp);
  } catch (const std::exception& e) {
    log::Error("parseResp2Ret panic", e.what());
    // Lists already filled before the exception are discarded.
    return {};
  }
  return r;
}

DiscoveryResult getHostInfo() {
  const std::string saved = utils::Getenv("DOT_NAMESERVER");
  std::lock_guard lock(discoveryMu);
  struct RestoreResolver {
    const std::string& saved;
    ~RestoreResolver() { boot::SetDotServer(saved); }
  } restore{saved};
  try {
    long long now = utils::UnixNow();
    // Refreshed at 1000, a call at 87400 (difference 86400) still gets the cache, and one at 87401
    // refreshes.
    if (refreshedAt != 0 && now - refreshedAt <= kDiscoveryCacheSeconds) return cache;

    DiscoveryResult r;
    const std::string ts = std::to_string(now);
    std::optional<std::string> body = AskService(ts);
    if (!body) {
      boot::SetDotServer(boot::FallbackResolvers()[1]);
      body = AskService(ts);
    }
    // Even when both attempts fail, the configured fallbacks fill the lists and the result is
    // cached with a fresh refreshedAt.
    if (body) r = parseResp2Ret(*body);
    AddConfiguredFallbacks(r);
    cache = r;
    refreshedAt = now;
    return r;
  } catch (const std::exception& e) {
    log::Error("Recovered in getHostInfo", e.what());
    // The cache and refreshedAt are left as they were.
    return {};
  }
}

DiscoveryResult CachedDiscovery() {
  std::lock_guard lock(discoveryMu);
  return cache;
}

}  // namespace agent::msgq
