// The executable as installers and the daemon run it: flags, messages, exit statuses,
// and a worker or daemon that starts, writes its banner and stops on a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "boot/startup_facts.hpp"
#include "support/agent_sandbox.hpp"
#include "support/wait.hpp"
#include "support/run.hpp"
#include "utils/command.hpp"

namespace agent {
namespace {

using testing::AgentSandbox;

// One sandbox serves every case. Each case runs the binary, stdout must equal the expected text
// exactly, and the exit status must match. The one-mode and missing-value messages exit 0, while
// parse errors exit 2.
TEST(EntryTest, CommandLineMessagesAndExitStatuses) {
  AgentSandbox sandbox;
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int exitCode;
  };
  // Printed when no role flag is given, or when -D and -B are both given.
  const std::string oneMode = "Just one mode, daemon or worker\n";
  // -v, --version and -v=1 all print this line, whatever else is on the command line. -v=maybe is
  // not a boolean, so it falls into the exit-2 cases.
  const std::string version = std::string("agent.x86 VERSION: ") + boot::kAgentVersion + "\n";
  std::vector<Case> cases = {
      {{}, oneMode, 0},
      {{"-D", "prod", "-B", "prod"}, oneMode, 0},
      {{"-org", "A03C97"}, oneMode, 0},
      {{"-debug"}, oneMode, 0},
      {{"-B="}, "Missing yaml file\n", 0},
      {{"-D", ""}, "Missing yaml file\n", 0},
      {{"-vendor="}, "Missing -vendor value\n", 0},
      {{"-org=", "-B", "prod"}, "Missing -org value\n", 0},
      {{"-v"}, version, 0},
      {{"-B", "prod", "--version"}, version, 0},
      {{"-v=1", "-B", "prod"}, version, 0},
      {{"-h"}, "", 0},
      {{"-x"}, "", 2},
      {{"-B"}, "", 2},
      {{"-v=maybe"}, "", 2},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    // The args joined by spaces name the failing case. The no-argument case has an empty label.
    SCOPED_TRACE(label);
    auto r = sandbox.RunAgent(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exitCode, c.exitCode);
    // Usage goes to stderr both for parse errors and for -h. Only the start of the block is
    // checked: the command name, followed by the -B entry as the first flag listed.
    if (c.exitCode == 2 || c.args == std::vector<std::string>{"-h"}) {
      EXPECT_NE(r.err.find("Usage of " + sandbox.command() + ":\n  -B string\n    \tworker mode, set [prod/dev] yaml\n"),
                std::string::npos)
          << r.err;
    }
  }
  // An unknown flag is also named on stderr.
  EXPECT_NE(sandbox.RunAgent({"-x"}).err.find("flag provided but not defined: -x\n"), std::string::npos);
  // The backup path is expected to exist even though none of these runs started a worker or
  // daemon.
  EXPECT_TRUE(testing::Exists(sandbox.path("backup")));
}

// -unzip sorts before -wget and -md5sum sorts before -v. In both runs the flag that sorts first is
// the only one acted on, whatever its position on the command line.
TEST(EntryTest, FirstFlagInNameOrderWins) {
  AgentSandbox sandbox;
  auto r = sandbox.RunAgent({"-wget", "http://127.0.0.1:1/x", "-unzip", "none.zip"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("none.zip"), std::string::npos) << r.out;  // only the unzip ran
  EXPECT_EQ(r.out.find("127.0.0.1:1"), std::string::npos) << r.out;

  // -md5sum sorts before -v, so the version line must not appear.
  r = sandbox.RunAgent({"-md5sum", "f", "-v"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.find("VERSION"), std::string::npos) << r.out;
}

// Starts a role in the sandbox, waits for readyLine (its banner by default) in the log, stops
// it with SIGTERM.
void StartAndStop(const AgentSandbox& sandbox, const std::vector<std::string>& args, const std::string& logName,
                  const std::string& tag, const std::string& readyLine = boot::Banner()) {
  // The role is a child process in the sandbox directory, with stdout captured so the banner can
  // be checked there as well as in the log.
  utils::Command role(sandbox.command(), args);
  role.SetDir(sandbox.dir());
  role.SetStdout(utils::Command::Output::Capture);
  // A true result from Start fails the test before any waiting.
  ASSERT_FALSE(role.Start());
  std::string log;
  // The log file is re-read on each poll until it contains readyLine, for at most 10 seconds. The
  // last text read stays in log for the failure message and the banner check.
  EXPECT_TRUE(testing::WaitUntil([&] { return (log = testing::ReadFile(sandbox.path(logName))).find(readyLine) != std::string::npos; },
                                 std::chrono::seconds(10)))
      << log;
  // A peer closing its socket early must not end the role.
  std::string procStatus = testing::ReadFile("/proc/" + std::to_string(role.Pid()) + "/status");
  std::smatch ignored;
  // SigIgn is a hex mask in which bit n-1 stands for signal n. The SIGPIPE bit must be set.
  ASSERT_TRUE(std::regex_search(procStatus, ignored, std::regex(R"(SigIgn:\s*([0-9a-f]+))")));
  EXPECT_TRUE(std::stoull(ignored[1], nullptr, 16) & (1ull << (SIGPIPE - 1))) << procStatus;
  ::kill(role.Pid(), SIGTERM);
  auto status = role.Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << role.Stderr();
  // A line of its own, wherever it is: the clock check may log first.
  std::regex banner(R"((?:^|\n)\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[info\] \[)" + std::regex_replace(boot::Banner(), std::regex(R"([.])"), R"(\.)") + R"(\] \[)" +
                    tag + R"(:\d+\]\n)");
  // The banner's dots are escaped to match literally. The line must read timestamp, [info],
  // [banner], then [tag:line], starting the log or following a newline.
  EXPECT_TRUE(std::regex_search(log, banner)) << log;
  EXPECT_NE(role.Stdout().find(boot::Banner()), std::string::npos);  // the log also goes to standard output
}

TEST(EntryTest, WorkerAndDaemonStartWithTheirBannerAndStopOnSigterm) {
  AgentSandbox sandbox;
  sandbox.WriteMinimalConfig();
  // -v=false keeps the version line from printing, so the worker starts. Each role writes its own
  // log file under its own tag.
  StartAndStop(sandbox, {"-v=false", "-B", "prod"}, "agent.log", "agent_mode");
  StartAndStop(sandbox, {"-D", "prod"}, "agentDaemon.log", "daemon_mode");
  // The worker's log records the SIGTERM it received.
  EXPECT_TRUE(testing::ReadFile(sandbox.path("agent.log")).find("B Recv signal:") != std::string::npos);
  // The identity file written at start-up must match this pattern exactly.
  EXPECT_TRUE(std::regex_match(testing::ReadFile(sandbox.path(".deviceID")), std::regex("32_TEST_[0-9A-F]{12}-DISKSN")));
}

TEST(EntryTest, WorkerConvertsTheStoreOfAnOlderAgent) {
  AgentSandbox sandbox;
  sandbox.WriteMinimalConfig();
  // The tag table is seeded without an fk_id column. The worker must add it while keeping the
  // rows.
  auto seeded = testing::Run("sqlite3", {sandbox.path("agent.db"),
                                         "CREATE TABLE tag (id varchar(32), sn varchar(64), version varchar(512));"
                                         "INSERT INTO tag VALUES ('agent', 'SN1', '0.2.40'), ('biz', 'SN1', 'v3');"});
  ASSERT_EQ(seeded.exitCode, 0) << seeded.err;
  // The wait is for "store ready:" rather than the banner, so the conversion has finished before
  // the role is stopped.
  StartAndStop(sandbox, {"-B", "prod"}, "agent.log", "agent_mode", "store ready:");
  auto rows = testing::Run("sqlite3", {sandbox.path("agent.db"),
                                       "SELECT fk_id || ':' || id || ':' || version FROM tag ORDER BY fk_id;"
                                       "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%_temp';"
                                       "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                                       "('tag', 'task_record', 'flow');"});
  // The expected output has one line per result. The rows get fk_id 1 and 2 in insert order with
  // id and version kept, no table ending in _temp remains, and all three tables exist.
  EXPECT_EQ(rows.out, "1:agent:0.2.40\n2:biz:v3\n0\n3\n");
}

// A store that is no database any more is kept aside and the worker starts on a fresh one.
TEST(EntryTest, AWorkerStartsAfreshOnADamagedStore) {
  struct Case {
    std::string label;
    std::function<void(const std::string& path)> damage;
  };
  std::vector<Case> cases = {
      {"truncated",
       [](const std::string& path) {
         // 2000 rows of 100-character text make the file larger than 12288 bytes. Resizing to
         // three 4096-byte pages then cuts off most of a valid database.
         auto made = testing::Run("sqlite3", {path, "CREATE TABLE t (x TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                                                    "SELECT i + 1 FROM n WHERE i < 2000) INSERT INTO t SELECT "
                                                    "printf('%0100d', i) FROM n;"});
         ASSERT_EQ(made.exitCode, 0) << made.err;
         std::filesystem::resize_file(path, 3 * 4096);
       }},
      {"random bytes", [](const std::string& path) { testing::WriteFile(path, std::string(8192, '\x5a')); }},
      {"a directory", [](const std::string& path) { std::filesystem::create_directories(path + "/inside"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh sandbox per case keeps the count of set-aside files to the one damage being tested.
    AgentSandbox sandbox;
    sandbox.WriteMinimalConfig();
    c.damage(sandbox.path("agent.db"));
    StartAndStop(sandbox, {"-B", "prod"}, "agent.log", "agent_mode", "store ready:");
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(sandbox.dir()))
      if (e.path().filename().string().starts_with("agent.db.damaged-")) aside.push_back(e.path().filename());
    // Exactly one set-aside entry must exist. Its name suffix is not checked.
    EXPECT_EQ(aside.size(), 1u);
    auto tables = testing::Run("sqlite3", {sandbox.path("agent.db"), "SELECT COUNT(*) FROM sqlite_master WHERE type = "
                                                                     "'table' AND name IN ('tag', 'task_record', 'flow');"});
    // The fresh store must hold the three tables, and the log must report the damage.
    EXPECT_EQ(tables.out, "3\n") << tables.err;
    EXPECT_NE(testing::ReadFile(sandbox.path("agent.log")).find("is damaged"), std::string::npos);
  }
}

// Three faults are applied in turn to one sandbox. Each -B prod run must exit nonzero with its
// message on stderr: first with no configuration at all, then with unparsable YAML in prod.yaml,
// then with a config.key that is only "short" plus a newline.
TEST(EntryTest, BrokenConfigurationEndsStartUpWithThePanicLine) {
  AgentSandbox sandbox;
  auto r = sandbox.RunAgent({"-B", "prod"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("[panic] [vendor.yaml is uncomplete]"), std::string::npos) << r.err;

  sandbox.WriteConfig("prod.yaml", "not: [valid");
  r = sandbox.RunAgent({"-B", "prod"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("[panic] [load config failed, err is yaml: "), std::string::npos) << r.err;

  testing::WriteFile(sandbox.path("config.key"), "short\n");
  r = sandbox.RunAgent({"-B", "prod"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("configuration key must be 16 characters"), std::string::npos) << r.err;
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(sandbox.path("config"))) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"prod.yaml"});  // no plain copies left behind
}

TEST(EntryTest, APanicWhileBackgroundTasksRunEndsTheWorkerAtOnce) {
  AgentSandbox sandbox;
  // The worker's socket path points into a directory that does not exist, so listening fails in
  // the background after start-up.
  sandbox.WriteConfig("prod.yaml", "snFile: .deviceID\nsock: {agent: no/such/dir/agent.sock, agentDeamon: d.sock}\n");
  sandbox.WriteConfig("vendor.yaml", "info: {mode: x86, vendor: TEST, pipe: small, organization: ORG1}\n");
  auto r = sandbox.RunAgent({"-B", "prod"});
  // The panic there ends the process with status 2 rather than leaving it running.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(testing::ReadFile(sandbox.path("agent.log")).find("[panic] [listen error:"), std::string::npos);
}

TEST(EntryTest, CompatibilityFormStartsTheDaemonOnGeneratedConfiguration) {
  AgentSandbox sandbox;
  // A vendor flag alone starts the daemon and writes both configuration files.
  StartAndStop(sandbox, {"-vendor", "VELTA"}, "agentDaemon.log", "daemon_mode");
  EXPECT_TRUE(testing::Exists(sandbox.path("config/prod.yaml")));
  EXPECT_TRUE(testing::Exists(sandbox.path("config/vendor.yaml")));
  // Without an organisation for this vendor, the identity block is incomplete.
  AgentSandbox other;
  // This vendor value has no organisation, so the run stops before a role starts.
  auto r = other.RunAgent({"-vendor", "ACME"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("vendor.yaml is uncomplete"), std::string::npos);
}

}  // namespace
}  // namespace agent
