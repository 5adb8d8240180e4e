/*
 * Tests drive a RotatingFileWriter on a temporary directory with small limits. Backups lists every
 * file except the active log, and Gunzip reads a rotated file back, so a test can check which
 * backups were kept and what they hold.
 */
#include "log/rotating_file_writer.hpp"

#include <gtest/gtest.h>
#include <utime.h>
#include <zlib.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace agent::log {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Backups(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "agent.log") names.push_back(e.path().filename().string());
  // Sorted by name, so the order is stable for comparisons.
  std::sort(names.begin(), names.end());
  return names;
}

std::string Gunzip(const std::string& path) {
  gzFile in = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(in, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(in);
  return out;
}

TEST(RotatingFileWriterTest, RotatesBeforeALineWouldPassTheLimitAndKeepsThreeCompressed) {
  testing::TempDir dir;
  std::string path = dir / "agent.log";
  // Each line is 41 bytes. Since 41 + 82 > 100, every third line rotates, so the 12 lines give six
  // files of two. The last two lines stay active, five files are rotated, and only three are kept.
  RotatingFileWriter writer(path, {.maxBytes = 100, .maxBackups = 3, .maxAge = std::chrono::hours(24)});
  std::string line(40, 'x');
  line += '\n';  // 41 bytes: two fit in 100, the third rotates
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(writer.Write(line));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // distinct names for the rotated files
  }
  // Rotation work is allowed to finish before the directory is listed.
  writer.WaitIdle();
  EXPECT_EQ(testing::ReadFile(path), line + line);
  auto backups = Backups(dir.path());
  ASSERT_EQ(backups.size(), 3u);
  for (const auto& b : backups) {
    EXPECT_TRUE(b.starts_with("agent-") && b.ends_with(".log.gz")) << b;
    EXPECT_EQ(Gunzip(dir / b), line + line);
  }
}

TEST(RotatingFileWriterTest, DropsBackupsOlderThanTheAgeLimit) {
  testing::TempDir dir;
  std::string path = dir / "agent.log";
  // A backup from 20 days ago, named as rotation names it.
  std::time_t old = std::time(nullptr) - 20 * 24 * 3600;
  std::tm tm{};
  localtime_r(&old, &tm);
  char name[64];
  // The name uses the rotation pattern with a zero millisecond part, so the writer can read its
  // age.
  std::strftime(name, sizeof name, "agent-%Y-%m-%dT%H-%M-%S.000.log.gz", &tm);
  testing::WriteFile(dir / name, "old");
  // The 10-byte first line fills the file and the second forces a rotation. That rotation removes
  // the 20-day backup, which is past the 14-day limit, and leaves only the new backup.
  RotatingFileWriter writer(path, {.maxBytes = 10, .maxBackups = 3, .maxAge = std::chrono::hours(14 * 24)});
  ASSERT_TRUE(writer.Write("0123456789"));
  ASSERT_TRUE(writer.Write("next line\n"));
  writer.WaitIdle();
  auto backups = Backups(dir.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_NE(backups[0], name);
}

}  // namespace
}  // namespace agent::log
