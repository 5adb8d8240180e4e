// Every hour: the state of the AMQP connection and the MQTT link and how many connection
// attempts each made in that hour.
#pragma once

#include <nlohmann/json.hpp>

#include "utils/stop_token.hpp"

namespace agent::msgq {

// Until a stop is requested.
void SendMqStatus(const utils::StopToken& stop);

// The report from the current figures; the attempt counts start again from 0.
nlohmann::json TakeBrokerStatus();

}  // namespace agent::msgq
