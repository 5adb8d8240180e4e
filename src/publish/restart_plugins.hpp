// Starts the plugins the store records as running, under watch: every stored plugin at
// worker start, one unit after its plugin task failed (then hourly until it starts).
#pragma once

#include <string>

#include "publish/task_handlers.hpp"

namespace agent::publish {

void CheckSql2RestartAllPlugin(const Conn& conn, const std::string& unit);

// Tries the unit's stored plugin again from the store after an hour (nothing for "").
void RetryPluginLater(const Conn& conn, const std::string& unit);

}  // namespace agent::publish
