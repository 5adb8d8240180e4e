/*
 * Turns the daemon's lifecycle event into reports. agentHandle reads a one-character "Agent" code
 * and sends an error report for a start, restart or recovery. For an update's outcome it instead
 * finishes the task_record row and publishes an update report, and on success it also records the
 * agent's own tag row. Reports are published from background tasks, so the caller never waits for
 * the transports.
 */
#include "report/lifecycle_events.hpp"

#include "boot/settings.hpp"
#include "db/database.hpp"
#include "log/log.hpp"
#include "msgq/outbound.hpp"
#include "publish/idle_flag.hpp"
#include "publish/task_results.hpp"
#include "utils/clock.hpp"
#include "utils/go.hpp"
#include "utils/json_text.hpp"

namespace agent::report {

namespace {

void PublishLater(const nlohmann::json& report, const std::string& key) {
  // The text is built before the task starts, so the task does not depend on report or key
  // afterwards.
  utils::Go([text = utils::JsonText(report), key] { msgq::Publish(text, key); });
}

}  // namespace

void SendErrorReport(int flag, const std::string& message, bool stamped) {
  nlohmann::json report = publish::ErrorReport(flag, message);
  if (stamped) report["TimeStamp"] = utils::UnixNow();
  PublishLater(report, "agent.report.error");
}

namespace {

// A member that is missing or not a string reads as empty.
std::string Text(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

nlohmann::json UpdateReport(const nlohmann::json& body, int status) {
  nlohmann::json report = boot::GetVendorInterfaceMap();
  for (const char* key : {"taskId", "tag", "signal", "version"}) report[key] = Text(body, key);
  // Either spelling is accepted; when both are numbers, the later "BusinessId" wins.
  for (const char* key : {"businessId", "BusinessId"})
    if (auto it = body.find(key); it != body.end() && it->is_number()) report["businessId"] = it->get<std::int64_t>();
  if (auto it = body.find("versionId"); it != body.end() && it->is_number())
    report["versionId"] = it->get<std::int64_t>();
  for (const char* key : {"fanout", "dockerParamStr"})
    if (auto it = body.find(key); it != body.end() && it->is_string()) report[key] = *it;
  report["status"] = status;
  // Update reports always carry "isDB" "1", whatever the status.
  report["isDB"] = "1";
  return report;
}

void FinishUpdate(const nlohmann::json& body, int status) {
  db::Database& db = db::Handle();
  const std::string taskId = Text(body, "taskId"), version = Text(body, "version");
  // The row is matched by the event's taskId and version; a missing member matches an empty
  // string.
  db.Write("update outcome of the task record", "update task_record set status = ? where id = ? and version = ?",
           {std::int64_t{status}, taskId, version});
  PublishLater(UpdateReport(body, status), "agent.report.agentUpdate");
  // The row is marked reported once the publish has been handed to a background task, before that
  // task has run.
  db.Write("mark the update reported", "update task_record set report_status = 1 where id = ? and version = ?",
           {taskId, version});
}

void RecordNewAgent(const nlohmann::json& body) {
  db::Database& db = db::Handle();
  const std::string tag = Text(body, "tag"), sn = boot::Setting("Sn");
  std::string name;
  // A row counts as present only when it stores a non-empty name; an empty stored name leads to an
  // insert.
  if (auto rows = db.Query("select name from tag where id = ? and sn = ?", {tag, sn}); rows && !rows->empty())
    name = rows->front().Text("name");
  if (!name.empty())
    db.Write("record the agent's new version",
             "update tag set version = ?,name = ?,param = ?,status = ?,checksum = ?, type = ? where id = ? and sn = ?",
             {Text(body, "version"), Text(body, "imageAddr"), Text(body, "dockerParamStr"), std::int64_t{1},
              Text(body, "imageSum"), std::string("agent"), tag, sn});
  else
    db.Write(
        "record the agent's first version",
        "insert into tag(id, sn, version , name, checksum, type, status, create_time) values(?, ?, ?, ?, ?, ?, ?, ?)",
        {tag, sn, Text(body, "version"), std::string("agent"), Text(body, "imageSum"), std::string("agent"),
         std::int64_t{1}, utils::UnixNow()});
}

}  // namespace

void agentHandle(const std::string& body) {
  auto event = utils::ParseJsonObject(body);
  if (!event) {
    log::Error(" agenthandle failed, msg is ", body);
    // An event that is not a JSON object is logged and sets the idle flag; a readable event leaves
    // the flag as it is.
    publish::SetIdle(true);
    return;
  }
  const std::string code = Text(*event, "Agent");
  // A missing, empty or longer code is ignored, as is any single character other than 0 to 4.
  if (code.size() != 1) return;
  switch (code[0]) {
    case '0':
      log::Info("agent start !!");
      // Only the first-start report goes out without a "TimeStamp".
      SendErrorReport(0, "agent首次启动（系统启动300秒内）！", false);
      break;
    case '1':
      log::Info("agent update success !!");
      // The agent's tag row is written before the task record is finished.
      RecordNewAgent(*event);
      FinishUpdate(*event, 1);
      break;
    case '2':
      log::Error("agent update failed !!");
      FinishUpdate(*event, 2);
      break;
    case '3':
      log::Error("agent restart !!");
      SendErrorReport(3, "agent重启！", true);
      break;
    case '4':
      log::Error("agent recover !!");
      SendErrorReport(4, "agent连续重启30次，备份还原启动！", true);
      break;
    default:
      break;
  }
}

}  // namespace agent::report
