#include "publish/agent_update.hpp"

#include "boot/settings.hpp"
#include "boot/startup_facts.hpp"
#include "log/log.hpp"
#include "msgq/local_messages.hpp"
#include "publish/idle_flag.hpp"
#include "publish/tag_store.hpp"
#include "publish/task_results.hpp"
#include "utils/clock.hpp"
#include "utils/host_facts.hpp"
#include "utils/json_text.hpp"
#include "utils/retry.hpp"
#include "utils/uuid.hpp"
#include "utils/write_file.hpp"

namespace agent::publish {

namespace {

// The flag is looked at 12 times, a minute apart.
constexpr int kIdleChecks = 10;

bool WaitUntilIdle() {
  const utils::RetrySchedule schedule{.attempts = kIdleChecks + 2, .pause = [](int) { return std::chrono::minutes(1); }};
  utils::Error busy = utils::Retry(
      schedule, utils::StopToken{}, [](int) { return IsIdle() ? utils::Error() : utils::Error("not idle"); },
      [](int failures, const utils::Error&) {
        log::Info("checkSql2Restart does not finish, wait 1 Minute... times:", failures - 1);
      });
  return !busy;
}

// Tells the platform the update did not happen and which version still runs.
void ReportNotUpdated(const Conn& conn, const db::Tag& task) {
  log::Info("updateAgent failed timeout");
  nlohmann::json report = ResultReport(task);
  report.erase("dockerParamStr");
  report["fanout"] = task.Fanout;
  report["status"] = 2;
  const std::string key = boot::Setting("Sn") + kPluginReportKey;
  PublishReport(conn, report, key);
  InsertTaskRecord(task);

  db::Tag running = StoredTag(task.Id, task.Sn);
  running.TaskId = utils::NewUuid().substr(0, 32);
  running.Version = boot::kAgentVersion;
  report = ResultReport(running);
  report.erase("dockerParamStr");
  report["fanout"] = running.Fanout;
  report["status"] = 1;
  report["isDB"] = "1";
  PublishReport(conn, report, key);
  SetIdle(true);
}

}  // namespace

bool UpdateAgent(const Conn& conn, const db::Tag& task, const TaskMessage& message, const std::string& key) {
  if (task.Version.find("force") == std::string::npos && !WaitUntilIdle()) {
    ReportNotUpdated(conn, task);
    return false;
  }
  InsertTaskRecord(task);
  log::Info("agent:recv updateAgent");
  message.Ack();
  // The next worker start takes this key as seen, so the update is never taken in twice.
  if (utils::Error e = utils::WriteFile(utils::JoinPath(boot::Facts().agentDir, "messageid"), key))
    log::Info("updateAgent write messageid failed:", e);
  else
    log::Info("updateAgent write messageid :", key);
  (void)msgq::MsgSnd(boot::Runtime().daemonSock, kUpdateAgentMsgType, utils::JsonText(task.ToJson()));
  utils::Sleep(std::chrono::seconds(3));
  return true;
}

}  // namespace agent::publish
