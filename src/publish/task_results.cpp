/*
 * Writes a task's task_record rows, and builds and sends its reports. A handler calls
 * InsertTaskRecord when it takes a task and FinishTask at its end. FinishTask records the outcome
 * and, when the task asks for a report, publishes it and then marks the row reported. Every report
 * starts from the settings map. InitCheckReportHandle loops until the idle flag is set and a
 * publish attempt succeeds.
 */
#include "publish/task_results.hpp"

#include "boot/settings.hpp"
#include "db/database.hpp"
#include "log/log.hpp"
#include "msgq/amqp_connection.hpp"
#include "publish/idle_flag.hpp"
#include "utils/clock.hpp"
#include "utils/json_text.hpp"

namespace agent::publish {

void InsertTaskRecord(const db::Tag& task) {
  // status and report_status start at 0, and need_report is stored from the task's NeedReport.
  db::Handle().Write(
      "record the task",
      "insert into task_record(id, sn, signal, tag, version, status, report_status, need_report, create_time) "
      "values(?, ?, ?, ?, ?, 0, 0, ?, ?)",
      {task.TaskId, task.Sn, task.Signal, task.Id, task.Version, std::int64_t{task.NeedReport}, utils::UnixNow()});
}

nlohmann::json ResultReport(const db::Tag& task) {
  nlohmann::json report = boot::GetVendorInterfaceMap();
  report["taskId"] = task.TaskId;
  report["tag"] = task.Id;
  report["signal"] = task.Signal;
  report["version"] = task.Version;
  report["businessId"] = task.BusinessId;
  report["versionId"] = task.VersionId;
  report["dockerParamStr"] = task.Param;
  return report;
}

nlohmann::json ErrorReport(int flag, const std::string& message) {
  nlohmann::json report = boot::GetVendorInterfaceMap();
  report["MsgId"] = 200;
  report["Flag"] = flag;
  report["Msg"] = message;
  return report;
}

void PublishReport(const Conn& conn, const nlohmann::json& report, const std::string& key) {
  // Straight into the outbound queues on the task's own thread: a full queue holds the task
  // back instead of piling up threads that wait for room.
  const std::string text = utils::JsonText(report);
  // Without a connection the report goes to the shared outbound publisher, and no result is
  // checked.
  if (!conn) return msgq::Publish(text, key);
  if (utils::Error e = conn->Publish(text, key)) log::Error("publish report failed", key, e);
}

void FinishTask(const Conn& conn, const db::Tag& task, int outcome, int reportStatus, nlohmann::json report,
                const char* keySuffix) {
  db::Database& db = db::Handle();
  // Both updates match on task id and version, so the same task id sent with another version has
  // its own row.
  db.Write("record the task's outcome", "update task_record set status = ? where id = ? and version = ?",
           {std::int64_t{outcome}, task.TaskId, task.Version});
  // Only a NeedReport of exactly 1 sends a report; any other value stops after the status update.
  if (task.NeedReport != 1) return;
  report["status"] = reportStatus;
  // Example: reportStatus 1 gives "status":1 with "isDB":"1"; reportStatus 2 gives "status":2 and
  // no isDB.
  if (reportStatus == 1) report["isDB"] = "1";
  PublishReport(conn, report, boot::Setting("Sn") + keySuffix);
  // The row is marked reported even when publishing over a connection failed, because
  // PublishReport only logs that failure.
  db.Write("mark the task reported", "update task_record set report_status = 1 where id = ? and version = ?",
           {task.TaskId, task.Version});
}

void InitCheckReportHandle(const Conn& conn, const std::string& benchmark, const std::string& taskId) {
  nlohmann::json request = boot::GetVendorInterfaceMap();
  request["Timestamp"] = utils::UnixNow();
  request["Benchmark"] = benchmark;
  request["BenchmarkTaskId"] = taskId;
  std::string text = utils::JsonText(request);
  log::Info("report for publish business, content is ", text);
  // The retry count grows only on publish failures; waits while not idle are not counted, and
  // neither loop has a limit.
  for (int retries = 0;;) {
    // While a business runs, the idle flag is checked again every 60 seconds.
    if (!IsIdle()) {
      utils::Sleep(std::chrono::seconds(60));
      continue;
    }
    utils::Error e;
    // Without a connection e stays empty, so the first idle pass ends the loop.
    if (conn)
      e = conn->Publish(text, "agent.request.business");
    else
      msgq::Publish(text, "agent.request.business");
    if (e) {
      ++retries;
      log::Error("report for publish business error,reTry times: ", retries);
      utils::Sleep(std::chrono::seconds(30));
      continue;
    }
    break;
  }
  log::Info("report for publish business success");
}

}  // namespace agent::publish
