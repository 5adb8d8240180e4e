// Tools: single files (programs, configuration) the platform wants present on the box, and
// the synchronisation map that also carries the units the store should hold.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/records.hpp"
#include "publish/task_handlers.hpp"
#include "utils/error.hpp"

namespace agent::publish {

struct ToolInfo {
  std::string Name;  // relative names lie under the plugin directory
  std::string Ver;
  std::string Url;
  std::string MD5;

  // Fetches the file, keeping the old one as ".bak" until a fetch succeeds and putting it
  // back when four attempts fail.
  utils::Error download() const;
};

struct ToolResult {
  std::string Name;
  std::string Ver;
  std::int32_t Status = 0;  // 0 current, 1 fetched, 2 fetch failed
  std::string Errmsg;
};

// Applies a synchronisation map (none: nothing to apply): units into the store, missing or
// changed tools fetched, the tool report sent. One map or tool list at a time.
void DealSyncInfo(const Conn& conn, const std::optional<nlohmann::json>& map);

// A tool task: its parameters are a JSON array of tools.
void toolHandler(Conn conn, db::Tag task);

}  // namespace agent::publish
