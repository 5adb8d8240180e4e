#include <sys/stat.h>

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

namespace {

// The same file by name or, through a link, by device and inode.
bool SameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa{}, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

void DealForwardMsg(const std::string& topic, const std::string& payload) {
  std::vector<std::string> parts = utils::Split(topic, '/');
  const boot::RuntimeSettings& rt = boot::Runtime();
  const std::string& sock = rt.agentSock;
  if (parts.size() <= 3 || parts[2].empty() || sock.empty()) return;
  // The target sits beside the worker's own socket.
  std::size_t slash = sock.rfind('/');
  std::string dir = slash == std::string::npos ? "." : sock.substr(0, std::max<std::size_t>(slash, 1));
  const std::string target = utils::JoinPath(dir, parts[2]);
  // Relayed bytes come from the worker's own process, which both sockets trust: a message from
  // the broker must never reach them that way.
  if (SameFile(target, utils::JoinPath(dir, sock)) || SameFile(target, utils::JoinPath(dir, rt.daemonSock))) {
    log::Error("forward to the agent's own socket refused:", target);
    return;
  }
  msgq::SendToSocket(target, payload);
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

void ConsumersMqtt(const utils::StopToken& stop) {
  Conn publishing = msgq::Registered("publish");
  while (auto message = msgq::MqttIntake().Get(stop)) TakeMqttMessage(publishing, *message);
}

}  // namespace agent::publish
