/*
 * Holds the runtime settings, the settings map, the merged configuration and the two transport
 * switches as file-local globals behind read and write accessor pairs. Only the switches are
 * atomic. The other values are plain and are filled at start-up, before other tasks read them.
 */
#include "boot/settings.hpp"

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "boot/startup_facts.hpp"
#include "utils/host_facts.hpp"

namespace agent::boot {

namespace {
RuntimeSettings runtime;
std::map<std::string, std::string> settingsMap;
ConfigTree config;
// Atomic because the switches can change while tasks read them; both start on.
std::atomic<bool> amqpEnabled{true};
std::atomic<bool> mqttEnabled{true};
}  // namespace

const std::vector<std::string>& BuiltInFallbackResolvers() {
  static const std::vector<std::string> list = {"1.1.1.1:53", "8.8.8.8:53", "9.9.9.9:53", "208.67.222.222:53"};
  return list;
}

const RuntimeSettings& Runtime() { return runtime; }
RuntimeSettings& MutableRuntime() { return runtime; }

const std::vector<std::string>& FallbackResolvers() {
  // A configured list with fewer than two entries is ignored as a whole, so index 1 exists for
  // DefaultPublicResolver.
  return runtime.fallbackResolvers.size() >= 2 ? runtime.fallbackResolvers : BuiltInFallbackResolvers();
}
std::string DefaultPublicResolver() { return FallbackResolvers()[1]; }

const std::map<std::string, std::string>& SettingsMap() { return settingsMap; }
std::map<std::string, std::string>& MutableSettingsMap() { return settingsMap; }

std::string Setting(const std::string& member) {
  auto it = settingsMap.find(member);
  // Callers cannot tell a missing member from one set to "".
  return it == settingsMap.end() ? "" : it->second;
}

nlohmann::json GetVendorInterfaceMap() {
  nlohmann::json copy = nlohmann::json::object();
  // Every value is copied in as a JSON string.
  for (const auto& [k, v] : settingsMap) copy[k] = v;
  std::ifstream in(utils::JoinPath(Facts().agentDir, "extra_cfg"), std::ios::binary);
  if (in) {
    std::string extra((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!extra.empty()) {
      while (extra.ends_with("\n")) extra.pop_back();
      copy["extra_cfg"] = extra;
    }
  }
  return copy;
}

const ConfigTree& Config() { return config; }
ConfigTree& MutableConfig() { return config; }

bool AmqpEnabled() { return amqpEnabled.load(); }
void SetAmqpEnabled(bool on) { amqpEnabled.store(on); }
bool MqttEnabled() { return mqttEnabled.load(); }
void SetMqttEnabled(bool on) { mqttEnabled.store(on); }

std::size_t DefaultCommandSlots() {
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may report 0, which is treated as one core: 0 or 1 core gives 4 slots,
  // and 8 cores give 32.
  return 4 * static_cast<std::size_t>(cores == 0 ? 1 : cores);
}

}  // namespace agent::boot
