#include "publish/business_task.hpp"

#include "db/database.hpp"
#include "log/log.hpp"
#include "publish/tag_store.hpp"
#include "publish/task_results.hpp"
#include "utils/clock.hpp"
#include "utils/command.hpp"
#include "utils/go.hpp"
#include "utils/json_text.hpp"
#include "utils/process_kill.hpp"

namespace agent::publish {

namespace {

// Ends the handler through a failure whose line is already written.
struct BusinessFailed {};

bool IsDial(const std::string& signal) { return signal == "addDial" || signal == "modDial" || signal == "delDial"; }

void RunScript(db::Tag& task, unsigned& word) {
  InsertTaskRecord(task);
  if (task.Signal.empty()) return;
  utils::KillAll(task.Name);
  if (utils::Error e = task.CheckAndDownload()) log::Panic(task.Id, "down load file failed ,err is ", e);
  log::Info(task.Id, "DockerParamStr:", nlohmann::json(task.Param).dump());
  utils::Command cmd = utils::CmdScript(task.Name, {task.Param});
  cmd.SetStdout(utils::Command::Output::Capture);
  if (utils::Error e = cmd.Start()) log::Panic(task.Id, e.Text());
  log::Info(task.Id, "waiting...");
  auto status = cmd.Wait();
  if (!status) {
    log::Error(task.Id, status.error().Text());
    throw BusinessFailed{};
  }
  word = static_cast<unsigned>(*status);
  if (word != 0) log::Panic(task.Id, "err output:", cmd.Stderr(), "-", cmd.Stdout());
}

// Takes out the members that are not to be stored or reported; returns the restart choice
// of a network publish ("1" unless the parameters say otherwise).
std::string TrimParams(db::Tag& task) {
  auto params = utils::ParseJsonObject(task.Param);
  if (!params) {
    log::Error(task.Id, "fail to Unmarshal", params.error());
    return "1";
  }
  const char* member = task.Id == "network" ? "is_restart_business" : "newid";
  auto it = params->find(member);
  if (it == params->end() || !it->is_string()) return "1";
  std::string value = it->get<std::string>();
  params->erase(it);
  task.Param = utils::JsonText(*params);
  return task.Id == "network" ? value : "1";
}

// Puts the unit's row back as it was before the task. A unit that had no row loses the one
// the task added, instead of gaining a row without identifier.
void RestoreRow(const db::Tag& task) {
  if (task.BackupTag->Id.empty()) {
    db::Handle().Write("drop the row a failed task added", "delete from tag where id = ? and sn = ?",
                       {task.Id, task.Sn});
    return;
  }
  (void)syncTagDB(*task.BackupTag);
}

}  // namespace

void businessHandler(Conn conn, db::Tag task) {
  unsigned word = 0;
  bool failed = false;
  try {
    RunScript(task, word);
  } catch (const log::PanicError&) {
    failed = true;
  } catch (const BusinessFailed&) {
    failed = true;
  } catch (const std::exception& e) {
    log::Error(task.Id, "business task failed:", e.what());
    failed = true;
  }
  endingPublishBusiness(conn, task, word, failed);
}

// Saves the outcome of a successful task in the unit's row. A row that cannot be written
// (or was never written) is an error: the box would forget what runs.
static utils::Error SaveSuccess(const db::Tag& task) {
  bool stopped = task.Signal == "stop" || task.Signal == "clean" || task.Signal == "remove";
  db::Database& db = db::Handle();
  if (utils::Error e = db.Exec("update tag set param = ?, status = ?, create_time = ? where id = ? and sn = ?",
                               {task.Param, std::int64_t{stopped ? 2 : 1}, utils::UnixNow(), task.Id, task.Sn}))
    return e;
  auto row = db.Query("select fk_id from tag where id = ? and sn = ?", {task.Id, task.Sn});
  if (!row) return row.error();
  if (row->empty()) return utils::Error("the unit's row could not be written");
  return utils::Error();
}

void endingPublishBusiness(const Conn& conn, db::Tag& task, unsigned& word, bool failed) {
  if (failed && word == 0) word = kFailedWithoutProcess;
  const int exitCode = static_cast<int>(word >> 8);
  std::string restart = TrimParams(task);
  const bool network = task.Id == "network";
  bool saveFailed = false;
  if (!failed && !(network && IsDial(task.Signal))) {
    if (utils::Error e = SaveSuccess(task)) {
      log::Error(task.Id, "business ran, but its row was not saved:", e);
      saveFailed = true;
    }
  }
  nlohmann::json report = ResultReport(task);
  report["fanout"] = task.Fanout;
  report["exitCode"] = exitCode;
  FinishTask(conn, task, failed || saveFailed ? 2 : 1, word != 0 || saveFailed ? 2 : 1, report, kBusinessReportKey);

  const TaskHandlers& handlers = Handlers();
  if (!failed) {
    log::Info(task.Id, "exitCode", exitCode, " business success!!");
    if (!saveFailed && network && task.Signal == "publish" && restart == "1") handlers.restartBusinesses(conn, "", 0);
  } else {
    log::Error(task.Id, "exitCode", exitCode, " business failed!!");
    if (task.BackupTag) {
      RestoreRow(task);
      if (network && task.Signal == "publish")
        handlers.restartNetworkAndBusinesses(conn, exitCode);
      else
        handlers.restartBusinesses(conn, task.Id, exitCode);
    }
  }
  utils::Go([report = handlers.reportAllContainers, flag = task.Signal == "stop" ? 0 : 1] { report(flag); });
}

}  // namespace agent::publish
