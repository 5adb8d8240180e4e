/*
 * Writes the default configuration files that initYaml then loads. checkAssets checks each file in
 * the configuration directory and, when it is missing or empty, builds a YAML tree for it. That
 * tree is an info block for vendor.yaml, or DefaultProdConfig through ToYaml for prod.yaml.
 * generateYaml emits the tree and stores it encrypted. Failures are printed to standard output and
 * do not stop start-up.
 */
#include "boot/default_config.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "boot/startup_facts.hpp"
#include "utils/file_cipher.hpp"
#include "utils/host_facts.hpp"

namespace agent::boot {

namespace {

bool MissingOrEmpty(const std::string& path) {
  struct stat st{};
  // Any stat failure counts as missing, not only a file that does not exist.
  return ::stat(path.c_str(), &st) != 0 || st.st_size == 0;
}

YAML::Node List(const std::vector<std::string>& items) {
  YAML::Node n(YAML::NodeType::Sequence);
  for (const auto& s : items) n.push_back(s);
  return n;
}

void PrintLine(const std::string& text) {
  std::printf("%s\n", text.c_str());
  // Flushed per line so the message is not held back in a buffer when output goes to a pipe or
  // file.
  std::fflush(stdout);
}

}  // namespace

YAML::Node ToYaml(const ProdConfig& c) {
  YAML::Node root;
  // Indexing creates the nested maps. Each host list is written as a YAML sequence, even when it
  // is empty.
  root["openapi"]["hosts"] = List(c.OpenAPI.Hosts);
  root["mqtt"]["status"] = c.MQTT.Status;
  root["mqtt"]["topicPrefix"] = c.MQTT.TopicPrefix;
  root["mqtt"]["hosts"] = List(c.MQTT.Hosts);
  root["mq"]["status"] = c.RMQ.Status;
  root["platform"] = c.Platform;
  root["snFile"] = c.SnFile;
  root["pluginDir"] = c.PluginDir;
  root["businessDir"] = c.BusinessDir;
  root["sock"]["agent"] = c.Sock.Agent;
  root["sock"]["agentDeamon"] = c.Sock.AgentDeamon;
  root["dot"]["status"] = c.Dot.Status;
  root["dot"]["server"] = c.Dot.Server;
  return root;
}

ProdConfig DefaultProdConfig() {
  ProdConfig c;
  // Placeholder service hosts: an installation replaces them with its platform's own.
  c.OpenAPI.Hosts = {"openapi.zezev.invalid"};
  c.MQTT.Status = "enable";
  c.MQTT.TopicPrefix = "tarn_";
  // Eleven hosts, numbered 01 to 11 by the two-digit pattern.
  for (int i = 1; i <= 11; ++i) {
    char host[64];
    std::snprintf(host, sizeof host, "mqtt%02d.zezev.invalid:8884", i);
    c.MQTT.Hosts.push_back(host);
  }
  c.RMQ.Status = "disable";
  c.Platform = "zezev";
  c.SnFile = ".deviceID";
  c.PluginDir = "agent-plugin";
  c.BusinessDir = "agent-third";
  c.Sock.Agent = "agent.sock";
  c.Sock.AgentDeamon = "agentDeamon.sock";
  c.Dot.Status = "enable";
  c.Dot.Server = "0.0.0.0:5300";  // the local resolver the daemon runs
  return c;
}

utils::Error generateYaml(const YAML::Node& value, const std::string& name) {
  YAML::Emitter out;
  out << value;
  if (!out.good()) return utils::Error("yaml: " + out.GetLastError());
  // A line break is appended so the stored text ends with one.
  std::string text = std::string(out.c_str()) + "\n";
  return utils::EncryptToFile(text, utils::JoinPath(Facts().configDir, name));
}

void checkAssets() {
  const StartupFacts& facts = Facts();
  if (MissingOrEmpty(utils::JoinPath(facts.configDir, "vendor.yaml"))) {
    // Keys in ascending byte order, as the encoder of record maps writes them.
    YAML::Node info;
    info["deploy"] = "elf";
    // Written as a number; Convert lower-cases the key to isneedai, and TextMap reads the value as
    // "1", so initYaml's pipe-based default does not apply.
    info["isNeedAi"] = 1;
    info["mode"] = "arm32";
    // An organization from the start-up facts wins. Otherwise only two vendors get a fixed code,
    // and any other vendor gets none, which initYaml then rejects as incomplete.
    if (!facts.org.empty())
      info["organization"] = facts.org;
    else if (facts.vendor == "ZR")
      info["organization"] = "A03C26";
    else if (facts.vendor == "VELTA")
      info["organization"] = "A03C97";
    info["packtype"] = "iot";
    info["pipe"] = "small";
    info["vendor"] = facts.vendor;
    YAML::Node doc;
    doc["info"] = info;
    if (utils::Error e = generateYaml(doc, "vendor.yaml")) PrintLine("fail to init vendor.yaml " + e.Text());
  }
  if (MissingOrEmpty(utils::JoinPath(facts.configDir, "prod.yaml"))) {
    if (utils::Error e = generateYaml(ToYaml(DefaultProdConfig()), "prod.yaml"))
      PrintLine("fail to init prod.yaml " + e.Text());
  }
}

}  // namespace agent::boot
