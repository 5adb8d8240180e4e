/*
 * Builds the process-wide configuration, runtime settings and settings map in a fixed order.
 * initYaml first writes default files when a vendor is given, then loads the encrypted main file
 * and derives paths and switches from it. It then merges vendor.yaml over it and requires four
 * identity keys before platform services and the serial number are settled. The info block is
 * renamed to settings-map member names, gets the agent version and kernel release added, and
 * finally yields the user agent. An unreadable main file or incomplete identity stops start-up
 * through log::Panic.
 */
#include "boot/config_load.hpp"

#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>

#include "boot/default_config.hpp"
#include "boot/platform_services.hpp"
#include "boot/serial_number.hpp"
#include "boot/settings.hpp"
#include "boot/startup_facts.hpp"
#include "log/log.hpp"
#include "utils/download_settings.hpp"
#include "utils/env.hpp"
#include "utils/file_cipher.hpp"
#include "utils/host_facts.hpp"

namespace agent::boot {

namespace fs = std::filesystem;

utils::Result<ConfigTree> LoadEncrypted(const std::string& path) {
  std::error_code ec;
  // Only a path known not to exist gives an empty tree. When the existence check itself fails,
  // decryption is still tried and its error is returned.
  if (!fs::exists(path, ec) && !ec) return ConfigTree{};
  auto plain = utils::DecryptFromFile(path);
  if (!plain) return utils::Fail(plain.error());
  return ConfigTree::Parse(*plain);
}

namespace {

// Temporary download archives left behind by an earlier run that was cut short.
void RemoveStaleTempFiles(const std::string& agentDir) {
  std::error_code ec;
  fs::recursive_directory_iterator it(agentDir, fs::directory_options::none, ec);
  // The same error code is reused, and each successful increment clears it. Errors from the entry
  // checks or a failed removal are therefore overwritten, and only an iteration error ends the
  // walk.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    // is_directory follows links, so real directories are descended into rather than matched. A
    // symlink to a directory is matched on its name like a file, and only the link is removed.
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) continue;
    if (entry.path().filename().string().starts_with("tempfile-")) fs::remove(entry.path(), ec);
  }
}

std::string PathSettingOr(const std::string& key, const std::string& fallback) {
  std::string v = viperCheck4Path(key);
  return v.empty() ? fallback : v;
}

// A setting that must be a positive whole number; anything else is logged and the default kept.
void PositiveSetting(const std::string& key, const char* unit, std::size_t& value) {
  std::string text = Config().String(key);
  if (text.empty()) return;
  char* end = nullptr;
  unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  // strtoull accepts a leading minus and wraps it, hence the separate check on text[0]. For
  // example, "-5" parses to a huge number but is rejected, and "12abc" fails because end stops at
  // 'a'.
  if (end != nullptr && *end == '\0' && n > 0 && text[0] != '-')
    value = static_cast<std::size_t>(n);
  else
    log::Error(key + " must be a positive number of " + unit + ", not", text, "; kept at", value);
}

std::vector<std::string> FallbackResolverSetting() {
  if (!Config().Has("dns.fallback")) return BuiltInFallbackResolvers();
  std::vector<std::string> list = Config().Strings("dns.fallback");
  // Exactly four non-empty entries are required. A single scalar counts as a list of one and so
  // falls back to the built-in resolvers.
  bool usable = list.size() == 4;
  for (const auto& s : list) usable = usable && !s.empty();
  if (!usable) {
    log::Error("setting dns.fallback must list four resolvers (address:port); the built-in ones are used");
    return BuiltInFallbackResolvers();
  }
  return list;
}

}  // namespace

std::string viperCheck4Path(const std::string& key) {
  const ConfigNode* node = Config().Find(key);
  // A key written with no value reads like an absent one, so the caller's default applies.
  if (node == nullptr || node->kind == ConfigNode::Kind::Null) return "";
  if (node->kind != ConfigNode::Kind::Text) {
    log::Error("setting", key, "is not a text; its default is used");
    return "";
  }
  if (node->scalar.empty()) return "";
  return utils::JoinPath(Facts().agentDir, node->scalar);
}

std::string getKernelV() {
  utsname u{};
  if (::uname(&u) != 0) return "nil";
  return u.release;
}

void initYaml() {
  const StartupFacts& facts = Facts();
  RuntimeSettings& rt = MutableRuntime();

  // With a vendor given, default vendor.yaml and prod.yaml are written first, so the loads below
  // find them.
  if (!facts.vendor.empty()) checkAssets();

  auto mainConfig = LoadEncrypted(utils::JoinPath(facts.configDir, facts.configName + ".yaml"));
  if (!mainConfig) log::Panic("load config failed, err is", mainConfig.error());
  MutableConfig() = std::move(*mainConfig);

  rt.snFile = viperCheck4Path("snFile");
  // Setting snFile also points TMPDIR at the agent directory and clears leftover "tempfile-"
  // archives there. Without it, the serial lives in .deviceID under the root directory.
  if (!rt.snFile.empty()) {
    utils::Setenv("TMPDIR", facts.agentDir);
    RemoveStaleTempFiles(facts.agentDir);
  } else {
    rt.snFile = utils::JoinPath(facts.rootDir, ".deviceID");
  }

  auto platform = Config().Text("platform");
  // Text gives nothing for a non-text value, so a numeric or boolean platform also falls back to
  // "saas".
  rt.platform = platform && !platform->empty() ? *platform : "saas";
  rt.pluginDir = PathSettingOr("pluginDir", utils::JoinPath(facts.rootDir, "agent-plugin"));
  rt.businessDir = PathSettingOr("businessDir", utils::JoinPath(facts.rootDir, "agent-third"));
  rt.agentSock = PathSettingOr("sock.agent", "/tmp/agent.sock");
  rt.daemonSock = PathSettingOr("sock.agentDeamon", "/tmp/agentDeamon.sock");

  // Only the exact text "enable" turns DNS-over-TLS on. dot.server replaces the server only when
  // it is a non-empty text.
  if (Config().Text("dot.status") == "enable") {
    rt.dotEnabled = true;
    if (auto server = Config().Text("dot.server"); server && !server->empty()) rt.dotServer = *server;
  }
  if (auto prefix = Config().Text("mqtt.topicPrefix"); prefix && !prefix->empty()) rt.mqttTopicPrefix = *prefix;
  PositiveSetting("task.maxBytes", "bytes", rt.maxTaskBytes);
  PositiveSetting("task.concurrency", "tasks", rt.commandSlots);

  // Anything but "disable", including an absent key, enables a transport. When both are disabled,
  // MQTT is switched back on so that at least one stays enabled.
  SetAmqpEnabled(Config().Text("mq.status") != "disable");
  SetMqttEnabled(Config().Text("mqtt.status") != "disable");
  if (!AmqpEnabled() && !MqttEnabled()) SetMqttEnabled(true);

  // The identity block comes from vendor.yaml, merged over the main file.
  auto vendorConfig = LoadEncrypted(utils::JoinPath(facts.configDir, "vendor.yaml"));
  // An unreadable vendor.yaml is only logged. The key check below still stops start-up when the
  // main file lacks the identity block.
  if (vendorConfig) {
    MutableConfig().MergeOver(*vendorConfig);
  } else {
    log::Error("vendor.yaml cannot be read:", vendorConfig.error());
  }
  // Each key must exist and not be null, but may hold any scalar or even a map. Lookup ignores
  // letter case.
  for (const char* key : {"info.mode", "info.vendor", "info.pipe", "info.organization"}) {
    const ConfigNode* n = Config().Find(key);
    if (n == nullptr || n->kind == ConfigNode::Kind::Null) log::Panic("vendor.yaml is uncomplete");
  }
  rt.fallbackResolvers = FallbackResolverSetting();
  if (auto file = Config().Text("dns.resolvConf"); file && !file->empty()) rt.resolverFile = *file;
  LoadPlatformServices();

  std::map<std::string, std::string> identity = Config().TextMap("info");
  // The fixed serial number replaces any sn written in the info block.
  std::string serial = FixSerialNumber(rt.snFile, identity["vendor"]);
  identity["sn"] = serial;
  // Without an explicit isneedai, the "small" pipe gets "1" and every other pipe gets "0".
  if (!identity.contains("isneedai")) identity["isneedai"] = identity["pipe"] == "small" ? "1" : "0";

  static const std::map<std::string, std::string> kMemberNames = {
      {"deploy", "Deploy"}, {"vendor", "Vendor"}, {"isneedai", "isNeedAi"}, {"organization", "Organization"},
      {"sn", "Sn"},         {"mode", "Mode"},     {"pipe", "Pipe"}};
  auto& settings = MutableSettingsMap();
  settings.clear();
  // Keys arrive lower-cased from the tree. Known ones get their settings-map spelling (for
  // example, "sn" becomes "Sn"), and others stay as they are. onlyipv6 is kept only when it is
  // exactly "1", and that value also sets the IPv6-only switch and PROTOCOL_ONLYIPV6.
  for (const auto& [key, value] : identity) {
    if (key == "onlyipv6") {
      if (value == "1") {
        settings["OnlyIpv6"] = "1";
        utils::SetOnlyIpv6(true);
        utils::Setenv("PROTOCOL_ONLYIPV6", "1");
      }
      continue;
    }
    auto renamed = kMemberNames.find(key);
    settings[renamed == kMemberNames.end() ? key : renamed->second] = value;
  }
  settings["Agent"] = std::string(kAgentVersion);
  settings["KernelV"] = getKernelV();
  std::error_code ec;
  // The install marker file overrides any deploy value from vendor.yaml.
  if (fs::exists("/writable/.agent_install", ec)) settings["Deploy"] = "deploy";

  // For example, platform "saas", serial "X1" and agent "1.0" give "saas/X1/1.0".
  utils::SetUserAgent(rt.platform + "/" + settings["Sn"] + "/" + settings["Agent"]);
}

}  // namespace agent::boot
