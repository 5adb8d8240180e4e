/*
 * Builds the list of business containers with their line and status and reports it over the local
 * message socket. With Deploy set to elf it reads the enabled directories of the business
 * directory. Otherwise it asks the container engine for every container, maps network containers
 * to lines and inspects each business container for its status and line, falling back to a LINE
 * entry read inside the container. ReportAllContainers can afterwards kill the devinfo process for
 * the configured mode.
 */
#include "msgq/container_inventory.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "boot/settings.hpp"
#include "log/log.hpp"
#include "msgq/container_engine.hpp"
#include "msgq/local_messages.hpp"
#include "utils/command.hpp"
#include "utils/process_kill.hpp"
#include "utils/text.hpp"

namespace agent::msgq {

namespace {

constexpr std::chrono::seconds kEngineLimit{30};

// A decimal integer as a whole; nullopt otherwise.
std::optional<std::int64_t> ParseInt(const std::string& text) {
  std::int64_t v = 0;
  const char* begin = text.data();
  // The + is skipped because from_chars rejects it, so +7 parses as 7; empty text, a lone + or
  // trailing characters such as 7x give nullopt.
  if (!text.empty() && text[0] == '+') ++begin;
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || begin == text.data() + text.size()) return std::nullopt;
  return v;
}

// The string at key, or empty when the value is not an object, the key is absent or its value is
// not a string.
std::string Text(const nlohmann::json& object, const char* key) {
  auto it = object.is_object() ? object.find(key) : object.end();
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

utils::Result<std::vector<containerInfo>> FromBusinessDirectory() {
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  for (std::filesystem::directory_iterator it(boot::Runtime().businessDir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(*it);
  if (ec) return utils::Fail(utils::Error("open " + boot::Runtime().businessDir + ": " + ec.message()));
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  std::vector<containerInfo> out;
  for (const auto& e : entries) {
    std::string name = e.path().filename().string();
    if (!e.is_directory(ec) || utils::Split(name, '_').size() != 3) continue;
    std::ifstream enable(e.path() / "enable", std::ios::binary);
    std::string flag((std::istreambuf_iterator<char>(enable)), std::istreambuf_iterator<char>());
    // A missing or unreadable enable file leaves flag empty, so that directory is left out.
    if (enable.good() || enable.eof())
      if (flag.find('1') != std::string::npos) out.push_back({name, 1, "running"});
  }
  return out;
}

// The line from the container's own environment file, read through the engine's tool.
std::int64_t LineFromEnvFile(const std::string& name) {
  utils::Command cmd = utils::CmdShell("docker", {"exec", name, "cat", "/usr/local/etc/env"});
  cmd.SetStdout(utils::Command::Output::Capture);
  utils::Error err = cmd.Start();
  if (!err) {
    // On error the status is shifted by 8 for the message, e.g. 256 is shown as exit status 1.
    auto status = cmd.Wait();
    if (!status) err = status.error();
    else if (*status != 0) err = utils::Error("exit status " + std::to_string(*status >> 8));
  }
  std::string out = err ? "" : cmd.Stdout();
  if (err || out.empty()) {
    log::Error("fail to docker exec cat env", err ? err : utils::Error("empty output"));
    // 0 is the same answer as a file without any LINE entry.
    return 0;
  }
  std::int64_t line = 0;
  for (const std::string& l : utils::Split(out, '\n')) {
    auto kv = utils::Split(l, '=');
    if (kv.size() > 1 && kv[0] == "LINE") line = ParseInt(kv[1]).value_or(0);
  }
  return line;
}

// Picks the line by the Network label: host gives 1; the one named virtual network takes LINE from
// the container's Env; any other label looks up the network map, giving 0 if it is absent; no
// label falls back to settings, giving 1 only when Pipe is big and isNeedAi is 0.
std::int64_t LineOf(const nlohmann::json& inspection, const std::map<std::string, std::int64_t>& networks) {
  const nlohmann::json config = inspection.value("Config", nlohmann::json::object());
  // A Config that is not an object gives null labels, which Text reads as no label.
  const nlohmann::json labels = config.is_object() ? config.value("Labels", nlohmann::json::object()) : nullptr;
  const std::string network = Text(labels, "Network");
  if (network == "host") return 1;
  if (network == "corvane_vnet") {
    std::int64_t line = 0;
    auto env = config.find("Env");
    if (env != config.end() && env->is_array()) {
      for (const auto& entry : *env) {
        if (!entry.is_string()) continue;
        // Surrounding quotes are dropped, so an entry "LINE=3" in quotes reads as 3.
        std::string text = entry.get<std::string>();
        while (!text.empty() && text.front() == '"') text.erase(0, 1);
        while (!text.empty() && text.back() == '"') text.pop_back();
        auto kv = utils::Split(text, '=');
        if (kv.size() < 2 || kv[0] != "LINE") continue;
        if (auto v = ParseInt(kv[1])) {
          // A later LINE entry overrides an earlier one, and an unparsable value sets 1.
          line = *v;
        } else {
          log::Error("fail to parse LINE", "strconv.ParseInt: parsing \"" + kv[1] + "\": invalid syntax");
          line = 1;
        }
      }
    }
    return line;
  }
  if (!network.empty()) {
    // The label's value is looked up among the network containers' Ids collected in FromEngine.
    auto it = networks.find(network);
    return it == networks.end() ? 0 : it->second;
  }
  return boot::Setting("Pipe") == "big" && boot::Setting("isNeedAi") == "0" ? 1 : 0;
}

utils::Result<std::vector<containerInfo>> FromEngine() {
  auto list = ListAllContainers(kEngineLimit);
  if (!list) return utils::Fail(list.error());
  std::map<std::string, std::int64_t> networks;  // network container id -> line
  for (const auto& c : *list) {
    std::string name = ContainerName(c);
    if (name.find("_Network_") == std::string::npos) continue;
    auto parts = utils::Split(name, '_');
    if (parts.size() > 2) networks[Text(c, "Id")] = ParseInt(parts[2]).value_or(0);
  }
  std::vector<containerInfo> out;
  for (const auto& c : *list) {
    std::string name = ContainerName(c);
    // Strips the leading '/' the engine puts on names; a name made only of slashes becomes empty.
    name.erase(0, name.find_first_not_of('/') == std::string::npos ? name.size() : name.find_first_not_of('/'));
    if (name.find("_Network_") != std::string::npos || utils::Split(name, '_').size() != 3) continue;
    containerInfo info{name, 0, ""};
    // Inspected by Id when the list entry has one, otherwise by name.
    auto inspection = InspectContainer(Text(c, "Id").empty() ? name : Text(c, "Id"), kEngineLimit);
    if (!inspection) {
      log::Error("fail to get docker inspect", inspection.error());
    } else {
      auto state = inspection->find("State");
      info.Status = state != inspection->end() ? Text(*state, "Status") : "";
      info.Line = LineOf(*inspection, networks);
    }
    // A line of 0, from the labels or from a failed inspection, falls back to reading the
    // container's env file.
    if (info.Line == 0) info.Line = LineFromEnvFile(name);
    if (info.Status == "exited") info.Line = 0;
    out.push_back(info);
  }
  return out;
}

}  // namespace

utils::Result<std::vector<containerInfo>> getContainers() {
  // An exception, e.g. from JSON access, gives an empty list instead of an error.
  try {
    return boot::Setting("Deploy") == "elf" ? FromBusinessDirectory() : FromEngine();
  } catch (const std::exception& e) {
    log::Error("container inventory failed:", e.what());
    return std::vector<containerInfo>{};
  }
}

void ReportAllContainers(bool kill) {
  auto containers = getContainers();
  if (!containers) {
    log::Error("fail to GetContainers", containers.error());
    return;
  }
  nlohmann::json report = boot::GetVendorInterfaceMap();
  report["container"] = nlohmann::json::array();
  for (const auto& c : *containers)
    report["container"].push_back({{"name", c.Name}, {"line", c.Line}, {"status", c.Status}});
  (void)ReportJson2Msgq(boot::Runtime().agentSock, std::string("agent.report.container"), report);
  if (!kill) return;
  const std::string mode = boot::Setting("Mode");
  // Only the x86 and arm modes kill a process; any other mode kills nothing.
  if (mode == "x86")
    utils::KillAll("devinfo");
  else if (mode == "arm")
    utils::KillAll("devinfo.arm");
}

}  // namespace agent::msgq
