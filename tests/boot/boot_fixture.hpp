// A staged agent directory for in-process start-up tests: facts pointing into a
// temporary tree, a configuration key, and every process-wide value reset afterwards.
#pragma once

#include <gtest/gtest.h>

#include "boot/settings.hpp"
#include "boot/startup_facts.hpp"
#include "support/temp_dir.hpp"
#include "utils/download_settings.hpp"
#include "utils/env.hpp"
#include "utils/file_cipher.hpp"

namespace agent::boot {

class BootFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    savedTmp_ = utils::LookupEnv("TMPDIR");
    utils::Setenv("AGENT_CONFIG_KEY", "0123456789abcdef");
    StartupFacts& f = MutableFacts();
    f = StartupFacts{};
    f.rootDir = root.path();
    f.agentDir = root / "agent";
    f.configDir = f.agentDir + "/config";
    f.configName = "prod";
    std::filesystem::create_directories(f.configDir);
    MutableRuntime() = RuntimeSettings{};
    MutableSettingsMap().clear();
    MutableConfig() = ConfigTree{};
    utils::SetOnlyIpv6(false);
    SetAmqpEnabled(true);
    SetMqttEnabled(true);
    utils::Unsetenv("PROTOCOL_ONLYIPV6");
  }
  void TearDown() override {
    utils::Unsetenv("AGENT_CONFIG_KEY");
    utils::Unsetenv("PROTOCOL_ONLYIPV6");
    if (savedTmp_)
      utils::Setenv("TMPDIR", *savedTmp_);
    else
      utils::Unsetenv("TMPDIR");
  }

  // Stores a configuration file encrypted, as installations ship it.
  void WriteConfig(const std::string& name, const std::string& yaml) {
    ASSERT_FALSE(utils::EncryptToFile(yaml, Facts().configDir + "/" + name));
  }

  testing::TempDir root;

 private:
  std::optional<std::string> savedTmp_;
};

inline const char* kIdentity = "info: {mode: arm32, vendor: ZR, pipe: small, organization: A03C26}\n";

}  // namespace agent::boot
