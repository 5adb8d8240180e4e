// The container engine (Docker Engine API) on its Unix socket: which containers run.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "utils/error.hpp"

namespace agent::msgq {

// The engine's socket: DOCKER_HOST when it names a unix:// path, else /var/run/docker.sock.
std::string EngineSocket();

// A listed container's first name as the engine gives it (with its leading "/"); "" when it has none.
std::string ContainerName(const nlohmann::json& container);

// The engine's list of running containers (a JSON array of objects with "Names", "Id", ...).
utils::Result<nlohmann::json> ListRunningContainers(std::chrono::seconds limit);
// Every container, stopped ones included.
utils::Result<nlohmann::json> ListAllContainers(std::chrono::seconds limit);
// One container's inspection ("State", "Config" with "Labels" and "Env", ...).
utils::Result<nlohmann::json> InspectContainer(const std::string& id, std::chrono::seconds limit);

}  // namespace agent::msgq
