/*
 * Keeps one process-wide set of task handlers, created on first use from defaults. In the
 * defaults, the task kinds log and drop their task, the plugin kind also returns false, and the
 * restart and report hooks do nothing. SetTaskHandlers starts again from those defaults and takes
 * each non-empty member it is given. A member left out of a later call therefore goes back to its
 * default instead of keeping an earlier handler.
 */
#include "publish/task_handlers.hpp"


#include "log/log.hpp"

namespace agent::publish {

namespace {

void Unhandled(const char* kind, const db::Tag& task) {
  log::Error(std::string("no handler for ") + kind + " tasks in this build, dropped", task.Id, task.TaskId);
}

TaskHandlers Defaults() {
  return {
      .business = [](Conn, db::Tag task) { Unhandled("business", task); },
      .command = [](Conn, db::Tag task) { Unhandled("command", task); },
      .plugin = [](Conn, db::Tag task, const TaskMessage&, const std::string&) {
        Unhandled("plugin", task);
        // False means the message was not acknowledged here, so that duty stays with the caller.
        return false;
      },
      .tool = [](Conn, db::Tag task) { Unhandled("tool", task); },
      .reportAllContainers = [](int) {},
      .restartBusinesses = [](Conn, const std::string&, int) {},
      .restartNetworkAndBusinesses = [](Conn, int) {},
      .restartPlugin = [](Conn, const std::string&) {},
  };
}

TaskHandlers& Installed() {
  static TaskHandlers handlers = Defaults();
  return handlers;
}

}  // namespace

void SetTaskHandlers(TaskHandlers handlers) {
  TaskHandlers h = Defaults();
  // A handler is moved only when the given std::function is non-empty.
  auto take = [](auto& given, auto& into) {
    if (given) into = std::move(given);
  };
  take(handlers.business, h.business);
  take(handlers.command, h.command);
  take(handlers.plugin, h.plugin);
  take(handlers.tool, h.tool);
  take(handlers.reportAllContainers, h.reportAllContainers);
  take(handlers.restartBusinesses, h.restartBusinesses);
  take(handlers.restartNetworkAndBusinesses, h.restartNetworkAndBusinesses);
  take(handlers.restartPlugin, h.restartPlugin);
  // The whole set is replaced in one assignment.
  Installed() = std::move(h);
}

const TaskHandlers& Handlers() { return Installed(); }

}  // namespace agent::publish
