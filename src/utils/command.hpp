// A prepared child process: described first, then started and waited for. Captured
// standard output and error are drained together while the child runs, so a chatty
// child never blocks on a full pipe. Descriptors of the agent are never inherited.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace agent::utils {

class Command {
 public:
  enum class Output { Inherit, Discard, Capture };

  Command(std::string program, std::vector<std::string> args);
  Command(Command&&) noexcept;
  Command& operator=(Command&&) noexcept;
  ~Command();  // a started child that was never waited for keeps running

  // Set before Start. Standard error is captured by default, standard output discarded.
  void SetStdout(Output how) { stdout_ = how; }
  void SetStderr(Output how) { stderr_ = how; }
  void SetDir(std::string dir) { dir_ = std::move(dir); }
  // Keeps only the last `bytes` of each captured output (0: everything), so a child that
  // writes without end cannot grow the agent.
  void SetCaptureLimit(std::size_t bytes) { captureLimit_ = bytes; }
  // Runs the child in a session of its own, so signals to the agent's group miss it.
  void SetNewSession(bool on) { newSession_ = on; }

  const std::string& Program() const { return program_; }
  const std::vector<std::string>& Args() const { return args_; }

  Error Start();
  // Waits for the child and returns its wait-status word (exit status in bits 8-15,
  // terminating signal in bits 0-6). An error only when waiting itself fails.
  Result<int> Wait();
  Error Signal(int sig) const;
  pid_t Pid() const;

  // What the child wrote, so far; complete after Wait.
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  struct Running;
  std::string program_;
  std::vector<std::string> args_;
  std::string dir_;
  Output stdout_ = Output::Discard;
  Output stderr_ = Output::Capture;
  bool newSession_ = false;
  std::size_t captureLimit_ = 0;
  std::shared_ptr<Running> running_;
};

// How a child ended, as the logs show it: "exit status 1", "signal: killed".
std::string EndStateText(int waitStatus);

// Runs the program (looked up on the search path when it has no "/") with the arguments.
Command CmdShell(const std::string& program, std::vector<std::string> args);
// Makes the script executable (0777, failures ignored), then prepares it like CmdShell.
Command CmdScript(const std::string& script, std::vector<std::string> args);

}  // namespace agent::utils
