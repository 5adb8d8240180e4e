#include "msgq/trusted_roots.hpp"

#include "boot/platform_services.hpp"
#include "log/log.hpp"
#include "msgq/embedded_ca.hpp"
#include "utils/memory_file.hpp"

namespace agent::msgq {

namespace {

// Every reconnection asks for the root again; one memory file serves them all.
std::string BuiltIn(const char* name, const char* pem) {
  auto file = utils::MemoryFile(name, pem);
  if (!file) {
    log::Error(file.error());
    return "";
  }
  return *file;
}

}  // namespace

std::string AmqpRootFile() {
  if (!boot::Services().mqCa.empty()) return boot::Services().mqCa;
  static const std::string builtIn = BuiltIn("cacert.pem", kAmqpCa);
  return builtIn;
}

std::string MqttRootFile() {
  if (!boot::Services().mqttCa.empty()) return boot::Services().mqttCa;
  static const std::string builtIn = BuiltIn("Corvane_Root_CA.crt", kMqttRootCa);
  return builtIn;
}

}  // namespace agent::msgq
