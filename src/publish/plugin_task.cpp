#include "publish/plugin_task.hpp"

#include <signal.h>

#include <filesystem>

#include "boot/settings.hpp"
#include "db/database.hpp"
#include "log/log.hpp"
#include "msgq/amqp_connection.hpp"
#include "publish/agent_update.hpp"
#include "publish/plugin_status_map.hpp"
#include "publish/restart_plugins.hpp"
#include "publish/tag_store.hpp"
#include "publish/task_results.hpp"
#include "utils/clock.hpp"
#include "utils/go.hpp"
#include "utils/json_text.hpp"
#include "utils/process_kill.hpp"

namespace agent::publish {

namespace {

constexpr std::chrono::seconds kPluginPause{5};
constexpr std::chrono::hours kPersistentFailurePause{1};
constexpr std::chrono::minutes kPluginLongRun{3};

// Ends the plugin's current process and marks it stopped by a task.
void StopPlugin(const std::string& unit, const std::string& script) {
  std::lock_guard lock(PluginLock());
  msgq::PluginStatus& entry = PluginStatusMap()[unit];
  if (entry.Pid != 0) {
    ::kill(entry.Pid, SIGTERM);  // it may have ended already
    log::Info("kill", unit, "-", entry.Pid);
  } else {
    utils::KillAll(std::filesystem::path(script).filename().string());
  }
  entry = {2, 0};
}

void RunPluginTask(db::Tag& task) {
  InsertTaskRecord(task);
  StopPlugin(task.Id, task.Name);
  utils::Sleep(kPluginPause);
  if (task.Signal != "publish") return;  // "stop" and the rest leave it stopped
  if (utils::Error e = task.CheckAndDownload()) log::Panic("down load file failed ,err is ", e);
  if (utils::Error e = StartPlugin(task.Id, task.Name, task.Param, true, 0))
    log::Panic("run plugin failed, plugin is ", task.Id, ", err is ", e);
}

}  // namespace

utils::Command PluginCommand(const std::string& script, const std::string& params, bool setMode) {
  utils::Command cmd = setMode ? utils::CmdScript(script, {params}) : utils::CmdShell(script, {params});
  cmd.SetStderr(utils::Command::Output::Discard);
  return cmd;
}

utils::Error StartPlugin(const std::string& unit, const std::string& script, const std::string& params, bool setMode,
                         int count) {
  auto process = std::make_shared<utils::Command>(PluginCommand(script, params, setMode));
  if (utils::Error e = process->Start()) return e;
  const std::uint64_t watcher = NewWatcher();
  {
    std::lock_guard lock(PluginLock());
    log::Info("publish", unit, "-", process->Pid());
    PluginStatusMap()[unit] = {1, process->Pid(), watcher};
  }
  PluginWatchers().Add(utils::Thread("plugin-watch", [=](const utils::StopToken& stop) {
    WaitDefunct(unit, process, script, params, count, watcher, stop);
  }));
  return {};
}

void ReportPluginTrouble(const std::string& unit, int flag) {
  nlohmann::json report = ErrorReport(flag, unit + " 启动失败 ");
  report["Tag"] = unit;
  report["TimeStamp"] = utils::UnixNow();
  log::Info(utils::JsonText(report));
  Conn publishing = msgq::Registered("publish");
  PublishReport(publishing, report, "agent.report.error");
  PublishReport(publishing, report, "agent.report.askForPlugin");
}

void WaitDefunct(const std::string& unit, std::shared_ptr<utils::Command> process, const std::string& script,
                 std::string params, int count, std::uint64_t watcher, const utils::StopToken& stop) {
  // Whether the entry is still this watcher's: a task or the worker's end may have taken it.
  auto owned = [&](const msgq::PluginStatus& entry) { return entry.Status == 1 && entry.Watcher == watcher; };
  const auto clock = [] { return utils::GetClock()->Monotonic(); };
  for (auto started = clock();; started = clock()) {
    (void)process->Wait();
    // A process that ran for minutes was not crashing in a loop: the count starts afresh.
    if (clock() - started >= kPluginLongRun) count = 0;
    const bool waitAnHour = count > kPluginRestartsBeforeReport;
    {
      std::lock_guard lock(PluginLock());
      msgq::PluginStatus& entry = PluginStatusMap()[unit];
      if (!owned(entry)) return;
      // Waiting: the ended process is no plugin any more (its id may be reused).
      if (waitAnHour) entry.Pid = 0;
    }
    if (count == kPluginRestartsBeforeReport) ReportPluginTrouble(unit, 5);
    // One report when a plugin keeps ending; after that it is tried once an hour, not every
    // five seconds, so a broken plugin neither floods the platform nor spins the box.
    if (waitAnHour && !stop.SleepFor(kPersistentFailurePause)) return;
    ++count;

    std::unique_lock lock(PluginLock());
    msgq::PluginStatus& entry = PluginStatusMap()[unit];
    if (!owned(entry)) return;
    if (auto rows = db::Handle().Query("select param from tag where id = ? and sn = ?", {unit, boot::Setting("Sn")});
        rows && !rows->empty())
      params = rows->front().Text("param");
    process = std::make_shared<utils::Command>(PluginCommand(script, params, false));
    if (utils::Error e = process->Start()) {
      // Nothing runs to watch: the platform hears of it and the store's hourly retry takes over.
      log::Error("run plugin failed, plugin is ", unit, ", err is ", e);
      entry = {};
      lock.unlock();
      ReportPluginTrouble(unit, 5);
      RetryPluginLater(msgq::Registered("publish"), unit);
      return;
    }
    log::Info("RESTART!!!!!!!", unit);
    entry.Pid = process->Pid();
    lock.unlock();
    if (!stop.SleepFor(kPluginPause)) return;
  }
}

bool pluginHandler(Conn conn, db::Tag task, const TaskMessage& message, const std::string& key) {
  try {
    if (task.Id == "agent") return UpdateAgent(conn, std::move(task), message, key);
    const db::Tag taken = task;
    bool failed = false;
    try {
      RunPluginTask(task);
    } catch (const log::PanicError&) {
      failed = true;
    } catch (const std::exception& e) {
      log::Error("plugin task failed:", task.Id, e.what());
      failed = true;
    }
    endingPublishPlugin(conn, taken, failed);
  } catch (const std::exception& e) {
    log::Error("plugin task ended abnormally:", task.Id, e.what());
  }
  return false;
}

void endingPublishPlugin(const Conn& conn, db::Tag task, bool failed) {
  const int status = failed ? 2 : 1;
  nlohmann::json report = ResultReport(task);
  report["fanout"] = task.Fanout;
  FinishTask(conn, task, status, status, report, kPluginReportKey);
  if (failed) {
    Handlers().restartPlugin(conn, task.Id);
    return;
  }
  if (task.Signal == "publish") {
    std::error_code ec;
    std::filesystem::remove(task.Name + ".bak", ec);
    task.Status = 1;
  } else if (task.Signal == "stop") {
    task.Status = 2;
  }
  (void)syncTagDB(task);
}

}  // namespace agent::publish
