#include "publish/path_mapping.hpp"

#include "boot/settings.hpp"
#include "utils/host_facts.hpp"

namespace agent::publish {

namespace {

// The local path under dir; an empty path stays empty and also replaces the message field.
std::string LocalPath(std::string& field, const std::string& dir) {
  if (!field.empty() && field[0] != '/') field = utils::JoinPath(dir, field);
  return field;
}

}  // namespace

void transMsg2Tag(db::Tag& task) {
  const auto& runtime = boot::Runtime();
  if (task.Type == "business") {
    task.Name = LocalPath(task.ScriptAddr, runtime.businessDir);
    task.DeployUrl = task.ScriptUrl;
    task.DeployMd5 = task.ScriptSum;
    task.DeployBinMd5 = task.ScriptBinSum;
  } else if (task.Type == "system") {
    task.Name = LocalPath(task.ImageAddr, runtime.pluginDir);
    task.DeployUrl = task.ImageUrl;
    task.DeployMd5 = task.ImageSum;
    task.DeployBinMd5 = task.ScriptSum;
    task.Type = "plugin";
  } else if (task.Type == "command") {
    // A plain shell command line carries no package.
    if (task.ScriptUrl.empty() && task.ScriptSum.empty() && task.ScriptBinSum.empty()) {
      task.Name = task.ScriptAddr;
      return;
    }
    task.Name = LocalPath(task.ScriptAddr, runtime.pluginDir);
    task.DeployUrl = task.ScriptUrl;
    task.DeployMd5 = task.ScriptSum;
    task.DeployBinMd5 = task.ScriptBinSum;
  }
}

}  // namespace agent::publish
