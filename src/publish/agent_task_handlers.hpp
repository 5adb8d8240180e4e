// The worker's own handlers for every kind of task, for SetTaskHandlers at start.
#pragma once

#include "publish/task_handlers.hpp"

namespace agent::publish {

TaskHandlers AgentTaskHandlers();

}  // namespace agent::publish
