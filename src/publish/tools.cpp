/*
 * Applies synchronisation maps. It stores their units in the tag table, makes each listed tool
 * file match its MD5 by fetching it when it does not, and publishes one tool report of the
 * outcomes. DealSyncInfo serialises every application behind one mutex and turns exceptions into a
 * log line. toolHandler checks a tool task's parameter array and feeds it through the same path as
 * a map holding only "tool". When a fetched tool is one of the resolver files and that feature is
 * on, the daemon is told from a background task.
 */
#include "publish/tools.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "boot/resolver_files.hpp"
#include "boot/settings.hpp"
#include "log/log.hpp"
#include "msgq/local_messages.hpp"
#include "publish/path_mapping.hpp"
#include "publish/tag_store.hpp"
#include "publish/task_results.hpp"
#include "utils/checksums.hpp"
#include "utils/clock.hpp"
#include "utils/downloads.hpp"
#include "utils/go.hpp"
#include "utils/host_facts.hpp"
#include "utils/json_text.hpp"
#include "utils/retry.hpp"
#include "utils/text.hpp"

namespace agent::publish {

namespace {

// Each tool gets four fetch attempts, through the retry schedule in download.
constexpr int kToolAttempts = 4;

std::mutex& SyncLock() {
  static std::mutex lock;
  return lock;
}

// A member that is missing or not a string reads as empty.
std::string TextMember(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Anything other than an array yields no tools, and elements that are not objects are skipped.
std::vector<ToolInfo> ToolsOf(const nlohmann::json& list) {
  std::vector<ToolInfo> tools;
  if (!list.is_array()) return tools;
  for (const auto& t : list) {
    if (!t.is_object()) continue;
    tools.push_back({TextMember(t, "name"), TextMember(t, "ver"), TextMember(t, "url"), TextMember(t, "md5")});
  }
  return tools;
}

// The units of "db"; nullopt (logged) when they cannot be read as tasks.
std::optional<std::vector<db::Tag>> UnitsOf(const nlohmann::json& map) {
  std::vector<db::Tag> units;
  auto it = map.find("db");
  // A missing or null "db" means no units: an empty list, not a failure.
  if (it == map.end() || it->is_null()) return units;
  if (!it->is_array()) {
    log::Error("fail to Unmarshal", "json: \"db\" is not a list of tasks");
    return std::nullopt;
  }
  for (const auto& element : *it) {
    // One element that cannot be read fails the whole list, so none of the map's units is stored.
    auto unit = db::Tag::FromJson(element);
    if (!unit) {
      log::Error("fail to Unmarshal", unit.error());
      return std::nullopt;
    }
    units.push_back(std::move(*unit));
  }
  return units;
}

ToolResult Apply(const ToolInfo& tool, bool& resolverChanged) {
  ToolResult result{tool.Name, tool.Ver};
  ToolInfo placed = tool;
  // Example: the name "x" becomes the plugin directory joined with "x", while "/opt/x" is kept as
  // it is.
  if (!tool.Name.empty() && tool.Name[0] != '/') placed.Name = utils::JoinPath(boot::Runtime().pluginDir, tool.Name);
  // The sums are compared case-insensitively, and a match leaves Status 0. A file whose sum cannot
  // be read counts as changed and is fetched.
  if (auto sum = utils::Md5SumFile(placed.Name); sum && utils::EqualFold(*sum, tool.MD5)) return result;
  if (utils::Error e = placed.download()) {
    result.Status = 2;
    result.Errmsg = e.Text();
    return result;
  }
  ::chmod(placed.Name.c_str(), 0775);
  result.Status = 1;
  // The resolver check uses the name as given, not the placed path.
  if (std::ranges::find(boot::kResolverFiles, tool.Name) != boot::kResolverFiles.end()) resolverChanged = true;
  return result;
}

void ApplyLocked(const Conn& conn, const nlohmann::json& map) {
  // Only a numeric "blocked" of 1 stops the map; units and tools are then left untouched and no
  // report is sent.
  if (auto blocked = map.find("blocked"); blocked != map.end() && blocked->is_number() && *blocked == 1) {
    log::Info("sync blocked");
    return;
  }
  auto units = UnitsOf(map);
  // Unreadable units stop the map before any tool is handled.
  if (!units) return;
  // A store failure is logged by syncTagDB and ignored, so the remaining units are still written.
  for (db::Tag& unit : *units) {
    transMsg2Tag(unit);
    (void)syncTagDB(unit);
  }
  log::Info("sync db done!!");

  bool resolverChanged = false;
  nlohmann::json results = nlohmann::json::array();
  // A map without "tool" gives null, so no tools are applied, but a report with an empty result
  // array is still published.
  for (const ToolInfo& tool : ToolsOf(map.value("tool", nlohmann::json()))) {
    ToolResult r = Apply(tool, resolverChanged);
    results.push_back({{"name", r.Name}, {"ver", r.Ver}, {"status", r.Status}, {"errmsg", r.Errmsg}});
  }
  if (resolverChanged && boot::Runtime().dotEnabled) {
    // The daemon is told from a background task, so the lock is not held meanwhile; the message
    // lists every resolver file, separated by commas.
    utils::Go([] {
      std::string files;
      for (std::string_view f : boot::kResolverFiles) files += (files.empty() ? "" : ",") + std::string(f);
      (void)msgq::ReportJson2Msgq(boot::Runtime().daemonSock, boot::kResolverFilesMsgType, {{"UnboundFiles", files}});
    });
  }
  nlohmann::json report = boot::GetVendorInterfaceMap();
  report["scriptType"] = "tool";
  report["result"] = std::move(results);
  log::Info(utils::JsonText(report));
  PublishReport(conn, report, boot::Setting("Sn") + kToolReportKey);
  log::Info("sync tool done!!");
}

}  // namespace

utils::Error ToolInfo::download() const {
  const std::string backup = Name + ".bak";
  std::error_code ec;
  // When the rename fails, for example because there is no old file, the parent directories are
  // created instead, with errors ignored.
  if (std::rename(Name.c_str(), backup.c_str()) != 0)
    std::filesystem::create_directories(std::filesystem::path(Name).parent_path(), ec);
  // Pauses of 0, 1, 2 and 3 seconds, the last one before the old file is put back.
  const utils::RetrySchedule schedule{.attempts = kToolAttempts,
                                      .pause = [](int failures) { return std::chrono::seconds(failures - 1); },
                                      .pauseAfterLast = true};
  // Each failed attempt is logged with failures - 1, so the first failure logs 0.
  utils::Error last = utils::Retry(schedule, utils::StopToken(), [this](int) { return utils::Down2File(Name, Url, MD5); },
                                   [this](int failures, const utils::Error& e) {
                                     log::Error(Name, "download failed , already reTry times:", failures - 1, e);
                                   });
  if (!last) {
    // On success the backup is removed, and an error there is ignored through ec.
    std::filesystem::remove(backup, ec);
    return {};
  }
  // After the last failure the backup is renamed back; if there was no backup this rename fails,
  // and the name is left as the last attempt left it.
  std::rename(backup.c_str(), Name.c_str());
  return last;
}

void DealSyncInfo(const Conn& conn, const std::optional<nlohmann::json>& map) {
  std::lock_guard lock(SyncLock());
  try {
    // A missing map, or one that is not an object, is applied as an empty object: no units, and a
    // tool report with no results.
    ApplyLocked(conn, map && map->is_object() ? *map : nlohmann::json::object());
  } catch (const std::exception& e) {
    // Any std::exception thrown while applying is logged and not passed on, and the lock is
    // released as the guard goes out of scope.
    log::Error("sync failed:", e.what());
  }
}

void toolHandler(Conn conn, db::Tag task) {
  auto list = utils::ParseJson(task.Param);
  // A parse that yields anything but an array becomes a failure.
  if (list && !list->is_array()) list = utils::Fail(utils::Error("json: cannot unmarshal a non-array into the tool list"));
  if (list) {
    for (const auto& t : *list) {
      for (const char* member : {"name", "ver", "url", "md5"}) {
        auto it = t.is_object() ? t.find(member) : t.end();
        // Each tool must be an object whose four members, when present, are strings or null; for
        // example, "ver": 3 fails the whole list and nothing is applied.
        if (!t.is_object() || (it != t.end() && !it->is_string() && !it->is_null())) {
          list = utils::Fail(utils::Error(std::string("json: cannot unmarshal the tool member \"") + member + "\""));
          break;
        }
      }
      if (!list) break;
    }
  }
  if (!list) {
    log::Error("tool json Unmarshal failed", list.error());
    return;
  }
  // The checked list goes through DealSyncInfo as a map holding only "tool", so no units are
  // stored.
  DealSyncInfo(conn, nlohmann::json{{"tool", *list}});
}

}  // namespace agent::publish
