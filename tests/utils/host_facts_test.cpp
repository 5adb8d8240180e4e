/*
 * Checks that the agent directory is the running program's directory, that the root is its parent,
 * and how JoinPath treats absolute, relative and empty parts.
 */
#include "utils/host_facts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace agent::utils {
namespace {

TEST(HostFactsTest, AgentDirectoryIsTheProgramsDirectory) {
  std::string exe = std::filesystem::canonical("/proc/self/exe").string();
  std::string dir = std::filesystem::path(exe).parent_path().string();
  EXPECT_EQ(std::filesystem::canonical(GetCurrentDirectory()).string(), dir);
  // The root is the program directory cut at its last slash.
  EXPECT_EQ(GetCurrentRootDirectory(), GetCurrentDirectory().substr(0, GetCurrentDirectory().rfind('/')));
  EXPECT_GT(GetOsRunTime(), 0.0);
}

TEST(HostFactsTest, JoinPathKeepsAbsolutePathsAndCleansRelativeOnes) {
  EXPECT_EQ(JoinPath("/data/agent", "/tmp/a.sock"), "/tmp/a.sock");
  EXPECT_EQ(JoinPath("/data/agent", "run/a.sock"), "/data/agent/run/a.sock");
  EXPECT_EQ(JoinPath("/data/agent", "./x/../y"), "/data/agent/y");
  // An empty base returns the relative part unchanged.
  EXPECT_EQ(JoinPath("", "agent-plugin"), "agent-plugin");
}

}  // namespace
}  // namespace agent::utils
