/*
 * Checks transMsg2Tag, which turns a task's type and addresses into the local script path, the
 * kind stored, and the package URL and checksums to deploy from. The runtime business and plugin
 * directories are set first, because relative addresses are joined under them.
 */
#include "publish/path_mapping.hpp"

#include <gtest/gtest.h>

#include "boot/settings.hpp"

namespace agent::publish {
namespace {

TEST(PathMappingTest, LocalPathsAndPackageFieldsByKind) {
  boot::MutableRuntime().businessDir = "/data/agent-business";
  boot::MutableRuntime().pluginDir = "/data/agent-plugin";
  struct Case {
    std::string type, scriptAddr, imageAddr, scriptUrl;
    std::string name, kind, deployUrl, deployMd5, deployBinMd5;
  };
  // business joins a relative scriptAddr under businessDir and keeps an absolute one, with the
  // script's package fields. system becomes plugin, takes imageAddr under pluginDir, the image URL
  // and sum, and the script sum as bin sum. A command without a script URL is its own command line
  // with no package. tool gets no path or package.
  std::vector<Case> cases = {
      {"business", "b/run.sh", "", "http://s/b.zip", "/data/agent-business/b/run.sh", "business", "http://s/b.zip", "ssum",
       "sbin"},
      {"business", "/opt/b/run.sh", "", "u", "/opt/b/run.sh", "business", "u", "ssum", "sbin"},
      {"business", "", "", "u", "", "business", "u", "ssum", "sbin"},
      {"system", "x", "p/run.sh", "u", "/data/agent-plugin/p/run.sh", "plugin", "http://i/p.zip", "isum", "ssum"},
      {"command", "echo hi && ls", "", "", "echo hi && ls", "command", "", "", ""},
      {"command", "c/run.sh", "", "http://s/c.zip", "/data/agent-plugin/c/run.sh", "command", "http://s/c.zip", "ssum",
       "sbin"},
      {"tool", "t/run.sh", "", "u", "", "tool", "", "", ""},
  };
  for (const auto& c : cases) {
    db::Tag t;
    t.Type = c.type;
    t.ScriptAddr = c.scriptAddr;
    t.ImageAddr = c.imageAddr;
    t.ScriptUrl = c.scriptUrl;
    t.ImageUrl = "http://i/p.zip";
    t.ImageSum = "isum";
    // A plain command line gets no sums, so its expected empty package fields cannot come from
    // copied sums.
    if (c.type != "command" || !c.scriptUrl.empty()) {
      t.ScriptSum = "ssum";
      t.ScriptBinSum = "sbin";
    }
    transMsg2Tag(t);
    EXPECT_EQ(t.Name, c.name) << c.type << " " << c.scriptAddr;
    EXPECT_EQ(t.Type, c.kind) << c.type;
    EXPECT_EQ(t.DeployUrl, c.deployUrl) << c.type << " " << c.scriptAddr;
    EXPECT_EQ(t.DeployMd5, c.deployMd5) << c.type << " " << c.scriptAddr;
    EXPECT_EQ(t.DeployBinMd5, c.deployBinMd5) << c.type << " " << c.scriptAddr;
    // The joined path also replaces the message's own field.
    if (c.type == "business" && !c.name.empty()) {
      // For business and system the joined path is written back into the address field the kind
      // reads from.
      EXPECT_EQ(t.ScriptAddr, c.name);
    }
    if (c.type == "system") {
      EXPECT_EQ(t.ImageAddr, c.name);
    }
  }
}

}  // namespace
}  // namespace agent::publish
