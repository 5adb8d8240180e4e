// The two long-running roles of the executable.
#pragma once

namespace agent {

// The worker (-B): talks to the platform and runs tasks. Never returns.
[[noreturn]] void AgentMode();

// The daemon (-D / -vendor): keeps a worker alive. Never returns.
[[noreturn]] void DaemonMode();

// The line each role writes first into its log.
const char* Banner();

}  // namespace agent
