// The trusted roots compiled into the executable (the files of ca/), used unless the
// settings mqtt.ca / mq.ca name other PEM files.
#pragma once

namespace agent::msgq {

extern const char* const kMqttRootCa;  // ca/Corvane_Root_CA.crt
extern const char* const kAmqpCa;      // ca/cacert.pem

}  // namespace agent::msgq
