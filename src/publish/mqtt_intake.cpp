#include <algorithm>

#include "boot/settings.hpp"
#include "log/log.hpp"
#include "msgq/local_messages.hpp"
#include "msgq/outbound.hpp"
#include "publish/intake.hpp"
#include "utils/go.hpp"
#include "utils/host_facts.hpp"
#include "utils/text.hpp"

namespace agent::publish {

void DealForwardMsg(const std::string& topic, const std::string& payload) {
  std::vector<std::string> parts = utils::Split(topic, '/');
  const std::string& sock = boot::Runtime().agentSock;
  if (parts.size() <= 3 || parts[2].empty() || sock.empty()) return;
  // The target sits beside the worker's own socket.
  std::size_t slash = sock.rfind('/');
  std::string dir = slash == std::string::npos ? "." : sock.substr(0, std::max<std::size_t>(slash, 1));
  msgq::SendToSocket(utils::JoinPath(dir, parts[2]), payload);
}

void TakeMqttMessage(Conn publishing, const msgq::Message& message) {
  TaskMessage task(message);
  if (!Admit(message.Key, message.Payload, task)) return;
  // Forwarded messages are relayed, never acknowledged; other types are dropped.
  if (message.Type == "forward")
    utils::Go([topic = message.Key, payload = message.Payload] { DealForwardMsg(topic, payload); });
  else if (message.Type == "publish")
    DealBusiness(publishing, message.Payload, message.Key, task);
}

void ConsumersMqtt() {
  Conn publishing = msgq::Registered("publish");
  while (auto message = msgq::MqttIntake().Get()) TakeMqttMessage(publishing, *message);
}

}  // namespace agent::publish
