/*
 * Process-wide daemon state shared by the main loop, the socket thread and the signal thread:
 * plain values are atomics, while the current and pending event maps sit under one mutex.
 * DaemonStop is a single static token that every pause and retry in the daemon waits on.
 */
#include "daemon/daemon_state.hpp"

#include <atomic>
#include <mutex>

namespace agent::daemon {

namespace {
// Kept as an int so the enum can live in a std::atomic.
std::atomic<int> state{static_cast<int>(DaemonState::Run)};
std::atomic<pid_t> workerPid{0};
std::atomic<int> restartCount{0};
std::mutex eventMu;
nlohmann::json eventMap = nlohmann::json::object();
std::optional<nlohmann::json> pendingEventMap;
}  // namespace

DaemonState State() { return static_cast<DaemonState>(state.load()); }
void SetState(DaemonState s) { state.store(static_cast<int>(s)); }

pid_t WorkerPid() { return workerPid.load(); }
void SetWorkerPid(pid_t pid) { workerPid.store(pid); }

int RestartCount() { return restartCount.load(); }
void AddRestart() { ++restartCount; }
void ResetRestartCount() { restartCount.store(0); }

nlohmann::json EventMap() {
  std::lock_guard lock(eventMu);
  return eventMap;
}
void SetEventMap(nlohmann::json event) {
  std::lock_guard lock(eventMu);
  eventMap = std::move(event);
}
void SetPendingEventMap(nlohmann::json event) {
  std::lock_guard lock(eventMu);
  pendingEventMap = std::move(event);
}
std::optional<nlohmann::json> TakePendingEventMap() {
  std::lock_guard lock(eventMu);
  // Taking clears the pending map, so an update's outcome reaches only the next worker that
  // starts.
  auto taken = std::move(pendingEventMap);
  pendingEventMap.reset();
  return taken;
}

const utils::StopToken& DaemonStop() {
  // A function-local static: built on first use, and the same token for every caller.
  static const utils::StopToken stop;
  return stop;
}

}  // namespace agent::daemon
