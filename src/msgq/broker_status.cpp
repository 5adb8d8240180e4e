/*
 * Builds an hourly report of the AMQP and MQTT link states and their connection-attempt counts on
 * top of the vendor interface map, and publishes it on agent.report.defaultinfo until stopped.
 */
#include "msgq/broker_status.hpp"

#include "boot/settings.hpp"
#include "log/log.hpp"
#include "msgq/outbound.hpp"
#include "utils/clock.hpp"
#include "utils/json_text.hpp"

namespace agent::msgq {

nlohmann::json TakeBrokerStatus() {
  BrokerFigures& f = Figures();
  nlohmann::json report = boot::GetVendorInterfaceMap();
  report["rmqStatus"] = f.amqpStatus.load();
  report["mqttStatus"] = f.mqttStatus.load();
  // exchange(0) reads and resets in one step, so attempts made while the report is built count
  // toward the next hour.
  report["rmqTimes"] = f.amqpAttempts.exchange(0);
  report["mqttTimes"] = f.mqttAttempts.exchange(0);
  report["timeStamp"] = utils::UnixNow();
  report["defaultId"] = 1008;
  return report;
}

void SendMqStatus(const utils::StopToken& stop) {
  while (stop.SleepFor(std::chrono::hours(1))) {
    std::string text = utils::JsonText(TakeBrokerStatus());
    log::Info("SendMqStatus", text);
    Publish(text, "agent.report.defaultinfo");
  }
}

}  // namespace agent::msgq
