// A sandbox agent directory holding a copy of the built executable, its configuration key
// and encrypted configuration files, for tests that run the real process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "utils/command.hpp"

namespace agent::testing {

inline constexpr const char* kSandboxKey = "0123456789abcdef";

class AgentSandbox {
 public:
  // The executable is copied under a program name of its own ("agent-t<pid>-<n>"): the agent
  // stops processes by command line, and must never reach those of another test.
  AgentSandbox();
  const std::string& dir() const { return agentDir_; }
  const std::string& program() const { return program_; }
  // "./<program>", as a role is started from the agent directory.
  std::string command() const { return "./" + program_; }
  std::string path(const std::string& name) const { return agentDir_ + "/" + name; }
  // Encrypts yaml into config/<name> with the sandbox key.
  void WriteConfig(const std::string& name, const std::string& yaml) const;
  // A main file and identity block that start a worker with no platform configured.
  void WriteMinimalConfig() const;
  // Runs ./agent with args from the agent directory to its end.
  RunResult RunAgent(const std::vector<std::string>& args) const;
  // Starts a worker ("-B prod") from the agent directory; nullptr when it cannot start.
  std::unique_ptr<utils::Command> StartWorker() const;

 private:
  TempDir root_;
  std::string agentDir_;
  std::string program_;
};

}  // namespace agent::testing
