/*
 * Restarts business units from their stored tag rows, one at a time. Selected picks the rows, and
 * each row's files are downloaded if needed. Its script is then run to completion with the stored
 * parameters, and a report built by RestartReport is published under the box's business key. Rows
 * whose stored operation is stop-like are written back as status 2, whatever the run's outcome.
 */
#include "publish/restart_businesses.hpp"

#include "boot/settings.hpp"
#include "db/database.hpp"
#include "log/log.hpp"
#include "publish/tag_store.hpp"
#include "publish/task_results.hpp"
#include "utils/clock.hpp"
#include "utils/command.hpp"
#include "utils/json_text.hpp"
#include "utils/uuid.hpp"

namespace agent::publish {

namespace {

// The operation the row was last brought to; "publish" unless its parameters name another.
std::string StoredOperation(const std::string& param) {
  // Parameters that are not a JSON object, or that lack a non-empty text "signal", count as
  // "publish": {"signal":"stop"} gives "stop", while {"signal":3} gives "publish".
  auto params = utils::ParseJsonObject(param);
  if (!params) return "publish";
  auto it = params->find("signal");
  // A signal that is not text counts as none.
  if (it == params->end() || !it->is_string() || it->get<std::string>().empty()) return "publish";
  return it->get<std::string>();
}

bool StopLike(const std::string& op) { return op == "stop" || op == "clean" || op == "remove"; }

std::vector<db::Tag> Selected(const std::string& unit) {
  const std::string sn = boot::Setting("Sn");
  // Only rows with status 0 or 1 are chosen. An empty unit also excludes the "agent" name, the
  // "network" unit and ids ending in "-once"; a named unit only excludes versions ending in it.
  return unit.empty() ? QueryTags(
                            "select * from tag where type = 'business' and (status = 1 or status = 0) and "
                            "name <> 'agent' and id <> 'network' and id not like '%-once' and version not "
                            "like '%-once' and sn = ?",
                            {sn})
                      : QueryTags(
                            "select * from tag where type = 'business' and (status = 1 or status = 0) and "
                            "id = ? and version not like '%-once' and sn = ?",
                            {unit, sn});
}

}  // namespace

nlohmann::json RestartReport(const db::Tag& row) {
  db::Tag fresh = row;
  // A fresh task id, the first 32 characters of a new UUID, replaces the row's own.
  fresh.TaskId = utils::NewUuid().substr(0, 32);
  nlohmann::json report = ResultReport(fresh);
  report["isDB"] = "1";
  return report;
}

void CheckSql2RestartAllBusiness(const Conn& conn, const std::string& unit, int lastExitCode) {
  log::Info("CheckSql2RestartAllBusiness");
  const std::string key = boot::Setting("Sn") + kBusinessReportKey;
  for (db::Tag& row : Selected(unit)) {
    // find matches "-once" anywhere, while the query's LIKE matches it only at the end, so this
    // also skips ids or versions that contain it elsewhere.
    if (row.Id.find("-once") != std::string::npos || row.Version.find("-once") != std::string::npos) continue;
    if (utils::Error e = row.CheckAndDownload()) {
      log::Error("fail to CheckAndDownload", e);
      continue;
    }
    if (!row.Param.empty()) log::Info("DockerParamStr:", nlohmann::json(row.Param).dump());
    const std::string op = StoredOperation(row.Param);
    nlohmann::json report = RestartReport(row);
    report["exitCodeLast"] = lastExitCode;

    utils::Command cmd = utils::CmdScript(row.Name, {row.Param});
    cmd.SetStdout(utils::Command::Output::Capture);
    if (utils::Error e = cmd.Start()) {
      log::Error("run business failed, business is ", row.Name, ", err is ", e);
      report["signal"] = "reboot_failed";
      report["exitCode"] = 3;
      report["status"] = 2;
      PublishReport(conn, report, key);
      continue;
    }
    log::Info("waiting...", row.Id, row.Name, row.Param);
    auto status = cmd.Wait();
    if (!status) log::Error("", status.error());
    // Without a wait status the run counts as failed with exit code 0.
    const int word = status ? *status : -1;
    // The exit code is the high byte of the wait status. A status of 512 gives exit code 2 and a
    // non-zero word, so the report says "reboot_failed" with status 2.
    const int exitCode = status ? (*status >> 8) : 0;
    if (word != 0) {
      log::Error("exit message", cmd.Stderr(), "-", cmd.Stdout());
      log::Error("exitCode", exitCode, " fail to start from sql ", row.Id);
    } else {
      log::Info("exitCode", 0, " success to start from sql ", row.Id);
    }
    // Stop-like rows get status 2 and the current time, and their report carries the operation
    // itself as the signal even when the script failed.
    if (StopLike(op))
      db::Handle().Write("record a restarted business",
                         "update tag set param = ?, status = ?, create_time = ? where id = ? and sn = ?",
                         {row.Param, std::int64_t{2}, utils::UnixNow(), row.Id, boot::Setting("Sn")});
    report["signal"] = StopLike(op) ? op : (word == 0 ? "reboot_success" : "reboot_failed");
    report["exitCode"] = exitCode;
    report["status"] = word == 0 ? 1 : 2;
    PublishReport(conn, report, key);
  }
}

}  // namespace agent::publish
