// Plugin tasks: long-running processes started from a script with their parameter text,
// stopped and replaced by the platform's tasks, and started again by a watcher whenever
// their process ends by itself.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "db/records.hpp"
#include "publish/task_handlers.hpp"
#include "publish/task_message.hpp"
#include "utils/command.hpp"
#include "utils/stop_token.hpp"

namespace agent::publish {

// After this many restarts in a row the platform hears that the plugin keeps ending, and
// later restarts wait an hour each.
inline constexpr int kPluginRestartsBeforeReport = 30;

// Runs one plugin task in the intake task; true only when it acknowledged the message itself
// (the agent's update, handed to the daemon).
bool pluginHandler(Conn conn, db::Tag task, const TaskMessage& message, const std::string& key);

// Records the outcome and reports it; on success writes the unit's row, on failure starts the
// plugin again from the store.
void endingPublishPlugin(const Conn& conn, db::Tag task, bool failed);

// Waits for a plugin's process to end and, while the entry is still this watcher's (status 1,
// its watcher identity), starts it again with its stored parameters and watches the new
// process. A restart that cannot start is reported and left to the store's hourly retry.
// Its pauses end at the stop.
void WaitDefunct(const std::string& unit, std::shared_ptr<utils::Command> process, const std::string& script,
                 std::string params, int count, std::uint64_t watcher, const utils::StopToken& stop);

// The command of a plugin: long-running, so nothing it prints is kept. `setMode` makes the
// script executable first.
utils::Command PluginCommand(const std::string& script, const std::string& params, bool setMode);

// Starts a plugin's script with its parameters (output discarded); records and watches it.
// `setMode` makes the script executable first.
utils::Error StartPlugin(const std::string& unit, const std::string& script, const std::string& params, bool setMode,
                         int count);

// Tells the platform a plugin cannot be kept running (flag 5: it keeps ending), under
// "agent.report.error" and "agent.report.askForPlugin".
void ReportPluginTrouble(const std::string& unit, int flag);

}  // namespace agent::publish
