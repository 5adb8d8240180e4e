// The handlers intake hands each kind of task to. The worker installs them at start; until a
// kind's handler is installed its tasks are logged and dropped by the default.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "db/records.hpp"
#include "publish/task_message.hpp"

namespace agent::msgq {
class Connection;
}

namespace agent::publish {

using Conn = std::shared_ptr<msgq::Connection>;

struct TaskHandlers {
  // Runs a business task to its end (the business loop calls it, one at a time).
  std::function<void(Conn, db::Tag)> business;
  // Runs a command task; started in a background task of its own.
  std::function<void(Conn, db::Tag)> command;
  // Runs a plugin task in the intake task; true when it has acknowledged the message itself.
  std::function<bool(Conn, db::Tag, const TaskMessage&, const std::string& key)> plugin;
  // Runs a tool task in the intake task.
  std::function<void(Conn, db::Tag)> tool;
  // Reports every container of the box (flag 1: after an array message).
  std::function<void(int)> reportAllContainers;
  // Runs the recorded businesses again from their stored rows: all of them when the tag is
  // empty, else only that unit; waited for.
  std::function<void(Conn, const std::string& tag, int lastExitCode)> restartBusinesses;
  // Sets the network up again from the store, then restarts the businesses; waited for.
  std::function<void(Conn, int exitCode)> restartNetworkAndBusinesses;
  // Starts one plugin again from its stored row; waited for.
  std::function<void(Conn, const std::string& unit)> restartPlugin;
};

// Installed once at start (and by tests); every member left empty keeps its default.
void SetTaskHandlers(TaskHandlers handlers);
const TaskHandlers& Handlers();

}  // namespace agent::publish
