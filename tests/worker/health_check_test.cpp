// The worker's health check: a missing or empty executable restored and reported, a parent
// that is not the agent's daemon reported, and the daemon it then starts.
#include "worker/health_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boot/platform_services.hpp"
#include "boot/settings.hpp"
#include "boot/startup_facts.hpp"
#include "msgq/local_messages.hpp"
#include "daemon/daemon_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_listener.hpp"
#include "support/wait.hpp"
#include "support/zip_builder.hpp"
#include "utils/clock.hpp"
#include "utils/env.hpp"

namespace agent::worker {
namespace {

using namespace std::chrono_literals;

// The daemon's agent directory, under a program name of this test's own (the check stops
// other workers by command line).
class HealthCheckTest : public daemon::DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    boot::StartupFacts& f = boot::MutableFacts();
    std::filesystem::remove(f.executablePath);
    f.programName = "agent-hc" + std::to_string(::getpid());
    f.executablePath = dir / f.programName;
    f.backupExecutablePath = f.executablePath + ".bak";
    f.debug = false;
    boot::MutableRuntime().agentSock = dir / "agent.sock";
    boot::MutableSettingsMap() = {{"Sn", "SN1"}, {"Vendor", "VELTA"}, {"Mode", "x86"}};
  }
};

TEST_F(HealthCheckTest, AMissingOrEmptyExecutableIsRestoredAndReported) {
  const boot::StartupFacts& f = boot::Facts();
  testing::WriteFile(f.backupExecutablePath, "agent from backup", 0755);
  HealthFinding found = CheckAgentHealth(utils::StopToken());
  EXPECT_EQ(found.flag, 7);
  EXPECT_EQ(found.msg, "agent文件检测失败: stat " + f.executablePath + ": No such file or directory --- bak文件恢复成功");
  EXPECT_FALSE(found.startDaemon);
  EXPECT_EQ(testing::ReadFile(f.executablePath), "agent from backup");

  // Empty, and no backup copy: the platform's recovery package restores it, and the backup too.
  Serve("/agent-recovery-r/agent.x86.zip", {{"agent.ndk", "recovered agent", S_IFREG | 0755}});
  boot::MutableServices().fileServiceUrl = http.Url("");
  std::filesystem::remove(f.backupExecutablePath);
  testing::WriteFile(f.executablePath, "");
  found = CheckAgentHealth(utils::StopToken());
  EXPECT_EQ(found.flag, 7);
  EXPECT_TRUE(found.msg.starts_with("agent文件检测失败: <nil> --- bak文件恢复失败：open " + f.backupExecutablePath))
      << found.msg;
  EXPECT_TRUE(found.msg.ends_with(" --- recovery恢复成功")) << found.msg;
  EXPECT_EQ(testing::ReadFile(f.executablePath), "recovered agent");
  EXPECT_EQ(testing::ReadFile(f.backupExecutablePath), "recovered agent");

  // The report reaches the worker socket as an error report.
  testing::UnixListener socket(boot::Runtime().agentSock);
  SendHealthReport(found.flag, found.msg);
  auto sent = msgq::DecodeReportMsg(socket.ReadAllWithin(2s).value_or(""));
  EXPECT_EQ(sent.msg.MsgKey, "agent.report.error");
  auto report = nlohmann::json::parse(sent.msg.MsgBody);
  EXPECT_EQ(report["MsgId"], 200);
  EXPECT_EQ(report["Flag"], 7);
  EXPECT_EQ(report["Msg"], found.msg);
  EXPECT_EQ(report["Sn"], "SN1");
  EXPECT_TRUE(report["timeStamp"].is_number());
}

TEST_F(HealthCheckTest, AParentThatIsNotTheDaemonIsReportedAndADaemonStarted) {
  const boot::StartupFacts& f = boot::Facts();
  // The "executable" records how it was started and in which session.
  testing::WriteFile(f.executablePath, "#!/bin/sh\necho \"$@ $(ps -o sid= -p $$ | tr -d ' ') $$\" > " + (dir / "started") + "\n",
                     0755);
  HealthFinding found = CheckAgentHealth(utils::StopToken());
  EXPECT_EQ(found.flag, 11);
  EXPECT_TRUE(found.msg.starts_with("daemon 异常 ")) << found.msg;
  EXPECT_TRUE(found.startDaemon);

  StartDaemon();
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::ReadFile(dir / "started").find('\n') != std::string::npos; }, 5s));
  std::string started = testing::ReadFile(dir / "started");
  std::istringstream words(started);
  std::string flag, vendor, sid, pid;
  words >> flag >> vendor >> sid >> pid;
  EXPECT_EQ(flag + " " + vendor, "-vendor VELTA");
  EXPECT_EQ(sid, pid) << "a session of its own";
}

}  // namespace
}  // namespace agent::worker
