#include "publish/business_task.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "db/reporting_fixture.hpp"
#include "publish/business_loop.hpp"
#include "publish/idle_flag.hpp"
#include "publish/tag_store.hpp"
#include "support/wait.hpp"
#include "utils/json_text.hpp"

namespace agent::publish {
namespace {

using nlohmann::json;

class BusinessTaskTest : public db::ReportingFixture {
 protected:
  void SetUp() override {
    ReportingFixture::SetUp();
    boot::MutableRuntime().businessDir = dir / "business";
    SetIdle(true);
    // The container report runs in a task of its own that may outlive the test: the
    // handlers hold the recorder, never the fixture.
    SetTaskHandlers({
        .business = businessHandler,
        .reportAllContainers = [r = recorder](int flag) { r->Record("containers:" + std::to_string(flag)); },
        .restartBusinesses = [r = recorder](Conn, const std::string& tag,
                                            int code) { r->Record("restart:" + tag + ":" + std::to_string(code)); },
        .restartNetworkAndBusinesses = [r = recorder](Conn, int code) {
          r->Record("restart-network:" + std::to_string(code));
        },
    });
  }
  void TearDown() override {
    SetTaskHandlers({});
    ReportingFixture::TearDown();
  }
  struct Recorder {
    std::mutex mu;
    std::vector<std::string> events;
    void Record(const std::string& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    }
    bool EndsWithContainers() {
      std::lock_guard lock(mu);
      return !events.empty() && events.back().starts_with("containers:");
    }
  };
  // What the handlers saw; every task ends with the container report, which runs beside.
  std::vector<std::string> Events() {
    (void)testing::WaitUntil([this] { return recorder->EndsWithContainers(); }, std::chrono::seconds(5));
    std::lock_guard lock(recorder->mu);
    return std::exchange(recorder->events, {});
  }

  // A unit whose script records its argument and exits with `code`.
  db::Tag Unit(const std::string& id, const std::string& signal, const std::string& param, int code = 0) {
    db::Tag t;
    t.Id = id;
    t.Sn = "SN1";
    t.Type = "business";
    t.Signal = signal;
    t.Param = param;
    t.Version = "2";
    t.TaskId = "task-" + id + "-" + signal;
    t.NeedReport = 1;
    t.Name = dir / ("business/" + id + "/run.sh");
    testing::WriteFile(t.Name, "#!/bin/sh\necho \"$1\" > \"$0.args\"\necho out; echo err >&2\nexit " +
                                   std::to_string(code) + "\n");
    return t;
  }
  // Through the business loop, as intake hands it over.
  json Run(db::Tag task) {
    std::string text = utils::JsonText(task.ToJson());
    RunBusiness(Bi{nullptr, TaskMessage(), std::move(task), text});
    while (auto m = msgq::AmqpOutbound().GetFor(std::chrono::seconds(5)))
      if (m->Key == "SN1.agent.publish.business.report.v1") return json::parse(m->Payload);
    return json::object();
  }
  void Existing(const std::string& id, const std::string& version, const std::string& param) {
    db::Tag t = Unit(id, "start", param);
    t.Version = version;
    t.Status = 1;
    EXPECT_FALSE(syncTagDB(t));
  }
  db::Tag Row(const std::string& id) { return StoredTag(id, "SN1"); }

  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

TEST_F(BusinessTaskTest, SuccessfulTasksUpdateTheRow) {
  json r = Run(Unit("b1", "start", R"({"newid":"7","a":1})"));
  EXPECT_EQ(r["status"], 1);
  EXPECT_EQ(r["exitCode"], 0);
  EXPECT_EQ(r["isDB"], "1");
  EXPECT_EQ(r["dockerParamStr"], R"({"a":1})");  // "newid" is neither stored nor reported
  EXPECT_EQ(Row("b1").Param, R"({"a":1})");
  EXPECT_EQ(Row("b1").Status, 1);
  EXPECT_EQ(testing::ReadFile(dir / "business/b1/run.sh.args"), R"({"newid":"7","a":1})" "\n");  // the script got it all
  EXPECT_EQ(Events(), std::vector<std::string>{"containers:1"});
  EXPECT_EQ(Rows("select status from task_record where id = 'task-b1-start'").at(0).Int("status"), 1);

  r = Run(Unit("b1", "stop", "{}"));
  EXPECT_EQ(Row("b1").Status, 2);
  EXPECT_EQ(Events(), std::vector<std::string>{"containers:0"});

  db::Tag idle = Unit("b2", "", "{}");
  r = Run(idle);
  EXPECT_EQ(r["status"], 1);
  EXPECT_FALSE(testing::Exists(idle.Name + ".args"));  // an empty signal runs nothing
  EXPECT_EQ(Row("b2").Status, 1);
}

// A task whose row cannot be written is reported as failed, though its script ran well.
TEST_F(BusinessTaskTest, ATaskWhoseRowCannotBeWrittenIsReportedAsFailed) {
  struct Case {
    std::string label;
    std::vector<std::string> damage, undo;
  };
  std::vector<Case> cases = {
      {"rows refused", {"CREATE TRIGGER refuse BEFORE INSERT ON tag BEGIN SELECT RAISE(ABORT, 'refused'); END"},
       {"DROP TRIGGER refuse"}},
      {"a view", {"ALTER TABLE tag RENAME TO tag_real", "CREATE VIEW tag AS SELECT * FROM tag_real"},
       {"DROP VIEW tag", "ALTER TABLE tag_real RENAME TO tag"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& sql : c.damage) ASSERT_FALSE(db::Handle().Exec(sql));
    json r = Run(Unit("b9", "start", "{}"));
    EXPECT_EQ(r["status"], 2);
    EXPECT_FALSE(r.contains("isDB"));
    EXPECT_TRUE(testing::Exists(dir / "business/b9/run.sh.args"));  // the script did run
    for (const auto& sql : c.undo) ASSERT_FALSE(db::Handle().Exec(sql));
  }
}

TEST_F(BusinessTaskTest, AFailedTaskPutsTheRowBackAndRestartsTheUnit) {
  Existing("b1", "1", R"({"old":1})");
  json r = Run(Unit("b1", "start", R"({"new":1})", 5));
  EXPECT_EQ(r["status"], 2);
  EXPECT_EQ(r["exitCode"], 5);
  EXPECT_FALSE(r.contains("isDB"));
  EXPECT_EQ(Row("b1").Version, "1");
  EXPECT_EQ(Row("b1").Param, R"({"old":1})");
  EXPECT_EQ(Events(), (std::vector<std::string>{"restart:b1:5", "containers:1"}));

  // No package and no script: nothing runs, exit code 2. The unit had no row before, so the
  // row the task added goes again (no row without identifier appears).
  db::Tag missing = Unit("b3", "start", "{}");
  std::filesystem::remove(missing.Name);
  r = Run(missing);
  EXPECT_EQ(r["status"], 2);
  EXPECT_EQ(r["exitCode"], 2);
  EXPECT_TRUE(Rows("select * from tag where id = 'b3' or id = ''").empty());
  EXPECT_EQ(Events(), (std::vector<std::string>{"restart:b3:2", "containers:1"}));
}

TEST_F(BusinessTaskTest, TheNetworkUnit) {
  Existing("network", "1", R"({"line":1})");
  Run(Unit("network", "modDial", R"({"line":2})"));
  EXPECT_EQ(Row("network").Param, R"({"line":1})");  // dial changes leave the row alone
  EXPECT_EQ(Events(), std::vector<std::string>{"containers:1"});

  Run(Unit("network", "publish", R"({"is_restart_business":"0","x":1})"));
  EXPECT_EQ(Row("network").Param, R"({"x":1})");
  EXPECT_EQ(Events(), std::vector<std::string>{"containers:1"});

  Run(Unit("network", "publish", R"({"x":2})"));
  EXPECT_EQ(Events(), (std::vector<std::string>{"restart::0", "containers:1"}));

  Run(Unit("network", "publish", R"({"x":3})", 4));
  EXPECT_EQ(Row("network").Param, R"({"x":2})");
  EXPECT_EQ(Events(), (std::vector<std::string>{"restart-network:4", "containers:1"}));
}

}  // namespace
}  // namespace agent::publish
