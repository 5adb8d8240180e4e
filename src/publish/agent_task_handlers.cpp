#include "publish/agent_task_handlers.hpp"

#include "msgq/container_inventory.hpp"
#include "publish/business_task.hpp"
#include "publish/command_task.hpp"
#include "publish/plugin_task.hpp"
#include "publish/restart_businesses.hpp"
#include "publish/restart_network.hpp"
#include "publish/restart_plugins.hpp"
#include "publish/tools.hpp"

namespace agent::publish {

TaskHandlers AgentTaskHandlers() {
  return {
      .business = businessHandler,
      .command = commandHandler,
      .plugin = pluginHandler,
      .tool = toolHandler,
      .reportAllContainers = [](int flag) { msgq::ReportAllContainers(flag != 0); },
      .restartBusinesses = CheckSql2RestartAllBusiness,
      .restartNetworkAndBusinesses = CheckSql2RestartAllNetworkAndBusiness,
      .restartPlugin = CheckSql2RestartAllPlugin,
  };
}

}  // namespace agent::publish
