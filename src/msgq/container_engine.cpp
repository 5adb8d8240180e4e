#include "msgq/container_engine.hpp"

#include "utils/env.hpp"
#include "utils/http_client.hpp"
#include "utils/json_text.hpp"

namespace agent::msgq {

std::string EngineSocket() {
  std::string host = utils::Getenv("DOCKER_HOST");
  if (host.starts_with("unix://")) return host.substr(7);
  return "/var/run/docker.sock";
}

utils::Result<nlohmann::json> ListRunningContainers(std::chrono::seconds limit) {
  auto answer = utils::HttpFetch(
      {.url = "http://localhost/containers/json", .total = limit, .noProxy = true, .unixSocket = EngineSocket()});
  if (!answer) return utils::Fail(answer.error());
  if (answer->status != 200)
    return utils::Fail(utils::Error("container engine answered " + std::to_string(answer->status)));
  auto list = utils::ParseJson(answer->body);
  if (list && !list->is_array()) return utils::Fail(utils::Error("container engine: the list is not an array"));
  return list;
}

}  // namespace agent::msgq
