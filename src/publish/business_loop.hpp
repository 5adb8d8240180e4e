// Business tasks run one at a time, in arrival order, never while a restart from the store
// runs: intake queues them, one loop runs them.
#pragma once

#include <string>

#include "db/records.hpp"
#include "publish/task_handlers.hpp"
#include "publish/task_message.hpp"
#include "utils/chan.hpp"

namespace agent::publish {

inline constexpr std::size_t kBusinessQueueCapacity = 32;

// One business task waiting for the loop.
struct Bi {
  Conn conn;
  TaskMessage delivery;  // acknowledged when the loop takes the task
  db::Tag commMsg;
  std::string msg;  // the task as JSON, for the log
};

utils::Chan<Bi>& BusinessQueue();

// Takes the next task, waits for the idle flag, records the unit, acknowledges and runs it;
// until the stop (the queue is never closed).
void BiChanLoop(const utils::StopToken& stop);

// One turn of the loop for a task already taken (the loop, and tests).
void RunBusiness(Bi bi);

}  // namespace agent::publish
