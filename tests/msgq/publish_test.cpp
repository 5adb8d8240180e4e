#include <gtest/gtest.h>

#include "boot/settings.hpp"
#include "msgq/amqp_connection.hpp"
#include "msgq/mqtt_link.hpp"
#include "msgq/outbound.hpp"

namespace agent::msgq {
namespace {

void Drain() {
  while (AmqpOutbound().TryGet()) {
  }
  while (MqttOutbound().TryGet()) {
  }
  while (MqttIntake().TryGet()) {
  }
}

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Drain();
    boot::MutableRuntime() = boot::RuntimeSettings{};
    boot::MutableSettingsMap() = {{"Sn", "SN1"}};
    boot::SetAmqpEnabled(true);
    boot::SetMqttEnabled(true);
  }
  void TearDown() override { Drain(); }
};

TEST_F(PublishTest, KeysGetV1AndMqttTopicsAreDerived) {
  struct Case {
    std::string key, prefix, amqpKey, topic;
  };
  std::vector<Case> cases = {
      {"agent.report.error", "", "agent.report.error.v1", "agent_report_error_v1"},
      {"agent.heart", "", "agent.heart.v1", "agent_heart_v1"},
      {"SN1.agent.runningVersion.report", "", "SN1.agent.runningVersion.report.v1", "agent_runningVersion_report_v1"},
      {"agent.report.x.v1", "", "agent.report.x.v1", "agent_report_x_v1"},
      {"agent.report.error", "edge/", "agent.report.error.v1", "edge/agent_report_error_v1"},
      {"agent.report.error", "agent_", "agent.report.error.v1", "agent_report_error_v1"},
  };
  for (const auto& c : cases) {
    boot::MutableRuntime().mqttTopicPrefix = c.prefix;
    Publish("x", c.key);
    auto amqp = AmqpOutbound().TryGet();
    auto mqtt = MqttOutbound().TryGet();
    ASSERT_TRUE(amqp && mqtt) << c.key;
    EXPECT_EQ(amqp->Key, c.amqpKey);
    EXPECT_EQ(mqtt->Key, c.topic);
    EXPECT_EQ(mqtt->Payload, "x");
    EXPECT_FALSE(mqtt->Retained);
  }
}

TEST_F(PublishTest, DisabledTransportsGetNothing) {
  boot::SetAmqpEnabled(false);
  Publish("x", "agent.heart");
  EXPECT_FALSE(AmqpOutbound().TryGet());
  EXPECT_TRUE(MqttOutbound().TryGet());
}

TEST_F(PublishTest, AnMqttTaskIsAcknowledgedByClearingItsRetainedMessage) {
  Ack(Message{"publish", "SN1/publish/t1", "{}", false});
  auto cleared = MqttOutbound().GetFor(std::chrono::seconds(5));
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->Key, "SN1/publish/t1");
  EXPECT_EQ(cleared->Payload, "");
  EXPECT_TRUE(cleared->Retained);

  boot::MutableRuntime().platform = "zezev";
  Ack(Message{"publish", "SN1/publish/t2", "{}", false});
  EXPECT_FALSE(MqttOutbound().GetFor(std::chrono::milliseconds(200)));
}

TEST_F(PublishTest, ReceivedMessagesAreSortedByTopic) {
  messagePubHandler("SN1/publish/t1", R"({"tag":"a"})");
  messagePubHandler("SN1/forward/x", "relay");
  messagePubHandler("SN1/publish/t2", "");
  messagePubHandler("SN2/publish/t3", "{}");
  messagePubHandler("SN1/other/x", "{}");
  auto first = MqttIntake().TryGet();
  auto second = MqttIntake().TryGet();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Type, "publish");
  EXPECT_EQ(first->Key, "SN1/publish/t1");
  EXPECT_EQ(second->Type, "forward");
  EXPECT_EQ(second->Payload, "relay");
  EXPECT_FALSE(MqttIntake().TryGet());
}

}  // namespace
}  // namespace agent::msgq
