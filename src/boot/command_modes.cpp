#include "boot/command_modes.hpp"

#include <cstdio>
#include <cstdlib>

#include "boot/settings.hpp"
#include "boot/start_up.hpp"
#include "boot/startup_facts.hpp"
#include "utils/archives.hpp"
#include "utils/checksums.hpp"
#include "utils/downloads.hpp"
#include "utils/env.hpp"

namespace agent::boot {

namespace {
// Paths given to the command modes are taken relative to the agent directory.
std::string InAgentDir(const std::string& path) {
  return path.starts_with("/") ? path : Facts().agentDir + "/" + path;
}
}  // namespace

utils::Error wgetCmd(const std::string& url) {
  // The file is named after everything behind the URL's last "/", query text included.
  std::string name = url.substr(url.rfind('/') + 1);
  return utils::Down2File(Facts().agentDir + "/" + name, url, "");
}

utils::Error unzipCmd(const std::string& path) { return utils::UnzipFile(InAgentDir(path), Facts().agentDir); }

utils::Error md5sumCmd(const std::string& path) {
  auto sum = utils::Md5SumFile(InAgentDir(path));
  if (!sum) return sum.error();
  std::printf("%s\n", sum->c_str());
  return utils::Error();
}

void RunCommandMode(const std::string& name, const std::string& value) {
  if (utils::Getenv("DOT_NAMESERVER").empty()) utils::Setenv("DOT_NAMESERVER", DefaultPublicResolver());
  utils::Error err;
  auto it = CommandTable().find(name);
  if (it != CommandTable().end()) err = it->second(value);
  std::printf("%s\n", err ? err.Text().c_str() : "Done!");
  std::fflush(stdout);
  std::exit(0);
}

}  // namespace agent::boot
