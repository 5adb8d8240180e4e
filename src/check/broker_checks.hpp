// The self-check's network links, in the order a worker uses them: name resolution of the
// hosts it will use, the discovery service and its signature, then each MQTT and each AMQP
// broker step by step (TCP, TLS, login).
#pragma once

#include <string>

#include "check/check_report.hpp"

namespace agent::check {

void CheckLinks(CheckReport& report, const std::string& serial);

}  // namespace agent::check
