/*
 * Keeps the local unbound resolver running on a thread of its own. unboundService kills leftover
 * copies, starts the hourly log trimmer and an EnvironmentAnnouncer, then loops over
 * RunResolverOnce, pointing name resolution at a fallback resolver after each end and pausing five
 * seconds. Each change of resolver is sent to the worker in the background as DOT_NAMESERVER.
 * processMu and resolverPid tie the loop to ResolverService::Stop and updateUnbound, which end the
 * running resolver by its pid so the loop either starts it again or leaves.
 */
#include "daemon/resolver_service.hpp"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>

#include "boot/platform_services.hpp"
#include "boot/resolver.hpp"
#include "boot/resolver_files.hpp"
#include "boot/settings.hpp"
#include "log/log.hpp"
#include "msgq/local_messages.hpp"
#include "utils/command.hpp"
#include "utils/downloads.hpp"
#include "utils/host_facts.hpp"
#include "utils/json_text.hpp"
#include "utils/process_kill.hpp"
#include "utils/text.hpp"

namespace agent::daemon {

namespace {

namespace fs = std::filesystem;

const std::string kProgram(boot::kResolverProgram);
const std::string kConfig(boot::kResolverConfig);
constexpr const char* kLog = "unbound.log";
constexpr const char* kBackupLog = "unbound.log.bak";
constexpr auto kRestartPause = std::chrono::seconds(5);
constexpr auto kLogCheckPeriod = std::chrono::hours(1);
// Every this many ends the platform hears of it and missing files are fetched again.
constexpr int kReportEveryEnds = 100;
// The error flag sent with the report made every 100 ends.
constexpr int kFlagResolverFailing = 6;
// Like the worker's: the resolver's standard error is kept to its last 64 KiB.
constexpr std::size_t kStderrLimit = 64 * 1024;
// Message type of the environment update sent to the worker's socket.
constexpr int kEnvironmentMsgType = 241;

// Starting the resolver and stopping the service exclude each other, so a stop never misses
// a resolver that is just being started.
std::mutex processMu;
// Set under processMu right after a successful Start and cleared once Wait returns; 0 while no
// resolver runs.
std::atomic<pid_t> resolverPid{0};
// Counts resolver ends for the whole life of the process and is never reset.
std::atomic<int> restartCount{0};

std::string PluginPath(const std::string& name) { return utils::JoinPath(boot::Runtime().pluginDir, name); }

// The file's size; nothing when it is missing.
std::optional<std::uintmax_t> SizeOf(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // Any error, not only a missing file, gives nothing.
  if (ec) return std::nullopt;
  return size;
}

// Tells the worker which resolver is in use. One thread of the service sends the latest
// value, in order: a worker slow to read never holds the service, and never ends up with an
// older value than the daemon's.
class EnvironmentAnnouncer {
 public:
  // thread_ is the last member, so the mutex, condition variable and flags are built before Run
  // can touch them.
  EnvironmentAnnouncer() : thread_("resolver-env", [this](const utils::StopToken&) { Run(); }) {}
  ~EnvironmentAnnouncer() {
    {
      std::lock_guard lock(mu_);
      // Setting stopping_ makes Run return at its next wake, so an announcement not yet sent is
      // dropped.
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.Join();
  }
  void Announce(const std::string& server) {
    {
      std::lock_guard lock(mu_);
      // Only the latest server is kept: several calls before Run wakes yield one message holding
      // the last value.
      environment_["DOT_NAMESERVER"] = server;
      pending_ = true;
    }
    cv_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return pending_ || stopping_; });
      if (stopping_) return;
      pending_ = false;
      nlohmann::json environment = environment_;
      // The lock is released while sending, so Announce never waits on a slow worker; a failed
      // send is ignored.
      lock.unlock();
      (void)msgq::ReportJson2Msgq(boot::Runtime().agentSock, kEnvironmentMsgType, environment);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  nlohmann::json environment_ = nlohmann::json::object();
  bool pending_ = false;
  bool stopping_ = false;
  utils::Thread thread_;
};

// Points name resolution at `server` and tells the worker.
void UseResolver(const std::string& server, EnvironmentAnnouncer& announcer) {
  boot::SetDotServer(server);
  log::Info("name resolution through", server);
  announcer.Announce(server);
}

// Runs the resolver once to its end; false when a stop was requested before it started.
bool RunResolverOnce(const utils::StopToken& stop, EnvironmentAnnouncer& announcer) {
  const std::string dir = boot::Runtime().pluginDir;
  utils::Command resolver = utils::CmdScript(PluginPath(kProgram), {"-d", "-c", PluginPath(kConfig)});
  resolver.SetDir(dir);
  resolver.SetStderr(utils::Command::Output::Capture);
  resolver.SetCaptureLimit(kStderrLimit);
  // Before each start, resolution is pointed at the configured DoT server; the service loop
  // switches away only after the resolver ends.
  UseResolver(boot::Runtime().dotServer, announcer);
  {
    std::lock_guard lock(processMu);
    // Checking the stop under processMu means Stop, which takes the same mutex, either finds
    // resolverPid set and kills it, or this check sees the stop and nothing is started.
    if (stop.StopRequested()) return false;
    if (utils::Error e = resolver.Start()) {
      log::Error(e);
      // A failed start still returns true, so the loop counts it as an end and switches to a
      // fallback.
      return true;
    }
    resolverPid = resolver.Pid();
  }
  log::Info("Unbound Process PID", resolver.Pid());
  auto status = resolver.Wait();
  resolverPid = 0;
  if (!status)
    log::Error(status.error(), "", resolver.Stderr());
  else
    log::Info("", utils::EndStateText(*status), resolver.Stderr());
  return true;
}

void TrimTo(const std::string& log, const std::string& backup, bool copyMiddle) {
  const std::optional<std::uintmax_t> size = SizeOf(log);
  if (!size) return;
  std::error_code ec;
  // For example, a 3 MiB log is deleted; at start a 1.5 MiB log is renamed to the backup; hourly a
  // 1.5 MiB log is copied to the backup and removed, while one under 1 MiB is left alone.
  if (*size > kResolverLogDropBytes) {
    fs::remove(log, ec);
  } else if (!copyMiddle) {
    fs::rename(log, backup, ec);
  } else if (*size > kResolverLogKeepBytes) {
    (void)utils::CopyFile(log, backup);
    fs::remove(log, ec);
  }
  if (ec) log::Error("resolver log:", ec.message());
}

}  // namespace

std::string ResolverFileUrl(const std::string& name) {
  std::string base = boot::Services().fileServiceUrl;
  while (base.ends_with("/")) base.pop_back();
  const char* flavour = boot::Setting("packtype") == "iot" ? "/iot/assets/" : "/elf/assets/";
  return base + flavour + name;
}

void unboundDownload() {
  for (std::string_view file : boot::kResolverFiles) {
    const std::string name(file);
    const std::string path = PluginPath(name);
    // Files that exist with a size above zero are kept; missing and empty ones are fetched.
    if (SizeOf(path).value_or(0) > 0) continue;
    std::error_code ec;
    fs::remove(path, ec);  // a leftover empty file
    const std::string url = ResolverFileUrl(name);
    // The fallback resolvers are tried in list order until one download succeeds; name resolution
    // stays on the last one tried, and failures go to standard output.
    for (const std::string& server : boot::FallbackResolvers()) {
      boot::SetDotServer(server);
      utils::Error e = utils::Down2File(path, url, "");
      if (!e) break;
      std::cout << "fail to download " << path << " " << url << " " << e.LogText() << std::endl;
    }
  }
}

void TrimResolverLogAtStart(const std::string& pluginDir) {
  const std::string backup = utils::JoinPath(pluginDir, kBackupLog);
  // An oversize backup is removed first so the live log can then take its place.
  if (SizeOf(backup).value_or(0) > kResolverLogDropBytes) {
    std::error_code ec;
    fs::remove(backup, ec);
  }
  TrimTo(utils::JoinPath(pluginDir, kLog), backup, false);
}

void TrimResolverLog(const std::string& pluginDir) {
  TrimTo(utils::JoinPath(pluginDir, kLog), utils::JoinPath(pluginDir, kBackupLog), true);
}

utils::Thread unboundLogMonitor(const std::string& pluginDir) {
  TrimResolverLogAtStart(pluginDir);
  // The task captures pluginDir by value; SleepFor returns false once a stop is requested, which
  // ends it, and otherwise the log is trimmed every hour.
  return utils::Thread("resolver-log", [pluginDir](const utils::StopToken& stop) {
    while (stop.SleepFor(kLogCheckPeriod)) TrimResolverLog(pluginDir);
  });
}

void unboundService(const utils::StopToken& stop) {
  utils::KillAll(kProgram);  // resolvers left by an earlier daemon
  utils::Thread logMonitor = unboundLogMonitor(boot::Runtime().pluginDir);
  EnvironmentAnnouncer announcer;
  const auto& fallbacks = boot::FallbackResolvers();
  // The loop ends when RunResolverOnce saw a stop before starting, or when a stop came while the
  // resolver ran.
  while (RunResolverOnce(stop, announcer) && !stop.StopRequested()) {
    const int n = ++restartCount;
    // For example, the first end (n = 1) uses fallbacks[1 % size] and the second fallbacks[2 %
    // size], cycling through the list.
    const std::string fallback = fallbacks[static_cast<std::size_t>(n) % fallbacks.size()];
    UseResolver(fallback, announcer);
    // On every 100th end the platform is told and missing resolver files are fetched again.
    if (n % kReportEveryEnds == 0) {
      (void)msgq::SendWatcherErrorReport(kFlagResolverFailing, "unbound 启动失败超过100次, 总重启次数:" +
                                                                   std::to_string(n) + " 切换为:" + fallback);
      unboundDownload();
    }
    // A stop cuts the five-second pause short and leaves the loop.
    if (!stop.SleepFor(kRestartPause)) break;
  }
}

ResolverService::ResolverService() : loop_("resolver", unboundService) {}

void ResolverService::Stop() {
  // Once the loop thread has stopped running this does nothing, so the destructor after an
  // explicit Stop is harmless.
  if (!loop_.Running()) return;
  {
    std::lock_guard lock(processMu);
    // Both steps happen under processMu, so no resolver can be started between the stop request
    // and the kill.
    loop_.RequestStop();
    if (pid_t pid = resolverPid.load(); pid > 0) ::kill(pid, SIGTERM);
  }
  // The join waits for RunResolverOnce's Wait to return and the loop to see the stop.
  loop_.Join();
}

void updateUnbound(const std::string& body) {
  log::Info("agentDaemon:recv updateUnbound");
  auto object = utils::ParseJsonObject(body);
  if (!object) {
    log::Error(" updateUnbound failed ", object.error());
    return;
  }
  // The file list is only logged; the resolver picks up new files by being ended and started
  // again.
  if (auto it = object->find("UnboundFiles"); it != object->end() && it->is_string())
    for (const std::string& name : utils::Split(it->get<std::string>(), ','))
      log::Info("file changed", PluginPath(name));
  // When this service runs no resolver, any process named like the resolver program is killed
  // instead.
  if (pid_t pid = resolverPid.load(); pid != 0) {
    ::kill(pid, SIGTERM);
    log::Info("kill ", std::to_string(pid));
  } else {
    utils::KillAll(kProgram);
  }
}

pid_t ResolverPid() { return resolverPid.load(); }
int ResolverRestartCount() { return restartCount.load(); }

}  // namespace agent::daemon
