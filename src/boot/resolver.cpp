/*
 * Exports the chosen resolver as DOT_NAMESERVER when switching is on. Only on arm32 boxes deployed
 * as elf that are not iot does it also rewrite the resolver file: first that server, then the
 * default public resolver.
 */
#include "boot/resolver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boot/settings.hpp"
#include "log/write_all.hpp"
#include "utils/env.hpp"

namespace agent::boot {

void SetDotServer(const std::string& server) {
  const RuntimeSettings& rt = Runtime();
  if (!rt.dotEnabled) return;
  utils::Setenv("DOT_NAMESERVER", server);
  if (Setting("Mode") != "arm32" || Setting("Deploy") != "elf" || Setting("packtype") == "iot") return;

  auto hostOf = [](const std::string& endpoint) { return endpoint.substr(0, endpoint.find(':')); };
  std::string content = "nameserver " + hostOf(server) + "\nnameserver " + hostOf(DefaultPublicResolver());
  int fd = ::open(rt.resolverFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
  // An open failure is silent; the environment variable has already been set.
  if (fd < 0) return;
  ::fchmod(fd, 0777);
  log::WriteAll(fd, content);
  ::close(fd);
}

}  // namespace agent::boot
