#include "boot/command_modes.hpp"

#include <cstdio>
#include <cstdlib>

#include "boot/settings.hpp"
#include "boot/start_up.hpp"
#include "utils/env.hpp"

namespace agent::boot {

utils::Error wgetCmd(const std::string&) { return utils::Error("wget: downloads are not built into this agent yet"); }
utils::Error unzipCmd(const std::string&) { return utils::Error("unzip: archives are not built into this agent yet"); }
utils::Error md5sumCmd(const std::string&) { return utils::Error("md5sum: checksums are not built into this agent yet"); }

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
