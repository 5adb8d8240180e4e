/*
 * Checks EncryptFile and DecryptFile byte for byte against openssl's AES-128-CFB with no padding,
 * at sizes from empty to 100000 bytes. The key comes from AGENT_CONFIG_KEY, which the fixture sets
 * and clears. It also checks how missing sources and keys of the wrong length are handled.
 */
#include "utils/file_cipher.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "utils/env.hpp"

namespace agent::utils {
namespace {

const std::string kKey = "0123456789abcdef";
// Hex form given to openssl as both key and IV; the byte comparisons require it to match what the
// code under test uses.
const std::string kKeyHex = "30313233343536373839616263646566";

class FileCipherTest : public ::testing::Test {
 protected:
  void SetUp() override { Setenv("AGENT_CONFIG_KEY", kKey); }
  void TearDown() override { Unsetenv("AGENT_CONFIG_KEY"); }
  testing::TempDir dir;
};

std::string RandomBytes(std::size_t n) {
  // Seeded with the size, so each size always gets the same bytes.
  std::mt19937 gen(static_cast<unsigned>(n));
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Returns "" on success, or openssl's stderr so a failure shows its reason.
std::string Openssl(const std::string& direction, const std::string& in, const std::string& out) {
  auto r = testing::Run("openssl", {"enc", direction, "-aes-128-cfb", "-K", kKeyHex, "-iv", kKeyHex, "-nopad",
                                    "-in", in, "-out", out});
  return r.exitCode == 0 ? "" : r.err;
}

TEST_F(FileCipherTest, MatchesOpensslBothWaysForEverySize) {
  // The sizes sit around the 16-byte block and the 1024 marks; CFB with -nopad keeps the output
  // the same length as the input.
  for (std::size_t size : {0, 1, 15, 16, 1023, 1024, 1500, 2048, 100000}) {
    SCOPED_TRACE(size);
    std::string plain = RandomBytes(size);
    testing::WriteFile(dir / "plain", plain);
    ASSERT_FALSE(EncryptFile(dir / "plain", dir / "ours.enc"));
    ASSERT_EQ(Openssl("-e", dir / "plain", dir / "theirs.enc"), "");
    EXPECT_EQ(testing::ReadFile(dir / "ours.enc"), testing::ReadFile(dir / "theirs.enc"));
    ASSERT_FALSE(DecryptFile(dir / "theirs.enc", dir / "back"));
    EXPECT_EQ(testing::ReadFile(dir / "back"), plain);
    EXPECT_EQ(DecryptFromFile(dir / "theirs.enc").value(), plain);
  }
}

// The destination is created, empty, before the missing source is noticed.
TEST_F(FileCipherTest, DecryptingAMissingSourceLeavesAnEmptyDestination) {
  Error err = DecryptFile(dir / "missing", dir / "out");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Code(), ENOENT);
  EXPECT_TRUE(testing::Exists(dir / "out"));
  EXPECT_EQ(testing::ReadFile(dir / "out"), "");
}

TEST_F(FileCipherTest, KeyComesFromTheEnvironmentAndMustHave16Characters) {
  EXPECT_EQ(ConfigKey().value(), kKey);
  // One character short and one too many are both refused, and EncryptToFile then writes nothing.
  for (const char* bad : {"short", "0123456789abcdef0"}) {
    Setenv("AGENT_CONFIG_KEY", bad);
    auto key = ConfigKey();
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().Text().find("16 characters"), std::string::npos);
    EXPECT_TRUE(EncryptToFile("x", dir / "never"));
    EXPECT_FALSE(testing::Exists(dir / "never"));
  }
}

}  // namespace
}  // namespace agent::utils
