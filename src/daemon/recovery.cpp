/*
 * Recovery chooses a package flavour from the settings and the machine architecture, builds its
 * URL on the file service, and installs it through updateAgentHandler, retrying through the
 * fallback resolvers with pauses that grow by a minute each time. A day-of-month guard allows one
 * attempt per calendar day in each process. The name server in use on entry is put back on every
 * return path.
 */
#include "daemon/recovery.hpp"

#include <sys/utsname.h>

#include <atomic>
#include <ctime>

#include "boot/platform_services.hpp"
#include "boot/resolver.hpp"
#include "boot/settings.hpp"
#include "boot/startup_facts.hpp"
#include "daemon/agent_install.hpp"
#include "log/log.hpp"
#include "utils/downloads.hpp"
#include "utils/env.hpp"
#include "utils/retry.hpp"

namespace agent::daemon {

namespace {

// Day of the month (1-31) of this process's last recovery; 0 before the first.
std::atomic<int> lastRecoveryDay{0};

// localtime_r is used so the conversion does not share a static buffer with other threads.
int TodaysDayOfMonth() {
  std::time_t now = std::chrono::system_clock::to_time_t(utils::Now());
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_mday;
}

std::string MachineArchitecture() {
  utsname u{};
  // An empty text when uname fails, which later makes PackageFlavour fall through to empty.
  return ::uname(&u) == 0 ? u.machine : "";
}

}  // namespace

std::string PackageFlavour(const std::string& packtype, const std::string& platform, const std::string& mode,
                           const std::string& machine) {
  // The order decides: packtype "iot" wins over Mode; Mode "arm" gives "arm64", a Mode containing
  // "android" gives "arm32", any other non-empty Mode is used as it stands; the machine is
  // consulted only when Mode is empty.
  if (packtype == "iot") return platform == "zezev" ? "ndk.zezev" : "ndk.saas";
  if (mode == "arm") return "arm64";
  if (!mode.empty()) return mode.find("android") != std::string::npos ? "arm32" : mode;
  if (machine == "armv7l") return "arm32";
  if (machine == "x86_64") return "x86";
  if (machine == "aarch64") return "arm64";
  return "";
}

std::string RecoveryUrl(const std::string& flavour) {
  std::string base = boot::Services().fileServiceUrl;
  while (base.ends_with("/")) base.pop_back();
  return base + "/agent-recovery-r/agent." + flavour + ".zip";
}

bool agentRecoveryByHTTP(const utils::StopToken& stop) {
  log::Info("agentRecoveryByHTTP...");
  // The resolver in use before, whatever the attempts below switch to.
  struct RestoreResolver {
    std::string saved = utils::Getenv("DOT_NAMESERVER");
    // The destructor runs on every return, so the resolver switches made by the failure hook below
    // never outlast this call.
    ~RestoreResolver() { boot::SetDotServer(saved); }
  } restore;

  const int today = TodaysDayOfMonth();
  // exchange stores today before the comparison, so a second call on the same day is refused even
  // when the first one failed.
  if (lastRecoveryDay.exchange(today) == today) {
    log::Info("agentRecoveryByHTTP too many times...");
    return false;
  }
  const std::string flavour = PackageFlavour(boot::Setting("packtype"), boot::Runtime().platform,
                                             boot::Setting("Mode"), MachineArchitecture());
  log::Info("agentRecoveryByHTTP mode:", flavour);
  // With no known flavour, the backup executable is copied over the current one instead; true when
  // that copy succeeds.
  if (flavour.empty()) return !utils::CopyFile(boot::Facts().backupExecutablePath, boot::Facts().executablePath);

  // One try through the resolver in use, then one through each fallback resolver, with
  // pauses of 1, 2, 3 ... minutes between them.
  const auto& fallbacks = boot::FallbackResolvers();
  utils::RetrySchedule schedule;
  // For example, three fallback resolvers give four attempts.
  schedule.attempts = static_cast<int>(fallbacks.size()) + 1;
  // The pause after n failures is n minutes: 1, then 2, then 3.
  schedule.pause = [](int failures) { return std::chrono::minutes(failures); };
  const std::string url = RecoveryUrl(flavour);
  utils::Error err = utils::Retry(
      schedule, stop, [&](int) { return updateAgentHandler(url, ""); },
      [&](int failures, const utils::Error& e) {
        // After the n-th failure the n-th fallback resolver is set, so the next attempt resolves
        // names through it.
        boot::SetDotServer(fallbacks[static_cast<std::size_t>(failures - 1)]);
        log::Error("download failed , already reTry times: ", failures, e);
      });
  if (err) log::Error("fail to download script :", err);
  return !err;
}

}  // namespace agent::daemon
