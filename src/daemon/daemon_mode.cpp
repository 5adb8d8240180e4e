// The daemon: the only one of its agent, it keeps exactly one worker running, starts it again
// when it ends, hands each start its lifecycle event, and recovers the agent after 30 ends.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "boot/settings.hpp"
#include "boot/startup_facts.hpp"
#include "daemon/agent_install.hpp"
#include "daemon/daemon_mode.hpp"
#include "daemon/daemon_socket.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/recovery.hpp"
#include "daemon/resolver_service.hpp"
#include "daemon/restart_pace.hpp"
#include "log/log.hpp"
#include "roles.hpp"
#include "utils/command.hpp"
#include "utils/downloads.hpp"
#include "utils/host_facts.hpp"
#include "utils/process_kill.hpp"
#include "utils/signals.hpp"
#include "utils/text.hpp"
#include "utils/thread.hpp"

namespace agent::daemon {

namespace {

// After this many worker ends, NextEvent runs an HTTP recovery before the next start and reports
// "4" instead of the boot-based code; the count is then reset, so the cycle repeats every 30 ends.
constexpr int kRestartsBeforeRecovery = 30;
// StartEventCode compares uptime with this: 120 seconds after boot gives "0", 900 gives "3".
constexpr double kFreshBootSeconds = 300;
// The worker's standard error is kept for the log line of its end: its last 64 KiB.
constexpr std::size_t kWorkerStderrLimit = 64 * 1024;

// Reads the whole file as bytes, since /proc cmdline files separate arguments with NUL bytes; when
// it cannot be opened the result is empty and err, if given, is filled from errno.
std::string ReadCmdline(const std::string& path, utils::Error* err = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (err) *err = utils::Error::FromErrno("open " + path);
    return {};
  }
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Removes every NUL, so "agent\0-B\0conf" compares as "agent-Bconf".
std::string WithoutZeros(std::string text) {
  std::erase(text, '\0');
  return text;
}

// Each SIGINT or SIGTERM first sets Exit so the main loop leaves after the worker ends, then wakes
// every pause waiting on DaemonStop, and kills the resolver and the worker so that Wait returns.
void signalHandleD(const std::shared_ptr<utils::Chan<int>>& signals, const utils::StopToken& stop) {
  while (auto sig = signals->Get(stop)) {
    log::Info("D Recv signal:", utils::SignalName(*sig));
    SetState(DaemonState::Exit);
    DaemonStop().RequestStop();
    utils::KillAll("unbound");
    killAgentAndPlugin();
  }
}

// The lifecycle event of the next start; after 30 ends the agent is recovered first.
nlohmann::json NextEvent() {
  nlohmann::json event = nlohmann::json::object();
  if (RestartCount() < kRestartsBeforeRecovery) {
    event["Agent"] = StartEventCode(utils::GetOsRunTime());
  } else {
    // Recovery runs on the main loop's thread, so no worker starts until it returns; its result is
    // not checked, and "4" is sent either way.
    agentRecoveryByHTTP(DaemonStop());
    event["Agent"] = "4";
    ResetRestartCount();
  }
  return event;
}

// Starts the worker, waits for its end and logs it; returns how long it ran.
utils::Duration RunOneWorker() {
  log::Error("agent start ! !");
  // Any worker or plugin left from before is killed first, so at most one worker runs.
  killAgentAndPlugin();
  // The event is set before Start so a new worker asking with message 253 finds it at once.
  SetEventMap(NextEvent());

  const boot::StartupFacts& facts = boot::Facts();
  // The worker is this same executable run with "-B" and the config name; its output is discarded
  // and only the last 64 KiB of standard error are kept for the log.
  utils::Command worker = utils::CmdScript(facts.executablePath, {"-B", facts.configName});
  worker.SetStdout(utils::Command::Output::Discard);
  worker.SetStderr(utils::Command::Output::Capture);
  worker.SetCaptureLimit(kWorkerStderrLimit);
  // The monotonic clock keeps wall-clock changes out of the run time given to RestartPace; a
  // failed Start yields a near-zero time, which counts as a quick end.
  const auto started = utils::GetClock()->Monotonic();
  if (utils::Error e = worker.Start()) {
    log::Error(e);
  } else {
    // An update's pending event ("1" or "2") overrides NextEvent's, and is taken only once a
    // worker has actually started.
    if (auto pending = TakePendingEventMap()) SetEventMap(std::move(*pending));
    // isSafeFd accepts socket connections only from this pid.
    SetWorkerPid(worker.Pid());
    log::Info("Process PID", worker.Pid());
    auto status = worker.Wait();
    if (!status)
      log::Error(status.error(), "", worker.Stderr());
    else
      log::Info("", utils::EndStateText(*status), worker.Stderr());
  }
  return utils::GetClock()->Monotonic() - started;
}

// Stops the socket task first (nothing new is started), then the resolver service.
[[noreturn]] void Exit(std::unique_ptr<DaemonSocket>& socket, std::unique_ptr<ResolverService>& resolver) {
  socket->Stop();
  if (resolver) resolver->Stop();
  // _Exit skips static destructors and atexit handlers, so stdio buffers are flushed by hand; the
  // process always ends with status 0.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

std::string StartEventCode(double secondsSinceBoot) { return secondsSinceBoot < kFreshBootSeconds ? "0" : "3"; }

void killAgentAndPlugin() {
  utils::KillAll(boot::Facts().programName + " -B");
  utils::KillAllPlugins();
}

void killOtherDaemon() {
  try {
    utils::Error err;
    const std::string raw = ReadCmdline("/proc/self/cmdline", &err);
    if (err) {
      log::Error("fail to ReadFile /proc/self/cmdline", err);
      return;
    }
    // The first NUL ends the program path, and the arguments are all that follows, with NULs
    // removed; a command line without any NUL is rejected.
    const auto firstZero = raw.find('\0');
    if (firstZero == std::string::npos) {
      log::Error("invalid cmdline");
      return;
    }
    const std::string own = WithoutZeros(raw);
    const std::string arguments = WithoutZeros(raw.substr(firstZero + 1));
    const std::string& program = boot::Facts().programName;
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc", ec);
    if (ec) {
      log::Error("readdir /proc failed:", ec.message());
      return;
    }
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : it) {
      const std::string name = entry.path().filename();
      // Only numeric /proc entries are processes, and this daemon's own pid is skipped.
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit) || name == self) continue;
      // An unreadable entry, such as a process already gone, gives empty text and is skipped.
      const std::string read = ReadCmdline(entry.path() / "cmdline");
      const std::string other = WithoutZeros(read);
      if (other.empty()) continue;
      // A match is either the same full command line ignoring letter case, or one containing both
      // the program name and this daemon's argument text.
      bool daemon = utils::EqualFold(other, own) ||
                    (other.find(program) != std::string::npos && other.find(arguments) != std::string::npos);
      if (!daemon) continue;
      log::Error("kill other daemon", read, name);
      ::kill(std::stoi(name), SIGTERM);
    }
  } catch (const std::exception& e) {
    // The catch covers filesystem errors from the directory walk and std::stoi on the entry name;
    // one exception ends the whole scan.
    log::Error("killOtherDaemon:", e.what());
  }
}

void DaemonMode() {
  log::Info(boot::Banner());
  // Other daemons are stopped first so no two compete over the worker and the socket.
  killOtherDaemon();
  // The parent's command line, when readable, is logged to show what started the daemon.
  if (std::string parent = ReadCmdline("/proc/" + std::to_string(::getppid()) + "/cmdline"); !parent.empty())
    log::Info(WithoutZeros(parent));
  std::unique_ptr<ResolverService> resolver;
  // The resolver only runs with DoT on; its files are fetched first because the service starts it
  // straight away.
  if (boot::Runtime().dotEnabled) {
    unboundDownload();
    resolver = std::make_unique<ResolverService>();
  }

  auto signals = utils::NotifySignals({SIGINT, SIGTERM});
  utils::Thread signalTask("signals", [signals](const utils::StopToken& stop) { signalHandleD(signals, stop); });
  SetState(DaemonState::Run);
  // An update cut short when an earlier daemon ended is finished before the first worker start.
  FinishInterruptedUpdate();
  (void)utils::CopyFile(boot::Facts().executablePath, boot::Facts().backupExecutablePath);
  // The socket starts accepting only once the state is Run.
  auto socket = LoopRecvAgentMsg();

  RestartPace pace;
  for (;;) {
    // While Updating, the loop just sleeps the base second and checks State again, until the
    // update changes it.
    utils::Duration pause = RestartPace::kBase;
    switch (State()) {
      case DaemonState::Run: {
        utils::Duration ran = RunOneWorker();
        AddRestart();
        log::Error("agent exit ! ! ");
        // A signal during the run sets Exit; checking here keeps a new worker from starting.
        if (State() == DaemonState::Exit) Exit(socket, resolver);
        log::Error("agent RestartCount:", RestartCount());
        // The pause grows only when workers keep ending quickly, as RestartPace decides.
        pause = pace.After(ran);
        break;
      }
      case DaemonState::Exit:
        // Exit never returns, so there is no fall-through into Updating.
        Exit(socket, resolver);
      case DaemonState::Updating:
        break;
    }
    // SleepFor wakes early once DaemonStop is requested, so an exit signal is acted on without
    // waiting out the pause.
    DaemonStop().SleepFor(pause);
  }
}

}  // namespace agent::daemon
