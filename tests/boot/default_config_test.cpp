/*
 * Checks that checkAssets writes the default prod.yaml and vendor.yaml into the configuration
 * directory in stored form. It also checks that the organisation written to vendor.yaml depends on
 * vendor and flag, and that files already present are kept untouched. Each stored file is
 * decrypted with the openssl command-line tool, so the format is checked independently of the
 * agent's own reading code. initYaml then loads the written defaults, and the test checks the
 * runtime paths and settings they yield.
 */
#include "boot/default_config.hpp"

#include <gtest/gtest.h>

#include "boot/config_load.hpp"
#include "boot_fixture.hpp"
#include "support/run.hpp"

namespace agent::boot {
namespace {

class DefaultConfigTest : public BootFixture {
 protected:
  // What `openssl enc -d` makes of a stored file.
  std::string DecryptWithOpenssl(const std::string& name) {
    // The same hex value is passed as both key and IV, and a non-zero exit fails the test with
    // openssl's error output.
    const std::string hex = "30313233343536373839616263646566";
    auto r = testing::Run("openssl", {"enc", "-d", "-aes-128-cfb", "-K", hex, "-iv", hex, "-nopad", "-in",
                                      Facts().configDir + "/" + name});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }
};

TEST_F(DefaultConfigTest, CompatibilityFormWritesDecryptableDefaults) {
  MutableFacts().vendor = "VELTA";
  checkAssets();
  // vendor.yaml holds only the info map, with its keys written in name order.
  EXPECT_EQ(DecryptWithOpenssl("vendor.yaml"),
            "info:\n  deploy: elf\n  isNeedAi: 1\n  mode: arm32\n  organization: A03C97\n  packtype: iot\n"
            "  pipe: small\n  vendor: VELTA\n");
  std::string prod = DecryptWithOpenssl("prod.yaml");
  auto tree = ConfigTree::Parse(prod);
  ASSERT_TRUE(tree) << prod;
  EXPECT_TRUE(prod.starts_with("openapi:\n  hosts:\n")) << prod;
  EXPECT_EQ(tree->Strings("mqtt.hosts").size(), 11u);
  EXPECT_TRUE(tree->Strings("mqtt.hosts")[0].ends_with(":8884"));
  EXPECT_EQ(tree->Text("mqtt.topicPrefix"), "tarn_");
  EXPECT_EQ(tree->Text("mq.status"), "disable");
  EXPECT_EQ(tree->Text("platform"), "zezev");
  EXPECT_EQ(tree->Text("sock.agentDeamon"), "agentDeamon.sock");
  EXPECT_EQ(tree->Text("dot.server"), "0.0.0.0:5300");

  // Loading it: files land in the agent directory, the identity comes from the defaults.
  initYaml();
  // After loading, the socket and serial-file paths are resolved inside the agent directory rather
  // than taken from the file as written.
  EXPECT_EQ(Runtime().agentSock, Facts().agentDir + "/agent.sock");
  EXPECT_EQ(Runtime().snFile, Facts().agentDir + "/.deviceID");
  EXPECT_EQ(Setting("Organization"), "A03C97");
  EXPECT_EQ(Setting("packtype"), "iot");
  EXPECT_EQ(Setting("isNeedAi"), "1");
  // The serial number is made from the loaded defaults and must begin with 32_ followed by the
  // vendor.
  EXPECT_TRUE(Setting("Sn").starts_with("32_VELTA_"));
}

TEST_F(DefaultConfigTest, OrganisationByVendorOrFlag) {
  struct Case {
    std::string vendor, org, expected;
  };
  for (const auto& c : std::vector<Case>{{"ZR", "", "A03C26"}, {"ZR", "B1", "B1"}, {"OTHER", "", ""}}) {
    // SetUp is re-run by hand so each case starts from fresh facts. vendor.yaml is removed because
    // checkAssets never overwrites an existing file, and the case would otherwise see the previous
    // case's output.
    SetUp();
    std::filesystem::remove(Facts().configDir + "/vendor.yaml");
    MutableFacts().vendor = c.vendor;
    MutableFacts().org = c.org;
    checkAssets();
    std::string vendor = DecryptWithOpenssl("vendor.yaml");
    // An empty expected organisation means the key must be absent altogether, not written with an
    // empty value.
    if (c.expected.empty())
      EXPECT_EQ(vendor.find("organization"), std::string::npos);
    else
      EXPECT_NE(vendor.find("organization: " + c.expected + "\n"), std::string::npos) << vendor;
  }
}

TEST_F(DefaultConfigTest, ExistingFilesAreNeverOverwritten) {
  // WriteConfig stores the files in the same form the agent uses, so decrypting them must give
  // back exactly the text written.
  WriteConfig("prod.yaml", "platform: saas\n");
  WriteConfig("vendor.yaml", kIdentity);
  MutableFacts().vendor = "VELTA";
  checkAssets();
  EXPECT_EQ(DecryptWithOpenssl("prod.yaml"), "platform: saas\n");
  EXPECT_EQ(DecryptWithOpenssl("vendor.yaml"), kIdentity);
}

}  // namespace
}  // namespace agent::boot
