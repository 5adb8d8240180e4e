#include "msgq/broker_status.hpp"

#include <gtest/gtest.h>

#include "boot/settings.hpp"
#include "msgq/outbound.hpp"

namespace agent::msgq {
namespace {

TEST(BrokerStatusTest, ReportsTheFiguresAndStartsTheHourlyCountsAgain) {
  boot::MutableSettingsMap() = {{"Sn", "SN1"}};
  Figures().amqpStatus = 2;
  Figures().mqttStatus = 1;
  Figures().amqpAttempts = 4;
  Figures().mqttAttempts = 7;
  nlohmann::json report = TakeBrokerStatus();
  EXPECT_EQ(report["rmqStatus"], 2);
  EXPECT_EQ(report["mqttStatus"], 1);
  EXPECT_EQ(report["rmqTimes"], 4);
  EXPECT_EQ(report["mqttTimes"], 7);
  EXPECT_EQ(report["defaultId"], 1008);
  EXPECT_EQ(report["Sn"], "SN1");
  EXPECT_EQ(TakeBrokerStatus()["mqttTimes"], 0);
  EXPECT_EQ(TakeBrokerStatus()["rmqStatus"], 2);  // states stay, counts start again
}

}  // namespace
}  // namespace agent::msgq
