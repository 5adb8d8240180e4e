// The daemon as a box runs it: the real executable under a program name of its own, keeping
// a real worker alive, answering its socket, recovering and stopping.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <regex>

#include "support/agent_sandbox.hpp"
#include "support/brokers.hpp"
#include "support/discovery_server.hpp"
#include "support/http_server.hpp"
#include "support/resolver_config.hpp"
#include "support/unix_listener.hpp"
#include "support/wait.hpp"
#include "support/zip_builder.hpp"
#include "boot/startup_facts.hpp"
#include "msgq/local_messages.hpp"
#include "utils/command.hpp"
#include "utils/checksums.hpp"
#include "utils/env.hpp"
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
  // Puts the worker's socket at agentSock and the daemon's at agentDeamon.sock inside the sandbox.
  // Extra is appended as further YAML lines.
  sandbox.WriteConfig("prod.yaml", "snFile: .deviceID\nsock: {agent: " + agentSock +
                                       ", agentDeamon: agentDeamon.sock}\nmqtt: {status: disable}\n"
                                       "discovery: {saas: 'https://127.0.0.1:1'}\n" + extra);
  sandbox.WriteConfig("vendor.yaml", "info: {mode: x86, vendor: TEST, pipe: small, organization: ORG1}\n");
}

// The process ids the daemon logged for the workers it started, in order.
std::vector<pid_t> WorkerPids(const AgentSandbox& sandbox) {
  // Collects each "[Process PID n]" in agentDaemon.log in file order. A restart appends one, so
  // size() counts starts and back() is the latest.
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
  // Captures the single digit after "Agent":" in each recvMsg line. For example, [recvMsg:
  // {"Agent":"3"... gives "3". A code of two or more digits would not match.
  std::regex line(R"re(\[recvMsg: \{"Agent":"(\d)")re");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) codes.push_back((*it)[1]);
  return codes;
}

// The first field of /proc/uptime is the seconds since boot. stod stops at the space before the
// second field.
double Uptime() { return std::stod(ReadFile("/proc/uptime")); }

// kill with signal 0 only tests that the pid exists, which a zombie still passes. So the state
// letter after the ")" that closes the name in /stat must not be Z.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 && ReadFile("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos; }

// Starts the agent executable in the sandbox directory, with -D prod unless other arguments are
// given, and owns the process. If nothing waited for it, the destructor sends SIGKILL and reaps
// it, so a failed assertion leaves no daemon running.
class Daemon {
 public:
  explicit Daemon(const AgentSandbox& sandbox, std::vector<std::string> args = {"-D", "prod"})
      : cmd_(sandbox.command(), std::move(args)) {
    cmd_.SetDir(sandbox.dir());
    cmd_.SetStdout(utils::Command::Output::Discard);
    // A start failure is recorded as a test failure, but construction still completes.
    EXPECT_FALSE(cmd_.Start());
  }
  ~Daemon() {
    // After Stop or Wait the process has already been reaped, so it is not killed again.
    if (!waited_) {
      ::kill(cmd_.Pid(), SIGKILL);
      (void)cmd_.Wait();
    }
  }
  pid_t pid() const { return cmd_.Pid(); }
  // Ends it with SIGTERM; its wait status.
  int Stop() {
    ::kill(cmd_.Pid(), SIGTERM);
    // Returns the raw wait status, or -1 if waiting failed.
    return Wait();
  }
  int Wait() {
    // Marked before waiting, so the destructor skips the kill even if the wait itself fails.
    waited_ = true;
    return cmd_.Wait().value_or(-1);
  }

 private:
  utils::Command cmd_;
  bool waited_ = false;
};

// One daemon with one worker. Checks the first event, the .bak copy of the executable, that a
// message from a process the daemon did not start is dropped, the restart of a killed worker, and
// that SIGTERM ends daemon, worker and a plugin.
TEST(DaemonRoleTest, KeepsOneWorkerAliveAndEndsEverythingOnSigterm) {
  AgentSandbox sandbox;
  WriteStandaloneConfig(sandbox);
  Daemon daemon(sandbox);
  ASSERT_TRUE(WaitUntil([&] { return ReceivedEvents(sandbox).size() == 1; }, 30s))
      << ReadFile(sandbox.path("agentDaemon.log")) << ReadFile(sandbox.path("agent.log"));
  // The expected event depends on the machine: "0" if it booted less than 300 s ago, "3"
  // otherwise.
  const std::string firstCode = Uptime() < 300 ? "0" : "3";
  EXPECT_EQ(ReceivedEvents(sandbox)[0], firstCode);
  // The daemon keeps a byte-for-byte .bak of the executable beside it.
  EXPECT_EQ(ReadFile(sandbox.path(sandbox.program() + ".bak")), ReadFile(sandbox.path(sandbox.program())));

  // Only the worker the daemon started may talk to it. (The daemon may close the connection
  // before the test has written: that must cost the test a failed write, not its process.)
  ::signal(SIGPIPE, SIG_IGN);
  (void)msgq::MsgSnd(sandbox.path("agentDeamon.sock"), 253, R"({"Agent":"1"})");
  // The drop line names the sender's pid, here the test process's own.
  EXPECT_TRUE(WaitUntil([&] {
    return ReadFile(sandbox.path("agentDaemon.log")).find("[unsafe fd package, drop it!  " + std::to_string(::getpid()) + "]") !=
           std::string::npos;
  }, 5s));

  // A worker that dies is back within about a second, and learns it was restarted.
  pid_t first = WorkerPids(sandbox).at(0);
  ::kill(first, SIGKILL);
  auto killedAt = std::chrono::steady_clock::now();
  // The second "[Process PID" line marks the restart. Timed from the kill, it must come within 2.5
  // s.
  ASSERT_TRUE(WaitUntil([&] { return WorkerPids(sandbox).size() == 2; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - killedAt, 2500ms);
  ASSERT_TRUE(WaitUntil([&] { return ReceivedEvents(sandbox).size() == 2; }, 30s)) << ReadFile(sandbox.path("agent.log"));
  // The restarted worker gets the same uptime-dependent event as the first.
  EXPECT_EQ(ReceivedEvents(sandbox)[1], Uptime() < 300 ? "0" : "3");
  std::string daemonLog = ReadFile(sandbox.path("agentDaemon.log"));
  EXPECT_NE(daemonLog.find(" signal: killed "), std::string::npos) << daemonLog;
  EXPECT_NE(daemonLog.find("[agent RestartCount: 1]"), std::string::npos) << daemonLog;

  // A plugin of the box, and then SIGTERM: the daemon ends with status 0 and takes the
  // worker and the plugin with it.
  std::filesystem::copy_file("/bin/sleep", sandbox.path("devinfo"));
  // A copy of /bin/sleep named devinfo, started from the sandbox, acts as a plugin of the box.
  // After the daemon's SIGTERM it must have died of SIGTERM itself.
  utils::Command plugin(sandbox.path("devinfo"), {"300"});
  ASSERT_FALSE(plugin.Start());
  pid_t second = WorkerPids(sandbox).at(1);
  int status = daemon.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Alive also treats a zombie as ended, so a worker not yet reaped by its parent still passes.
  EXPECT_FALSE(Alive(second));
  auto pluginEnd = plugin.Wait();
  ASSERT_TRUE(pluginEnd);
  EXPECT_TRUE(WIFSIGNALED(*pluginEnd) && WTERMSIG(*pluginEnd) == SIGTERM) << *pluginEnd;
  daemonLog = ReadFile(sandbox.path("agentDaemon.log"));
  EXPECT_NE(daemonLog.find("D Recv signal:"), std::string::npos);
  // The daemon's exit line must be in its log after the stop.
  EXPECT_NE(daemonLog.rfind("agent exit ! ! "), std::string::npos);
  // Resolver switching is off and the box is not "iot": no resolver, no clock check.
  EXPECT_EQ(daemonLog.find("Unbound"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("agent-plugin/unbound")));
  EXPECT_EQ(daemonLog.find("checkTime"), std::string::npos);
  EXPECT_EQ(ReadFile(sandbox.path("agent.log")).find("checkTime"), std::string::npos);
}

// The processes whose command line holds `part`.
int ProcessesWith(const std::string& part) {
  // Counts /proc entries whose cmdline contains part. NUL separators become spaces, so a part
  // spanning two arguments can match.
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string cmdline = ReadFile(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(part) != std::string::npos) ++n;
  }
  return n;
}

TEST(DaemonRoleTest, AnIotBoxResolvesThroughTheLocalResolverAndFallsBackWhileItIsDown) {
  // Kills every process named like the resolver, so it runs only when the environment declares a
  // PID namespace of its own.
  if (utils::Getenv("AGENT_TEST_OWN_PID_NAMESPACE") != "1")
    GTEST_SKIP() << "stops every process named like the resolver: only in a PID namespace of its own";
  AgentSandbox sandbox;
  const std::string plugins = sandbox.path("agent-plugin");
  const int port = testing::FreePort();
  const std::string local = "127.0.0.1:" + std::to_string(port);
  // The test expects the worker to switch to fallbacks[1] once the local resolver is gone.
  const std::vector<std::string> fallbacks = {"127.0.0.1:1001", "127.0.0.1:1002", "127.0.0.1:1003", "127.0.0.1:1004"};
  testing::HttpServer files;
  // Served by request path: the resolver program, its config built for the plugins directory and
  // port, and the root hints.
  std::map<std::string, std::string> assets = {{"/iot/assets/unbound", ReadFile(testing::kResolverProgram)},
                                               {"/iot/assets/unbound.conf", testing::ResolverConfig(plugins, port)},
                                               {"/iot/assets/named.root", testing::kRootHints}};
  files.server().Get(R"(/iot/assets/.+)", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(assets.at(req.path), "application/octet-stream");
  });
  files.Start();
  // dot points at the local resolver's port, and dns.fallback lists the four addresses. Discovery
  // is named by kLocalName, so the worker's lookup of it appears in unbound.log.
  sandbox.WriteConfig("prod.yaml", "snFile: .deviceID\nsock: {agent: agent.sock, agentDeamon: agentDeamon.sock}\n"
                                   "mqtt: {status: disable}\npluginDir: agent-plugin\n"
                                   "discovery: {saas: 'https://" + std::string(testing::kLocalName) + ":1'}\n"
                                   "fileservice: {url: '" + files.Url("") + "'}\n"
                                   "dot: {status: enable, server: '" + local + "'}\n"
                                   "dns: {fallback: ['" + fallbacks[0] + "', '" + fallbacks[1] + "', '" +
                                   fallbacks[2] + "', '" + fallbacks[3] + "']}\n");
  // packtype iot is what separates this box from the standalone one, where no resolver ran and no
  // clock check happened.
  sandbox.WriteConfig("vendor.yaml", "info: {mode: x86, vendor: TEST, pipe: small, organization: ORG1, packtype: iot}\n");
  Daemon daemon(sandbox);

  // The files are fetched, the resolver runs, and the worker's lookups go through it.
  auto resolverPids = [&] {
    // One entry per resolver start the daemon logged, in order.
    std::vector<pid_t> pids;
    std::string log = ReadFile(sandbox.path("agentDaemon.log"));
    std::regex line(R"(\[Unbound Process PID (\d+)\])");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) pids.push_back(std::stoi((*it)[1]));
    return pids;
  };
  // Exactly one resolver start before the worker's lookups are checked.
  ASSERT_TRUE(WaitUntil([&] { return resolverPids().size() == 1; }, 20s)) << ReadFile(sandbox.path("agentDaemon.log"));
  EXPECT_EQ(ReadFile(plugins + "/unbound"), assets["/iot/assets/unbound"]);
  EXPECT_TRUE(WaitUntil([&] {
    return ReadFile(plugins + "/unbound.log").find(std::string(testing::kLocalName) + ". A IN") != std::string::npos;
  }, 30s)) << "the worker looks its discovery service up through the local resolver";

  // Killed: both roles resolve through a fallback within seconds, then through the
  // resolver again once it runs.
  auto workerResolvers = [&] {
    // Each DOT_NAMESERVER value the worker logged, in order.
    std::vector<std::string> seen;
    std::string log = ReadFile(sandbox.path("agent.log"));
    std::regex line(R"(\[environment set: DOT_NAMESERVER=([0-9.:]+)\])");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) seen.push_back((*it)[1]);
    return seen;
  };
  ASSERT_TRUE(WaitUntil([&] { return !WorkerPids(sandbox).empty(); }, 10s));
  // The count before the kill. The next two entries must be fallbacks[1] and then the local
  // address again.
  const std::size_t before = workerResolvers().size();
  ::kill(resolverPids()[0], SIGKILL);
  // Waits for both switches in the worker and for a second resolver start in the daemon's log.
  ASSERT_TRUE(WaitUntil([&] { return workerResolvers().size() >= before + 2 && resolverPids().size() == 2; }, 15s))
      << ReadFile(sandbox.path("agentDaemon.log")) << ReadFile(sandbox.path("agent.log"));
  auto seen = workerResolvers();
  EXPECT_EQ(seen[before], fallbacks[1]);
  EXPECT_EQ(seen[before + 1], local);
  EXPECT_EQ(resolverPids().size(), 2u);
  const std::string daemonLog = ReadFile(sandbox.path("agentDaemon.log"));
  EXPECT_NE(daemonLog.find("[name resolution through " + fallbacks[1] + "]"), std::string::npos) << daemonLog;
  EXPECT_NE(daemonLog.find("signal: killed"), std::string::npos);

  // The clock of this "iot" box is set: each role checks once and stops.
  EXPECT_NE(daemonLog.find("checkTime over"), std::string::npos);
  EXPECT_NE(ReadFile(sandbox.path("agent.log")).find("checkTime over"), std::string::npos);

  int status = daemon.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // No process left whose command line holds the resolver's path.
  EXPECT_EQ(ProcessesWith(plugins + "/unbound"), 0) << "the resolver ends with the daemon";
}

// A second daemon on the same sandbox kills the first, which exits 0, and then starts a worker of
// its own in place of the first daemon's.
TEST(DaemonRoleTest, ASecondDaemonStopsTheFirst) {
  AgentSandbox sandbox;
  WriteStandaloneConfig(sandbox);
  Daemon first(sandbox);
  ASSERT_TRUE(WaitUntil([&] { return WorkerPids(sandbox).size() == 1; }, 10s));
  Daemon second(sandbox);
  int status = first.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string log = ReadFile(sandbox.path("agentDaemon.log"));
  // The logged command line keeps its NUL separators: the program, -D and prod each followed by
  // NUL, then a space and the first daemon's pid.
  EXPECT_NE(log.find("[kill other daemon " + sandbox.command() + '\0' + "-D" + '\0' + "prod" + '\0' + " " +
                     std::to_string(first.pid()) + "]"),
            std::string::npos)
      << log;
  // The first daemon's worker was not taken for a daemon; the second daemon replaced it.
  EXPECT_EQ(log.find(std::string("-B") + '\0'), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return WorkerPids(sandbox).size() >= 2; }, 10s));
  // The first daemon's worker, pid index 0, must be gone within 5 s.
  EXPECT_TRUE(WaitUntil([&] { return !Alive(WorkerPids(sandbox).at(0)); }, 5s));
  status = second.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A broken install: the executable turns into something that ends at once. After 30 quick
// ends the daemon recovers the agent from the file service, and the worker learns it.
TEST(DaemonRoleTest, ThirtyQuickEndsRecoverTheAgentFromTheFileService) {
  AgentSandbox sandbox;
  testing::HttpServer files;
  files.Start();
  WriteStandaloneConfig(sandbox, "agent.sock", "fileservice: {url: '" + files.Url("") + "'}\n");
  const std::string exe = sandbox.path(sandbox.program());
  const std::string original = ReadFile(exe);
  // The recovery package is a zip whose agent.ndk is the original executable, mode 0755.
  testing::MakeZip(sandbox.path("recovery.zip"), {{"agent.ndk", original, S_IFREG | 0755}});
  std::string zip = ReadFile(sandbox.path("recovery.zip"));
  std::atomic<int> downloads{0};
  files.server().Get("/agent-recovery-r/agent.x86.zip", [&](const httplib::Request&, httplib::Response& res) {
    // Atomic because the HTTP server's threads call this handler. The count must end at 1.
    ++downloads;
    res.set_content(zip, "application/zip");
  });
  Daemon daemon(sandbox);
  ASSERT_TRUE(WaitUntil([&] { return WorkerPids(sandbox).size() == 1; }, 10s));
  // The replacement writes to standard error and exits 3. Renaming it over the executable makes
  // every restart end at once.
  testing::WriteFile(exe + ".broken", "#!/bin/sh\necho broken install >&2\nexit 3\n", 0755);
  std::filesystem::rename(exe + ".broken", exe);
  ::kill(WorkerPids(sandbox).back(), SIGKILL);

  auto recovered = [&] {
    auto events = ReceivedEvents(sandbox);
    // Recovered when the latest event the worker received is "4".
    return !events.empty() && events.back() == "4";
  };
  ASSERT_TRUE(WaitUntil(recovered, 90s)) << ReadFile(sandbox.path("agentDaemon.log")).substr(0, 3000)
                                         << ReadFile(sandbox.path("agent.log"));
  EXPECT_EQ(downloads.load(), 1);
  // Exactly 31 worker starts logged by the time event "4" arrives.
  EXPECT_EQ(WorkerPids(sandbox).size(), 31u);
  std::string log = ReadFile(sandbox.path("agentDaemon.log"));
  EXPECT_NE(log.find("[agent RestartCount: 30]"), std::string::npos);
  // The worker's standard error, newline included, is part of the logged exit line.
  EXPECT_NE(log.find("[ exit status 3 broken install\n]"), std::string::npos) << "the worker's standard error is logged";
  EXPECT_NE(ReadFile(sandbox.path("agent.log")).find("agent recover !!"), std::string::npos);
  // The executable is the original again, byte for byte.
  EXPECT_EQ(ReadFile(exe), original);
  int status = daemon.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The platform's side of an update: mosquitto, a signed discovery stand-in, and a file
// service that hands packages out slowly.
class DaemonUpdateTest : public ::testing::Test {
 protected:
  static constexpr const char* kMqttPass = "mqtt-pass-16char";
  static constexpr const char* kSignKey = "k2345678901234567890";
  static constexpr const char* kSignText = "t234567890";

  void SetUp() override {
    pki = std::make_unique<testing::TestPki>(dir.path());
    std::filesystem::create_directories(dir / "mosquitto");
    mosquitto = std::make_unique<testing::Mosquitto>(*pki, dir / "mosquitto", "agent", kMqttPass);
    mosquitto->Start();
    discovery = std::make_unique<testing::DiscoveryServer>(pki->serverCert, pki->serverKey, kSignKey, kSignText);
    // Discovery answers with one MQTT master, localhost on mosquitto's port.
    discovery->SetAnswer(R"({"code":200,"data":{"mqtt":{"master":[{"host":"localhost:)" +
                         std::to_string(mosquitto->port()) + R"("}]}}})");
    // Serves any path ending in .zip from packages, or 404 if the path is unknown. The body is
    // copied out under mu and kept in a shared_ptr, because the content provider runs after the
    // handler has returned.
    files.server().Get(R"(/(.+\.zip))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string body;
      {
        std::lock_guard lock(mu);
        auto it = packages.find(req.path);
        if (it == packages.end()) {
          res.status = 404;
          return;
        }
        body = it->second;
      }
      auto shared = std::make_shared<std::string>(std::move(body));
      res.set_content_provider(shared->size(), "application/zip",
                               [this, shared](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // Each write sends at most a sixteenth of the package plus one
                                 // byte, after sleeping slowness. A 1600-byte package goes in
                                 // writes of at most 101 bytes, so 16 writes.
                                 size_t n = std::min<size_t>(length, shared->size() / 16 + 1);
                                 std::this_thread::sleep_for(slowness);
                                 // The result of sink.write tells httplib whether to go on
                                 // sending.
                                 return sink.write(shared->data() + offset, n);
                               });
    });
    files.Start();
    subscriber = std::make_unique<utils::Command>(
        "mosquitto_sub", std::vector<std::string>{"-h", "localhost", "-p", std::to_string(mosquitto->port()), "--cafile",
                                                  pki->ca, "-u", "agent", "-P", kMqttPass, "-t", "#", "-v"});
    subscriber->SetStdout(utils::Command::Output::Capture);
    ASSERT_FALSE(subscriber->Start());
  }
  void TearDown() override {
    // The subscriber runs until signalled, so it is stopped and reaped for each test.
    subscriber->Signal(SIGTERM);
    (void)subscriber->Wait();
  }

  void WriteConfig(const AgentSandbox& sandbox) {
    // mq is off, and MQTT comes through signed discovery using kSignKey and kSignText. HTTPS and
    // MQTT trust the test CA.
    sandbox.WriteConfig("prod.yaml", "snFile: .deviceID\nsock: {agent: agent.sock, agentDeamon: agentDeamon.sock}\n"
                                     "mq: {status: disable}\n"
                                     "discovery: {saas: '" + discovery->BaseUrl() + "', key: " + kSignKey +
                                     ", text: " + kSignText + "}\nhttps: {ca: " + pki->ca + "}\n"
                                     "mqtt: {passwd: " + kMqttPass + ", ca: " + pki->ca + "}\n");
    sandbox.WriteConfig("vendor.yaml", "info: {mode: x86, vendor: TEST, pipe: small, organization: ORG1}\n");
    // SNUP is the serial number that tasks and reports carry.
    testing::WriteFile(sandbox.path(".deviceID"), "SNUP");
  }

  // A package holding the agent (marked at its end, which leaves an ELF file runnable) and
  // a vendor.yaml of its own; its MD5.
  std::string ServePackage(const AgentSandbox& sandbox, const std::string& path, const std::string& marker) {
    // The marker is appended after the executable's contents, so an installed package can be told
    // from the original by its tail.
    std::string exe = ReadFile(AGENT_BINARY) + marker;
    // A vendor.yaml with pipe: big, encrypted with the sandbox key, so a worker running from the
    // package reports Pipe big.
    auto vendor = utils::EncryptBytes("info: {mode: x86, vendor: TEST, pipe: big, organization: ORG1}\n",
                                      testing::kSandboxKey);
    testing::MakeZip(sandbox.path("pkg.zip"), {{"agent.ndk", exe, S_IFREG | 0644},
                                              {"config/", "", S_IFDIR | 0755},
                                              {"config/vendor.yaml", *vendor, S_IFREG | 0644}});
    std::lock_guard lock(mu);
    packages[path] = ReadFile(sandbox.path("pkg.zip"));
    // The MD5 of the zip as written. value() throws if it cannot be computed.
    return utils::Md5SumFile(sandbox.path("pkg.zip")).value();
  }

  // The platform sends the update as a plugin task for the unit "agent".
  void SendUpdate(const std::string& taskId, const std::string& version, const std::string& url,
                  const std::string& md5) {
    // A plugin task for tag agent: version, imageUrl and imageSum describe the package. It is sent
    // on SNUP/publish/<taskId>, the topic later found in messageid.record.
    nlohmann::json task = {{"tag", "agent"}, {"sn", "SNUP"}, {"scriptType", "plugin"}, {"signal", "publish"},
                           {"taskId", taskId}, {"version", version}, {"imageUrl", url}, {"imageSum", md5},
                           {"needReport", 1}};
    auto r = testing::Run("mosquitto_pub", {"-h", "localhost", "-p", std::to_string(mosquitto->port()), "--cafile",
                                            pki->ca, "-u", "agent", "-P", kMqttPass, "-q", "1", "-t",
                                            "SNUP/publish/" + taskId, "-m", task.dump()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  // The reports that reached MQTT on a topic.
  std::vector<nlohmann::json> Reports(const std::string& topic) {
    std::vector<nlohmann::json> reports;
    std::istringstream lines(subscriber->Stdout());
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with(topic + " "))
        reports.push_back(nlohmann::json::parse(line.substr(line.find(' ') + 1), nullptr, false));
    return reports;
  }
  // Reports of agent updates, in the order they arrived.
  std::vector<nlohmann::json> UpdateReports() { return Reports("agent_report_agentUpdate_v1"); }

  testing::TempDir dir;
  std::unique_ptr<testing::TestPki> pki;
  std::unique_ptr<testing::Mosquitto> mosquitto;
  std::unique_ptr<testing::DiscoveryServer> discovery;
  testing::HttpServer files;
  std::mutex mu;
  std::map<std::string, std::string> packages;
  // No delay unless a test sets one.
  std::chrono::milliseconds slowness{0};
  std::unique_ptr<utils::Command> subscriber;
};

TEST_F(DaemonUpdateTest, AnUpdateIsInstalledAndReportedAndAWrongSumIsRolledBack) {
  AgentSandbox sandbox;
  WriteConfig(sandbox);
  const std::string exe = sandbox.path(sandbox.program());
  const std::string before = ReadFile(exe);
  std::string md5 = ServePackage(sandbox, "/agent-0.2.48.zip", "\nmarker-0.2.48\n");
  Daemon daemon(sandbox);
  ASSERT_TRUE(WaitUntil([&] { return ReceivedEvents(sandbox).size() == 1; }, 30s)) << ReadFile(sandbox.path("agent.log"));
  // The start itself reaches the platform as an error report of its lifecycle event.
  ASSERT_TRUE(WaitUntil([&] { return !Reports("agent_report_error_v1").empty(); }, 10s));
  nlohmann::json started = Reports("agent_report_error_v1")[0];
  // The first error report carries MsgId 200, and its Flag follows the first event: 0 for "0", 3
  // otherwise.
  EXPECT_EQ(started["MsgId"], 200);
  EXPECT_EQ(started["Flag"], ReceivedEvents(sandbox)[0] == "0" ? 0 : 3);
  EXPECT_EQ(started["Sn"], "SNUP");

  SendUpdate("T-up-1", "0.2.48-force", files.Url("/agent-0.2.48.zip"), md5);
  ASSERT_TRUE(WaitUntil([&] { return UpdateReports().size() == 1; }, 60s))
      << ReadFile(sandbox.path("agentDaemon.log")) << ReadFile(sandbox.path("agent.log"));
  nlohmann::json report = UpdateReports()[0];
  // For the accepted update the test expects status 1. For the wrong sum further down it expects
  // 2.
  EXPECT_EQ(report["status"], 1);
  EXPECT_EQ(report["taskId"], "T-up-1");
  EXPECT_EQ(report["version"], "0.2.48-force");
  EXPECT_EQ(report["isDB"], "1");
  EXPECT_EQ(report["Pipe"], "big") << "the new worker runs with the package's vendor.yaml";
  // The worker started after the install receives event "1".
  EXPECT_EQ(ReceivedEvents(sandbox).back(), "1");
  EXPECT_TRUE(ReadFile(exe).ends_with("\nmarker-0.2.48\n"));
  struct stat st{};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u);  // installed 0775; each worker start makes it executable again
  // No copy named after the version is left beside the executable.
  EXPECT_FALSE(testing::Exists(exe + ".0.2.48-force"));
  EXPECT_EQ(ReadFile(sandbox.path("messageid.record")), "SNUP/publish/T-up-1");
  // sqlite3 prints each row with fields joined by "|", one row per line: the tag row first, then
  // the task row.
  auto rows = testing::Run("sqlite3", {sandbox.path("agent.db"), "select id, version, status from tag where id = 'agent';"
                                                                 "select status, report_status from task_record where id = 'T-up-1';"});
  EXPECT_EQ(rows.out, "agent|0.2.48-force|1\n1|1\n");

  // A package whose sum does not match: the running agent stays and the platform hears it.
  SendUpdate("T-up-2", "0.2.49-force", files.Url("/agent-0.2.48.zip"), "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(WaitUntil([&] { return UpdateReports().size() == 2; }, 60s)) << ReadFile(sandbox.path("agentDaemon.log"));
  report = UpdateReports()[1];
  EXPECT_EQ(report["status"], 2);
  EXPECT_EQ(report["taskId"], "T-up-2");
  EXPECT_EQ(ReceivedEvents(sandbox).back(), "2");
  EXPECT_TRUE(ReadFile(exe).ends_with("\nmarker-0.2.48\n"));
  EXPECT_FALSE(testing::Exists(exe + ".0.2.49-force"));
  // The executable is still the installed 0.2.48 one, not the file the sandbox started with.
  EXPECT_NE(before, ReadFile(exe));
  int status = daemon.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// SIGKILL to the daemon and its worker at many moments of an update served slowly: the
// executable path always runs, and a new daemon always brings a worker back.
TEST_F(DaemonUpdateTest, AnUpdateCutAtAnyMomentLeavesARunnableAgent) {
  AgentSandbox sandbox;
  WriteConfig(sandbox);
  const std::string exe = sandbox.path(sandbox.program());
  std::string md5 = ServePackage(sandbox, "/agent-slow.zip", "\nmarker-slow\n");
  slowness = std::chrono::milliseconds(100);  // about two seconds for the package
  // Nine moments, from 2.9 s to 8 s after the daemon logged the hand-over.
  const std::vector<std::chrono::milliseconds> cuts = {2900ms, 3300ms, 3900ms, 4500ms, 5100ms, 5500ms, 5800ms, 6200ms, 8000ms};
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    SCOPED_TRACE("cut " + std::to_string(cuts[i].count()) + " ms after the hand-over");
    std::size_t events = ReceivedEvents(sandbox).size();
    std::size_t handovers = 0;
    {
      // Leaving this scope runs ~Daemon. Since nothing waited, it sends SIGKILL again and reaps
      // the killed daemon.
      Daemon daemon(sandbox);
      ASSERT_TRUE(WaitUntil([&] { return ReceivedEvents(sandbox).size() == events + 1; }, 30s))
          << ReadFile(sandbox.path("agentDaemon.log"));
      // Counts "agentDaemon:recv updateAgent" lines, each search starting one character past the
      // last match.
      auto handedOver = [&] {
        std::string log = ReadFile(sandbox.path("agentDaemon.log"));
        std::size_t n = 0;
        for (auto at = log.find("agentDaemon:recv updateAgent"); at != std::string::npos;
             at = log.find("agentDaemon:recv updateAgent", at + 1))
          ++n;
        return n;
      };
      handovers = handedOver();
      SendUpdate("T-cut-" + std::to_string(i), "0.3." + std::to_string(i) + "-force", files.Url("/agent-slow.zip"), md5);
      ASSERT_TRUE(WaitUntil([&] { return handedOver() == handovers + 1; }, 30s));
      std::this_thread::sleep_for(cuts[i]);
      ::kill(WorkerPids(sandbox).back(), SIGKILL);
      ::kill(daemon.pid(), SIGKILL);
    }
    // Whatever the cut left, the executable must run -v. The marker only adds bytes after the
    // program, so an installed package prints the same version line.
    auto version = testing::Run(exe, {"-v"}, sandbox.dir());
    EXPECT_EQ(version.exitCode, 0) << version.err;
    EXPECT_EQ(version.out, std::string("agent.x86 VERSION: ") + boot::kAgentVersion + "\n");
  }
  // The last daemon finishes what the cuts left: one executable, no kept copies.
  Daemon daemon(sandbox);
  std::size_t events = ReceivedEvents(sandbox).size();
  ASSERT_TRUE(WaitUntil([&] { return ReceivedEvents(sandbox).size() == events + 1; }, 30s));
  // No copy named "<program>.0.3.<n>..." or "<program>.tmp-..." may remain in the sandbox.
  for (const auto& e : std::filesystem::directory_iterator(sandbox.dir())) {
    std::string name = e.path().filename();
    EXPECT_FALSE(name.starts_with(sandbox.program() + ".0.3.")) << name;
    EXPECT_FALSE(name.starts_with(sandbox.program() + ".tmp-")) << name;
  }
  EXPECT_TRUE(ReadFile(exe).ends_with("\nmarker-slow\n")) << "the cut at 8 s came after the install";
  // Stop returns the raw wait status, which is 0 only for a normal exit with code 0.
  EXPECT_EQ(daemon.Stop(), 0);
}

}  // namespace
}  // namespace agent
