/*
 * Sends SIGTERM to processes found by their command lines. KillAll first asks pkill for a match on
 * the full command line, and when that does not report success it scans /proc itself.
 * KillAllPlugins always scans /proc for the fixed plugin names. Both scans go through
 * ForEachProcess and Terminate, which never signals pid 0 or the agent itself.
 */
#include "utils/process_kill.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "log/log.hpp"
#include "utils/command.hpp"

namespace agent::utils {

const char* const kPluginProcessNames[11] = {"devinfo", "businessinfo", "flowinfo",      "netinfo",
                                             "regedt",  "loginfo",      "serviceinfo",   "ebpf-tc",
                                             "ostrix-regedt", "qe-regedt", "dotinfo"};

namespace {

// pkill takes an extended regular expression; escape it so the text matches literally.
std::string LiteralPattern(const std::string& text) {
  std::string out;
  for (char c : text) {
    // "a.b" becomes "a\.b", so the dot matches only a dot.
    if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Calls fn(pid, raw command line) for every numbered entry of /proc whose cmdline reads.
// False when /proc itself cannot be listed (already logged).
template <typename Fn>
bool ForEachProcess(Fn fn) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) {
    log::Error("readdir /proc failed:", ec.message());
    return false;
  }
  for (const auto& entry : it) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    if (!in) continue;
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) continue;
    // Non-numeric entries such as "self" are passed too; ParsePid turns them into 0, which
    // Terminate skips.
    fn(entry.path().filename().string(), cmdline);
  }
  return true;
}

pid_t ParsePid(const std::string& name) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(name.c_str(), &end, 10);
  // Trailing characters, zero, negative values and overflow all give 0.
  if (errno != 0 || end == name.c_str() || *end != '\0' || v <= 0) return 0;
  return static_cast<pid_t>(v);
}

void Terminate(pid_t pid) {
  if (pid != 0 && pid != ::getpid()) ::kill(pid, SIGTERM);
}

}  // namespace

void KillAll(const std::string& text) {
  // An empty pattern would match every process on the box.
  if (text.empty()) return;
  Command pkill = CmdShell("pkill", {"-f", "--", LiteralPattern(text)});
  pkill.SetStderr(Command::Output::Discard);
  if (!pkill.Start()) {
    auto status = pkill.Wait();
    // pkill exits 0 when it matched at least one process; a failed start or any other status falls
    // through to the scan.
    if (status && *status == 0) return;
  }

  std::string needle;
  for (char c : text)
    if (c != ' ' && c != '\0') needle += c;
  if (needle.empty()) return;
  // The arguments in cmdline are separated by NULs, and removing them joins the arguments, so the
  // text "agent run" (needle "agentrun") matches the arguments "agent" and "run".
  ForEachProcess([&](const std::string& name, std::string cmdline) {
    std::erase(cmdline, '\0');
    if (cmdline.find(needle) != std::string::npos) Terminate(ParsePid(name));
  });
}

void KillAllPlugins() {
  ForEachProcess([](const std::string& name, const std::string& cmdline) {
    for (const char* plugin : kPluginProcessNames) {
      // The first matching name signals the process and returns, so each process gets at most one
      // signal.
      if (cmdline.find(plugin) != std::string::npos) {
        Terminate(ParsePid(name));
        return;
      }
    }
  });
}

}  // namespace agent::utils
