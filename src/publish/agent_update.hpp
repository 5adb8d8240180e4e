// A plugin task for the unit "agent" updates the agent program itself: once no business or
// restart runs, the worker hands the task to the daemon, which replaces the program.
#pragma once

#include <string>

#include "db/records.hpp"
#include "publish/task_handlers.hpp"
#include "publish/task_message.hpp"

namespace agent::publish {

// Message type of the update hand-over on the daemon socket.
inline constexpr int kUpdateAgentMsgType = 255;

// True when it handed the task over (and acknowledged the message itself); false when it
// gave up waiting for the worker to be idle and reported that instead.
bool UpdateAgent(const Conn& conn, const db::Tag& task, const TaskMessage& message, const std::string& key);

}  // namespace agent::publish
