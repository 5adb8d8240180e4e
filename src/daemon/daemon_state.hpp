// What the daemon loop shares with its socket task: the daemon state, the worker it started,
// how often workers ended, and the lifecycle event the next worker will ask for.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "utils/stop_token.hpp"

namespace agent::daemon {

enum class DaemonState : int {
  Run = 0,       // keep the worker running
  Updating = 1,  // an update runs: start no worker
  Exit = 2,      // end the daemon
};

DaemonState State();
void SetState(DaemonState s);

// Process id of the worker last started; 0 before the first start.
pid_t WorkerPid();
void SetWorkerPid(pid_t pid);

// Worker ends since the daemon started or since the last recovery or update.
int RestartCount();
void AddRestart();
void ResetRestartCount();

// The lifecycle event of the current worker start ({"Agent": "0"|"1"|"2"|"3"|"4", ...}).
nlohmann::json EventMap();
void SetEventMap(nlohmann::json event);
// Left by an update; replaces the event map at the next successful start.
void SetPendingEventMap(nlohmann::json event);
std::optional<nlohmann::json> TakePendingEventMap();

// Requested when the daemon is told to end: its pauses and loops wake on it.
const utils::StopToken& DaemonStop();

}  // namespace agent::daemon
