/*
 * Tests the download helpers against a local HTTP server fixture: Down2File, Down2Dir, temporary
 * archive staging, makeIpv6Domain, the MD5 helpers and CopyFile. SetUp points TMPDIR at a private
 * directory, sets the user agent, builds a one-entry zip and registers routes for a plain body, an
 * empty body, a redirect, a redirect loop, the zip and a user-agent echo. Only then does it start
 * the server. TearDown restores or unsets TMPDIR and turns IPv6-only mode off, so later tests
 * start from the process defaults.
 */
#include "utils/downloads.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "utils/checksums.hpp"
#include "utils/download_settings.hpp"
#include "utils/env.hpp"

namespace agent::utils {
namespace {

const std::string kBody = "package bytes\n";
// The lowercase hex MD5 of kBody; the upper-cased check below only passes if it matches the served
// body.
const std::string kBodyMd5 = "a7a0db2ccfc2504ae2b1a6ad8c72cfbc";

class DownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved so TearDown can put the caller's TMPDIR back, or unset it if there was none.
    savedTmp = LookupEnv("TMPDIR");
    // Staged archives then land in tmp, where TempFiles can count them.
    Setenv("TMPDIR", tmp.path());
    // The /agent route echoes this header, so Down2File's output must equal this exact string.
    SetUserAgent("saas/SN1/0.2.47");
    // The entry mode holds a regular-file type plus 0755, so the unpacked run.sh is a normal
    // executable file.
    testing::MakeZip(dir / "pkg.zip", {{"run.sh", "echo hi\n", S_IFREG | 0755}});
    zipBytes = testing::ReadFile(dir / "pkg.zip");
    auto& s = http.server();
    s.Get("/file", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(kBody, "application/octet-stream");
      res.set_header("X-Seen-Agent", req.get_header_value("User-Agent"));
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
    s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file"); });
    // Redirects to itself forever, so the client has to hit its redirect limit; the failure test
    // expects "redirect" in the error.
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    // Captures this so it serves zipBytes, which were read from disk just above.
    s.Get("/pkg.zip", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(zipBytes, "application/zip");
    });
    s.Get("/agent", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("User-Agent"), "text/plain");
    });
    // Started only after every route is registered.
    http.Start();
  }
  void TearDown() override {
    if (savedTmp)
      Setenv("TMPDIR", *savedTmp);
    else
      Unsetenv("TMPDIR");
    // Cleared in case a test turned IPv6-only mode on, since the setting outlives the fixture.
    SetOnlyIpv6(false);
  }
  // Temporary archives left in TMPDIR.
  std::size_t TempFiles() {
    std::size_t n = 0;
    // The bool from starts_with adds 0 or 1, so only names beginning with "tempfile-" are counted.
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) n += e.path().filename().string().starts_with("tempfile-");
    return n;
  }

  // dir holds the test's outputs; tmp stands in for TMPDIR.
  testing::TempDir dir, tmp;
  testing::HttpServer http;
  std::string zipBytes;
  std::optional<std::string> savedTmp;
};

// Returns permission bits only; if stat fails, st stays zeroed and the result is 0.
unsigned ModeOf(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(DownloadsTest, Down2FileWritesTheBodyExecutableAndChecksItsSum) {
  // A false Error means success; an empty expected sum skips the check.
  ASSERT_FALSE(Down2File(dir / "a", http.Url("/file"), ""));
  EXPECT_EQ(testing::ReadFile(dir / "a"), kBody);
  // The saved file is expected to have all permission bits set.
  EXPECT_EQ(ModeOf(dir / "a"), 0777u);

  std::string upper = kBodyMd5;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // The sum comparison ignores case, and the /moved redirect leads to /file's body.
  EXPECT_FALSE(Down2File(dir / "b", http.Url("/moved"), upper));  // redirect followed, sum in capitals
  EXPECT_EQ(testing::ReadFile(dir / "b"), kBody);

  ASSERT_FALSE(Down2File(dir / "ua", http.Url("/agent"), ""));
  EXPECT_EQ(testing::ReadFile(dir / "ua"), "saas/SN1/0.2.47");

  // An empty body with the empty-input MD5 still leaves a file behind.
  ASSERT_FALSE(Down2File(dir / "empty", http.Url("/empty"), "d41d8cd98f00b204e9800998ecf8427e"));
  EXPECT_TRUE(testing::Exists(dir / "empty"));
}

TEST_F(DownloadsTest, Down2FileFailures) {
  Error e = Down2File(dir / "missing", http.Url("/nothing"), "");
  // A 404 gives a fixed message and creates no file.
  EXPECT_EQ(e.Text(), "download failed");
  EXPECT_FALSE(testing::Exists(dir / "missing"));

  e = Down2File(dir / "bad", http.Url("/file"), "00000000000000000000000000000000");
  EXPECT_EQ(e.Text(), "MD5 sum mismatch");
  // On a sum mismatch the written file stays, with the same 0777 mode.
  EXPECT_EQ(testing::ReadFile(dir / "bad"), kBody);  // kept for inspection
  EXPECT_EQ(ModeOf(dir / "bad"), 0777u);

  e = Down2File(dir / "loop", http.Url("/loop"), "");
  EXPECT_NE(e.Text().find("redirect"), std::string::npos) << e.Text();

  // Nothing listens on port 1, so the connection fails; the message starts with the method and
  // quoted URL.
  e = Down2File(dir / "nope", "http://127.0.0.1:1/x", "");
  EXPECT_TRUE(e.Text().starts_with("Get \"http://127.0.0.1:1/x\": ")) << e.Text();

  e = Down2File(dir / "no/such/dir/f", http.Url("/file"), "");
  // A missing parent directory surfaces as ENOENT from creating the file.
  EXPECT_EQ(e.Code(), ENOENT);
}

TEST_F(DownloadsTest, Down2DirUnpacksAndNeverLeavesItsArchive) {
  // The sum of the exact bytes the server sends.
  std::string md5 = Md5SumFile(dir / "pkg.zip").value();
  Error err = Down2Dir(dir / "out", http.Url("/pkg.zip"), md5);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(testing::ReadFile(dir / "out/run.sh"), "echo hi\n");
  // A successful unpack also removes the staged archive.
  EXPECT_EQ(TempFiles(), 0u);

  struct Case {
    std::string path, md5, text;
  };
  // Each error text is checked as a prefix: a 404, a sum mismatch, and a body that is not a zip,
  // which fails at unpacking.
  std::vector<Case> cases = {
      {"/nothing", "", "下载失败，状态码: 404"},
      {"/pkg.zip", "ffffffffffffffffffffffffffffffff", "MD5 校验失败: MD5 sum mismatch"},
      {"/file", "", "解压失败: open "},
  };
  for (const auto& c : cases) {
    Error e = Down2Dir(dir / "out2", http.Url(c.path), c.md5);
    EXPECT_TRUE(e.Text().starts_with(c.text)) << e.Text();
    // Every failure path must also delete its staged archive.
    EXPECT_EQ(TempFiles(), 0u) << c.path;
  }
  Error e = Down2Dir(dir / "out3", "http://127.0.0.1:1/x", "");
  EXPECT_TRUE(e.Text().starts_with("请求失败: Get ")) << e.Text();
  // The wrapped error keeps the underlying request error as its cause.
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_TRUE(e.Cause()->Text().starts_with("Get "));
}

TEST_F(DownloadsTest, ArchivesAreStagedWithRandomNamesEvenWithoutTmpdir) {
  std::string a, b;
  // Each call returns an open descriptor and fills in the path; both are closed at once.
  int fa = CreateTempArchive(a).value(), fb = CreateTempArchive(b).value();
  ::close(fa);
  ::close(fb);
  // Ten alphanumerics between "tempfile-" and ".zip" inside TMPDIR; 145 checks that no template
  // placeholder was left.
  std::regex shape(tmp.path() + "/tempfile-[A-Za-z0-9]{10}\\.zip");
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find("XXXX"), std::string::npos);

  // A Linux box without TMPDIR has no "/data/local/tmp": the system's temporary directory is used.
  Unsetenv("TMPDIR");
  // Guarded because, when /data/local/tmp exists, a different staging directory is expected.
  if (!std::filesystem::exists("/data/local/tmp")) {
    EXPECT_EQ(StagingDirectory(), "/tmp");
  }
  ASSERT_FALSE(Down2Dir(dir / "out", http.Url("/pkg.zip"), ""));
  EXPECT_EQ(testing::ReadFile(dir / "out/run.sh"), "echo hi\n");
}

// "v6-" is put before the first host label; hosts that already have it and bracketed IPv6 literals
// stay as they are.
TEST(MakeIpv6DomainTest, RewritesOnlyPlainHostNames) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"https://cdn:8443/a/b.zip?x=1", "https://v6-cdn:8443/a/b.zip?x=1"},
      {"http://cdn.example.com/p", "http://v6-cdn.example.com/p"},
      {"https://v6-cdn/p", "https://v6-cdn/p"},
      {"https://[::1]:80/p", "https://[::1]:80/p"},
  };
  for (const auto& c : cases) EXPECT_EQ(makeIpv6Domain(c.in).value(), c.out);
  // A space in the host makes parsing fail.
  EXPECT_FALSE(makeIpv6Domain("http://bad host/"));
}

TEST(ChecksumsTest, SumsAndComparisons) {
  testing::TempDir dir;
  testing::WriteFile(dir / "empty", "");
  EXPECT_EQ(Md5SumFile(dir / "empty").value(), "d41d8cd98f00b204e9800998ecf8427e");
  // verifyMD5 returns a false Error on a match and accepts upper case; a 31-character sum is a
  // mismatch.
  EXPECT_FALSE(verifyMD5(dir / "empty", "D41D8CD98F00B204E9800998ECF8427E"));
  EXPECT_EQ(verifyMD5(dir / "empty", "d41d8cd98f00b204e9800998ecf8427").Text(), "MD5 sum mismatch");
  // A missing file gives an error carrying ENOENT instead of a sum.
  EXPECT_EQ(Md5SumFile(dir / "none").error().Code(), ENOENT);
}

TEST(CopyFileTest, ReplacesTheDestinationWithAnExecutableCopy) {
  testing::TempDir dir;
  testing::WriteFile(dir / "src", "binary");
  ::symlink((dir / "elsewhere").c_str(), (dir / "dst").c_str());  // replaced, not written through
  ASSERT_FALSE(CopyFile(dir / "src", dir / "dst"));
  EXPECT_EQ(testing::ReadFile(dir / "dst"), "binary");
  // The link's target never appears, so the copy replaced the link rather than writing through it.
  EXPECT_FALSE(testing::Exists(dir / "elsewhere"));
  EXPECT_EQ(ModeOf(dir / "dst"), 0777u);
  EXPECT_EQ(CopyFile(dir / "nope", dir / "x").Code(), ENOENT);
}

}  // namespace
}  // namespace agent::utils
