// A task's unit in the "tag" table: written by intake, read back as the row to restore.
#pragma once

#include <string>

#include "db/records.hpp"

namespace agent::publish {

// Inserts or updates the unit's row (keyed by tag and serial number) with every field of
// the task, create time now. Failures are logged; the caller goes on.
void syncTagDB(const db::Tag& task);

// The stored row of the unit, or an empty record.
db::Tag StoredTag(const std::string& id, const std::string& sn);

// The stored parameters of the unit, or "".
std::string StoredParam(const std::string& id, const std::string& sn);

}  // namespace agent::publish
