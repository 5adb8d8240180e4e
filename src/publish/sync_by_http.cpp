/*
 * Builds one signed request that describes the running units and posts it to the open-API hosts in
 * turn until an answer can be read. SyncRequestBody and SyncSignature are computed once, and then
 * Retry drives Attempt with the pauses from SyncSchedule. A parsed answer that is blocked or
 * carries a "db" array is put on the synchronisation queue.
 */
#include "publish/sync_by_http.hpp"

#include "boot/platform_services.hpp"
#include "boot/settings.hpp"
#include "boot/startup_facts.hpp"
#include "log/log.hpp"
#include "msgq/discovery.hpp"
#include "publish/sync_queue.hpp"
#include "publish/tag_store.hpp"
#include "utils/base64.hpp"
#include "utils/checksums.hpp"
#include "utils/clock.hpp"
#include "utils/http_client.hpp"
#include "utils/json_text.hpp"

namespace agent::publish {

namespace {

constexpr std::chrono::seconds kAttemptPause{5};
constexpr std::chrono::seconds kCyclePause{600};
constexpr int kAttemptsPerCycle = 10;

// The running units of a type as {"BusinessId","VersionId"} objects; null when there are none.
nlohmann::json Running(const char* type) {
  // Starting from null, the first push_back turns the value into an array, so the value stays null
  // only when no unit of that type is running.
  nlohmann::json list = nullptr;
  for (const db::Vr& vr : RunningVersions(type))
    list.push_back({{"BusinessId", vr.BusinessId}, {"VersionId", vr.VersionId}});
  return list;
}

// One exchange; true when an answer could be read (whatever it says).
bool Attempt(const std::string& host, const std::string& body, const std::string& sign) {
  utils::HttpRequest request{.url = "https://" + host + kSyncPath,
                             .method = "POST",
                             .headers = {"Content-Type: application/json", std::string("appid: ") + kOpenApiAppId,
                                         "sign: " + sign},
                             .body = body,
                             .total = std::chrono::seconds(10),
                             .caFile = boot::Services().httpsCa,
                             .noProxy = true};
  auto answer = utils::HttpFetch(request);
  if (!answer) {
    log::Error("fail to client.Do", answer.error());
    return false;
  }
  log::Info("openapi syncTagDB", answer->body);
  auto map = utils::ParseJsonObject(answer->body);
  if (!map) {
    log::Error("fail to json Unmarshal", map.error());
    // An unparsable body still ends the retries, since the host did answer.
    return true;
  }
  auto blocked = map->find("blocked");
  auto list = map->find("db");
  if ((blocked != map->end() && blocked->is_number() && *blocked == 1) || (list != map->end() && list->is_array()))
    SyncQueue().Put(std::move(*map));
  else
    log::Error("fail to get db from syncRootMap");
  return true;
}

}  // namespace

std::string SyncRequestBody() {
  nlohmann::json body = boot::GetVendorInterfaceMap();
  body["Version"] = boot::kAgentVersion;
  body["System"] = Running("plugin");
  body["Business"] = Running("business");
  return utils::JsonText(body);
}

std::string SyncSignature(const std::string& secret, const std::string& body) {
  // The signature covers the app id, the secret and the exact body text, so the body must be sent
  // exactly as signed.
  return utils::Sha256Hex(utils::Base64(std::string(kOpenApiAppId) + secret + body));
}

utils::RetrySchedule SyncSchedule(int hosts) {
  // A round is one attempt per host; a cycle is the rounds until more than 10 attempts failed.
  const int perCycle = hosts * ((kAttemptsPerCycle + hosts) / hosts);
  // perCycle is the smallest multiple of hosts above 10. For 3 hosts, (10+3)/3 is 4, so perCycle
  // is 12. Failures 3, 6 and 9 pause 10 seconds and the others 5 seconds; the 12th pauses 600
  // seconds, and then the count starts again.
  return {.attempts = 0, .pause = [hosts, perCycle](int failures) -> utils::Duration {
            const int inCycle = (failures - 1) % perCycle + 1;
            if (inCycle == perCycle) return kCyclePause;
            return inCycle % hosts == 0 ? 2 * kAttemptPause : kAttemptPause;
          }};
}

void SyncDbByHttp(const utils::StopToken& stop) { SyncDbByHttp(msgq::CachedDiscovery().openapi, stop); }

void SyncDbByHttp(const std::vector<msgq::hostInfo>& hosts, const utils::StopToken& stop) {
  if (hosts.empty()) {
    log::Error("no saas hostInfo");
    return;
  }
  const std::string body = SyncRequestBody();
  log::Info("#####OpenApiReport:", body);
  const std::string sign = SyncSignature(boot::Services().openapiSecret, body);
  (void)utils::Retry(SyncSchedule(static_cast<int>(hosts.size())), stop, [&](int attempt) {
    // The attempt number picks the host in rotation, and the same body and signature are resent
    // each time.
    const auto& host = hosts[static_cast<std::size_t>(attempt) % hosts.size()];
    return Attempt(host.Ip, body, sign) ? utils::Error() : utils::Error("no answer from " + host.Ip);
  });
}

}  // namespace agent::publish
