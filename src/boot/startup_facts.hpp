// Where the agent lives and what it was asked to be: fixed once at start-up, read-only after.
#pragma once

#include <string>

namespace agent::boot {

// Check: the self-check (-check), which reads the installation and changes nothing.
enum class Role { None, Daemon, Worker, Check };

struct StartupFacts {
  std::string agentDir;
  std::string rootDir;
  std::string backupDir;
  std::string configDir;
  std::string programName;
  std::string executablePath;
  std::string backupExecutablePath;  // the executable's ".bak" copy
  std::string configName;            // value of -D / -B; "prod" with -vendor
  std::string vendor;                // value of -vendor
  std::string org;                   // value of -org
  bool debug = false;
  Role role = Role::None;
};

// The one version, set by the build (the project's version in CMakeLists.txt).
inline constexpr const char* kAgentVersion = AGENT_VERSION;

// The line each role writes first into its log.
inline std::string Banner() { return std::string("========================= v") + kAgentVersion + " ========================="; }

const StartupFacts& Facts();
// For start-up (and tests that stage a start) only.
StartupFacts& MutableFacts();

}  // namespace agent::boot
