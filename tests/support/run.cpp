/*
 * Runs a program through utils::Command with its standard output captured, waits for it, and packs
 * both outputs and the exit code into a RunResult; Shell only wraps a command line in bash -c.
 */
#include "support/run.hpp"

#include <sys/wait.h>

#include "utils/command.hpp"

namespace agent::testing {

RunResult Run(const std::string& program, const std::vector<std::string>& args, const std::string& dir) {
  RunResult r;
  utils::Command cmd(program, args);
  cmd.SetStdout(utils::Command::Output::Capture);
  if (!dir.empty()) cmd.SetDir(dir);
  // When Start reports an error the default result comes back: exit code -1 and empty output.
  if (cmd.Start()) return r;
  auto status = cmd.Wait();
  r.out = cmd.Stdout();
  r.err = cmd.Stderr();
  // A child killed by a signal fails WIFEXITED, so exitCode stays -1.
  if (status && WIFEXITED(*status)) r.exitCode = WEXITSTATUS(*status);
  return r;
}

RunResult Shell(const std::string& commandLine, const std::string& dir) {
  return Run("/bin/bash", {"-c", commandLine}, dir);
}

}  // namespace agent::testing
