/*
 * Talks to the container engine's HTTP API over its Unix socket. It finds the socket from
 * DOCKER_HOST or the default path and sends GET requests whose answers must be 200 with JSON of
 * the expected kind. List, inspect and first-name helpers are built on that.
 */
#include "msgq/container_engine.hpp"

#include <cctype>

#include "utils/env.hpp"
#include "utils/http_client.hpp"
#include "utils/json_text.hpp"

namespace agent::msgq {

std::string EngineSocket() {
  std::string host = utils::Getenv("DOCKER_HOST");
  if (host.starts_with("unix://")) return host.substr(7);
  return "/var/run/docker.sock";
}

namespace {

// GET of an engine path; the answer must be 200 and JSON of the given kind.
utils::Result<nlohmann::json> Get(const std::string& path, std::chrono::seconds limit, bool wantArray) {
  // localhost only fills the request line; the request goes over the Unix socket with proxies
  // bypassed, and limit bounds the whole fetch.
  auto answer = utils::HttpFetch(
      {.url = "http://localhost" + path, .total = limit, .noProxy = true, .unixSocket = EngineSocket()});
  if (!answer) return utils::Fail(answer.error());
  if (answer->status != 200)
    return utils::Fail(utils::Error("container engine answered " + std::to_string(answer->status) + " for " + path));
  auto value = utils::ParseJson(answer->body);
  // A JSON parse failure is passed on as it is; only a parsed value of the wrong kind gets this
  // error.
  if (value && (wantArray ? !value->is_array() : !value->is_object()))
    return utils::Fail(utils::Error("container engine: unexpected answer for " + path));
  return value;
}

}  // namespace

std::string ContainerName(const nlohmann::json& container) {
  auto names = container.is_object() ? container.find("Names") : container.end();
  if (names == container.end() || !names->is_array() || names->empty() || !names->front().is_string()) return "";
  return names->front().get<std::string>();
}

utils::Result<nlohmann::json> ListRunningContainers(std::chrono::seconds limit) {
  return Get("/containers/json", limit, true);
}

utils::Result<nlohmann::json> ListAllContainers(std::chrono::seconds limit) {
  return Get("/containers/json?all=1", limit, true);
}

utils::Result<nlohmann::json> InspectContainer(const std::string& id, std::chrono::seconds limit) {
  // Identifiers and names are hex and [a-zA-Z0-9_.-]; anything else never reaches the engine.
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-')
      return utils::Fail(utils::Error("container engine: invalid container id " + id));
  // Only checked ids reach this point, so an id cannot add path segments or a query to the URL.
  return Get("/containers/" + id + "/json", limit, false);
}

}  // namespace agent::msgq
