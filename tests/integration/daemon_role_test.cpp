// The daemon as a box runs it: the real executable under a program name of its own, keeping
// a real worker alive, answering its socket, recovering and stopping.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>

#include "support/agent_sandbox.hpp"
#include "support/http_server.hpp"
#include "support/unix_listener.hpp"
#include "support/wait.hpp"
#include "support/zip_builder.hpp"
#include "msgq/local_messages.hpp"
#include "utils/command.hpp"
#include "utils/file_cipher.hpp"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::AgentSandbox;
using testing::ReadFile;
using testing::WaitUntil;

// A worker that needs no platform: MQTT off, AMQP on but nowhere to find a broker, so its
// start goes straight on to asking the daemon for its lifecycle event.
void WriteStandaloneConfig(const AgentSandbox& sandbox, const std::string& agentSock = "agent.sock",
                           const std::string& extra = "") {
  sandbox.WriteConfig("prod.yaml", "snFile: .deviceID\nsock: {agent: " + agentSock +
                                       ", agentDeamon: agentDeamon.sock}\nmqtt: {status: disable}\n"
                                       "discovery: {saas: 'https://127.0.0.1:1'}\n" + extra);
  sandbox.WriteConfig("vendor.yaml", "info: {mode: x86, vendor: TEST, pipe: small, organization: ORG1}\n");
}

// The process ids the daemon logged for the workers it started, in order.
std::vector<pid_t> WorkerPids(const AgentSandbox& sandbox) {
  std::vector<pid_t> pids;
  std::string log = ReadFile(sandbox.path("agentDaemon.log"));
  std::regex line(R"(\[Process PID (\d+)\])");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) pids.push_back(std::stoi((*it)[1]));
  return pids;
}

// The lifecycle events the workers received, in order.
std::vector<std::string> ReceivedEvents(const AgentSandbox& sandbox) {
  std::vector<std::string> codes;
  std::string log = ReadFile(sandbox.path("agent.log"));
  std::regex line(R"re(\[recvMsg: \{"Agent":"(\d)")re");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) codes.push_back((*it)[1]);
  return codes;
}

double Uptime() { return std::stod(ReadFile("/proc/uptime")); }

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 && ReadFile("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos; }

class Daemon {
 public:
  explicit Daemon(const AgentSandbox& sandbox, std::vector<std::string> args = {"-D", "prod"})
      : cmd_(sandbox.command(), std::move(args)) {
    cmd_.SetDir(sandbox.dir());
    cmd_.SetStdout(utils::Command::Output::Discard);
    EXPECT_FALSE(cmd_.Start());
  }
  ~Daemon() {
    if (!waited_) {
      ::kill(cmd_.Pid(), SIGKILL);
      (void)cmd_.Wait();
    }
  }
  pid_t pid() const { return cmd_.Pid(); }
  // Ends it with SIGTERM; its wait status.
  int Stop() {
    ::kill(cmd_.Pid(), SIGTERM);
    return Wait();
  }
  int Wait() {
    waited_ = true;
    return cmd_.Wait().value_or(-1);
  }

 private:
  utils::Command cmd_;
  bool waited_ = false;
};

TEST(DaemonRoleTest, KeepsOneWorkerAliveAndEndsEverythingOnSigterm) {
  AgentSandbox sandbox;
  WriteStandaloneConfig(sandbox);
  Daemon daemon(sandbox);
  ASSERT_TRUE(WaitUntil([&] { return ReceivedEvents(sandbox).size() == 1; }, 30s))
      << ReadFile(sandbox.path("agentDaemon.log")) << ReadFile(sandbox.path("agent.log"));
  const std::string firstCode = Uptime() < 300 ? "0" : "3";
  EXPECT_EQ(ReceivedEvents(sandbox)[0], firstCode);
  EXPECT_EQ(ReadFile(sandbox.path(sandbox.program() + ".bak")), ReadFile(sandbox.path(sandbox.program())));

  // Only the worker the daemon started may talk to it.
  ASSERT_FALSE(msgq::MsgSnd(sandbox.path("agentDeamon.sock"), 253, R"({"Agent":"1"})"));
  EXPECT_TRUE(WaitUntil([&] {
    return ReadFile(sandbox.path("agentDaemon.log")).find("[unsafe fd package, drop it!  " + std::to_string(::getpid()) + "]") !=
           std::string::npos;
  }, 5s));

  // A worker that dies is back within about a second, and learns it was restarted.
  pid_t first = WorkerPids(sandbox).at(0);
  ::kill(first, SIGKILL);
  auto killedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return WorkerPids(sandbox).size() == 2; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - killedAt, 2500ms);
  ASSERT_TRUE(WaitUntil([&] { return ReceivedEvents(sandbox).size() == 2; }, 30s)) << ReadFile(sandbox.path("agent.log"));
  EXPECT_EQ(ReceivedEvents(sandbox)[1], Uptime() < 300 ? "0" : "3");
  std::string daemonLog = ReadFile(sandbox.path("agentDaemon.log"));
  EXPECT_NE(daemonLog.find(" signal: killed "), std::string::npos) << daemonLog;
  EXPECT_NE(daemonLog.find("[agent RestartCount: 1]"), std::string::npos) << daemonLog;

  // A plugin of the box, and then SIGTERM: the daemon ends with status 0 and takes the
  // worker and the plugin with it.
  std::filesystem::copy_file("/bin/sleep", sandbox.path("devinfo"));
  utils::Command plugin(sandbox.path("devinfo"), {"300"});
  ASSERT_FALSE(plugin.Start());
  pid_t second = WorkerPids(sandbox).at(1);
  int status = daemon.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(Alive(second));
  auto pluginEnd = plugin.Wait();
  ASSERT_TRUE(pluginEnd);
  EXPECT_TRUE(WIFSIGNALED(*pluginEnd) && WTERMSIG(*pluginEnd) == SIGTERM) << *pluginEnd;
  daemonLog = ReadFile(sandbox.path("agentDaemon.log"));
  EXPECT_NE(daemonLog.find("D Recv signal:"), std::string::npos);
  EXPECT_NE(daemonLog.rfind("agent exit ! ! "), std::string::npos);
}

TEST(DaemonRoleTest, ASecondDaemonStopsTheFirst) {
  AgentSandbox sandbox;
  WriteStandaloneConfig(sandbox);
  Daemon first(sandbox);
  ASSERT_TRUE(WaitUntil([&] { return WorkerPids(sandbox).size() == 1; }, 10s));
  Daemon second(sandbox);
  int status = first.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string log = ReadFile(sandbox.path("agentDaemon.log"));
  EXPECT_NE(log.find("[kill other daemon " + sandbox.command() + '\0' + "-D" + '\0' + "prod" + '\0' + " " +
                     std::to_string(first.pid()) + "]"),
            std::string::npos)
      << log;
  // The first daemon's worker was not taken for a daemon; the second daemon replaced it.
  EXPECT_EQ(log.find(std::string("-B") + '\0'), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return WorkerPids(sandbox).size() >= 2; }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return !Alive(WorkerPids(sandbox).at(0)); }, 5s));
  status = second.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace agent
