/*
 * Tests of initYaml and its helpers against a staged, encrypted configuration. They cover defaults
 * for absent keys, how main-file paths resolve against the agent and root directories, and how the
 * vendor identity block becomes the settings map. They also cover the IPv6-only marker, report
 * copies, serial numbers, and the panics that end start-up on unusable files. Each test writes
 * prod.yaml and vendor.yaml through the fixture, calls initYaml, then reads Runtime, Config, the
 * settings map and environment variables.
 */
#include "boot/config_load.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "boot/serial_number.hpp"
#include "boot/start_up.hpp"
#include "boot/startup_facts.hpp"
#include "boot_fixture.hpp"
#include "log/log.hpp"
#include "utils/download_settings.hpp"

namespace agent::boot {
namespace {

using ConfigLoadTest = BootFixture;

// Only openapi hosts are given: paths default under the root directory, sockets under /tmp, the
// platform to "saas", and both brokers stay enabled.
TEST_F(ConfigLoadTest, AbsentKeysTakeTheirDefaults) {
  WriteConfig("prod.yaml", "openapi: {hosts: [h]}\n");
  WriteConfig("vendor.yaml", kIdentity);
  initYaml();
  const RuntimeSettings& rt = Runtime();
  EXPECT_EQ(rt.snFile, root / ".deviceID");
  EXPECT_EQ(rt.pluginDir, root / "agent-plugin");
  EXPECT_EQ(rt.businessDir, root / "agent-third");
  EXPECT_EQ(rt.agentSock, "/tmp/agent.sock");
  EXPECT_EQ(rt.daemonSock, "/tmp/agentDeamon.sock");
  EXPECT_EQ(rt.platform, "saas");
  EXPECT_FALSE(rt.dotEnabled);
  EXPECT_TRUE(AmqpEnabled());
  EXPECT_TRUE(MqttEnabled());
  EXPECT_EQ(FallbackResolvers(), BuiltInFallbackResolvers());
  EXPECT_EQ(SettingsMap().at("Agent"), kAgentVersion);
  // The user agent is platform, serial number and version joined by slashes.
  EXPECT_EQ(utils::UserAgent(), "saas/" + SettingsMap().at("Sn") + "/" + std::string(kAgentVersion));
  // The plain text never reached the disk.
  std::vector<std::string> files;
  // Sorted so the comparison does not depend on directory order.
  for (const auto& e : std::filesystem::directory_iterator(Facts().configDir)) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"prod.yaml", "vendor.yaml"}));
}

// Relative paths such as snFile and the agent socket join the agent directory, absolute ones are
// kept, and a number where a path is expected keeps the default.
TEST_F(ConfigLoadTest, SettingsOfTheMainFileAndWhatTheMergeSees) {
  WriteConfig("prod.yaml", R"(
snFile: sn/device
pluginDir: /opt/plugins
businessDir: 5
sock: {agent: run/a.sock, agentDeamon: /run/d.sock}
dot: {status: enable, server: "127.0.0.1:5300"}
mqtt: {topicPrefix: tarn_, status: disable}
mq: {status: disable}
dns: {fallback: ["10.0.0.1:53", "10.0.0.2:53", "10.0.0.3:53", "10.0.0.4:53"]}
)");
  WriteConfig("vendor.yaml", std::string(kIdentity) + "platform: zezev\nmq: {hosts: [v:5671]}\n");
  // A leftover tempfile zip under pkg is removed at load; other zips stay.
  testing::WriteFile(Facts().agentDir + "/pkg/tempfile-123.zip", "stale");
  testing::WriteFile(Facts().agentDir + "/keep.zip", "kept");
  initYaml();
  const RuntimeSettings& rt = Runtime();
  const std::string agentDir = Facts().agentDir;
  EXPECT_EQ(rt.snFile, agentDir + "/sn/device");
  EXPECT_EQ(rt.pluginDir, "/opt/plugins");
  EXPECT_EQ(rt.businessDir, root / "agent-third");  // not a text: default
  EXPECT_EQ(rt.agentSock, agentDir + "/run/a.sock");
  EXPECT_EQ(rt.daemonSock, "/run/d.sock");
  EXPECT_TRUE(rt.dotEnabled);
  EXPECT_EQ(rt.dotServer, "127.0.0.1:5300");
  EXPECT_EQ(rt.mqttTopicPrefix, "tarn_");
  EXPECT_FALSE(AmqpEnabled());
  EXPECT_TRUE(MqttEnabled());  // both disabled: MQTT comes back
  EXPECT_EQ(rt.platform, "saas");  // read before the merge
  // Config does see vendor.yaml's keys after the merge, unlike rt.platform.
  EXPECT_EQ(Config().Strings("mq.hosts"), std::vector<std::string>{"v:5671"});
  // Of four fallback resolvers, the second becomes the default public one.
  EXPECT_EQ(DefaultPublicResolver(), "10.0.0.2:53");
  // TMPDIR is pointed at the agent directory; the fixture restores it.
  EXPECT_EQ(utils::Getenv("TMPDIR"), agentDir);
  EXPECT_FALSE(testing::Exists(agentDir + "/pkg/tempfile-123.zip"));
  EXPECT_TRUE(testing::Exists(agentDir + "/keep.zip"));
}

// Identity keys are matched in either case and stored under fixed names such as "Mode", "Pipe" and
// "Deploy"; pipe small gives isNeedAi 1 and big gives 0 unless isNeedAi is given; onlyipv6 '0'
// leaves OnlyIpv6 out.
TEST_F(ConfigLoadTest, IdentityBlockBecomesTheSettingsMap) {
  struct Case {
    std::string info;
    std::map<std::string, std::string> expected;  // "" means: member absent
  };
  std::vector<Case> cases = {
      {"{Mode: arm64, vendor: v, Pipe: small, organization: o}", {{"isNeedAi", "1"}, {"Mode", "arm64"}}},
      {"{mode: m, vendor: v, pipe: big, organization: o}", {{"isNeedAi", "0"}, {"Pipe", "big"}}},
      {"{mode: m, vendor: v, pipe: big, organization: o, isNeedAi: 1}", {{"isNeedAi", "1"}}},
      {"{mode: m, vendor: v, pipe: p, organization: o, onlyipv6: '0'}", {{"OnlyIpv6", ""}}},
      {"{mode: m, vendor: v, pipe: p, organization: o, onlyipv6: 1}", {{"OnlyIpv6", "1"}}},
      {"{mode: m, vendor: v, pipe: p, organization: o, region: north, packtype: iot, deploy: elf}",
       {{"region", "north"}, {"packtype", "iot"}, {"Deploy", "elf"}, {"Organization", "o"}, {"Vendor", "v"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info);
    // SetUp again resets the process-wide state between cases; the files in the shared root are
    // overwritten.
    SetUp();
    WriteConfig("prod.yaml", "");
    WriteConfig("vendor.yaml", "info: " + c.info + "\n");
    initYaml();
    for (const auto& [member, value] : c.expected) {
      if (value.empty())
        EXPECT_FALSE(SettingsMap().contains(member)) << member;
      else
        EXPECT_EQ(Setting(member), value) << member;
    }
    // The global IPv6-only flag and PROTOCOL_ONLYIPV6 follow the OnlyIpv6 setting.
    EXPECT_EQ(utils::OnlyIpv6(), Setting("OnlyIpv6") == "1");
    EXPECT_EQ(utils::Getenv("PROTOCOL_ONLYIPV6"), Setting("OnlyIpv6"));
    EXPECT_EQ(GetVendorInterfaceMap()["Sn"], Setting("Sn"));
  }
}

TEST_F(ConfigLoadTest, OnlyIpv6MarkerFileMustHoldExactlyOne) {
  // Only "1", with at most a trailing newline, turns the mode on; a trailing space does not.
  for (auto [content, on] : {std::pair{"1\n", true}, {"1", true}, {"1 ", false}, {"0\n", false}, {"", false}}) {
    SetUp();
    testing::WriteFile(root / ".onlyipv6", content);
    ReadOnlyIpv6Marker();
    EXPECT_EQ(utils::OnlyIpv6(), on) << content;
    EXPECT_EQ(utils::Getenv("PROTOCOL_ONLYIPV6"), on ? "1" : "") << content;
  }
}

TEST_F(ConfigLoadTest, ReportCopiesCarryExtraConfig) {
  WriteConfig("prod.yaml", "");
  WriteConfig("vendor.yaml", "info:\n  mode: m\n  vendor: v\n  pipe: p\n  organization: A03C26\n  region: north\n");
  initYaml();
  EXPECT_FALSE(GetVendorInterfaceMap().contains("extra_cfg"));
  // extra_cfg is read when a copy is made, not at load, and its trailing blank lines are dropped.
  testing::WriteFile(Facts().agentDir + "/extra_cfg", "zone=7\n\n");
  nlohmann::json copy = GetVendorInterfaceMap();
  EXPECT_EQ(copy["extra_cfg"], "zone=7");
  EXPECT_EQ(copy["Organization"], "A03C26");
  EXPECT_EQ(copy["region"], "north");
}

// The serial number comes from .deviceID, trimmed; a blank file makes a new one, which is written
// back and read again on the next load.
TEST_F(ConfigLoadTest, SerialNumberIsReadOrMadeOnce) {
  WriteConfig("prod.yaml", "");
  WriteConfig("vendor.yaml", kIdentity);
  testing::WriteFile(root / ".deviceID", "SN-1\n");
  initYaml();
  EXPECT_EQ(Setting("Sn"), "SN-1");

  testing::WriteFile(root / ".deviceID", "\n");
  initYaml();
  std::string made = Setting("Sn");
  // A generated number has the form 32_<vendor>_<12 hex digits>-DISKSN; NewSerialNumber
  // upper-cases the vendor and differs between calls.
  EXPECT_TRUE(std::regex_match(made, std::regex("32_ZR_[0-9A-F]{12}-DISKSN"))) << made;
  EXPECT_EQ(testing::ReadFile(root / ".deviceID"), made);
  initYaml();
  EXPECT_EQ(Setting("Sn"), made);
  EXPECT_TRUE(NewSerialNumber("abc").starts_with("32_ABC_"));
  EXPECT_NE(NewSerialNumber("abc"), NewSerialNumber("abc"));
}

// Returns the message of the panic initYaml throws, or "<no panic>" so a failed starts_with check
// shows what happened.
std::string PanicMessage() {
  try {
    initYaml();
  } catch (const log::PanicError& e) {
    return e.entry().message;
  }
  return "<no panic>";
}

// Four ways start-up must stop: no vendor.yaml, an identity block lacking organization, a file
// encrypted with another key, and no key at all.
TEST_F(ConfigLoadTest, UnusableConfigurationEndsStartUp) {
  // No vendor.yaml: the identity block is missing.
  WriteConfig("prod.yaml", "platform: saas\n");
  EXPECT_TRUE(PanicMessage().starts_with("[vendor.yaml is uncomplete]"));

  WriteConfig("vendor.yaml", "info: {mode: m, vendor: v, pipe: p}\n");
  EXPECT_TRUE(PanicMessage().starts_with("[vendor.yaml is uncomplete]"));

  // Encrypted with another key: noise that is no YAML map.
  utils::Setenv("AGENT_CONFIG_KEY", "fedcba9876543210");
  // Encrypted under the other key, then the key is switched back before loading, so decryption
  // yields bytes that are not a YAML map.
  WriteConfig("prod.yaml", "platform: saas\nsock: {agent: a.sock}\n");
  utils::Setenv("AGENT_CONFIG_KEY", "0123456789abcdef");
  EXPECT_TRUE(PanicMessage().starts_with("[load config failed, err is yaml: ")) << PanicMessage();

  utils::Unsetenv("AGENT_CONFIG_KEY");
  EXPECT_TRUE(PanicMessage().starts_with("[load config failed, err is no configuration key")) << PanicMessage();
}

}  // namespace
}  // namespace agent::boot
