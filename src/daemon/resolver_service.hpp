// The local caching resolver ("unbound") that boxes with resolver switching on resolve
// through: the daemon fetches its files, keeps it running out of the plugin directory,
// points name resolution at a public resolver whenever it is down, tells the worker which
// resolver is in use, and keeps its log small.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "utils/stop_token.hpp"
#include "utils/thread.hpp"

namespace agent::daemon {

// Where the file service keeps one of them ("/iot/assets/<name>" on "iot" boxes, else "/elf/...").
std::string ResolverFileUrl(const std::string& name);

// Fetches every resolver file that is missing or empty, trying each fallback resolver in turn.
void unboundDownload();

// The resolver's log: above 2 MiB it is dropped; at start it becomes the backup log.
inline constexpr std::uintmax_t kResolverLogDropBytes = 2 * 1024 * 1024;
inline constexpr std::uintmax_t kResolverLogKeepBytes = 1024 * 1024;
void TrimResolverLogAtStart(const std::string& pluginDir);
// The hourly look: above 2 MiB dropped, above 1 MiB moved to the backup log, else left.
void TrimResolverLog(const std::string& pluginDir);
// Trims at once and returns the hourly trimming task.
utils::Thread unboundLogMonitor(const std::string& pluginDir);

// The service loop: runs the resolver, switches name resolution while it is down, pauses
// 5 seconds between starts. Returns when a stop is requested.
void unboundService(const utils::StopToken& stop);

// The service on a thread of its own. Stop() ends the running resolver and joins the loop.
class ResolverService {
 public:
  ResolverService();
  ~ResolverService() { Stop(); }
  void Stop();

 private:
  utils::Thread loop_;
};

// A type-252 message: the worker put new resolver files in place; the resolver is ended and
// the service starts it again with them.
void updateUnbound(const std::string& body);

// The running resolver's process id (0 while none runs) and how often it ended or failed.
pid_t ResolverPid();
int ResolverRestartCount();

}  // namespace agent::daemon
