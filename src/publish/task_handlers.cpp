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
  TaskHandlers defaults = Defaults();
  TaskHandlers& h = Installed();
  h.business = handlers.business ? std::move(handlers.business) : std::move(defaults.business);
  h.command = handlers.command ? std::move(handlers.command) : std::move(defaults.command);
  h.plugin = handlers.plugin ? std::move(handlers.plugin) : std::move(defaults.plugin);
  h.tool = handlers.tool ? std::move(handlers.tool) : std::move(defaults.tool);
  h.reportAllContainers =
      handlers.reportAllContainers ? std::move(handlers.reportAllContainers) : std::move(defaults.reportAllContainers);
  h.restartBusinesses =
      handlers.restartBusinesses ? std::move(handlers.restartBusinesses) : std::move(defaults.restartBusinesses);
  h.restartNetworkAndBusinesses = handlers.restartNetworkAndBusinesses ? std::move(handlers.restartNetworkAndBusinesses)
                                                                       : std::move(defaults.restartNetworkAndBusinesses);
  h.restartPlugin = handlers.restartPlugin ? std::move(handlers.restartPlugin) : std::move(defaults.restartPlugin);
}

const TaskHandlers& Handlers() { return Installed(); }

}  // namespace agent::publish
