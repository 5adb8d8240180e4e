/*
 * Restarts plugins from their stored rows and hands each new process to a WaitDefunct watcher.
 * Units already marked running are skipped. For the others, files are downloaded if needed,
 * leftover processes with the script's name are cleared, and the plugin is started. Under
 * PluginLock the code then checks that no task changed the unit's entry meanwhile before claiming
 * it. Failures are reported as "reboot_failed" and go through RetryPluginLater.
 */
#include "publish/restart_plugins.hpp"

#include <signal.h>

#include <filesystem>

#include "boot/settings.hpp"
#include "db/database.hpp"
#include "log/log.hpp"
#include "msgq/amqp_connection.hpp"
#include "publish/plugin_status_map.hpp"
#include "publish/plugin_task.hpp"
#include "publish/restart_businesses.hpp"
#include "publish/tag_store.hpp"
#include "publish/task_results.hpp"
#include "utils/clock.hpp"
#include "utils/go.hpp"
#include "utils/json_text.hpp"
#include "utils/process_kill.hpp"

namespace agent::publish {

namespace {

constexpr std::chrono::hours kUnitRetryPause{1};
constexpr std::chrono::seconds kErrorReportRetryPause{60};

std::vector<db::Tag> Selected(const std::string& unit) {
  const std::string sn = boot::Setting("Sn");
  return unit.empty()
             ? QueryTags("select * from tag where type = 'plugin' AND status = 1 AND id <> 'agent' and sn = ?", {sn})
             : QueryTags("select * from tag where type = 'plugin' AND status = 1 AND id = ? and sn = ?", {unit, sn});
}

// Hands an error report over once the worker has told the daemon it runs (the outbound
// queues keep it from there on), looking again every minute until then.
void DeliverErrorReport(std::string text, std::string key) {
  while (!msgq::Ready()) utils::Sleep(kErrorReportRetryPause);
  // Reached only once msgq::Ready holds; until then this thread wakes every 60 seconds.
  msgq::Publish(text, key);
}

void ReportMissingPlugin(const std::string& unit) {
  nlohmann::json report = ErrorReport(6, unit + " 启动失败 file not found");
  report["Tag"] = unit;
  report["TimeStamp"] = utils::UnixNow();
  std::string text = utils::JsonText(report);
  log::Info(text);
  // Each key gets its own thread, because delivery may block until the worker is ready and must
  // not hold up the restart pass.
  for (const char* key : {"agent.report.error", "agent.report.askForPlugin"})
    utils::Go([text, key = std::string(key)] { DeliverErrorReport(text, key); });
}

}  // namespace

void RetryPluginLater(const Conn& conn, const std::string& unit) {
  // An empty unit means the pass covered all plugins, so failures in that pass schedule no hourly
  // retry.
  if (unit.empty()) return;
  utils::Go([conn, unit] {
    utils::Sleep(kUnitRetryPause);
    CheckSql2RestartAllPlugin(conn, unit);
  });
}

namespace {

void Failed(const Conn& conn, nlohmann::json report) {
  report["signal"] = "reboot_failed";
  report["exitCode"] = 3;
  report["status"] = 2;
  PublishReport(conn, report, boot::Setting("Sn") + kBusinessReportKey);
}

}  // namespace

void CheckSql2RestartAllPlugin(const Conn& conn, const std::string& unit) {
  log::Info("CheckSql2RestartAllPlugin");
  for (db::Tag& row : Selected(unit)) {
    // The entry is copied before the slow work below so that it can be compared once the process
    // has started.
    const msgq::PluginStatus seen = PluginStatusOf(row.Id);
    if (seen.Status == 1) {
      log::Info("[exist] cancel start from sql ", row.Id, row.Name, row.Param);
      continue;
    }
    nlohmann::json report = RestartReport(row);
    if (utils::Error e = row.CheckAndDownload()) {
      log::Error("plugin files missing:", row.Id, e);
      Failed(conn, report);
      ReportMissingPlugin(row.Id);
      RetryPluginLater(conn, unit);
      continue;
    }
    // Processes with the script's file name are killed first, so a copy left from an earlier run
    // does not run beside the new one.
    utils::KillAll(std::filesystem::path(row.Name).filename().string());
    auto process = std::make_shared<utils::Command>(PluginCommand(row.Name, row.Param, true));
    if (utils::Error e = process->Start()) {
      log::Error("run plugin failed, plugin is ", row.Name, ", err is ", e);
      Failed(conn, report);
      RetryPluginLater(conn, unit);
      continue;
    }
    const std::uint64_t watcher = NewWatcher();
    {
      std::lock_guard lock(PluginLock());
      msgq::PluginStatus& entry = PluginStatusMap()[row.Id];
      // A plugin task for the unit ran meanwhile and decided what runs: this start withdraws.
      if (entry.Status != seen.Status || entry.Pid != seen.Pid || entry.Watcher != seen.Watcher) {
        log::Info("plugin changed by a task while starting from sql, start withdrawn", row.Id);
        ::kill(process->Pid(), SIGKILL);
        utils::Go([process] { (void)process->Wait(); });
        continue;
      }
      // Status 1 with the new watcher id makes this watcher the entry's owner; WaitDefunct stops
      // restarting once that no longer holds.
      entry = {1, process->Pid(), watcher};
    }
    report["signal"] = "reboot_success";
    report["exitCode"] = 0;
    report["status"] = 1;
    PublishReport(conn, report, boot::Setting("Sn") + kBusinessReportKey);
    log::Info("success start from sql ", row.Id, row.Name, row.Param);
    PluginWatchers().Add(utils::Thread(
        "plugin-watch", [id = row.Id, process, name = row.Name, param = row.Param, watcher](const utils::StopToken& stop) {
          WaitDefunct(id, process, name, param, 0, watcher, stop);
        }));
  }
}

}  // namespace agent::publish
