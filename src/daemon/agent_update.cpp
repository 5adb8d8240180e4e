#include "daemon/agent_update.hpp"

#include <signal.h>

#include <optional>

#include "daemon/agent_install.hpp"
#include "daemon/daemon_state.hpp"
#include "log/log.hpp"
#include "utils/json_text.hpp"

namespace agent::daemon {

namespace {

constexpr auto kSettleTime = std::chrono::seconds(3);

// How far an update got, for its ending step.
struct Progress {
  std::optional<OldVersion> old;  // kept aside
  bool installed = false;         // the executable path holds the new version
};

std::string TextMember(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) log::Panic(" updateAgent failed ", name, "is not a text");
  return it->get<std::string>();
}

// Runs on every way out of an update: the outcome becomes the next start's lifecycle event,
// a failed update puts the previous executable back, and the daemon runs workers again.
void endingUpdateAgent(const std::string& body, bool failed, const Progress& progress) {
  auto pending = utils::ParseJsonObject(body);
  nlohmann::json event = nlohmann::json::object();
  if (pending)
    event = std::move(*pending);
  else
    log::Error(" endingUpdateAgent failed ", pending.error());
  if (failed) {
    event["Agent"] = "2";
    if (progress.old && progress.installed) {
      if (utils::Error e = progress.old->Restore()) log::Error("fail to roll the update back", e);
    } else if (progress.old) {
      progress.old->Drop();
    }
  } else {
    event["Agent"] = "1";
    progress.old->Drop();
  }
  SetPendingEventMap(std::move(event));
  ResetRestartCount();
  SetState(DaemonState::Run);
}

}  // namespace

void updateAgent(const std::string& body) {
  log::Info("agentDaemon:recv updateAgent");
  if (!DaemonStop().SleepFor(kSettleTime)) return;
  bool failed = false;
  Progress progress;
  try {
    SetState(DaemonState::Updating);
    if (pid_t pid = WorkerPid(); pid != 0) {
      ::kill(pid, SIGTERM);
      log::Info("kill ", pid);
    }
    auto task = utils::ParseJsonObject(body);
    if (!task) log::Panic(" updateAgent failed ", task.error());
    const std::string url = TextMember(*task, "imageUrl");
    const std::string md5 = TextMember(*task, "imageSum");
    const std::string version = TextMember(*task, "version");
    auto old = OldVersion::For(version);
    if (!old) log::Panic(" updateAgent failed ", old.error());
    progress.old = *old;
    if (utils::Error e = old->Keep()) log::Error("fail to backup", e.Text());
    if (utils::Error e = updateAgentHandler(url, md5)) {
      // A failure after the executable was replaced (none today) would need the rollback too.
      log::Panic("fail to updateAgentHandler", e);
    }
    progress.installed = true;
  } catch (const log::PanicError&) {
    failed = true;
  }
  endingUpdateAgent(body, failed, progress);
}

}  // namespace agent::daemon
