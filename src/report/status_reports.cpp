/*
 * Builds and publishes the worker's status messages: a fixed-rate heartbeat under "agent.heart", a
 * one-off initial report, and version reports on a schedule. The initial and version reports start
 * from the vendor interface map and add the running plugins and businesses from DeployedList.
 * HeartBit and VersionReport loop until their stop token is requested, so each holds its calling
 * thread until then.
 */
#include "report/status_reports.hpp"

#include <ctime>

#include "boot/settings.hpp"
#include "boot/startup_facts.hpp"
#include "db/database.hpp"
#include "log/log.hpp"
#include "msgq/outbound.hpp"
#include "publish/tag_store.hpp"
#include "utils/clock.hpp"
#include "utils/json_text.hpp"

namespace agent::report {

namespace {

// Reads the process clock rather than the system's, so an installed fake clock also moves this
// hour; localtime_r applies the local time zone.
int LocalHour() {
  std::time_t t = std::chrono::system_clock::to_time_t(utils::Now());
  std::tm local{};
  localtime_r(&t, &local);
  return local.tm_hour;
}

}  // namespace

nlohmann::json DeployedList(const char* type) {
  nlohmann::json list = nlohmann::json::array();
  for (const db::Vr& vr : publish::RunningVersions(type))
    list.push_back({{"BusinessId", vr.BusinessId}, {"VersionId", vr.VersionId}});
  return list;
}

void HeartBit(const utils::StopToken& stop) {
  const auto clock = utils::GetClock();
  auto next = clock->Monotonic();
  // Each beat is due one period after the previous due time, not after the publish returns: if
  // publishing takes 2 s, the sleep is 298 s; an overrun gives a zero sleep and the next beat goes
  // out at once.
  for (;;) {
    msgq::Publish(boot::Setting("Sn"), "agent.heart");
    next += kHeartbeatPeriod;
    auto left = next - clock->Monotonic();
    if (!stop.SleepFor(left > utils::Duration::zero() ? left : utils::Duration::zero())) return;
  }
}

void InitReport() {
  nlohmann::json report = boot::GetVendorInterfaceMap();
  report["System"] = DeployedList("plugin");
  report["Business"] = DeployedList("business");
  report["Version"] = boot::kAgentVersion;
  std::string text = utils::JsonText(report);
  log::Info("#####InitReport:", text);
  msgq::Publish(text, "agent.report.init");
}

void versionReportEntry(bool later) {
  nlohmann::json report = boot::GetVendorInterfaceMap();
  nlohmann::json plugins = DeployedList("plugin");
  nlohmann::json businesses = DeployedList("business");
  report["Action"] = later ? 0 : 1;
  report["Business"] = businesses;
  report["System"] = plugins;
  std::string text = utils::JsonText(report);
  log::Info("####VersionReport:", text);
  msgq::Publish(text, boot::Setting("Sn") + ".agent.runningVersion.report");
}

void VersionReport(const utils::StopToken& stop) {
  versionReportEntry(false);
  if (!stop.SleepFor(std::chrono::seconds(3600))) return;
  versionReportEntry(true);
  // After the first two reports it wakes every 8 hours and reports only before 10:00 local time,
  // then waits 2 more hours, so the same early window is not hit twice in a row.
  while (stop.SleepFor(std::chrono::seconds(28800))) {
    if (LocalHour() < 10) {
      versionReportEntry(true);
      if (!stop.SleepFor(std::chrono::seconds(7200))) return;
    }
  }
}

}  // namespace agent::report
