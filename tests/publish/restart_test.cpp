/*
 * Tests how stored units are restarted: businesses run again from their stored rows, a network
 * unit runs first and may be retried, and plugins start under watch. Each unit is stored as a
 * small shell script that records the argument it was run with. The fake clock records pauses in
 * place of waiting, and reports are drained from the AMQP outbound queue and grouped by routing
 * key and tag. TearDown kills any plugin process still recorded and stops the plugin watchers, so
 * no process outlives a test.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "db/reporting_fixture.hpp"
#include "msgq/outbound.hpp"
#include "publish/idle_flag.hpp"
#include "publish/plugin_status_map.hpp"
#include "publish/restart_businesses.hpp"
#include "publish/restart_network.hpp"
#include "publish/restart_plugins.hpp"
#include "publish/tag_store.hpp"
#include "support/scaled_clock.hpp"
#include "utils/clock.hpp"

namespace agent::publish {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class RestartTest : public db::ReportingFixture {
 protected:
  void SetUp() override {
    ReportingFixture::SetUp();
    // Installed process-wide, so every pause the restart code takes lands in clock->Sleeps();
    // TearDown puts the default back with nullptr.
    clock = std::make_shared<utils::FakeClock>();
    utils::SetClock(clock);
    // Both list files point into this test's directory; the network test writes pppoe.csv there.
    boot::MutableRuntime().dialUpFile = dir / "pppoe.csv";
    boot::MutableRuntime().vlanListFile = dir / "vlans.csv";
  }
  void TearDown() override {
    {
      // Pid 0 is skipped because kill(0, ...) would signal the test's whole process group; each
      // entry is reset to {0, 0} so no later test sees a stale pid.
      std::lock_guard lock(PluginLock());
      for (auto& [unit, status] : PluginStatusMap()) {
        if (status.Pid != 0) ::kill(status.Pid, SIGKILL);
        status = {0, 0};
      }
    }
    // Their watchers end with them; joined here, so none is left when the tests end.
    PluginWatchers().StopCurrent();
    utils::SetClock(nullptr);
    ReportingFixture::TearDown();
  }

  // A stored unit whose script appends its argument to <script>.args and ends with `tail`.
  db::Tag Store(const std::string& id, const std::string& type, int status, const std::string& param,
                const std::string& tail = "exit 0", const std::string& version = "1") {
    db::Tag t;
    t.Id = id;
    // Sn "SN1" matches the "SN1." prefix of businessKey, so this unit's reports use that key.
    t.Sn = "SN1";
    t.Type = type;
    t.Status = status;
    t.Param = param;
    t.Version = version;
    t.BusinessId = 10;
    // A script name of this test's own: the restart stops plugins by name, which must not
    // reach the plugins of tests running beside it.
    t.Name = dir / (type + "/" + id + "/run-" + std::filesystem::path(dir.path()).filename().string() + ".sh");
    // The script appends its first argument and a newline to "<script>.args", so storing alpha
    // with {"a":1} and running it leaves "{\"a\":1}\n" there.
    testing::WriteFile(t.Name, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$0.args\"\n" + tail + "\n");
    // The row must be stored; a true result fails the test.
    EXPECT_FALSE(syncTagDB(t));
    return t;
  }
  // Empty for a unit that never ran, which the checks on the "once" units rely on.
  std::string Args(const db::Tag& t) { return testing::ReadFile(t.Name + ".args"); }
  // Every report handed over so far, by routing key (waits for stragglers a little).
  std::multimap<std::string, json> Reports() {
    std::multimap<std::string, json> out;
    while (auto m = msgq::AmqpOutbound().PollFor(300ms)) out.emplace(m->Key, json::parse(m->Payload));
    return out;
  }
  static std::map<std::string, json> ByTag(const std::multimap<std::string, json>& reports, const std::string& key) {
    std::map<std::string, json> out;
    // Keyed by the report's "tag" field; a later report for the same tag replaces the earlier one.
    for (auto [it, end] = reports.equal_range(key); it != end; ++it) out[it->second["tag"]] = it->second;
    return out;
  }

  std::shared_ptr<utils::FakeClock> clock;
  const std::string businessKey = "SN1.agent.publish.business.report.v1";
};

TEST_F(RestartTest, BusinessesRunAgainFromTheirStoredRows) {
  db::Tag alpha = Store("alpha", "business", 1, R"({"a":1})");
  db::Tag beta = Store("beta", "business", 0, R"({"signal":"clean"})");
  // An id or a version containing "once" keeps the unit from running again, as the empty Args
  // checks below show.
  db::Tag once = Store("gamma-once", "business", 1, "{}");
  db::Tag onceVersion = Store("delta", "business", 1, "{}", "exit 0", "2.0-once");
  db::Tag failing = Store("eps", "business", 1, "not json", "exit 4");
  db::Tag broken = Store("zeta", "business", 1, "{}");
  // The script now names an interpreter that does not exist, which is reported as exit code 3.
  testing::WriteFile(broken.Name, "#!/nonexistent/interpreter\n", 0755);
  db::Tag gone = Store("gone", "business", 1, "{}");
  std::filesystem::remove(gone.Name);  // not fetchable: not run, not reported

  CheckSql2RestartAllBusiness(nullptr, "", 0);
  auto reports = ByTag(Reports(), businessKey);
  EXPECT_EQ(Args(alpha), "{\"a\":1}\n");
  EXPECT_EQ(Args(once), "");
  EXPECT_EQ(Args(onceVersion), "");
  // Four reports, from alpha, beta, eps and zeta; the two "once" units and gone send none.
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports["alpha"]["signal"], "reboot_success");
  EXPECT_EQ(reports["alpha"]["status"], 1);
  EXPECT_EQ(reports["alpha"]["isDB"], "1");
  EXPECT_EQ(reports["alpha"]["exitCodeLast"], 0);
  EXPECT_FALSE(reports["alpha"].contains("fanout"));
  // beta was stored with status 0 and its own "signal": the report keeps that signal, and its row
  // ends with status 2.
  EXPECT_EQ(reports["beta"]["signal"], "clean");
  EXPECT_EQ(StoredTag("beta", "SN1").Status, 2);
  EXPECT_EQ(reports["eps"]["signal"], "reboot_failed");  // parameters that are not JSON: "publish"
  EXPECT_EQ(reports["eps"]["exitCode"], 4);
  EXPECT_EQ(reports["eps"]["status"], 2);
  EXPECT_EQ(reports["eps"]["isDB"], "1");
  EXPECT_EQ(reports["zeta"]["exitCode"], 3);
  EXPECT_EQ(reports["zeta"]["status"], 2);

  // One unit, after its task failed with exit code 7.
  CheckSql2RestartAllBusiness(nullptr, "alpha", 7);
  reports = ByTag(Reports(), businessKey);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports["alpha"]["exitCodeLast"], 7);
}

TEST_F(RestartTest, TheNetworkRunsFirstWithItsListThenTheBusinesses) {
  // The file's content is expected to reach the network unit's parameters as pppoe_info.
  testing::WriteFile(dir / "pppoe.csv", "abc");
  // Fails on its first run, succeeds on the second.
  db::Tag network = Store("network", "business", 1,
                          R"({"network_mode":"4","pppoe_info":"","is_restart_business":"0","x":1})",
                          "[ -f \"$0.tried\" ] && exit 0; touch \"$0.tried\"; exit 1");
  db::Tag alpha = Store("alpha", "business", 1, "{}");
  // Cleared first, so the check at the end shows the restart sets the flag again.
  SetIdle(false);
  CheckSql2RestartAllNetworkAndBusiness(nullptr, 9);
  // is_restart_business is dropped and the other keys are kept.
  const std::string expected = R"({"network_mode":"4","pppoe_info":"YWJj","x":1})";
  EXPECT_EQ(Args(network), expected + "\n" + expected + "\n");
  // A single 30 s pause, between the failed first run and the retry.
  EXPECT_EQ(clock->Sleeps(), std::vector<utils::Duration>{30s});
  auto reports = ByTag(Reports(), businessKey);
  EXPECT_EQ(reports["network"]["signal"], "reboot_success");
  EXPECT_EQ(reports["network"]["dockerParamStr"], expected);
  // The exit code passed in goes to the network report only; alpha reports 0.
  EXPECT_EQ(reports["network"]["exitCodeLast"], 9);
  EXPECT_EQ(reports["alpha"]["exitCodeLast"], 0);
  EXPECT_TRUE(IsIdle());
  EXPECT_EQ(StoredTag("network", "SN1").Param, network.Param);  // the rewrite is not stored
}

TEST_F(RestartTest, ANetworkThatFailsTwiceHoldsTheBusinessesBackOnlyWhereTheyNeedIt) {
  Store("network", "business", 1, R"({"network_mode":"3","pppoe_info":"keep"})", "exit 5");
  db::Tag alpha = Store("alpha", "business", 1, "{}");
  for (const char* mode : {"x86", "arm64"}) {
    // The Mode setting decides whether businesses run after a network that failed twice: x86 holds
    // alpha back, arm64 runs it.
    boot::MutableSettingsMap()["Mode"] = mode;
    SetIdle(false);
    CheckSql2RestartAllNetworkAndBusiness(nullptr, 0);
    auto reports = ByTag(Reports(), businessKey);
    EXPECT_EQ(reports["network"]["signal"], "reboot_failed") << mode;
    EXPECT_EQ(reports["network"]["exitCode"], 5);
    EXPECT_EQ(reports["network"]["status"], 2);
    EXPECT_EQ(reports["network"]["dockerParamStr"], R"({"network_mode":"3","pppoe_info":"keep"})");  // no list file
    EXPECT_EQ(reports.contains("alpha"), std::string(mode) == "arm64") << mode;
    EXPECT_TRUE(IsIdle());
  }
}

TEST_F(RestartTest, StoredPluginsStartUnderWatchAndMissingOnesAreReported) {
  utils::SetClock(std::make_shared<testing::ScaledClock>(60));  // the hourly retry stays an hour away
  msgq::SetReady(true);
  // Each script execs a 30 s sleep, so its process is still alive when its pid is checked.
  db::Tag p1 = Store("p1", "plugin", 1, "one", "exec sleep 30");
  db::Tag p2 = Store("p2", "plugin", 1, "two", "exec sleep 30");
  // Neither the unit named "agent" nor the one with status 2 is started.
  db::Tag agent = Store("agent", "plugin", 1, "", "exec sleep 30");
  db::Tag stopped = Store("p3", "plugin", 2, "", "exec sleep 30");
  CheckSql2RestartAllPlugin(nullptr, "");
  auto reports = ByTag(Reports(), businessKey);
  ASSERT_EQ(reports.size(), 2u);
  for (const char* unit : {"p1", "p2"}) {
    EXPECT_EQ(reports[unit]["signal"], "reboot_success");
    EXPECT_EQ(reports[unit]["exitCode"], 0);
    EXPECT_EQ(reports[unit]["isDB"], "1");
    EXPECT_EQ(PluginStatusOf(unit).Status, 1);
    // Signal 0 checks only that the recorded pid names a live process.
    EXPECT_EQ(::kill(PluginStatusOf(unit).Pid, 0), 0);
  }
  EXPECT_EQ(PluginStatusOf("agent").Status, 0);
  EXPECT_EQ(PluginStatusOf("p3").Status, 0);

  CheckSql2RestartAllPlugin(nullptr, "p1");  // already running under watch
  EXPECT_TRUE(Reports().empty());

  db::Tag missing = Store("p4", "plugin", 1, "");
  std::filesystem::remove(missing.Name);
  // A plugin whose script is missing gets a business report with exit code 3, plus an error report
  // and a plugin request, both with Flag 6.
  CheckSql2RestartAllPlugin(nullptr, "p4");
  auto all = Reports();
  EXPECT_EQ(ByTag(all, businessKey)["p4"]["exitCode"], 3);
  for (const char* key : {"agent.report.error.v1", "agent.report.askForPlugin.v1"}) {
    auto [it, end] = all.equal_range(key);
    ASSERT_NE(it, end) << key;
    EXPECT_EQ(it->second["Flag"], 6);
    EXPECT_EQ(it->second["Msg"], "p4 启动失败 file not found");
  }
}

}  // namespace
}  // namespace agent::publish
