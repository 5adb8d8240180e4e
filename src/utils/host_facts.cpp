/*
 * Reads host and process facts from /proc and derives the agent's directories from the program
 * path. Paths are cleaned lexically, without touching the filesystem. GetCurrentRootDirectory
 * builds on GetCurrentDirectory, which builds on ProgramPath and, for relative paths, on the
 * working directory.
 */
#include "utils/host_facts.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace agent::utils {

double GetOsRunTime() {
  std::ifstream in("/proc/uptime");
  std::string first;
  if (!(in >> first)) return 0;
  char* end = nullptr;
  double v = std::strtod(first.c_str(), &end);
  // The first field must parse completely, or the result is 0: "12345.67" gives 12345.67.
  if (end == first.c_str() || *end != '\0') return 0;
  return v;
}

std::string ProgramPath() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return first;
}

namespace {

// Lexical clean-up of an absolute path: no "." or ".." elements, no doubled or trailing "/".
std::string CleanPath(const std::string& path) {
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::string JoinPath(const std::string& dir, const std::string& path) {
  if (path.starts_with("/")) return path;
  if (dir.empty()) return path;
  return CleanPath(dir + "/" + path);
}

std::string GetCurrentDirectory() {
  std::string program = ProgramPath();
  std::filesystem::path dir = std::filesystem::path(program).parent_path();
  if (dir.is_absolute()) return CleanPath(dir.string());
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return "/writable/agent-new";
  // For "./agent" started in /opt/x, the parent is ".", which gives "/opt/x/." and is cleaned to
  // "/opt/x".
  return CleanPath((std::filesystem::path(cwd) / dir).string());
}

std::string GetCurrentRootDirectory() {
  std::string dir = GetCurrentDirectory();
  if (dir == "/") {
    std::fputs("do not run it on /\n", stdout);
    std::fflush(stdout);
    std::exit(1);
  }
  // "/opt/agent" gives "/opt"; "/agent" gives "" because its last slash is at index 0.
  return dir.substr(0, dir.rfind('/'));
}

}  // namespace agent::utils
