// The PEM file each broker link trusts: the setting (mq.ca / mqtt.ca) when given, else the
// root compiled in, handed over as a memory file made once for the life of the process.
#pragma once

#include <string>

namespace agent::msgq {

std::string AmqpRootFile();
std::string MqttRootFile();

}  // namespace agent::msgq
