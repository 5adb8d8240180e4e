// The worker's health check on "iot" boxes, every 10 minutes: duplicate workers stopped, a
// missing or empty executable restored (backup copy, else the platform), and a worker whose
// parent is not the agent's daemon starts one. Each finding is an error report.
#pragma once

#include <string>

#include "utils/stop_token.hpp"
#include "utils/thread.hpp"

namespace agent::worker {

struct HealthFinding {
  int flag = 0;  // 0: nothing to report
  std::string msg;
  bool startDaemon = false;
};

// One round's examination (duplicate workers are stopped on the way).
HealthFinding CheckAgentHealth(const utils::StopToken& stop);

// Sends the finding as an error report to the worker socket.
void SendHealthReport(int flag, const std::string& msg);

// Starts a daemon for this agent ("-vendor" and the vendor code) in a session of its own.
void StartDaemon();

// The check's loop: the first round at once, then every 10 minutes until stopped.
void checkAgentStatus(const utils::StopToken& stop);

// The loop on a thread of its own.
utils::Thread StartHealthCheck();

}  // namespace agent::worker
