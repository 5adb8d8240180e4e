// A sandbox agent directory holding a copy of the built executable, its configuration key
// and encrypted configuration files, for tests that run the real process.
#pragma once

#include <string>
#include <vector>

#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace agent::testing {

inline constexpr const char* kSandboxKey = "0123456789abcdef";

class AgentSandbox {
 public:
  AgentSandbox();
  const std::string& dir() const { return agentDir_; }
  std::string path(const std::string& name) const { return agentDir_ + "/" + name; }
  // Encrypts yaml into config/<name> with the sandbox key.
  void WriteConfig(const std::string& name, const std::string& yaml) const;
  // A main file and identity block that start a worker with no platform configured.
  void WriteMinimalConfig() const;
  // Runs ./agent with args from the agent directory to its end.
  RunResult RunAgent(const std::vector<std::string>& args) const;

 private:
  TempDir root_;
  std::string agentDir_;
};

}  // namespace agent::testing
