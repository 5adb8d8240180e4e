#include "report/plugin_socket.hpp"

#include <gtest/gtest.h>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "db/reporting_fixture.hpp"
#include "msgq/local_messages.hpp"
#include "msgq/outbound.hpp"
#include "publish/plugin_status_map.hpp"
#include "report/lifecycle_events.hpp"
#include "support/run.hpp"
#include "support/wait.hpp"
#include "utils/command.hpp"
#include "utils/env.hpp"

namespace agent::report {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class PluginSocketTest : public db::ReportingFixture {
 protected:
  void SetUp() override {
    ReportingFixture::SetUp();
    boot::MutableRuntime().agentSock = dir / "agent.sock";
    testing::WriteFile(dir / "extra_cfg", "a=b\n");
    socket = LoopRecvPluginMsg();
  }
  void TearDown() override {
    socket.reset();
    ReportingFixture::TearDown();
  }
  // The next relayed report, or nullopt within a second.
  std::optional<msgq::Message> Relayed() { return msgq::AmqpOutbound().PollFor(1s); }
  // Sends from another process, which the worker does not know.
  void SendAsStranger(const std::string& key, const std::string& body) {
    json msg = {{"MsgBody", body}, {"MsgKey", key}};
    auto r = testing::Run("python3", {"-c",
                                      "import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n"
                                      "s.sendall(sys.argv[2].encode())\ns.close()",
                                      dir / "agent.sock", msg.dump()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // A raw connection to the worker socket (-1 when it fails).
  int Connect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir / "agent.sock").c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    return -1;
  }
  std::unique_ptr<WorkerSocket> socket;
};

TEST(ReportKeyTest, TypesChooseTheEnding) {
  std::vector<std::pair<int, std::string>> cases = {
      {1, "devinfo"},  {2, "businessinfo"}, {5, "regedt"},  {6, "regedt.single"}, {14, "netinfo.used"},
      {16, "band.single"}, {100, "error"},  {199, "error"}, {99, "defaultinfo"},  {200, "defaultinfo"},
      {0, "defaultinfo"},  {-1, "defaultinfo"}, {7, "defaultinfo"}};
  for (const auto& [type, ending] : cases) EXPECT_EQ(ReportKey(type), "agent.report." + ending) << type;
}

TEST_F(PluginSocketTest, ReportsAreRelayedOverTheSettingsMap) {
  ASSERT_FALSE(msgq::MsgSnd(dir / "agent.sock", 1, R"({"cpu":5,"Sn":"FROM-BODY"})"));
  auto m = Relayed();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Key, "agent.report.devinfo.v1");
  json r = json::parse(m->Payload);
  EXPECT_EQ(r["cpu"], 5);
  EXPECT_EQ(r["Sn"], "FROM-BODY");
  EXPECT_EQ(r["Mode"], "x86");
  EXPECT_EQ(r["extra_cfg"], "a=b");

  // A key wins over a type; a body that is not an object is dropped.
  ASSERT_FALSE(msgq::MsgSnd(dir / "agent.sock", std::string("agent.report.custom"), R"({"x":1})"));
  EXPECT_EQ(Relayed()->Key, "agent.report.custom.v1");
  ASSERT_FALSE(msgq::MsgSnd(dir / "agent.sock", 1, "[1,2]"));
  EXPECT_FALSE(Relayed());
}

TEST_F(PluginSocketTest, StrangersMayOnlyForward) {
  SendAsStranger("agent.report.devinfo", R"({"x":1})");
  EXPECT_FALSE(Relayed());
  SendAsStranger("agent.forward.box", R"({"x":2})");
  auto m = Relayed();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Key, "agent.forward.box.v1");
}

TEST_F(PluginSocketTest, BandReportsGetTheMqttStatusAsReply) {
  msgq::Figures().mqttStatus = 1;
  int fd = Connect();
  ASSERT_GE(fd, 0);
  std::string msg = R"({"MsgBody":"{\"band\":9}","MsgType":15})";
  ASSERT_EQ(::write(fd, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
  ::shutdown(fd, SHUT_WR);
  char buf[16] = {0};
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "1");
  EXPECT_EQ(Relayed()->Key, "agent.report.band.v1");
}

TEST_F(PluginSocketTest, SilentPeersDelayNobodyElse) {
  std::vector<int> silent;
  for (int i = 0; i < 6; ++i) {
    int fd = Connect();
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  ASSERT_FALSE(msgq::MsgSnd(dir / "agent.sock", 1, R"({"cpu":1})"));
  auto m = Relayed();  // within a second, though six peers hold their connections open
  EXPECT_TRUE(m && m->Key == "agent.report.devinfo.v1");
  for (int fd : silent) ::close(fd);
}

// Relaying waits while the only transport's queue is full (nobody takes from it here, as
// while AMQP is slow to connect); the socket keeps accepting and answering meanwhile, and
// nothing it accepted is lost.
TEST_F(PluginSocketTest, AcceptingNeverWaitsForAFullOutboundQueue) {
  const int sent = static_cast<int>(msgq::kQueueCapacity) + 200;
  for (int i = 0; i < sent; ++i) ASSERT_FALSE(msgq::MsgSnd(dir / "agent.sock", 1, R"({"n":)" + std::to_string(i) + "}"));
  int fd = Connect();
  ASSERT_GE(fd, 0);
  std::string band = R"({"MsgBody":"{\"band\":9}","MsgType":16})";
  ASSERT_EQ(::write(fd, band.data(), band.size()), static_cast<ssize_t>(band.size()));
  ::shutdown(fd, SHUT_WR);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 2000), 1);  // answered although the relay is stuck
  ::close(fd);

  std::set<int> arrived;
  while (auto m = Relayed())
    if (m->Key == "agent.report.devinfo.v1") arrived.insert(json::parse(m->Payload)["n"].get<int>());
  EXPECT_EQ(arrived.size(), static_cast<std::size_t>(sent));
}

// AMQP unreachable (its queue full, nobody taking), MQTT up: every report still reaches MQTT.
TEST_F(PluginSocketTest, AStalledTransportDoesNotSilenceTheOther) {
  boot::SetMqttEnabled(true);
  while (msgq::MqttOutbound().TryGet()) {
  }
  const long droppedBefore = msgq::Figures().amqpDropped.load();
  const int sent = 700;
  std::set<int> onMqtt;
  std::thread mqtt([&] {
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         onMqtt.size() < static_cast<std::size_t>(sent) && std::chrono::steady_clock::now() < deadline;)
      if (auto m = msgq::MqttOutbound().PollFor(100ms); m && m->Key == "agent_report_devinfo_v1")
        onMqtt.insert(json::parse(m->Payload)["n"].get<int>());
  });
  for (int i = 0; i < sent; ++i) ASSERT_FALSE(msgq::MsgSnd(dir / "agent.sock", 1, R"({"n":)" + std::to_string(i) + "}"));
  mqtt.join();
  EXPECT_EQ(onMqtt.size(), static_cast<std::size_t>(sent));
  // The last copy reaches MQTT a moment before its AMQP copy is counted as dropped.
  const long dropped = sent - static_cast<long>(msgq::kQueueCapacity);
  testing::WaitUntil([&] { return msgq::Figures().amqpDropped.load() - droppedBefore >= dropped; }, 5s);
  EXPECT_EQ(msgq::Figures().amqpDropped.load() - droppedBefore, dropped);
  while (msgq::AmqpOutbound().TryGet()) {
  }
}

// Runs a worker socket in a process whose parent (the test) plays the daemon. Exits 0 once
// the daemon's update arrived, 2 if the worker's own process could change its environment.
[[noreturn]] void WorkerUnderADaemon(const std::string& socketPath) {
  boot::MutableRuntime().agentSock = socketPath;
  auto socket = LoopRecvPluginMsg();
  (void)msgq::MsgSnd(socketPath, kEnvironmentUpdate, R"({"FROM_ITSELF":"1"})");
  bool daemonHeard = testing::WaitUntil([] { return utils::Getenv("FROM_DAEMON") == "1"; }, 10s);
  std::this_thread::sleep_for(200ms);  // its own message came first; give it time all the same
  std::_Exit(!utils::Getenv("FROM_ITSELF").empty() ? 2 : daemonHeard ? 0 : 1);
}

TEST(WorkerEnvironmentTest, OnlyTheDaemonSetsTheWorkersEnvironment) {
  // gtest runs this body again in the child process: only the parent plays the daemon, and
  // both name the socket after the parent.
  const bool inChild = !GTEST_FLAG_GET(internal_run_death_test).empty();
  const std::string path = "/tmp/agent-env-test-" + std::to_string(inChild ? ::getppid() : ::getpid()) + ".sock";
  std::atomic<bool> sending{!inChild};
  std::thread daemon([&] {
    while (sending) {
      if (::access(path.c_str(), F_OK) == 0) (void)msgq::MsgSnd(path, kEnvironmentUpdate, R"({"FROM_DAEMON":"1"})");
      std::this_thread::sleep_for(100ms);
    }
  });
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(WorkerUnderADaemon(path), ::testing::ExitedWithCode(0), "");
  sending = false;
  daemon.join();
  ::unlink(path.c_str());
}

TEST_F(PluginSocketTest, APluginMayReportButNotChangeTheWorkersEnvironment) {
  auto plugin = [&](const std::string& msg) {
    // Sends half a second after start, by which time it is registered as a running plugin.
    utils::Command cmd("python3", {"-c",
                                   "import socket,sys,time\ntime.sleep(0.5)\ns=socket.socket(socket.AF_UNIX)\n"
                                   "s.connect(sys.argv[1])\ns.sendall(sys.argv[2].encode())\ns.close()",
                                   dir / "agent.sock", msg});
    EXPECT_FALSE(cmd.Start());
    {
      std::lock_guard lock(publish::PluginLock());
      publish::PluginStatusMap()["p1"] = {1, cmd.Pid()};
    }
    cmd.Wait();
  };
  plugin(R"({"MsgBody":"{\"cpu\":1}","MsgType":1})");
  EXPECT_EQ(Relayed().value_or(msgq::Message{}).Key, "agent.report.devinfo.v1");
  plugin(R"({"MsgBody":"{\"LD_PRELOAD\":\"/tmp/x.so\"}","MsgType":241})");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(utils::LookupEnv("LD_PRELOAD"), std::nullopt);
}

class LifecycleEventsTest : public db::ReportingFixture {
 protected:
  std::optional<json> Next(const std::string& key) {
    while (auto m = msgq::AmqpOutbound().PollFor(1s))
      if (m->Key == key) return json::parse(m->Payload);
    return std::nullopt;
  }
};

TEST_F(LifecycleEventsTest, StartsAndRestartsBecomeErrorReports) {
  agentHandle(R"({"Agent":"0"})");
  auto first = Next("agent.report.error.v1");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["Flag"], 0);
  EXPECT_EQ((*first)["MsgId"], 200);
  EXPECT_FALSE(first->contains("TimeStamp"));
  agentHandle(R"({"Agent":"3"})");
  auto restart = Next("agent.report.error.v1");
  ASSERT_TRUE(restart);
  EXPECT_EQ((*restart)["Flag"], 3);
  EXPECT_TRUE(restart->contains("TimeStamp"));
  agentHandle(R"({"Agent":"12"})");
  agentHandle(R"({"Agent":3})");
  EXPECT_EQ(Next("agent.report.error.v1"), std::nullopt);
}

TEST_F(LifecycleEventsTest, UpdateOutcomesRecordTheAgentAndReport) {
  Seed("insert into task_record (id, sn, signal, tag, version, status, report_status, need_report, create_time) "
       "values ('T1', 'SN1', 'publish', 'agent', '0.2.48', 0, 0, 1, 0), "
       "('T2', 'SN1', 'publish', 'agent', '0.2.49', 0, 0, 1, 0)");
  agentHandle(R"({"Agent":"1","taskId":"T1","tag":"agent","version":"0.2.48","imageAddr":"/opt/agent","imageSum":"s1","BusinessId":5})");
  auto report = Next("agent.report.agentUpdate.v1");
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["status"], 1);
  EXPECT_EQ((*report)["businessId"], 5);
  EXPECT_EQ((*report)["isDB"], "1");
  auto row = Rows("select * from tag where id = 'agent'");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0].Text("name"), "agent");  // first time: inserted
  EXPECT_EQ(row[0].Text("checksum"), "s1");
  EXPECT_EQ(row[0].Text("type"), "agent");

  agentHandle(R"({"Agent":"1","taskId":"T1","tag":"agent","version":"0.2.48","imageAddr":"/opt/agent","imageSum":"s2"})");
  row = Rows("select * from tag where id = 'agent'");
  EXPECT_EQ(row[0].Text("name"), "/opt/agent");  // later: updated
  EXPECT_EQ(row[0].Text("checksum"), "s2");

  agentHandle(R"({"Agent":"2","taskId":"T2","tag":"agent","version":"0.2.49"})");
  // The second report of T1 and the one of T2, handed over side by side.
  std::multiset<int> statuses;
  for (int i = 0; i < 2; ++i) statuses.insert(Next("agent.report.agentUpdate.v1").value_or(json{{"status", 0}})["status"].get<int>());
  EXPECT_EQ(statuses, (std::multiset<int>{1, 2}));
  auto records = Rows("select id, status, report_status from task_record order by id");
  EXPECT_EQ(records[0].Int("status"), 1);
  EXPECT_EQ(records[1].Int("status"), 2);
  EXPECT_EQ(records[1].Int("report_status"), 1);
}

}  // namespace
}  // namespace agent::report
