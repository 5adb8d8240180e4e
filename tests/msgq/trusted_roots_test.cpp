#include "msgq/trusted_roots.hpp"

#include <gtest/gtest.h>

#include "boot/platform_services.hpp"
#include "msgq/embedded_ca.hpp"
#include "support/temp_dir.hpp"

namespace agent::msgq {
namespace {

TEST(TrustedRootsTest, BuiltInRootsAreMadeOnceAndSettingsReplaceThem) {
  boot::MutableServices() = boot::DefaultPlatformServices();
  // Reconnections ask again and again: the same memory file serves, no descriptor per dial.
  EXPECT_EQ(AmqpRootFile(), AmqpRootFile());
  EXPECT_EQ(MqttRootFile(), MqttRootFile());
  EXPECT_EQ(testing::ReadFile(AmqpRootFile()), kAmqpCa);
  EXPECT_EQ(testing::ReadFile(MqttRootFile()), kMqttRootCa);
  boot::MutableServices().mqCa = "/etc/agent/mq.pem";
  boot::MutableServices().mqttCa = "/etc/agent/mqtt.pem";
  EXPECT_EQ(AmqpRootFile(), "/etc/agent/mq.pem");
  EXPECT_EQ(MqttRootFile(), "/etc/agent/mqtt.pem");
  boot::MutableServices() = boot::DefaultPlatformServices();
}

}  // namespace
}  // namespace agent::msgq
