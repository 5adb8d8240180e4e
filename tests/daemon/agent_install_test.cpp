// Agent updates in process: what ends up at the executable path and in the configuration
// directory, and the lifecycle event handed to the next worker, for each way an update goes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "daemon/agent_install.hpp"
#include "daemon/agent_update.hpp"
#include "daemon/daemon_fixture.hpp"
#include "utils/command.hpp"

namespace agent::daemon {
namespace {

using nlohmann::json;

class AgentUpdateTest : public DaemonFixture {
 protected:
  json Update(json task) {
    updateAgent(task.is_string() ? task.get<std::string>() : task.dump());
    EXPECT_EQ(State(), DaemonState::Run);
    EXPECT_EQ(RestartCount(), 0);
    auto event = TakePendingEventMap();
    EXPECT_TRUE(event.has_value());
    return event.value_or(json());
  }
  json Task(const std::string& path, const std::string& md5, const std::string& version = "0.2.48") {
    return {{"tag", "agent"}, {"taskId", "T1"}, {"imageUrl", http.Url(path)}, {"imageSum", md5},
            {"version", version}, {"fanout", "f"}};
  }
};

TEST_F(AgentUpdateTest, APackageWithAgentNdkAndConfigurationIsInstalledAndReportedAsSuccess) {
  std::string md5 = Serve("/a.zip", {{"agent.ndk", "new agent", S_IFREG | 0644},
                                     {"config/", "", S_IFDIR | 0755},
                                     {"config/vendor.yaml", "new vendor", S_IFREG | 0644}});
  // What an earlier package left in the backup directory is never installed.
  testing::WriteFile(dir / "backup/agent", "stale agent", 0755);
  AddRestart();
  json event = Update(Task("/a.zip", md5));
  EXPECT_EQ(event["Agent"], "1");
  EXPECT_EQ(event["version"], "0.2.48");
  EXPECT_EQ(event["taskId"], "T1");
  EXPECT_EQ(event["fanout"], "f");
  EXPECT_EQ(testing::ReadFile(dir / "agent"), "new agent");
  EXPECT_EQ(ModeOf(dir / "agent"), 0775u);
  EXPECT_EQ(testing::ReadFile(dir / "config/vendor.yaml"), "new vendor");
  // No old-version file, no update note, no temporary copy is left.
  EXPECT_EQ(Files(dir.path()), (std::vector<std::string>{"agent", "backup", "config", "made.zip"}));
  EXPECT_EQ(Files(dir / "backup"), std::vector<std::string>{"config"});
  EXPECT_TRUE(Files(dir / "backup/config").empty());
}

TEST_F(AgentUpdateTest, FailedUpdatesLeaveTheRunningAgentInPlaceAndReportRollback) {
  std::string md5 = Serve("/a.zip", {{"agent", "new agent", S_IFREG | 0755}});
  Serve("/other.zip", {{"readme", "no executable here", S_IFREG | 0644}});
  struct Case {
    std::string name;
    json task;
  };
  json noVersion = Task("/a.zip", md5);
  noVersion.erase("version");
  json numericSum = Task("/a.zip", md5);
  numericSum["imageSum"] = 5;
  std::vector<Case> cases = {
      {"md5 mismatch", Task("/a.zip", "0123456789abcdef0123456789abcdef")},
      {"no such package", Task("/missing.zip", "")},
      {"neither program name nor agent.ndk", Task("/other.zip", "")},
      {"no version", noVersion},
      {"sum not a text", numericSum},
      {"version names another directory", Task("/a.zip", md5, "../../x")},
      {"not JSON", json("{not json")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json event = Update(c.task);
    EXPECT_EQ(event["Agent"], "2");
    EXPECT_EQ(testing::ReadFile(dir / "agent"), "old agent");
    EXPECT_EQ(ModeOf(dir / "agent"), 0755u);
    EXPECT_EQ(testing::ReadFile(dir / "config/vendor.yaml"), "old vendor");
    EXPECT_EQ(Files(dir.path()), (std::vector<std::string>{"agent", "backup", "config", "made.zip"}));
    EXPECT_FALSE(testing::Exists(dir / "x"));
  }
}

TEST_F(AgentUpdateTest, TheRunningWorkerIsStoppedBeforeTheInstall) {
  std::string md5 = Serve("/a.zip", {{"agent", "new agent", S_IFREG | 0755}});
  utils::Command worker("sleep", {"30"});
  ASSERT_FALSE(worker.Start());
  SetWorkerPid(worker.Pid());
  EXPECT_EQ(Update(Task("/a.zip", md5))["Agent"], "1");
  auto status = worker.Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
  EXPECT_EQ(clock->Sleeps().front(), std::chrono::seconds(3));  // the worker gets time to go
}

TEST_F(AgentUpdateTest, AnUpdateCutShortIsFinishedAtTheNextStart) {
  auto old = OldVersion::For("0.2.48").value();
  ASSERT_FALSE(old.Keep());
  EXPECT_EQ(testing::ReadFile(old.Path()), "old agent");

  // Cut after the executable was replaced: the new one stays, the kept one goes.
  testing::WriteFile(dir / "agent", "new agent", 0755);
  testing::WriteFile(dir / "agent.tmp-4242", "half a copy");
  FinishInterruptedUpdate();
  EXPECT_EQ(testing::ReadFile(dir / "agent"), "new agent");
  EXPECT_EQ(Files(dir.path()), (std::vector<std::string>{"agent", "backup", "config"}));

  // Cut while the executable path was empty (a copy by an older agent): the kept one returns.
  ASSERT_FALSE(old.Keep());
  std::filesystem::remove(dir / "agent");
  testing::WriteFile(dir / "agent", "");
  FinishInterruptedUpdate();
  EXPECT_EQ(testing::ReadFile(dir / "agent"), "new agent");
  EXPECT_EQ(Files(dir.path()), (std::vector<std::string>{"agent", "backup", "config"}));
}

}  // namespace
}  // namespace agent::daemon
