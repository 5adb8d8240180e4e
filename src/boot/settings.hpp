// The settings map and the process-wide values fixed while the configuration loads.
// Built once at start-up; read by every task afterwards. The transport switches are the
// only values that change later.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "boot/config_tree.hpp"

namespace agent::boot {

// Four command tasks per core: enough to keep the box busy, not enough to drown it.
std::size_t DefaultCommandSlots();

struct RuntimeSettings {
  std::string platform = "saas";
  std::string snFile;
  std::string pluginDir;
  std::string businessDir;
  std::string agentSock = "/tmp/agent.sock";
  std::string daemonSock = "/tmp/agentDeamon.sock";
  bool dotEnabled = false;   // resolver switching
  std::string dotServer;     // resolver endpoint used while switching is on
  std::string mqttTopicPrefix;
  std::vector<std::string> fallbackResolvers;
  std::string resolverFile = "/etc/resolv.conf";  // written by SetDotServer on some boxes
  // Line lists the network business hands to its script: VLANs ("network_mode" 3) and
  // dial-up accounts ("network_mode" 4).
  std::string vlanListFile = "/root/multi_ip/vlans.csv";
  std::string dialUpFile = "/root/pppoe/pppoe.csv";
  // Task messages larger than this are dropped (acknowledged, so not sent again).
  std::size_t maxTaskBytes = 8 * 1024 * 1024;
  // Command tasks that run at once; later ones wait in order for a slot.
  std::size_t commandSlots = DefaultCommandSlots();
  // The box's own environment check, run once at every worker start.
  std::string environmentCheckScript = "/root/pppoe/check.sh";
};

// The four public resolvers (address:53) used when `dns.fallback` does not name others.
const std::vector<std::string>& BuiltInFallbackResolvers();

const RuntimeSettings& Runtime();
RuntimeSettings& MutableRuntime();  // start-up and tests only

// The fallback resolver list; its second entry is the default public resolver.
const std::vector<std::string>& FallbackResolvers();
std::string DefaultPublicResolver();

// The settings map ("Sn", "Mode", "Vendor", "Deploy", ...).
const std::map<std::string, std::string>& SettingsMap();
std::map<std::string, std::string>& MutableSettingsMap();  // start-up and tests only
// One member, or "" when absent.
std::string Setting(const std::string& member);

// A fresh copy of the settings map plus "extra_cfg" (the file of that name in the agent
// directory, read anew on every call). Every report starts from one.
nlohmann::json GetVendorInterfaceMap();

// The merged configuration, for settings read after start-up (brokers, discovery, ...).
const ConfigTree& Config();
ConfigTree& MutableConfig();

// Transport switches: which of AMQP and MQTT carries what Publish is handed.
bool AmqpEnabled();
void SetAmqpEnabled(bool on);
bool MqttEnabled();
void SetMqttEnabled(bool on);

}  // namespace agent::boot
