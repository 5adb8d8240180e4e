/*
 * Runs the agent's self-check against a test platform shared by the suite, which provides
 * discovery, a PKI and two brokers, and reads the report it prints. One test starts a real daemon
 * and worker and expects every link to pass without the worker losing its MQTT session. Another
 * breaks one link per case and expects a named cause and hint, exit code 1 and no file written.
 * The last calls SelfCheck in process with a fake clock set in the past. WriteConfig builds each
 * sandbox's configuration, and Listing snapshots the directory so that any write shows up.
 */
#include "check/self_check.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "boot/startup_facts.hpp"
#include "support/scoped_env.hpp"
#include "support/test_platform.hpp"
#include "support/wait.hpp"
#include "utils/clock.hpp"
#include "utils/command.hpp"

namespace agent::check {
namespace {

using namespace std::chrono_literals;
using testing::AgentSandbox;
using testing::ReadFile;

class SelfCheckTest : public ::testing::Test {
 protected:
  // The platform is built once and shared by every test in the suite; the raw pointer is deleted
  // in TearDownTestSuite.
  static void SetUpTestSuite() { platform = new testing::TestPlatform(); }
  static void TearDownTestSuite() { delete platform; }

  // The worker configuration of the test platform, with some values replaced.
  static void WriteConfig(const AgentSandbox& sandbox, const std::map<std::string, std::string>& change = {}) {
    // The values here point at the test platform. hosts is pasted verbatim inside both the mq and
    // mqtt maps, so a replacement must begin with a comma, as in ", hosts: [...]".
    std::map<std::string, std::string> v = {
        {"discovery", "https://localhost:" + std::to_string(platform->discovery.Port())},
        {"mqttCa", platform->pki.ca},
        {"mqttPass", testing::kMqttPass},
        {"mqPass", testing::kMqPass},
        {"hosts", ""},
    };
    for (const auto& [k, value] : change) v[k] = value;
    sandbox.WriteConfig("prod.yaml", "snFile: .deviceID\nsock: {agent: agent.sock, agentDeamon: agentDeamon.sock}\n"
                                     "discovery: {saas: '" + v["discovery"] + "', key: " + testing::kSignKey +
                                     ", text: " + testing::kSignText + "}\nhttps: {ca: " + platform->pki.ca + "}\n"
                                     "mq: {protocol: amqps, user: " + testing::kMqUser + ", passwd: " + v["mqPass"] +
                                     ", ca: " + platform->pki.ca + ", cert: " + platform->pki.clientCert + ", key: " +
                                     platform->pki.clientKey + v["hosts"] + "}\n"
                                     "mqtt: {passwd: " + v["mqttPass"] + ", ca: " + v["mqttCa"] + v["hosts"] + "}\n"
                                     "fileservice: {url: 'https://localhost:1'}\n");
    // vendor.yaml supplies the identity, and .deviceID holds the serial that the check reports as
    // SNCHECK1.
    sandbox.WriteConfig("vendor.yaml", "info: {mode: x86, vendor: TEST, pipe: small, organization: ORG1}\n");
    testing::WriteFile(sandbox.path(".deviceID"), "SNCHECK1");
  }

  // Every file of the agent directory with its size and change time.
  static std::map<std::string, std::string> Listing(const AgentSandbox& sandbox) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(sandbox.dir())) {
      // lstat describes a link itself rather than its target. Its result is ignored, so an entry
      // that vanishes is recorded with zeros.
      struct stat st{};
      ::lstat(e.path().c_str(), &st);
      // Size plus the modification time in nanoseconds exposes any rewrite, even one that keeps
      // the size.
      files[e.path()] = std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec);
    }
    return files;
  }

  static testing::TestPlatform* platform;
};
testing::TestPlatform* SelfCheckTest::platform = nullptr;

// On a configured box whose daemon and worker run, every link passes, and the running
// worker keeps its broker session.
TEST_F(SelfCheckTest, EveryLinkPassesOnAConfiguredBoxWithItsRolesRunning) {
  AgentSandbox sandbox;
  WriteConfig(sandbox);
  // The daemon runs with -D prod in the sandbox directory. EndDaemon sends SIGTERM and reaps it on
  // every way out of the test, including a failed ASSERT.
  utils::Command daemon(sandbox.command(), {"-D", "prod"});
  daemon.SetDir(sandbox.dir());
  daemon.SetStdout(utils::Command::Output::Discard);
  // Start reports an error value, so false means the daemon started.
  ASSERT_FALSE(daemon.Start());
  struct EndDaemon {
    utils::Command& d;
    ~EndDaemon() {
      ::kill(d.Pid(), SIGTERM);
      (void)d.Wait();
    }
  } end{daemon};
  // The worker is up once its MQTT session is and its store exists.
  ASSERT_TRUE(testing::WaitUntil([&] {
    // The log line and the store file together show the worker is up, so the check can find both
    // roles running.
    return ReadFile(sandbox.path("agent.log")).find("MQTT connected") != std::string::npos &&
           std::filesystem::exists(sandbox.path("agent.db"));
  }, 60s)) << ReadFile(sandbox.path("agentDaemon.log")) << ReadFile(sandbox.path("agent.log"));

  auto result = sandbox.RunAgent({"-check"});
  EXPECT_EQ(result.exitCode, 0) << result.out;
  // No line of the report may carry the failure mark, whatever else is printed.
  EXPECT_EQ(result.out.find("✗"), std::string::npos) << result.out;
  const std::string mqtt = "localhost:" + std::to_string(platform->mosquitto.port());
  const std::string amqp = "localhost:" + std::to_string(platform->rabbit.port());
  for (const std::string& line :
       {std::string("✓ configuration key\n"), std::string("✓ serial number SNCHECK1"),
        std::string("✓ discovery service https://localhost:") + std::to_string(platform->discovery.Port()),
        "✓ MQTT broker " + mqtt + " TLS with the trusted root, certificate valid", "✓ MQTT broker " + mqtt + " login\n",
        "✓ AMQP broker " + amqp + " TLS with the client certificate", "✓ AMQP broker " + amqp + " login\n",
        std::string("passes SQLite's quick check"), "✓ daemon of " + sandbox.program() + " running",
        "✓ worker of " + sandbox.program() + " running"})
    EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
  // The check's own broker logins must not knock the running worker off its MQTT session.
  EXPECT_EQ(ReadFile(sandbox.path("agent.log")).find("MQTT connectLost"), std::string::npos);
}

// Each broken link is named with its cause and a hint, and the check writes nothing.
TEST_F(SelfCheckTest, EachBrokenLinkIsNamedWithItsCauseAndAHint) {
  struct Case {
    std::string name;
    std::function<void(const AgentSandbox&)> breakIt;
    std::vector<std::string> expected;
  };
  const std::string mqtt = "localhost:" + std::to_string(platform->mosquitto.port());
  const std::string amqp = "localhost:" + std::to_string(platform->rabbit.port());
  const std::vector<Case> cases = {
      {"wrong key",
       [](const AgentSandbox& s) { testing::WriteFile(s.path("config.key"), "fedcba9876543210\n", 0600); },
       {"✗ configuration file " + std::string("/"), "does not decrypt with this key", "→ the key and the configuration"}},
      {"unreachable brokers",
       [](const AgentSandbox& s) {
         // Port 1 on loopback is used for discovery and both brokers, and the expected lines are
         // TCP connect failures.
         WriteConfig(s, {{"discovery", "https://127.0.0.1:1"}, {"hosts", ", hosts: ['127.0.0.1:1']"}});
       },
       {"✗ discovery service https://127.0.0.1:1/api/services/v2/saas: ",
        "✗ MQTT broker 127.0.0.1:1 over TCP: cannot connect to 127.0.0.1:1: Connection refused",
        "✗ AMQP broker 127.0.0.1:1 over TCP: cannot connect", "→ the box cannot reach the broker"}},
      {"untrusted certificate",
       [](const AgentSandbox& s) { WriteConfig(s, {{"mqttCa", "/etc/ssl/certs/ca-certificates.crt"}}); },
       {"✗ MQTT broker " + mqtt + " TLS: untrusted certificate: ", "→ the broker's certificate does not lead to the trusted root: set mqtt.ca"}},
      {"wrong passwords",
       [](const AgentSandbox& s) { WriteConfig(s, {{"mqttPass", "not-the-password"}, {"mqPass", "not-it-either"}}); },
       {"✗ MQTT broker " + mqtt + " login: ", "→ mqtt.passwd must be", "✗ AMQP broker " + amqp + " login: ",
        "→ mq.user and mq.passwd must be"}},
      {"corrupt store",
       [](const AgentSandbox& s) { testing::WriteFile(s.path("agent.db"), std::string(8192, 'x')); },
       {"✗ store " + std::string("/"), "file is not a database", "→ stop the agent and move agent.db aside"}},
      {"missing serial", [](const AgentSandbox& s) { std::filesystem::remove(s.path(".deviceID")); },
       {"✗ serial number: ", ".deviceID is missing", "→ the worker would make a new serial"}},
  };
  for (const auto& c : cases) {
    AgentSandbox sandbox;
    WriteConfig(sandbox);
    c.breakIt(sandbox);
    // The snapshot is taken after the breakage, so only what the check itself writes can make the
    // listings differ.
    const auto before = Listing(sandbox);
    auto result = sandbox.RunAgent({"-check"});
    EXPECT_EQ(result.exitCode, 1) << c.name << "\n" << result.out;
    for (const auto& text : c.expected) EXPECT_NE(result.out.find(text), std::string::npos) << c.name << ": " << text << "\n" << result.out;
    EXPECT_EQ(Listing(sandbox), before) << c.name << ": the check wrote into the agent directory";
  }
}

// A clock in the past is named before any TLS handshake fails on it.
TEST_F(SelfCheckTest, AClockInThePastIsNamed) {
  AgentSandbox sandbox;
  WriteConfig(sandbox);
  // SelfCheck runs inside this process, so the start-up facts are aimed at the sandbox by hand and
  // the configuration key comes from the environment.
  boot::StartupFacts& facts = boot::MutableFacts();
  facts.agentDir = facts.rootDir = sandbox.dir();
  facts.configDir = sandbox.path("config");
  facts.programName = sandbox.program();
  testing::ScopedEnv key("AGENT_CONFIG_KEY", testing::kSandboxKey);
  // The fake clock reads a fixed time earlier than the cutoff the check enforces, and SelfCheck
  // must return 1 for it.
  utils::SetClock(std::make_shared<utils::FakeClock>(std::chrono::system_clock::time_point{std::chrono::seconds(1'577'836'800)}));
  std::FILE* out = std::tmpfile();
  // The report goes to an anonymous temporary file, which is rewound and read back to the end once
  // SelfCheck returns.
  CheckReport report(out);
  EXPECT_EQ(SelfCheck("prod", report), 1);
  // The global clock is put back before the output is read, so later tests see real time.
  utils::SetClock(nullptr);
  std::rewind(out);
  std::string text;
  for (int ch; (ch = std::fgetc(out)) != EOF;) text.push_back(static_cast<char>(ch));
  std::fclose(out);
  EXPECT_NE(text.find("✗ clock: reads 2020-01-01 00:00 UTC, before 2024-12-31 16:00 UTC\n    → set the clock"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace agent::check
