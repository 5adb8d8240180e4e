// The checks and reports of the worker's start that belong to no subsystem.
#pragma once

namespace agent::worker {

// Whether the container engine runs the business network (a container whose name holds
// "_Network_"), decided within 5 seconds; false when the engine cannot tell in time.
bool isDockerRun();

// Runs the box's environment check script and returns the check status: 0 success, 1 not
// started, 2 not waited for, 4 no script, else its exit code.
int EnvironmentCheck();

// Tells the platform how the start went: sync status (0 map received, 1 timed out) and check
// status, under "agent.report.defaultinfo".
void SendSyncReport(int syncStatus, int checkStatus);

}  // namespace agent::worker
