#include "publish/plugin_task.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <mutex>

#include "boot/startup_facts.hpp"
#include "db/reporting_fixture.hpp"
#include "msgq/local_messages.hpp"
#include "publish/agent_update.hpp"
#include "publish/idle_flag.hpp"
#include "publish/plugin_status_map.hpp"
#include "publish/tag_store.hpp"
#include "support/run.hpp"
#include "support/scaled_clock.hpp"
#include "support/unix_listener.hpp"
#include "support/wait.hpp"

namespace agent::publish {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class PluginTaskTest : public db::ReportingFixture {
 protected:
  void SetUp() override {
    ReportingFixture::SetUp();
    boot::MutableRuntime().pluginDir = dir / "plugin";
    boot::MutableRuntime().daemonSock = dir / "daemon.sock";
    utils::SetClock(std::make_shared<testing::ScaledClock>(60));  // the 5 s pauses take 83 ms
    SetTaskHandlers({.restartPlugin = [this](Conn, const std::string& unit) {
      std::lock_guard lock(mu);
      restarted.push_back(unit);
    }});
  }
  void TearDown() override {
    // As the worker's end does: watchers see 0 and start nothing more.
    {
      std::lock_guard lock(PluginLock());
      for (auto& [unit, status] : PluginStatusMap()) {
        if (status.Pid != 0) ::kill(status.Pid, SIGKILL);
        status = {0, 0};
      }
    }
    // Their watchers end with them; joined here, so none is left when the tests end.
    PluginWatchers().StopCurrent();
    SetTaskHandlers({});
    utils::SetClock(nullptr);
    ReportingFixture::TearDown();
  }

  // A plugin whose script appends its argument to <script>.args, then runs `rest`.
  db::Tag Plugin(const std::string& unit, const std::string& signal, const std::string& param,
                 const std::string& rest = "exec sleep 30") {
    db::Tag t;
    t.Id = unit;
    t.Sn = "SN1";
    t.Type = "plugin";
    t.Signal = signal;
    t.Param = param;
    t.Version = "1";
    t.TaskId = "task-" + unit + "-" + signal;
    t.NeedReport = 1;
    // A script name of this test's own: stopping a plugin by name must not reach the
    // plugins of tests running beside it.
    t.Name = dir / ("plugin/" + unit + "/run-" + std::filesystem::path(dir.path()).filename().string() + ".sh");
    testing::WriteFile(t.Name, "#!/bin/sh\necho \"$1\" >> \"$0.args\"\n" + rest + "\n");
    return t;
  }
  // The next report under key; reports handed over from background tasks may come in any
  // order, so others are kept for later.
  json Report(const std::string& key = "SN1.agent.publish.system.report.v1") {
    for (;;) {
      for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->Key != key) continue;
        json r = json::parse(it->Payload);
        pending.erase(it);
        return r;
      }
      auto m = msgq::AmqpOutbound().PollFor(10s);  // real time: the clock here runs fast
      if (!m) return json::object();
      pending.push_back(*m);
    }
  }
  std::vector<msgq::Message> pending;
  std::vector<std::string> Args(const db::Tag& t) {
    std::vector<std::string> lines;
    std::istringstream in(testing::ReadFile(t.Name + ".args"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  static bool Eventually(const std::function<bool()>& pred) { return testing::WaitUntil(pred, 5s); }
  static bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

  std::mutex mu;
  std::vector<std::string> restarted;
};

TEST_F(PluginTaskTest, PublishedPluginsRunUnderWatchUntilATaskStopsThem) {
  db::Tag t = Plugin("p1", "publish", "first");
  EXPECT_FALSE(pluginHandler(nullptr, t, TaskMessage(), "k"));
  json r = Report();
  EXPECT_EQ(r["status"], 1);
  EXPECT_EQ(r["isDB"], "1");
  EXPECT_EQ(r["fanout"], "");
  EXPECT_EQ(StoredTag("p1", "SN1").Status, 1);
  msgq::PluginStatus started = PluginStatusOf("p1");
  EXPECT_EQ(started.Status, 1);
  EXPECT_TRUE(Alive(started.Pid));
  EXPECT_TRUE(IsPluginProcess(started.Pid));
  EXPECT_TRUE(Eventually([&] { return Args(t) == std::vector<std::string>{"first"}; }));

  // It ends by itself: started again with the parameters stored now.
  ASSERT_FALSE(db::Handle().Exec("update tag set param = 'second' where id = 'p1'"));
  ::kill(started.Pid, SIGKILL);
  EXPECT_TRUE(Eventually([&] { return Args(t).size() == 2; }));
  EXPECT_EQ(Args(t).back(), "second");
  EXPECT_TRUE(Eventually([&] { return PluginStatusOf("p1").Pid != started.Pid && Alive(PluginStatusOf("p1").Pid); }));

  // A stop task ends the current process; its watcher starts nothing.
  pid_t current = PluginStatusOf("p1").Pid;
  EXPECT_FALSE(pluginHandler(nullptr, Plugin("p1", "stop", ""), TaskMessage(), "k"));
  EXPECT_TRUE(Eventually([&] { return !Alive(current); }));
  EXPECT_TRUE(Eventually([] { return PluginWatchers().Running() == 0; }));  // its watcher has ended
  EXPECT_EQ(Args(t).size(), 2u);
  EXPECT_EQ(PluginStatusOf("p1").Status, 2);
  EXPECT_EQ(PluginStatusOf("p1").Pid, 0);
  EXPECT_EQ(StoredTag("p1", "SN1").Status, 2);
  EXPECT_EQ(Report()["status"], 1);
}

TEST_F(PluginTaskTest, APluginThatKeepsEndingIsReportedOnceThenTriedHourly) {
  db::Tag t = Plugin("crash", "publish", "x", "exit 1");
  pluginHandler(nullptr, t, TaskMessage(), "k");
  json error = Report("agent.report.error.v1");
  EXPECT_EQ(error["Flag"], 5);
  EXPECT_EQ(error["MsgId"], 200);
  EXPECT_EQ(error["Tag"], "crash");
  EXPECT_EQ(error["Msg"], "crash 启动失败 ");
  EXPECT_EQ(Report("agent.report.askForPlugin.v1")["Tag"], "crash");
  // Reported at the 31st end and started once more; the restart after that waits an hour
  // (a minute here).
  EXPECT_TRUE(Eventually([&] { return Args(t).size() == 32; }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Args(t).size(), 32u);
}

// Processes whose command line runs the script (pgrep by the full path).
int Running(const db::Tag& t) {
  auto r = testing::Run("pgrep", {"-f", "-c", t.Name});
  return std::atoi(r.out.c_str());
}

// A watcher waiting out its hour no longer names the dead process, and when its hour ends it
// starts nothing beside the process a task has started meanwhile.
TEST_F(PluginTaskTest, AWaitingWatcherLeavesAPluginATaskStartedAlone) {
  utils::SetClock(std::make_shared<testing::ScaledClock>(600));  // the hour takes 6 s
  db::Tag t = Plugin("w1", "publish", "x", "exit 1");
  pluginHandler(nullptr, t, TaskMessage(), "k");
  EXPECT_EQ(Report("agent.report.error.v1")["Flag"], 5);
  EXPECT_TRUE(Eventually([&] { return Args(t).size() == 32 && PluginStatusOf("w1").Pid == 0; }));
  EXPECT_EQ(PluginStatusOf("w1").Status, 1);

  db::Tag again = Plugin("w1", "publish", "y", "while :; do sleep 0.1; done");  // now a plugin that stays up
  pluginHandler(nullptr, again, TaskMessage(), "k");
  const pid_t started = PluginStatusOf("w1").Pid;
  EXPECT_TRUE(Alive(started));
  std::this_thread::sleep_for(7s);  // past the old watcher's hour: nothing more may start
  EXPECT_EQ(Args(t).size(), 33u);
  EXPECT_EQ(PluginStatusOf("w1").Pid, started);
  EXPECT_EQ(Running(t), 1);
}

// A plugin slow to end after SIGTERM: the task's new process is the only one that stays.
TEST_F(PluginTaskTest, APluginSlowToStopIsNotStartedASecondTime) {
  db::Tag t = Plugin("slow", "publish", "a", "trap 'sleep 1; exit 0' TERM\nwhile :; do sleep 0.1; done");
  pluginHandler(nullptr, t, TaskMessage(), "k");
  const pid_t first = PluginStatusOf("slow").Pid;
  ASSERT_TRUE(Eventually([&] { return Args(t).size() == 1; }));  // running, its trap set
  pluginHandler(nullptr, Plugin("slow", "publish", "b", "trap 'sleep 1; exit 0' TERM\nwhile :; do sleep 0.1; done"),
                TaskMessage(), "k");
  EXPECT_TRUE(Eventually([&] { return !Alive(first); }));
  // The old watcher saw its process end and left the new one to the task's watcher.
  EXPECT_TRUE(Eventually([] { return PluginWatchers().Running() == 1; }));
  EXPECT_EQ(Args(t), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Running(t), 1);
}

// A restart that cannot start is reported, and the entry is left to the store's retry.
TEST_F(PluginTaskTest, ARestartThatCannotStartIsReported) {
  db::Tag t = Plugin("gone", "publish", "x");
  pluginHandler(nullptr, t, TaskMessage(), "k");
  const pid_t first = PluginStatusOf("gone").Pid;
  ASSERT_TRUE(Alive(first));
  std::filesystem::remove(t.Name);
  ::kill(first, SIGKILL);
  json error = Report("agent.report.error.v1");
  EXPECT_EQ(error["Flag"], 5);
  EXPECT_EQ(error["Tag"], "gone");
  EXPECT_EQ(PluginStatusOf("gone").Status, 0);
  EXPECT_EQ(PluginStatusOf("gone").Pid, 0);
}

TEST_F(PluginTaskTest, AFailedPublishReportsAndStartsTheStoredPluginAgain) {
  db::Tag t = Plugin("p2", "publish", "x");
  std::filesystem::remove(t.Name);  // no script and no package to fetch it from
  pluginHandler(nullptr, t, TaskMessage(), "k");
  json r = Report();
  EXPECT_EQ(r["status"], 2);
  EXPECT_FALSE(r.contains("isDB"));
  EXPECT_EQ(Rows("select status from task_record where id = 'task-p2-publish'").at(0).Int("status"), 2);
  EXPECT_EQ(StoredTag("p2", "SN1").Id, "");  // the new task is not written
  std::lock_guard lock(mu);
  EXPECT_EQ(restarted, std::vector<std::string>{"p2"});
}

TEST_F(PluginTaskTest, TheAgentsUpdateGoesToTheDaemonOnceTheWorkerIsIdle) {
  testing::UnixListener daemon(dir / "daemon.sock");
  db::Tag update = Plugin("agent", "publish", "");
  update.Version = "0.2.48-force";
  update.ImageUrl = "https://files/agent-0.2.48.zip";
  SetIdle(false);  // "force" does not wait
  EXPECT_TRUE(pluginHandler(nullptr, update, TaskMessage(), "m-1"));
  EXPECT_EQ(testing::ReadFile(dir / "messageid"), "m-1");
  auto sent = msgq::DecodeReportMsg(daemon.ReadAllWithin(1s).value_or(""));
  EXPECT_EQ(sent.msg.MsgType, kUpdateAgentMsgType);
  json body = json::parse(sent.msg.MsgBody);
  EXPECT_EQ(body["imageUrl"], update.ImageUrl);
  EXPECT_EQ(body["version"], "0.2.48-force");
  EXPECT_TRUE(PluginStatusMap().find("agent") == PluginStatusMap().end());

  // Without "force" it waits for the worker to be idle, 11 minutes at most.
  utils::SetClock(std::make_shared<utils::FakeClock>());
  std::filesystem::remove(dir / "messageid");
  update.Version = "0.2.48";
  EXPECT_FALSE(pluginHandler(nullptr, update, TaskMessage(), "m-2"));
  json failed = Report(), kept = Report();
  if (failed["status"] == 1) std::swap(failed, kept);  // handed over side by side
  EXPECT_EQ(failed["status"], 2);
  EXPECT_EQ(failed["version"], "0.2.48");
  EXPECT_EQ(kept["status"], 1);
  EXPECT_EQ(kept["version"], boot::kAgentVersion);
  EXPECT_EQ(kept["isDB"], "1");
  EXPECT_EQ(kept["taskId"].get<std::string>().size(), 32u);
  EXPECT_TRUE(IsIdle());
  EXPECT_FALSE(testing::Exists(dir / "messageid"));
  EXPECT_EQ(daemon.ReadAllWithin(200ms), std::nullopt);
}

}  // namespace
}  // namespace agent::publish
