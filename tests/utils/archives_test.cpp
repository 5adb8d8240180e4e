/*
 * Tests UnzipFile on archives built entry by entry: which modes survive, that existing files and
 * links are replaced rather than followed, that no entry lands outside the destination by a
 * climbing name or through a link, and that a non-archive is an error. Each test unpacks into dest
 * inside one temporary directory while a second one, outside, must stay empty.
 */
#include "utils/archives.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace agent::utils {
namespace {

using testing::ZipEntry;

class ArchivesTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dest); }
  // Builds a.zip beside dest, not inside it, and returns UnzipFile's error, which converts to true
  // when unpacking failed.
  Error Unzip(const std::vector<ZipEntry>& entries) {
    testing::MakeZip(dir / "a.zip", entries);
    return UnzipFile(dir / "a.zip", dest);
  }
  testing::TempDir dir, outside;
  std::string dest = dir / "dest";
};

// Permission bits only, taken with lstat, so a link reports its own mode and not its target's.
unsigned ModeOf(const std::string& path) {
  struct stat st{};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(ArchivesTest, UnpacksDirectoriesFilesAndLinksAsStored) {
  // A umask of 022 fixes the mode newly created files get, so the 0644 expectations hold; it is
  // restored before any assertion can return early.
  mode_t old = ::umask(022);
  Error e = Unzip({{"conf/", "", S_IFDIR | 0750},
                   {"bin/run", "../lib/run", S_IFLNK | 0777},
                   {"lib/run", "#!/bin/sh\n", S_IFREG | 0755},
                   {"conf/a.yaml", "a: 1\n", S_IFREG | 0600}});
  ::umask(old);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(ModeOf(dest + "/conf"), 0750u);
  EXPECT_EQ(ModeOf(dest + "/lib/run"), 0644u);  // stored bits are not applied to files
  EXPECT_EQ(ModeOf(dest + "/conf/a.yaml"), 0644u);
  EXPECT_EQ(std::filesystem::read_symlink(dest + "/bin/run"), "../lib/run");
  // Reading through bin/run follows its relative target into lib/run, so the link works although
  // the archive stored it before its target.
  EXPECT_EQ(testing::ReadFile(dest + "/bin/run"), "#!/bin/sh\n");
}

TEST_F(ArchivesTest, ReplacesWhatIsThereIncludingLinks) {
  testing::WriteFile(dest + "/bin/run", "old");
  ::symlink((outside / "victim").c_str(), (dest + "/cfg").c_str());
  ASSERT_FALSE(Unzip({{"bin/run", "new-target", S_IFLNK | 0777}, {"cfg", "mine", S_IFREG | 0644}}));
  EXPECT_EQ(std::filesystem::read_symlink(dest + "/bin/run"), "new-target");
  EXPECT_EQ(testing::ReadFile(dest + "/cfg"), "mine");
  EXPECT_FALSE(testing::Exists(outside / "victim"));
}

TEST_F(ArchivesTest, RefusesEntriesThatLandOutsideTheDestination) {
  struct Case {
    std::string label;
    std::vector<ZipEntry> entries;
  };
  std::vector<Case> cases = {
      {"climbing name", {{"../evil", "x", S_IFREG | 0644}}},
      {"deep climbing name", {{"a/../../evil", "x", S_IFREG | 0644}}},
      {"file through a link to outside", {{"link", outside.path(), S_IFLNK | 0777}, {"link/evil", "x", S_IFREG | 0644}}},
      {"file through a link to the parent", {{"up", "..", S_IFLNK | 0777}, {"up/evil", "x", S_IFREG | 0644}}},
      {"directory through a link", {{"link", outside.path(), S_IFLNK | 0777}, {"link/sub/", "", S_IFDIR | 0755}}},
      {"link through a link", {{"link", outside.path(), S_IFLNK | 0777}, {"link/l2", "/etc", S_IFLNK | 0777}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // dest is rebuilt for each case so that a link left by one case cannot change the next.
    std::filesystem::remove_all(dest);
    std::filesystem::create_directories(dest);
    // Each case must be refused; the checks after it confirm nothing reached outside or dir
    // itself.
    EXPECT_TRUE(Unzip(c.entries));
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
    EXPECT_FALSE(testing::Exists(dir / "evil"));
  }
}

TEST_F(ArchivesTest, LinksPointingInsideMayBeUsed) {
  // A link whose target stays inside dest may serve as a path component for a later entry.
  ASSERT_FALSE(Unzip({{"real/", "", S_IFDIR | 0755}, {"alias", "real", S_IFLNK | 0777}, {"alias/f", "x", S_IFREG | 0644}}));
  EXPECT_EQ(testing::ReadFile(dest + "/real/f"), "x");
}

TEST_F(ArchivesTest, NamesStoredFromTheRootUnpackUnderTheDestination) {
  ASSERT_FALSE(Unzip({{"/", "", S_IFDIR | 0755}, {"/etc/", "", S_IFDIR | 0755}, {"/etc/evil", "x", S_IFREG | 0644},
                      {"//lib/f", "y", S_IFREG | 0644}}));
  EXPECT_EQ(testing::ReadFile(dest + "/etc/evil"), "x");
  EXPECT_EQ(testing::ReadFile(dest + "/lib/f"), "y");
  // The leading slash is stripped, but .. then still climbs above dest, so the archive is refused.
  EXPECT_TRUE(Unzip({{"/../evil", "x", S_IFREG | 0644}}));  // climbing out stays refused
  EXPECT_FALSE(testing::Exists(dir / "evil"));
}

TEST_F(ArchivesTest, ANonArchiveIsAnError) {
  testing::WriteFile(dir / "not.zip", "plain text");
  // The "open " prefix shows the failure comes from opening the archive, not from its entries.
  EXPECT_TRUE(UnzipFile(dir / "not.zip", dest).Text().starts_with("open "));
  EXPECT_TRUE(UnzipFile(dir / "missing.zip", dest));
}

}  // namespace
}  // namespace agent::utils
