#include "utils/process_kill.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <random>

#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "utils/command.hpp"
#include "utils/env.hpp"

namespace agent::utils {
namespace {

std::string Unique() { return std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()); }

// A shell that sleeps, with `marker` as an extra word of its command line.
Command Sleeper(const std::string& marker) {
  Command cmd = CmdShell("/bin/sh", {"-c", "sleep 20", marker});
  cmd.SetStderr(Command::Output::Discard);  // the orphaned sleep would hold a captured pipe open
  EXPECT_FALSE(cmd.Start());
  return cmd;
}

bool EndedByTerm(Command& cmd) {
  auto status = cmd.Wait();
  return status && (*status & 0x7f) == SIGTERM;
}

bool StillRunning(Command& cmd) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  bool alive = ::kill(cmd.Pid(), 0) == 0;
  cmd.Signal(SIGKILL);
  cmd.Wait();
  return alive;
}

TEST(KillAllTest, MatchesTheTextLiterallyNotAsAPattern) {
  std::string id = Unique();
  Command literal = Sleeper("x.y+" + id);
  Command lookalike = Sleeper("xzyy" + id);  // what x.y+<id> would match as a regular expression
  KillAll("x.y+" + id);
  EXPECT_TRUE(EndedByTerm(literal));
  EXPECT_TRUE(StillRunning(lookalike));
}

TEST(KillAllTest, EmptyTextSignalsNothing) {
  Command sleeper = Sleeper("marker-" + Unique());
  KillAll("");
  KillAll("   ");
  EXPECT_TRUE(StillRunning(sleeper));
}

TEST(KillAllTest, WithoutPkillTheScanFindsTheJoinedCommandLine) {
  testing::TempDir dir;
  std::string script = dir / ("run-" + Unique() + ".sh");
  testing::WriteFile(script, "sleep 20\n", 0755);
  Command sh = CmdShell("sh", {script});
  sh.SetStderr(Command::Output::Discard);
  ASSERT_FALSE(sh.Start());
  // Matched by its command line: wait until the program has taken it over.
  ASSERT_TRUE(testing::WaitUntil([&] {
    return testing::ReadFile("/proc/" + std::to_string(sh.Pid()) + "/cmdline").find(script) != std::string::npos;
  }, std::chrono::seconds(5)));
  std::string path = Getenv("PATH");
  Setenv("PATH", dir.path());  // no pkill here
  KillAll("sh " + script);     // the needle "sh<script>" is in the joined command line
  Setenv("PATH", path);
  EXPECT_TRUE(EndedByTerm(sh));
}

TEST(KillAllPluginsTest, AProcessNamingAPluginIsStopped) {
  // It signals every process on the box whose command line names a plugin.
  if (Getenv("AGENT_TEST_OWN_PID_NAMESPACE") != "1")
    GTEST_SKIP() << "needs the PID namespace of scripts/test.sh so it cannot reach the box's own processes";
  Command plugin = Sleeper("ostrix-regedt");
  Command other = Sleeper("not-a-helper-" + Unique());
  KillAllPlugins();
  EXPECT_TRUE(EndedByTerm(plugin));
  EXPECT_TRUE(StillRunning(other));
}

}  // namespace
}  // namespace agent::utils
