/*
 * Tests Tag::CheckAndDownload against a local HTTP server that serves a zip package, a plain file,
 * and an endpoint that always answers 500. SetUp installs a fake clock so retry pauses are
 * recorded instead of slept, and points TMPDIR and the runtime plugin and business directories
 * into the temporary directory. It also builds the zip whose md5 the tests pass as the package
 * sum. The handlers run on the server's thread: requests counts hits on the two good paths, and
 * the broken path records the DOT_NAMESERVER value seen at each attempt under the mutex.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "boot/settings.hpp"
#include "boot/startup_facts.hpp"
#include "db/records.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "utils/checksums.hpp"
#include "utils/clock.hpp"
#include "utils/env.hpp"

namespace agent::db {
namespace {

class PackageFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake clock goes in first, so every pause the download code takes is appended to
    // clock->Sleeps() and returns at once.
    clock = std::make_shared<utils::FakeClock>();
    utils::SetClock(clock);
    // TMPDIR is saved so TearDown can restore it, or unset it if it was absent.
    savedTmp = utils::LookupEnv("TMPDIR");
    utils::Setenv("TMPDIR", dir.path());
    // Runtime settings are reset wholesale, so that dotEnabled and fallbackResolvers from the
    // failure test do not carry into the next test.
    boot::MutableRuntime() = boot::RuntimeSettings{};
    boot::MutableRuntime().pluginDir = dir / "plugins";
    boot::MutableRuntime().businessDir = dir / "third";
    boot::MutableRuntime().resolverFile = dir / "resolv.conf";
    boot::MutableSettingsMap().clear();
    // The package holds one executable, helper/run with mode 0755, which prints "new"; the plugin
    // test expects exactly this text after unpacking.
    testing::MakeZip(dir / "pkg.zip", {{"helper/run", "#!/bin/sh\necho new\n", S_IFREG | 0755}});
    zip = testing::ReadFile(dir / "pkg.zip");
    http.server().Get("/pkg.zip", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content(zip, "application/zip");
    });
    http.server().Get("/tool", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content("tool v2", "application/octet-stream");
    });
    // The mutex guards resolversSeen, which the server thread appends to while the test thread
    // reads it afterwards.
    http.server().Get("/broken", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      resolversSeen.push_back(utils::Getenv("DOT_NAMESERVER"));
      res.status = 500;
    });
    http.Start();
  }
  // DOT_NAMESERVER is unset because the failure test sets it and expects it to survive the
  // download unchanged.
  void TearDown() override {
    utils::SetClock(nullptr);
    utils::Unsetenv("DOT_NAMESERVER");
    if (savedTmp)
      utils::Setenv("TMPDIR", *savedTmp);
    else
      utils::Unsetenv("TMPDIR");
  }
  // The Tag's Name is the target file path. An empty url stays empty, so CheckAndDownload sees "no
  // url"; any other url is resolved against the test server.
  Tag Unit(const std::string& name, const std::string& url, const std::string& md5, const std::string& binMd5) {
    Tag t;
    t.Name = name;
    t.DeployUrl = url.empty() ? "" : http.Url(url);
    t.DeployMd5 = md5;
    t.DeployBinMd5 = binMd5;
    return t;
  }

  testing::TempDir dir;
  testing::HttpServer http;
  std::shared_ptr<utils::FakeClock> clock;
  std::string zip;
  std::atomic<int> requests{0};
  std::mutex mu;
  std::vector<std::string> resolversSeen;
  std::optional<std::string> savedTmp;
};

// A falsy Error means success. An empty file with no url is an error, while a non-empty file with
// no url needs nothing.
TEST_F(PackageFetchTest, DecidesFromTheDeployFieldsWhetherToFetch) {
  testing::WriteFile(dir / "empty", "");
  EXPECT_EQ(Unit(dir / "empty", "", "", "").CheckAndDownload().Text(), "file is not exist and there is no url");
  testing::WriteFile(dir / "present", "x");
  EXPECT_FALSE(Unit(dir / "present", "", "", "").CheckAndDownload());
  // A package sum but no sum of the file inside: nothing to compare, nothing fetched.
  EXPECT_FALSE(Unit(dir / "missing", "/pkg.zip", "abc", "").CheckAndDownload());
  // The file's own md5 in upper case still counts as a match, so the sum comparison ignores case;
  // requests staying 0 shows no case fetched anything.
  std::string upper = utils::Md5SumFile(dir / "present").value();
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(Unit(dir / "present", "/pkg.zip", "abc", upper).CheckAndDownload());
  EXPECT_EQ(requests.load(), 0);
}

// The file sum differs from the current file, so the package is fetched once and unpacked under
// pluginDir, replacing helper/run and leaving no .bak behind.
TEST_F(PackageFetchTest, OutdatedPluginIsUnpackedIntoThePluginDirectory) {
  std::string file = dir / "plugins/helper/run";
  testing::WriteFile(file, "#!/bin/sh\necho old\n");
  Tag t = Unit(file, "/pkg.zip", utils::Md5SumFile(dir / "pkg.zip").value(), "0123456789abcdef0123456789abcdef");
  t.Type = "plugin";
  ASSERT_FALSE(t.CheckAndDownload());
  EXPECT_EQ(testing::ReadFile(file), "#!/bin/sh\necho new\n");
  EXPECT_FALSE(testing::Exists(file + ".bak"));
  EXPECT_EQ(requests.load(), 1);
}

// With no package sum, the url is fetched as the file itself and replaces it directly.
TEST_F(PackageFetchTest, SingleFileIsFetchedWhenThePackageHasNoSum) {
  std::string file = dir / "tool";
  testing::WriteFile(file, "tool v1");
  ASSERT_FALSE(Unit(file, "/tool", "", "").CheckAndDownload());
  EXPECT_EQ(testing::ReadFile(file), "tool v2");
  EXPECT_FALSE(testing::Exists(file + ".bak"));
}

TEST_F(PackageFetchTest, AServerThatAlwaysFailsGetsElevenAttemptsThenTheOldFileIsBack) {
  boot::MutableRuntime().dotEnabled = true;
  boot::MutableRuntime().fallbackResolvers = {"10.0.0.1:53", "10.0.0.2:53", "10.0.0.3:53", "10.0.0.4:53"};
  utils::Setenv("DOT_NAMESERVER", "127.0.0.1:5300");
  std::string file = dir / "tool";
  testing::WriteFile(file, "tool v1");
  auto began = std::chrono::steady_clock::now();
  utils::Error e = Unit(file, "/broken", "", "").CheckAndDownload();
  // Real elapsed time stays under 5 s because the retry pauses only go to the fake clock.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(e.Text(), "download failed");

  std::vector<utils::Duration> pauses;
  // The loop runs for i = 0..10, giving eleven pauses of 0 s, 10 s, ..., 100 s: each attempt waits
  // 10 s longer than the one before.
  for (int i = 0; i <= 10; ++i) pauses.push_back(std::chrono::seconds(i * 10));
  EXPECT_EQ(clock->Sleeps(), pauses);
  // The first attempt uses the configured nameserver. Later attempts cycle through the four
  // fallbacks in order and wrap around: 1 + 4 + 4 + 2 = 11 attempts.
  EXPECT_EQ(resolversSeen, (std::vector<std::string>{"127.0.0.1:5300", "10.0.0.1:53", "10.0.0.2:53", "10.0.0.3:53",
                                                     "10.0.0.4:53", "10.0.0.1:53", "10.0.0.2:53", "10.0.0.3:53",
                                                     "10.0.0.4:53", "10.0.0.1:53", "10.0.0.2:53"}));
  EXPECT_EQ(utils::Getenv("DOT_NAMESERVER"), "127.0.0.1:5300");
  EXPECT_EQ(testing::ReadFile(file), "tool v1");
  EXPECT_FALSE(testing::Exists(file + ".bak"));
}

}  // namespace
}  // namespace agent::db
