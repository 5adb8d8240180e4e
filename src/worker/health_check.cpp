/*
 * Runs the worker's periodic self-check. Each round in CheckAgentHealth does three things in
 * order. First, while the parent is not pid 1, it stops other processes whose NUL-free command
 * line contains the program name followed by "-B". Second, it checks the executable and restores
 * it from the backup copy or through the platform. Third, it reads the parent's command line to
 * tell whether the daemon is the parent. The round yields one HealthFinding. checkAgentStatus
 * sends any nonzero flag as a report and, only for a parent that is not the daemon, starts a new
 * daemon a second later unless the build is in debug mode.
 */
#include "worker/health_check.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "boot/settings.hpp"
#include "boot/startup_facts.hpp"
#include "daemon/recovery.hpp"
#include "log/log.hpp"
#include "msgq/local_messages.hpp"
#include "utils/clock.hpp"
#include "utils/command.hpp"
#include "utils/downloads.hpp"
#include "utils/go.hpp"

namespace agent::worker {

namespace {

constexpr auto kCheckPeriod = std::chrono::minutes(10);
// Report codes for the findings; a HealthFinding left at flag 0 sends nothing.
constexpr int kFlagExecutable = 7, kFlagParentUnreadable = 9, kFlagParentEmpty = 10, kFlagParentNotDaemon = 11,
              kFlagDaemonNotStarted = 12;

// /proc cmdline separates arguments with NUL bytes; dropping them joins the arguments, so
// "prog\0-B\0" becomes "prog-B" and one substring search can span the boundary.
std::string WithoutZeros(std::string text) {
  std::erase(text, '\0');
  return text;
}

// Other workers of this agent (a worker started by hand beside the daemon's, say).
void StopDuplicateWorkers() {
  const std::string needle = boot::Facts().programName + "-B";
  // Compared with /proc entry names so this process never signals itself.
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) {
    log::Error("readdir /proc failed:", ec.message());
    return;
  }
  for (const auto& entry : it) {
    const std::string name = entry.path().filename();
    // Only all-digit /proc entries are processes; one that exits before its cmdline is read gives
    // an empty text and no match.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit) || name == self) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (WithoutZeros(cmdline).find(needle) != std::string::npos) ::kill(std::stoi(name), SIGTERM);
  }
}

// The executable is there and not empty, or is restored; the finding's text when not.
std::optional<std::string> CheckExecutable(const utils::StopToken& stop) {
  const boot::StartupFacts& facts = boot::Facts();
  struct stat st{};
  utils::Error examined;
  if (::stat(facts.executablePath.c_str(), &st) != 0)
    examined = utils::Error::FromErrno("stat " + facts.executablePath);
  else if (st.st_size != 0)
    return std::nullopt;
  // Reached on a failed stat or on a zero-length file; in the second case examined holds no error.
  const std::string m = "agent文件检测失败: " + examined.LogText();
  utils::Error copied = utils::CopyFile(facts.backupExecutablePath, facts.executablePath);
  if (!copied) return m + " --- bak文件恢复成功";
  const std::string m2 = m + " --- bak文件恢复失败：" + copied.LogText();
  // The platform recovery is tried only when the backup copy could not be restored.
  if (!daemon::agentRecoveryByHTTP(stop)) return m2 + " --- recovery恢复失败";
  // A missing backup is recreated from the recovered executable; the result of that copy is
  // ignored.
  if (::access(facts.backupExecutablePath.c_str(), F_OK) != 0)
    (void)utils::CopyFile(facts.executablePath, facts.backupExecutablePath);
  return m2 + " --- recovery恢复成功";
}

}  // namespace

HealthFinding CheckAgentHealth(const utils::StopToken& stop) {
  if (::getppid() != 1) StopDuplicateWorkers();
  // An executable finding ends the round, so the parent is not examined in that round.
  if (auto m = CheckExecutable(stop)) return {kFlagExecutable, *m, false};

  const std::string path = "/proc/" + std::to_string(::getppid()) + "/cmdline";
  std::ifstream in(path, std::ios::binary);
  if (!in) return {kFlagParentUnreadable, "读取daemon cmdline失败" + utils::Error::FromErrno("open " + path).Text(), false};
  std::string parent((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (parent.empty()) return {kFlagParentEmpty, "读取daemon cmdline长度为0", false};
  // A parent whose raw command line contains the program name counts as the daemon, and the empty
  // finding reports nothing.
  if (parent.find(boot::Facts().programName) != std::string::npos) return {};
  // The only finding that asks for a new daemon.
  return {kFlagParentNotDaemon, "daemon 异常 " + WithoutZeros(parent), true};
}

void SendHealthReport(int flag, const std::string& msg) { (void)msgq::SendWatcherErrorReport(flag, msg); }

void StartDaemon() {
  auto daemon = std::make_shared<utils::Command>(boot::Facts().executablePath,
                                                 std::vector<std::string>{"-vendor", boot::Setting("Vendor")});
  daemon->SetStderr(utils::Command::Output::Discard);
  daemon->SetNewSession(true);
  if (utils::Error e = daemon->Start()) {
    SendHealthReport(kFlagDaemonNotStarted, "daemon探活启动失败：" + e.LogText());
    return;
  }
  // Reaped when it ends, so it never lingers as a zombie of this worker.
  utils::Go([daemon] { (void)daemon->Wait(); });
}

// The first round runs at once; SleepFor returning false on a stop ends the loop.
void checkAgentStatus(const utils::StopToken& stop) {
  do {
    HealthFinding finding = CheckAgentHealth(stop);
    if (finding.flag != 0) SendHealthReport(finding.flag, finding.msg);
    if (finding.startDaemon && !boot::Facts().debug) {
      // A stop during the one-second pause returns without starting the daemon.
      if (!stop.SleepFor(std::chrono::seconds(1))) return;
      StartDaemon();
    }
  } while (stop.SleepFor(kCheckPeriod));
}

utils::Thread StartHealthCheck() { return utils::Thread("health-check", checkAgentStatus); }

}  // namespace agent::worker
