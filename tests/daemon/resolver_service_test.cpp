// The local resolver service in process: its files fetched from a local file service, the
// log kept small, and Debian's own resolver program run, ended, restarted and replaced.
#include "daemon/resolver_service.hpp"

#include <gtest/gtest.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <signal.h>

#include <fstream>
#include <regex>

#include "boot/platform_services.hpp"
#include "daemon/daemon_socket.hpp"
#include "daemon_fixture.hpp"
#include "msgq/local_inbox.hpp"
#include "support/brokers.hpp"
#include "support/captured_log.hpp"
#include "support/resolver_config.hpp"
#include "support/scaled_clock.hpp"
#include "support/wait.hpp"

namespace agent::daemon {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::WaitUntil;
using testing::WriteFile;

// Four fallback resolver addresses; the tests compare DOT_NAMESERVER and the announced resolvers
// against this list.
const std::vector<std::string> kFallbacks = {"127.0.0.1:1001", "127.0.0.1:1002", "127.0.0.1:1003", "127.0.0.1:1004"};

// The worker's side of the local messages: records what the daemon sends.
class WorkerStandIn {
 public:
  // Listens on the socket the daemon sends worker messages to, and keeps every message received
  // without an error; mu_ guards the list between the callback and readers.
  explicit WorkerStandIn(const std::string& path)
      : inbox_(msgq::ListenUnix(path).value(), "worker-stand-in", [this](int, const msgq::Received& got) {
          std::lock_guard lock(mu_);
          if (!got.err) messages_.push_back(got.msg);
        }) {}
  std::vector<msgq::ReportMsg> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // The resolvers announced with type 241, in order.
  std::vector<std::string> Resolvers() {
    std::vector<std::string> out;
    for (const auto& m : Messages())
      if (m.MsgType == 241) out.push_back(nlohmann::json::parse(m.MsgBody).value("DOT_NAMESERVER", ""));
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<msgq::ReportMsg> messages_;
  // Declared last, so the inbox, whose callback uses mu_ and messages_, is destroyed before them.
  msgq::LocalInbox inbox_;
};

// The address a name resolves to through the agent's own lookups ("" when it does not).
std::string Resolve(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  // Only the first IPv4 address is reported, and any lookup failure gives an empty string.
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return "";
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
  ::freeaddrinfo(res);
  return text;
}

class ResolverServiceTest : public DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    // Plugin files live in agent-plugin inside the test directory, and DOT_NAMESERVER starts empty
    // and is restored in TearDown.
    plugins = dir / "agent-plugin";
    std::filesystem::create_directories(plugins);
    boot::RuntimeSettings& rt = boot::MutableRuntime();
    rt.pluginDir = plugins;
    rt.agentSock = dir / "agent.sock";
    rt.dotEnabled = true;
    rt.fallbackResolvers = kFallbacks;
    boot::MutableServices().fileServiceUrl = http.Url("/");
    env.emplace("DOT_NAMESERVER", "");
  }
  void TearDown() override {
    env.reset();
    // The file service URL goes back to the defaults, so later tests cannot reach this test's
    // server.
    boot::MutableServices() = boot::DefaultPlatformServices();
    DaemonFixture::TearDown();
  }
  std::string Plugin(const std::string& name) const { return plugins + "/" + name; }
  void ServeFile(const std::string& path, const std::string& content) {
    std::lock_guard lock(mu);
    packages[path] = content;
  }

  // Debian's resolver with a configuration of the test's: a free loopback port and one
  // local name, queries logged into unbound.log.
  // Debian's resolver with the test's configuration, as the file service would hand it out.
  void InstallRealResolver() {
    // The resolver listens on a free port, and dotServer names that port, so the service points
    // DOT_NAMESERVER at this resolver.
    port = testing::FreePort();
    std::filesystem::copy_file(testing::kResolverProgram, Plugin("unbound"));
    WriteFile(Plugin("unbound.conf"), testing::ResolverConfig(plugins, port));
    WriteFile(Plugin("named.root"), testing::kRootHints);
    boot::MutableRuntime().dotServer = "127.0.0.1:" + std::to_string(port);
  }

  std::string plugins;
  int port = 0;
  std::optional<testing::ScopedEnv> env;
};

TEST_F(ResolverServiceTest, FetchesOnlyMissingOrEmptyFilesFromTheBoxesAssets) {
  for (const std::string packtype : {"", "iot"}) {
    SCOPED_TRACE(packtype);
    boot::MutableSettingsMap()["packtype"] = packtype;
    // iot boxes fetch from /iot/assets/ and every other box from /elf/assets/.
    const std::string assets = packtype == "iot" ? "/iot/assets/" : "/elf/assets/";
    std::filesystem::remove_all(plugins);
    std::filesystem::create_directories(plugins);
    WriteFile(Plugin("unbound.conf"), "");  // left empty by a cut download
    WriteFile(Plugin("named.root"), "kept");
    ServeFile(assets + "unbound", "program");
    ServeFile(assets + "unbound.conf", "configuration");
    ServeFile(assets + "named.root", "new hints");

    // Only the missing program and the empty configuration are fetched. named.root, which is not
    // empty, is left as it was and never requested.
    unboundDownload();
    EXPECT_EQ(ReadFile(Plugin("unbound")), "program");
    EXPECT_EQ(ReadFile(Plugin("unbound.conf")), "configuration");
    EXPECT_EQ(ReadFile(Plugin("named.root")), "kept");
    EXPECT_EQ(Requests(assets + "named.root"), 0);
  }
}

TEST_F(ResolverServiceTest, AFileNoResolverCanFetchIsTriedThroughAllFourAndStaysMissing) {
  WriteFile(Plugin("unbound"), "program");
  WriteFile(Plugin("named.root"), "hints");
  ::testing::internal::CaptureStdout();
  unboundDownload();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // No fetch succeeds, so unbound.conf is requested once through each of the four fallbacks and is
  // never created.
  EXPECT_EQ(Requests("/elf/assets/unbound.conf"), 4);
  EXPECT_FALSE(std::filesystem::exists(Plugin("unbound.conf")));
  EXPECT_EQ(utils::Getenv("DOT_NAMESERVER"), kFallbacks.back()) << "the last resolver tried stays in use";
  // Each failed try prints one line naming the local file, the URL and a cause.
  std::regex line("fail to download " + Plugin("unbound.conf") + " " + http.Url("/elf/assets/unbound.conf") + " .+\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), line), std::sregex_iterator()), 4) << out;
}

TEST_F(ResolverServiceTest, KeepsTheLogSmall) {
  constexpr std::uintmax_t MiB = 1024 * 1024;
  // The cases bracket the rules. Each hourly case has its own outcome: a 1.5 MiB log replaces the
  // backup, a 3 MiB log is dropped and the backup kept, and 0.5 MiB stays. At start the log always
  // leaves its place, either becoming the backup or, at 3 MiB, being dropped, and a backup above 2
  // MiB is removed.
  struct Case {
    const char* name;
    bool atStart;
    std::uintmax_t log, backup;             // sizes before (0: no file)
    std::uintmax_t logAfter, backupAfter;   // sizes after (0: no file)
  } cases[] = {
      {"hourly, 1.5 MiB is moved to the backup", false, MiB * 3 / 2, 0, 0, MiB * 3 / 2},
      {"hourly, 3 MiB is dropped without a copy", false, 3 * MiB, 100, 0, 100},
      {"hourly, 0.5 MiB stays", false, MiB / 2, 100, MiB / 2, 100},
      {"at start, the log becomes the backup", true, MiB * 3 / 2, 100, 0, MiB * 3 / 2},
      {"at start, 3 MiB is dropped", true, 3 * MiB, 100, 0, 100},
      {"at start, a backup above 2 MiB is dropped", true, 0, 3 * MiB, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Plugin("unbound.log"));
    std::filesystem::remove(Plugin("unbound.log.bak"));
    if (c.log) WriteFile(Plugin("unbound.log"), std::string(c.log, 'l'));
    if (c.backup) WriteFile(Plugin("unbound.log.bak"), std::string(c.backup, 'b'));
    // Both trims take the plugin directory; the condition picks which set of rules runs.
    c.atStart ? TrimResolverLogAtStart(plugins) : TrimResolverLog(plugins);
    // A missing file counts as size 0, matching the cases' use of 0 for no file.
    auto size = [](const std::string& p) { return std::filesystem::exists(p) ? std::filesystem::file_size(p) : 0; };
    EXPECT_EQ(size(Plugin("unbound.log")), c.logAfter);
    EXPECT_EQ(size(Plugin("unbound.log.bak")), c.backupAfter);
  }

  // The hourly look runs on the clock: an hour is a second here.
  utils::SetClock(std::make_shared<testing::ScaledClock>(3600));
  utils::Thread monitor = unboundLogMonitor(plugins);
  WriteFile(Plugin("unbound.log"), std::string(MiB * 3 / 2, 'n'));
  // The 1.5 MiB log vanishing within five real seconds shows that the hourly look ran and moved
  // the log to the backup.
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(Plugin("unbound.log")); }, 5s));
  EXPECT_EQ(ReadFile(Plugin("unbound.log.bak")), std::string(MiB * 3 / 2, 'n'));
}

TEST_F(ResolverServiceTest, RunsTheResolverAndSwitchesToAFallbackWhileItIsDown) {
  if (utils::Getenv("AGENT_TEST_OWN_PID_NAMESPACE") != "1")
    GTEST_SKIP() << "stops every process named like the resolver: only in a PID namespace of its own";
  InstallRealResolver();
  // Ten times faster than stated: the pause between starts is half a second.
  utils::SetClock(std::make_shared<testing::ScaledClock>(10));
  WorkerStandIn worker(boot::Runtime().agentSock);
  testing::CapturedLog log;
  ResolverService service;
  // Ready once the resolver has a pid and the test's local name resolves to its address through
  // the system lookup.
  ASSERT_TRUE(WaitUntil([&] { return ResolverPid() != 0 && Resolve(testing::kLocalName) == testing::kLocalAddress; }, 10s))
      << log.Text();
  EXPECT_EQ(utils::Getenv("DOT_NAMESERVER"), boot::Runtime().dotServer);
  EXPECT_NE(ReadFile(Plugin("unbound.log")).find(std::string(testing::kLocalName) + ". A IN"), std::string::npos)
      << "the agent's lookup went through the resolver";
  // The restart count before the kill, used to predict which fallback is chosen.
  const int endsBefore = ResolverRestartCount();

  // Ended from outside: a fallback resolver while it is down, then it runs again.
  const pid_t first = ResolverPid();
  ::kill(first, SIGKILL);
  const auto killedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return ResolverPid() != 0 && ResolverPid() != first; }, 10s)) << log.Text();
  // The scaled clock turns the five-second pause between starts into half a second, so at least
  // 500 ms must pass.
  EXPECT_GE(std::chrono::steady_clock::now() - killedAt, 500ms) << "5 seconds between starts";
  EXPECT_EQ(ResolverRestartCount(), endsBefore + 1);
  // The fallback index is the restart count modulo four. With endsBefore at 0, for example, the
  // end makes the count 1 and picks kFallbacks[1].
  const std::string fallback = kFallbacks[static_cast<std::size_t>(endsBefore + 1) % kFallbacks.size()];
  ASSERT_TRUE(WaitUntil([&] { return worker.Resolvers().size() >= 3; }, 5s));
  // The worker hears the primary at start, the fallback while the resolver is down, and the
  // primary again once it runs.
  EXPECT_EQ(worker.Resolvers(), (std::vector<std::string>{boot::Runtime().dotServer, fallback, boot::Runtime().dotServer}));
  EXPECT_NE(log.Text().find("signal: killed"), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return Resolve(testing::kLocalName) == testing::kLocalAddress; }, 10s));

  // New files from the worker (its type-252 message): the running resolver is ended and
  // started again.
  const pid_t second = ResolverPid();
  // A type-252 message lists changed files by name. Each file logs file changed, and the running
  // resolver is killed once.
  HandleDaemonMessage(msgq::ReportMsg{.MsgType = 252, .MsgBody = R"({"UnboundFiles":"unbound.conf,named.root"})"});
  EXPECT_EQ(log.Count("file changed"), 2);
  EXPECT_EQ(log.Count("[file changed " + Plugin("unbound.conf") + "]"), 1) << log.Text();
  EXPECT_EQ(log.Count("[kill  " + std::to_string(second) + "]"), 1) << log.Text();
  ASSERT_TRUE(WaitUntil([&] { return ResolverPid() != 0 && ResolverPid() != second; }, 10s));
  // A body that is not JSON is only logged as a failure.
  updateUnbound("not json");
  EXPECT_EQ(log.Count(" updateUnbound failed "), 1);

  // Stopping the service ends the resolver with it.
  const pid_t third = ResolverPid();
  // Stopping clears the pid, and kill with signal 0 shows the old process is gone.
  service.Stop();
  EXPECT_EQ(ResolverPid(), 0);
  EXPECT_NE(::kill(third, 0), 0);
}

TEST_F(ResolverServiceTest, EveryHundredthEndIsReportedAndMissingFilesFetchedAgain) {
  if (utils::Getenv("AGENT_TEST_OWN_PID_NAMESPACE") != "1")
    GTEST_SKIP() << "stops every process named like the resolver: only in a PID namespace of its own";
  // A program that exits at once makes the service restart it again and again, and with named.root
  // absent a fetch is due.
  WriteFile(Plugin("unbound"), "#!/bin/sh\nexit 1\n", 0755);
  WriteFile(Plugin("unbound.conf"), "conf");
  ServeFile("/elf/assets/named.root", "hints");
  boot::MutableRuntime().dotServer = "127.0.0.1:5300";
  boot::MutableSettingsMap()["Sn"] = "SN-1";
  WorkerStandIn worker(boot::Runtime().agentSock);
  {
    // The service is destroyed at the end of the block, so its restarts stop before the reports
    // are read.
    ResolverService service;
    ASSERT_TRUE(WaitUntil([&] { return ResolverRestartCount() >= 100; }, 60s));
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(Plugin("named.root")); }, 10s));
  }
  std::vector<nlohmann::json> reports;
  ASSERT_TRUE(WaitUntil([&] {
    reports.clear();
    // Error reports are recognised by their MsgKey, and each is collected fresh on every poll.
    for (const auto& m : worker.Messages())
      if (m.MsgKey == "agent.report.error") reports.push_back(nlohmann::json::parse(m.MsgBody));
    return !reports.empty();
  }, 5s));
  // Exactly one report, from the hundredth end, carrying MsgId 200, Flag 6 and the box's serial.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["MsgId"], 200);
  EXPECT_EQ(reports[0]["Flag"], 6);
  EXPECT_EQ(reports[0]["Sn"], "SN-1");
  // The text carries the total restart count and the fallback in use, kFallbacks[0] because 100
  // modulo 4 is 0.
  EXPECT_EQ(reports[0]["Msg"], "unbound 启动失败超过100次, 总重启次数:100 切换为:" + kFallbacks[0]);
  EXPECT_EQ(ReadFile(Plugin("named.root")), "hints");
  // named.root was fetched once and got the served content.
  EXPECT_EQ(Requests("/elf/assets/named.root"), 1);
}

}  // namespace
}  // namespace agent::daemon
