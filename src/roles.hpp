// The two long-running roles of the executable.
#pragma once

namespace agent::worker {
// The worker's log file, in the agent directory.
inline constexpr const char* kLogFile = "agent.log";
// The worker (-B): talks to the platform and runs tasks. Its log is open already. Never returns.
[[noreturn]] void AgentMode();
}  // namespace agent::worker

namespace agent::daemon {
inline constexpr const char* kLogFile = "agentDaemon.log";
// The daemon (-D / -vendor): keeps a worker alive. Its log is open already. Never returns.
[[noreturn]] void DaemonMode();
}  // namespace agent::daemon
