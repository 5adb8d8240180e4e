#include "publish/command_task.hpp"

#include <gtest/gtest.h>

#include "boot/settings.hpp"
#include "db/reporting_fixture.hpp"
#include "msgq/outbound.hpp"
#include "publish/idle_flag.hpp"
#include "publish/tag_store.hpp"
#include "support/scaled_clock.hpp"
#include "support/wait.hpp"
#include "utils/json_text.hpp"

namespace agent::publish {
namespace {

using nlohmann::json;

class CommandTaskTest : public db::ReportingFixture {
 protected:
  void SetUp() override {
    ReportingFixture::SetUp();
    testing::WriteFile(dir / "extra_cfg", "a=b\n");
  }
  void TearDown() override {
    utils::SetClock(nullptr);
    DbFixture::TearDown();
  }

  db::Tag Shell(const std::string& line) {
    db::Tag t;
    t.Id = "cmd";
    t.Sn = "SN1";
    t.Type = "command";
    t.Signal = "run";
    t.TaskId = "task-" + std::to_string(++serial);
    t.Version = "1";
    t.NeedReport = 1;
    t.Fanout = "f";
    t.Name = line;
    return t;
  }
  // A packaged script: any package field makes it one; no "publish" in the signal, no fetch.
  db::Tag Script(const std::string& body, const std::string& param) {
    db::Tag t = Shell(dir / ("script-" + std::to_string(serial + 1) + ".sh"));
    testing::WriteFile(t.Name, "#!/bin/sh\n" + body);
    t.DeployMd5 = "0123456789abcdef0123456789abcdef";
    t.Param = param;
    return t;
  }
  // The next report under key, or an empty object.
  json Report(const std::string& key = "SN1.agent.publish.command.report.v1") {
    while (auto m = msgq::AmqpOutbound().GetFor(std::chrono::seconds(5)))
      if (m->Key == key) return json::parse(m->Payload);
    return json::object();
  }
  std::int64_t RowStatus(const db::Tag& t, const char* column = "status") {
    auto rows = Rows("select * from task_record where id = '" + t.TaskId + "'");
    return rows.empty() ? -1 : rows.front().Int(column);
  }

  int serial = 0;
};

TEST_F(CommandTaskTest, ShellCommandsReportTheirOutcome) {
  struct Case {
    std::string line, packtype;
    int status, exitCode;
    std::string result;
  };
  std::vector<Case> cases = {
      {"echo hi", "", 1, 0, "hi"},
      {"printf 'b\\n\\n\\n'", "", 1, 0, "b"},  // every trailing line feed goes
      {"printf a >&2; printf 'b\\n'; exit 1", "", 2, 1, "a - b\n"},
      {"kill -9 $$", "", 2, 0, " - "},            // a signal: exit code 0, still a failure
      {"echo hi", "iot", 2, 2, ""},              // /system/bin/sh is not on this box: cannot start
  };
  for (const auto& c : cases) {
    boot::MutableSettingsMap()["packtype"] = c.packtype;
    db::Tag t = Shell(c.line);
    commandHandler(nullptr, t);
    json r = Report();
    EXPECT_EQ(r.value("status", -1), c.status) << c.line;
    EXPECT_EQ(r.value("exitCode", -1), c.exitCode) << c.line;
    EXPECT_EQ(r.value("result", "?"), c.result) << c.line;
    EXPECT_EQ(r.contains("isDB"), c.status == 1) << c.line;
    EXPECT_EQ(r.value("extra_cfg", ""), "a=b");
    EXPECT_EQ(r.value("fanout", ""), "f");
    EXPECT_EQ(r.value("taskId", ""), t.TaskId);
    EXPECT_EQ(r.value("Mode", ""), "x86");
    EXPECT_EQ(RowStatus(t), c.status) << c.line;
    EXPECT_EQ(RowStatus(t, "report_status"), 1);
  }
}

TEST_F(CommandTaskTest, ScriptsRunWithTheirArgumentUnderTheirTimeLimit) {
  utils::SetClock(std::make_shared<testing::ScaledClock>(60));  // 60 s limits take one
  struct Case {
    std::string body, param;
    int status, exitCode;
    std::string result;
    bool ran;
  };
  std::vector<Case> cases = {
      {"echo \"got $1\"", R"({"timeout":"abc"})", 1, 0, R"(got {"timeout":"abc"})", true},
      {"echo ran > \"$0.ran\"; sleep 30", R"({"timeout":"60"})", 2, 0, "60 seconds timeout", true},
      {"echo ran > \"$0.ran\"", R"({"timeout":60})", 2, 2, "", false},  // must be a string: nothing runs
      {"sleep 5", R"({"timeout":"-1"})", 2, 0, "-1 seconds timeout", true},
      {"echo long", R"({"timeout":"10000000000"})", 1, 0, "long", true},  // kept to a year, no overflow
      {"echo \"[$1]\"", "", 1, 0, "[]", true},  // the argument is passed even when empty
  };
  for (const auto& c : cases) {
    db::Tag t = Script(c.body, c.param);
    commandHandler(nullptr, t);
    json r = Report();
    EXPECT_EQ(r.value("status", -1), c.status) << c.param;
    EXPECT_EQ(r.value("exitCode", -1), c.exitCode) << c.param;
    EXPECT_EQ(r.value("result", "?"), c.result) << c.param;
    if (c.body.find(".ran") != std::string::npos) {
      if (c.ran) testing::WaitUntil([&] { return testing::Exists(t.Name + ".ran"); }, std::chrono::seconds(5));
      EXPECT_EQ(testing::Exists(t.Name + ".ran"), c.ran) << c.param;
    }
  }
}

TEST_F(CommandTaskTest, FilesTheTaskHandsOverAndNothingRuns) {
  boot::MutableFacts().rootDir = dir.path();
  db::Tag ip = Shell("touch " + (dir / "ran"));
  ip.Signal = "downloadIP";
  ip.Param = "10.0.0.1\n";
  commandHandler(nullptr, ip);
  EXPECT_EQ(testing::ReadFile(dir / "downloadIP"), "10.0.0.1\n");
  EXPECT_EQ(Report().value("status", -1), 1);

  db::Tag config = Shell(dir / "conf.json");
  config.Signal = "writeConfig";
  config.Param = R"({"x":1})";
  commandHandler(nullptr, config);
  EXPECT_EQ(testing::ReadFile(dir / "conf.json"), R"({"x":1})");
  EXPECT_EQ(Report().value("status", -1), 1);

  config.Name = dir / "missing/conf.json";
  commandHandler(nullptr, config);
  json failed = Report();
  EXPECT_EQ(failed.value("status", -1), 2);
  EXPECT_EQ(failed.value("exitCode", -1), 2);
  EXPECT_FALSE(testing::Exists(dir / "ran"));
}

TEST_F(CommandTaskTest, ReportTaskResendsStoredBusinessReports) {
  db::Tag stored;
  stored.Id = "b7";
  stored.Sn = "SN1";
  stored.Version = "7.0";
  stored.Type = "business";
  stored.Signal = "start";
  stored.BusinessId = 7;
  stored.VersionId = 70;
  EXPECT_FALSE(syncTagDB(stored));
  const std::int64_t created = Rows("select create_time from tag").at(0).Int("create_time");
  db::Tag t = Shell("");
  t.Id = "reportTask";
  t.NeedReport = 0;
  t.Param = R"({"businessIds":[7,8]})";
  commandHandler(nullptr, t);
  const std::string key = "SN1.agent.publish.business.report.v1";
  std::vector<json> reports = {Report(key), Report(key)};
  std::sort(reports.begin(), reports.end(), [](const json& a, const json& b) { return a["businessId"] > b["businessId"]; });
  EXPECT_EQ(reports[0]["tag"], "b7");
  EXPECT_EQ(reports[0]["TimeStamp"], created);
  EXPECT_EQ(reports[0]["versionId"], 70);
  EXPECT_EQ(reports[0]["signal"], "start");
  EXPECT_EQ(reports[1]["tag"], "");  // no row: an empty record
  for (const auto& r : reports) {
    EXPECT_EQ(r["status"], 1);
    EXPECT_EQ(r["isDB"], "1");
    EXPECT_EQ(r["exitCode"], 0);
    EXPECT_EQ(r["taskId"].get<std::string>().size(), 32u);
    EXPECT_EQ(r["taskId"].get<std::string>()[8], '-');
    EXPECT_FALSE(r.contains("fanout"));
  }
  EXPECT_EQ(RowStatus(t), 1);
  EXPECT_EQ(RowStatus(t, "report_status"), 0);  // no report of its own was asked for

  t.TaskId = "bad";
  t.Param = R"({"businessIds":[1.5]})";
  commandHandler(nullptr, t);
  EXPECT_EQ(RowStatus(t), 2);
}

TEST_F(CommandTaskTest, EnableAskAsksForBusinessesWithTheCommandsOutput) {
  boot::MutableFacts().rootDir = dir.path();
  SetIdle(true);
  db::Tag t = Shell("echo bench-42");
  t.Id = "enableAsk";
  t.Param = "ask=1";
  commandHandler(nullptr, t);
  EXPECT_EQ(testing::ReadFile(dir / "enableAsk"), "ask=1");
  json request = Report("agent.request.business.v1");
  EXPECT_EQ(request.value("Benchmark", ""), "bench-42");
  EXPECT_EQ(request.value("BenchmarkTaskId", ""), t.TaskId);
  EXPECT_EQ(request.value("Sn", ""), "SN1");
  EXPECT_NEAR(request.value("Timestamp", 0LL), utils::UnixNow(), 5);
}

}  // namespace
}  // namespace agent::publish
