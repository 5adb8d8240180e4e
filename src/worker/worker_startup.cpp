/*
 * Start-up helpers of the worker: a container-engine query bounded to 5 seconds, a run of the
 * environment check script mapped to a status code, and a report of both start statuses published
 * from a task of its own.
 */
#include "worker/worker_startup.hpp"

#include <sys/stat.h>

#include "boot/settings.hpp"
#include "log/log.hpp"
#include "msgq/amqp_connection.hpp"
#include "msgq/container_engine.hpp"
#include "utils/chan.hpp"
#include "utils/clock.hpp"
#include "utils/command.hpp"
#include "utils/go.hpp"
#include "utils/json_text.hpp"

namespace agent::worker {

namespace {

constexpr std::chrono::seconds kEngineLimit{5};
constexpr int kDefaultInfoId = 1007;

}  // namespace

bool isDockerRun() {
  // The engine's answer comes from a task of its own so a hung engine costs 5 seconds only.
  auto answer = std::make_shared<utils::Chan<bool>>(1);
  utils::Go([answer] {
    auto list = msgq::ListRunningContainers(kEngineLimit);
    bool network = false;
    if (list)
      for (const auto& c : *list) network = network || msgq::ContainerName(c).find("_Network_") != std::string::npos;
    answer->TryPut(network);
  });
  // No answer within 5 seconds counts as false.
  return answer->GetFor(kEngineLimit).value_or(false);
}

int EnvironmentCheck() {
  log::Info("ENVIRON_CHECKing...");
  const std::string& script = boot::Runtime().environmentCheckScript;
  struct stat st{};
  if (::stat(script.c_str(), &st) != 0) {
    log::Error("ENVIRON_CHECK stat failed", utils::Error::FromErrno("stat " + script));
    return 4;
  }
  utils::Command cmd = utils::CmdScript(script, {});
  if (utils::Error e = cmd.Start()) {
    log::Error("ENVIRON_CHECK start failed", e);
    return 1;
  }
  auto status = cmd.Wait();
  if (!status) {
    log::Error("ENVIRON_CHECK wait failed", status.error());
    return 2;
  }
  if (*status != 0) {
    // A wait status holds the exit code above its low 8 bits: a raw 768 is exit code 3.
    log::Error("ENVIRON_CHECK exited", *status >> 8);
    return *status >> 8;
  }
  log::Info("ENVIRON_CHECK SUCCESS");
  return 0;
}

void SendSyncReport(int syncStatus, int checkStatus) {
  nlohmann::json report = boot::GetVendorInterfaceMap();
  report["syncStatus"] = syncStatus;
  report["checkStatus"] = checkStatus;
  report["timeStamp"] = utils::UnixNow();
  report["defaultId"] = kDefaultInfoId;
  std::string text = utils::JsonText(report);
  // Published from a task so the caller does not wait on the broker; the text is captured by
  // value.
  utils::Go([text] {
    msgq::Publish(text, "agent.report.defaultinfo");
    log::Info("#####SyncReport", text);
  });
}

}  // namespace agent::worker
