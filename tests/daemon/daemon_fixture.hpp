// An agent directory for the daemon's own steps in process: start-up facts pointing into a
// temporary directory, a fake clock, and a local HTTP server for packages.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "boot/settings.hpp"
#include "boot/startup_facts.hpp"
#include "daemon/daemon_state.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "utils/checksums.hpp"
#include "utils/clock.hpp"
#include "utils/env.hpp"

namespace agent::daemon {

// Every test gets a fresh temporary agent directory holding an old agent executable and
// vendor.yaml. The global facts, runtime settings and settings map are reset, so no test inherits
// another's state.
class DaemonFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<utils::FakeClock>();
    utils::SetClock(clock);
    // TMPDIR points into the test directory while the fixture lives; resetting the optional in
    // TearDown restores the earlier value.
    tmpdir.emplace("TMPDIR", dir.path());
    boot::StartupFacts& f = boot::MutableFacts();
    f.agentDir = dir.path();
    f.backupDir = dir / "backup";
    f.configDir = dir / "config";
    f.programName = "agent";
    f.executablePath = dir / "agent";
    f.backupExecutablePath = dir / "agent.bak";
    std::filesystem::create_directories(f.backupDir);
    std::filesystem::create_directories(f.configDir);
    testing::WriteFile(f.executablePath, "old agent", 0755);
    testing::WriteFile(dir / "config/vendor.yaml", "old vendor");
    boot::MutableRuntime() = boot::RuntimeSettings{};
    boot::MutableSettingsMap() = {{"Mode", "x86"}};
    // Daemon state, worker pid and any pending lifecycle event are cleared, so each test starts as
    // a running daemon with no worker.
    SetState(DaemonState::Run);
    SetWorkerPid(0);
    (void)TakePendingEventMap();
    // The handler counts every request by path. It answers 503 while failuresLeft is positive,
    // whatever the path, then 404 for paths nobody registered, and the stored package otherwise.
    // With failuresLeft = 2, for example, the first two requests fail.
    http.server().Get(R"(/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      ++requests[req.path];
      if (failuresLeft > 0) {
        --failuresLeft;
        res.status = 503;
        return;
      }
      auto it = packages.find(req.path);
      if (it == packages.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/zip");
    });
    http.Start();
  }
  void TearDown() override {
    utils::SetClock(nullptr);
    tmpdir.reset();
  }

  // Serves a package at path; returns its MD5.
  std::string Serve(const std::string& path, const std::vector<testing::ZipEntry>& entries) {
    // The archive is built at made.zip and left there, which is why directory listings in tests
    // include made.zip.
    testing::MakeZip(dir / "made.zip", entries);
    std::lock_guard lock(mu);
    packages[path] = testing::ReadFile(dir / "made.zip");
    return utils::Md5SumFile(dir / "made.zip").value();
  }
  int Requests(const std::string& path) {
    std::lock_guard lock(mu);
    return requests[path];
  }

  static unsigned ModeOf(const std::string& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    // Only the permission, setuid, setgid and sticky bits are kept, so the result compares
    // directly with 0775; a failed stat yields 0.
    return st.st_mode & 07777;
  }
  std::vector<std::string> Files(const std::string& in) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(in)) names.push_back(e.path().filename());
    // Sorted, because directory iteration order is unspecified.
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir;
  std::shared_ptr<utils::FakeClock> clock;
  testing::HttpServer http;
  // mu guards packages and requests, which the server's handler shares with the test.
  std::mutex mu;
  std::map<std::string, std::string> packages;
  std::map<std::string, int> requests;
  int failuresLeft = 0;
  std::optional<testing::ScopedEnv> tmpdir;  // downloads keep their archives in the test's directory
};

}  // namespace agent::daemon
