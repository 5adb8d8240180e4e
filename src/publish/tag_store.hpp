// A task's unit in the "tag" table: written by intake, read back as the row to restore.
#pragma once

#include <string>
#include <vector>

#include "db/records.hpp"
#include "utils/error.hpp"

namespace agent::publish {

// Inserts or updates the unit's row (keyed by tag and serial number) with every field of
// the task, create time now. Failures are logged and returned.
[[nodiscard]] utils::Error syncTagDB(const db::Tag& task);

// The rows of "tag" a select returns, as records (none when the query fails).
std::vector<db::Tag> QueryTags(const std::string& sql, const std::vector<db::Value>& params);

// The stored row of the unit, or an empty record.
db::Tag StoredTag(const std::string& id, const std::string& sn);

// Business and version ids of the running units of a type ("plugin", "business") on this
// device, the agent itself left out.
std::vector<db::Vr> RunningVersions(const char* type);

// The stored parameters of the unit, or "".
std::string StoredParam(const std::string& id, const std::string& sn);

}  // namespace agent::publish
