#include "utils/command.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/temp_dir.hpp"

namespace agent::utils {
namespace {

TEST(CommandTest, DrainsLargeOutputOnBothStreamsAtOnce) {
  // 1 MiB on each stream: reading one after the other would deadlock on a full pipe.
  Command cmd = CmdShell("/bin/bash", {"-c", "head -c 1048576 /dev/zero | tr '\\0' o; head -c 1048576 /dev/zero "
                                             "| tr '\\0' e >&2; exit 3"});
  cmd.SetStdout(Command::Output::Capture);
  ASSERT_FALSE(cmd.Start());
  auto status = cmd.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status >> 8, 3);
  EXPECT_EQ(cmd.Stdout(), std::string(1048576, 'o'));
  EXPECT_EQ(cmd.Stderr(), std::string(1048576, 'e'));
}

TEST(CommandTest, ACaptureLimitKeepsOnlyTheLastBytes) {
  // A child that writes 4 MiB is held to its last 64 KiB, and what it wrote last is there.
  Command cmd = CmdShell("/bin/bash", {"-c", "head -c 4194304 /dev/zero | tr '\\0' e >&2; echo -n THE-END >&2"});
  cmd.SetCaptureLimit(64 * 1024);
  ASSERT_FALSE(cmd.Start());
  ASSERT_TRUE(cmd.Wait());
  EXPECT_EQ(cmd.Stderr().size(), 64u * 1024);
  EXPECT_TRUE(cmd.Stderr().ends_with("eeeTHE-END"));
}

TEST(CommandTest, WaitStatusWordKeepsTheSignal) {
  Command cmd = CmdShell("sleep", {"30"});
  ASSERT_FALSE(cmd.Start());
  ASSERT_FALSE(cmd.Signal(SIGTERM));
  auto status = cmd.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status & 0x7f, SIGTERM);
  EXPECT_EQ(*status >> 8, 0);
}

TEST(CommandTest, ProgramsGetSigpipeBackWhileTheAgentIgnoresIt) {
  // `yes | head -1` ends quietly only when `yes` dies of SIGPIPE; ignoring it, `yes` would
  // complain about a broken pipe.
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  Command cmd = CmdShell("/bin/bash", {"-c", "yes | head -1"});
  cmd.SetStdout(Command::Output::Capture);
  ASSERT_FALSE(cmd.Start());
  auto status = cmd.Wait();
  ::signal(SIGPIPE, previous);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(cmd.Stdout(), "y\n");
  EXPECT_EQ(cmd.Stderr(), "");
}

TEST(CommandTest, StandardOutputIsDiscardedUnlessCaptured) {
  Command cmd = CmdShell("echo", {"hello"});
  ASSERT_FALSE(cmd.Start());
  ASSERT_EQ(cmd.Wait().value(), 0);
  EXPECT_EQ(cmd.Stdout(), "");
}

// Under qemu-user (cross-built tests) a spawned child runs as a fork of the emulator, so a
// failed exec shows only as the child's status 127, not as the spawn's error.
bool ExecFailuresHidden() { return std::getenv("AGENT_TEST_EMULATED") != nullptr; }

TEST(CommandTest, AMissingProgramFailsToStart) {
  if (ExecFailuresHidden()) GTEST_SKIP() << "the emulator hides a failed exec";
  Command cmd = CmdShell("/nonexistent/program", {});
  Error err = cmd.Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "fork/exec /nonexistent/program: No such file or directory");
  EXPECT_FALSE(cmd.Wait());
}

TEST(CommandTest, ScriptIsMadeExecutableAndGetsItsArguments) {
  testing::TempDir dir;
  std::string script = dir / "run.sh";
  testing::WriteFile(script, "#!/bin/sh\necho \"arg=$1\"\npwd\n", 0600);
  Command cmd = CmdScript(script, {"{\"k\":1}"});
  cmd.SetStdout(Command::Output::Capture);
  cmd.SetDir(dir.path());
  ASSERT_FALSE(cmd.Start());
  ASSERT_EQ(cmd.Wait().value(), 0);
  EXPECT_EQ(cmd.Stdout(), "arg={\"k\":1}\n" + dir.path() + "\n");
  struct stat st{};
  ::stat(script.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0777u);

  // Without an interpreter line it runs under the shell.
  if (ExecFailuresHidden()) GTEST_SKIP() << "the emulator hides a failed exec";
  testing::WriteFile(script, "echo \"plain $1\"\n", 0700);
  Command plain = CmdScript(script, {"arg"});
  plain.SetStdout(Command::Output::Capture);
  ASSERT_FALSE(plain.Start());
  ASSERT_EQ(plain.Wait().value(), 0);
  EXPECT_EQ(plain.Stdout(), "plain arg\n");
}

TEST(CommandTest, ABackgroundGrandchildHoldingThePipeDoesNotHangWait) {
  Command cmd = CmdShell("/bin/sh", {"-c", "sleep 5 & echo started"});
  cmd.SetStdout(Command::Output::Capture);
  ASSERT_FALSE(cmd.Start());
  auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(cmd.Wait().value(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_EQ(cmd.Stdout(), "started\n");
}

// The child gets no blocked signal, no ignored one and, when asked, a session of its own,
// whatever the agent's threads have set.
TEST(CommandTest, AChildStartsCleanWhateverTheAgentsSignalState) {
  sigset_t blocked, previousMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);
  auto previousHup = ::signal(SIGHUP, SIG_IGN);
  for (bool newSession : {false, true}) {
    Command cmd = CmdShell("cat", {"/proc/self/status", "/proc/self/stat"});
    cmd.SetStdout(Command::Output::Capture);
    cmd.SetNewSession(newSession);
    ASSERT_FALSE(cmd.Start());
    ASSERT_EQ(cmd.Wait().value(), 0);
    const std::string out = cmd.Stdout();
    EXPECT_NE(out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << out;
    // The C library's own signals (32 and 33) may stay ignored; no standard one is.
    const auto ignored = std::stoull(out.substr(out.find("SigIgn:\t") + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << out;
    // /proc/self/stat: pid (comm) state ppid pgrp session ...
    std::istringstream stat(out.substr(out.rfind(std::to_string(cmd.Pid()) + " (cat)")));
    std::string pid, comm, state, ppid, pgrp, session;
    stat >> pid >> comm >> state >> ppid >> pgrp >> session;
    EXPECT_EQ(session == pid, newSession) << out;
  }
  ::signal(SIGHUP, previousHup);
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
}

// Waiting drains both outputs on the waiting thread: a running child costs no thread of its own.
TEST(CommandTest, AChildRunsWithoutAThreadOfItsOwn) {
  Command cmd = CmdShell("/bin/sh", {"-c", "sleep 0.2; echo out; echo err >&2"});
  cmd.SetStdout(Command::Output::Capture);
  ASSERT_FALSE(cmd.Start());
  int helpers = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    helpers += testing::ReadFile(task.path() / "comm") == "child-output\n";
  EXPECT_EQ(helpers, 0);
  ASSERT_EQ(cmd.Wait().value(), 0);
  EXPECT_EQ(cmd.Stdout(), "out\n");
  EXPECT_EQ(cmd.Stderr(), "err\n");
}

}  // namespace
}  // namespace agent::utils
