/*
 * Brings the box's network business back from its stored row. Once the network is up, or on boxes
 * whose businesses do not wait for it, the other businesses are restarted through
 * CheckSql2RestartAllBusiness. The stored parameters are rewritten before the run: the VLAN or
 * dial-up list file is embedded as base64, and the business-task steering key is dropped. Each
 * network outcome is published as a restart report, and the idle flag is given back whatever
 * happens.
 */
#include "publish/restart_network.hpp"

#include <fstream>
#include <iterator>

#include "boot/settings.hpp"
#include "db/database.hpp"
#include "log/log.hpp"
#include "publish/idle_flag.hpp"
#include "publish/restart_businesses.hpp"
#include "publish/tag_store.hpp"
#include "publish/task_results.hpp"
#include "utils/base64.hpp"
#include "utils/clock.hpp"
#include "utils/command.hpp"
#include "utils/go.hpp"
#include "utils/json_text.hpp"
#include "utils/retry.hpp"

namespace agent::publish {

namespace {

db::Tag StoredNetwork() {
  auto rows = QueryTags("select * from tag where type = 'business' AND status = 1 AND id = 'network' and sn = ?",
                        {boot::Setting("Sn")});
  // When there is no running "network" row, an empty tag comes back and the rest of the sequence
  // works on that.
  return rows.empty() ? db::Tag{} : rows.front();
}

void ReportNetwork(const Conn& conn, const db::Tag& row, bool ok, int exitCode, int lastExitCode) {
  nlohmann::json report = RestartReport(row);
  report["signal"] = ok ? "reboot_success" : "reboot_failed";
  report["status"] = ok ? 1 : 2;
  report["exitCode"] = exitCode;
  report["exitCodeLast"] = lastExitCode;
  PublishReport(conn, report, boot::Setting("Sn") + kBusinessReportKey);
}

}  // namespace

std::string setPPPoeInfo(const std::string& param) {
  auto params = utils::ParseJsonObject(param);
  if (!params) return param;
  auto mode = params->find("network_mode");
  auto info = params->find("pppoe_info");
  if (mode == params->end() || mode->is_null() || info == params->end() || info->is_null()) return param;
  // A mode that is not text selects no list.
  const auto& rt = boot::Runtime();
  // The mode is compared against JSON strings, so text "3" picks the VLAN list and "4" the dial-up
  // list. A numeric 3, or any other mode, leaves the parameters unchanged.
  std::string file = *mode == "3" ? rt.vlanListFile : (*mode == "4" ? rt.dialUpFile : "");
  if (file.empty()) return param;
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A full read sets eof, so this returns early only when the file could not be opened or reading
  // stopped before its end.
  if (!in.good() && !in.eof()) return param;
  if (bytes.empty()) return param;
  *info = utils::Base64(bytes);
  // The object is re-serialised, so the returned text may differ in layout from the stored text.
  return utils::JsonText(*params);
}

std::string deleteArgs(const std::string& param) {
  auto params = utils::ParseJsonObject(param);
  if (!params) return param;
  params->erase("is_restart_business");
  return utils::JsonText(*params);
}

bool CheckSql2RestartAllNetwork(const Conn& conn, int lastExitCode) {
  log::Info("CheckSql2RestartAllNetwork");
  db::Tag row = StoredNetwork();
  row.Param = deleteArgs(setPPPoeInfo(row.Param));
  if (utils::Error e = row.CheckAndDownload()) {
    log::Error("run network failed", e);
    return false;
  }
  // Two runs, 30 seconds apart; a script that cannot be run at all is not tried again.
  constexpr int kNotRun = 1;
  // A start or wait failure carries code kNotRun, which is fatal, so Retry stops at once. A
  // non-zero exit is retried once after 30 seconds.
  const utils::RetrySchedule schedule{.attempts = 2,
                                      .pause = [](int) { return std::chrono::seconds(30); },
                                      .fatal = [](const utils::Error& e) { return e.Code() == kNotRun; }};
  int exitCode = 0;
  std::string errText, outText;
  utils::Error err = utils::Retry(
      schedule, utils::StopToken{},
      [&](int) -> utils::Error {
        utils::Command cmd = utils::CmdScript(row.Name, {row.Param});
        cmd.SetStdout(utils::Command::Output::Capture);
        if (utils::Error e = cmd.Start()) {
          log::Error("run network failed, business is ", row.Id, ", err is ", e);
          return utils::Error(e.Text(), kNotRun);
        }
        log::Info(row.Id, "waiting...");
        auto status = cmd.Wait();
        if (!status) {
          log::Error("", status.error());
          return utils::Error(status.error().Text(), kNotRun);
        }
        if (*status == 0) return {};
        // exitCode keeps the value from the last failing run, and the final failure report carries
        // it.
        exitCode = *status >> 8;
        errText = cmd.Stderr();
        outText = cmd.Stdout();
        return utils::Error("exit code " + std::to_string(exitCode));
      },
      [&](int runs, const utils::Error&) {
        log::Error("exitCode", exitCode, " fail to start from sql", row.Id, errText, "-", outText, "reTry times: ", runs);
      });
  // A script that could not be run ends the sequence quietly, with no report published.
  if (err.Code() == kNotRun) return false;
  if (err) {
    log::Error("CheckSql2RestartAllNetwork failed , already reTry times: ", schedule.attempts);
    ReportNetwork(conn, row, false, exitCode, lastExitCode);
    return false;
  }
  log::Info("exitCode", 0, " success to start from sql", row.Id);
  ReportNetwork(conn, row, true, 0, lastExitCode);
  return true;
}

void CheckSql2RestartAllNetworkAndBusiness(const Conn& conn, int lastExitCode) {
  try {
    bool networkUp = CheckSql2RestartAllNetwork(conn, lastExitCode);
    // Boxes whose businesses do not depend on the network setup restart them regardless.
    if (networkUp || boot::Setting("Mode").find("arm") != std::string::npos || boot::Setting("Deploy") == "elf") {
      log::Info("After network to restart business...[network support to sleep]");
      CheckSql2RestartAllBusiness(conn, "", 0);
      utils::Go([report = Handlers().reportAllContainers] { report(1); });
    }
  } catch (const std::exception& e) {
    // Business tasks and updates wait for this sequence: it must always end.
    log::Error("restart from the store ended abnormally:", e.what());
  }
  log::Info("startup done");
  // Reached after success, refusal or an exception alike.
  Idle().GiveBack();
}

}  // namespace agent::publish
