// The compatibility form (-vendor): default "vendor.yaml" and "prod.yaml" written, encrypted,
// when they are missing or empty. Existing files are never overwritten.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "utils/error.hpp"

namespace agent::boot {

struct OpenAPIConfig {
  std::vector<std::string> Hosts;
};
struct MQTTConfig {
  std::string Status;
  std::string TopicPrefix;
  std::vector<std::string> Hosts;
};
struct RMQConfig {
  std::string Status;
};
struct SockConfig {
  std::string Agent;
  std::string AgentDeamon;
};
struct DotConfig {
  std::string Status;
  std::string Server;
};
struct ProdConfig {
  OpenAPIConfig OpenAPI;
  MQTTConfig MQTT;
  RMQConfig RMQ;
  std::string Platform;
  std::string SnFile;
  std::string PluginDir;
  std::string BusinessDir;
  SockConfig Sock;
  DotConfig Dot;
};

// The record as YAML, fields in declaration order under their YAML keys.
YAML::Node ToYaml(const ProdConfig& config);

// The default main configuration of the compatibility form.
ProdConfig DefaultProdConfig();

// Writes default configuration files where they are missing or empty.
void checkAssets();

// Encodes the value as YAML and stores it encrypted under `name` in the configuration
// directory. The plain text stays in memory.
utils::Error generateYaml(const YAML::Node& value, const std::string& name);

}  // namespace agent::boot
