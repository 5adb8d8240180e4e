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
  return utils::Sha256Hex(utils::Base64(std::string(kOpenApiAppId) + secret + body));
}

void SyncDbByHttp() { SyncDbByHttp(msgq::CachedDiscovery().openapi); }

void SyncDbByHttp(const std::vector<msgq::hostInfo>& hosts) {
  if (hosts.empty()) {
    log::Error("no saas hostInfo");
    return;
  }
  const std::string body = SyncRequestBody();
  log::Info("#####OpenApiReport:", body);
  const std::string sign = SyncSignature(boot::Services().openapiSecret, body);
  for (int attempts = 0;;) {
    for (const auto& host : hosts) {
      if (attempts > 0) utils::Sleep(kAttemptPause);
      ++attempts;
      if (Attempt(host.Ip, body, sign)) return;
    }
    if (attempts <= kAttemptsPerCycle) {
      utils::Sleep(kAttemptPause);
    } else {
      utils::Sleep(kCyclePause);
      attempts = 0;
    }
  }
}

}  // namespace agent::publish
