/*
 * Builds a throwaway agent directory under a temporary root, holding a renamed copy of the built
 * executable and a key file. That copy can then run as a one-shot command or as a long-running
 * worker. WriteConfig encrypts each YAML file with the key the constructor wrote, so the copied
 * agent can read it.
 */
#include "support/agent_sandbox.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "utils/file_cipher.hpp"

namespace agent::testing {

namespace {
// Counts sandboxes across the whole process, so two sandboxes in one test binary get different
// names: "agent-t<pid>-1", then "agent-t<pid>-2".
std::atomic<int> sandboxes{0};
}  // namespace

AgentSandbox::AgentSandbox()
    : agentDir_(root_ / "agent"), program_("agent-t" + std::to_string(::getpid()) + "-" + std::to_string(++sandboxes)) {
  std::filesystem::create_directories(agentDir_ + "/config");
  std::filesystem::copy_file(AGENT_BINARY, agentDir_ + "/" + program_);
  // The key file is written with mode 0600, owner-only.
  WriteFile(agentDir_ + "/config.key", std::string(kSandboxKey) + "\n", 0600);
}

void AgentSandbox::WriteConfig(const std::string& name, const std::string& yaml) const {
  auto crypted = utils::EncryptBytes(yaml, kSandboxKey);
  // An encryption failure throws with its error text instead of leaving an unreadable config
  // behind.
  if (!crypted) throw std::runtime_error(crypted.error().Text());
  WriteFile(agentDir_ + "/config/" + name, *crypted);
}

void AgentSandbox::WriteMinimalConfig() const {
  WriteConfig("prod.yaml", "snFile: .deviceID\nsock: {agent: agent.sock, agentDeamon: agentDeamon.sock}\n");
  WriteConfig("vendor.yaml", "info: {mode: x86, vendor: TEST, pipe: small, organization: ORG1}\n");
}

RunResult AgentSandbox::RunAgent(const std::vector<std::string>& args) const {
  return Run(command(), args, agentDir_);
}

std::unique_ptr<utils::Command> AgentSandbox::StartWorker() const {
  auto worker = std::make_unique<utils::Command>(command(), std::vector<std::string>{"-B", "prod"});
  worker->SetDir(agentDir_);
  // A non-zero result from Start means failure; the command object is dropped and callers get
  // nullptr.
  if (worker->Start()) return nullptr;
  return worker;
}

}  // namespace agent::testing
