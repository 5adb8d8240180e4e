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
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_listener.hpp"
#include "support/wait.hpp"
#include "support/zip_builder.hpp"
#include "utils/clock.hpp"
#include "utils/env.hpp"

namespace agent::worker {
namespace {

using namespace std::chrono_literals;

class HealthCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::SetClock(std::make_shared<utils::FakeClock>());
    savedTmp = utils::LookupEnv("TMPDIR");
    utils::Setenv("TMPDIR", dir.path());
    boot::StartupFacts& f = boot::MutableFacts();
    f.agentDir = dir.path();
    f.backupDir = dir / "backup";
    f.configDir = dir / "config";
    f.programName = "agent-hc" + std::to_string(::getpid());
    f.executablePath = dir / f.programName;
    f.backupExecutablePath = f.executablePath + ".bak";
    f.debug = false;
    std::filesystem::create_directories(f.backupDir);
    std::filesystem::create_directories(f.configDir);
    boot::MutableRuntime() = boot::RuntimeSettings{};
    boot::MutableRuntime().agentSock = dir / "agent.sock";
    boot::MutableSettingsMap() = {{"Sn", "SN1"}, {"Vendor", "VELTA"}, {"Mode", "x86"}};
  }
  void TearDown() override {
    utils::SetClock(nullptr);
    if (savedTmp)
      utils::Setenv("TMPDIR", *savedTmp);
    else
      utils::Unsetenv("TMPDIR");
  }

  testing::TempDir dir;
  std::optional<std::string> savedTmp;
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
  testing::HttpServer files;
  testing::MakeZip(dir / "pkg.zip", {{"agent.ndk", "recovered agent", S_IFREG | 0755}});
  std::string zip = testing::ReadFile(dir / "pkg.zip");
  files.server().Get("/agent-recovery-r/agent.x86.zip",
                     [&](const httplib::Request&, httplib::Response& res) { res.set_content(zip, "application/zip"); });
  files.Start();
  boot::MutableServices().fileServiceUrl = files.Url("");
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
