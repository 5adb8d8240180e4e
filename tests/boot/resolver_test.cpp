/*
 * Tests SetDotServer. It does nothing unless dotEnabled is set. When enabled it points
 * DOT_NAMESERVER at the given server, and only arm32 boxes with elf deploy and no packtype also
 * get a resolver file naming that host and a second nameserver.
 */
#include "boot/resolver.hpp"

#include <gtest/gtest.h>

#include "boot_fixture.hpp"

namespace agent::boot {
namespace {

class ResolverTest : public BootFixture {
 protected:
  void SetUp() override {
    BootFixture::SetUp();
    MutableRuntime().resolverFile = root / "resolv.conf";
    // A known earlier value lets each test see whether the variable was touched at all.
    utils::Setenv("DOT_NAMESERVER", "before:53");
  }
  void TearDown() override {
    utils::Unsetenv("DOT_NAMESERVER");
    BootFixture::TearDown();
  }
  void Box(const std::string& mode, const std::string& deploy, const std::string& packtype) {
    MutableSettingsMap() = {{"Mode", mode}, {"Deploy", deploy}, {"packtype", packtype}};
  }
};

TEST_F(ResolverTest, SwitchingOffChangesNothing) {
  Box("arm32", "elf", "");
  SetDotServer("127.0.0.1:5300");
  EXPECT_EQ(utils::Getenv("DOT_NAMESERVER"), "before:53");
  EXPECT_FALSE(testing::Exists(root / "resolv.conf"));
}

TEST_F(ResolverTest, Arm32ElfBoxesAlsoGetTheResolverFile) {
  MutableRuntime().dotEnabled = true;
  Box("arm32", "elf", "");
  SetDotServer("127.0.0.1:5300");
  EXPECT_EQ(utils::Getenv("DOT_NAMESERVER"), "127.0.0.1:5300");
  // The port is dropped from the address in the file, and a later call rewrites the whole file.
  EXPECT_EQ(testing::ReadFile(root / "resolv.conf"), "nameserver 127.0.0.1\nnameserver 8.8.8.8");
  SetDotServer("10.1.1.1");
  EXPECT_EQ(testing::ReadFile(root / "resolv.conf"), "nameserver 10.1.1.1\nnameserver 8.8.8.8");
}

TEST_F(ResolverTest, OtherBoxesOnlyChangeTheVariable) {
  MutableRuntime().dotEnabled = true;
  for (auto [mode, deploy, packtype] : {std::tuple{"arm32", "elf", "iot"}, {"arm64", "elf", ""}, {"arm32", "deploy", ""}}) {
    Box(mode, deploy, packtype);
    // An empty server empties the variable but still writes no file on these boxes.
    SetDotServer("");
    EXPECT_EQ(utils::Getenv("DOT_NAMESERVER"), "");
    EXPECT_FALSE(testing::Exists(root / "resolv.conf"));
  }
}

}  // namespace
}  // namespace agent::boot
