// The two long-running roles of the executable.
#pragma once

namespace agent::worker {
// The worker (-B): talks to the platform and runs tasks. Never returns.
[[noreturn]] void AgentMode();
}  // namespace agent::worker

namespace agent::daemon {
// The daemon (-D / -vendor): keeps a worker alive. Never returns.
[[noreturn]] void DaemonMode();
}  // namespace agent::daemon
