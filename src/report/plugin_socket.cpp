/*
 * Receives reports from local processes on the worker's Unix socket and relays them. The inbox
 * calls Take for each message. Take checks the sender and hands the message to a bounded queue
 * without waiting. The reports task drains that queue through Act, which routes each message by
 * key or type: to the platform, to lifecycle or environment handling, or to a container inventory.
 * The destructor stops the inbox first, then closes the queue so the reports task can end, then
 * joins that task.
 */
#include "report/plugin_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "boot/settings.hpp"
#include "log/log.hpp"
#include "log/write_all.hpp"
#include "msgq/container_inventory.hpp"
#include "msgq/local_messages.hpp"
#include "msgq/outbound.hpp"
#include "publish/plugin_status_map.hpp"
#include "report/lifecycle_events.hpp"
#include "utils/env.hpp"
#include "utils/go.hpp"
#include "utils/thread.hpp"
#include "utils/json_text.hpp"

namespace agent::report {

namespace {

// Acts on one report on the worker's report task.
void Act(const Accepted& m) {
  // An explicit key takes precedence over the type, and the body goes out under that key merged
  // into the settings map.
  if (!m.MsgKey.empty()) {
    report2key(m.MsgKey, m.MsgBody);
  } else if (m.MsgType == kLifecycleEvent) {
    agentHandle(m.MsgBody);
  } else if (m.MsgType == kEnvironmentUpdate) {
    // Only the daemon may change the worker's environment (its children inherit it).
    // Not even from the worker's own process: a forwarded message would come from there.
    if (m.peer == ::getppid())
      envHandle(m.MsgBody);
    else
      log::Error("environment update from a process other than the daemon dropped, pid", m.peer);
  } else if (m.MsgType == kContainerInventoryRequest) {
    // The inventory runs in its own task, so the reports queue keeps draining meanwhile.
    utils::Go([] { msgq::ReportAllContainers(false); });
  } else {
    report(m.MsgType, m.MsgBody);
  }
}

}  // namespace

bool IsKnownPeer(pid_t pid) {
  // Pids of zero or below are never known.
  if (pid <= 0) return false;
  // The worker itself and its parent are always accepted; for any other pid the plugin status map
  // decides.
  if (pid == ::getpid() || pid == ::getppid()) return true;
  return publish::IsPluginProcess(pid);
}

bool IsSafeFd(int fd, const std::string& key) {
  // Forwarded keys skip the peer check entirely.
  if (key.starts_with("agent.forward.")) return true;
  pid_t pid = msgq::PeerPid(fd);
  // A peer pid of 0 drops the message without a log line.
  if (pid == 0) return false;
  if (IsKnownPeer(pid)) return true;
  log::Info("unsafe fd package, drop it! ", pid);
  return false;
}

void envHandle(const std::string& body) {
  auto object = utils::ParseJsonObject(body);
  if (object) {
    for (const auto& [name, value] : object->items())
      if (!value.is_string()) object = utils::Fail(utils::Error("json: the value of " + name + " is not a string"));
  }
  // If any value is not a string, the whole object fails and no variable is set.
  if (!object) {
    log::Error(" envHandle failed, msg is ", body, object.error());
    return;
  }
  for (const auto& [name, value] : object->items()) {
    // Variables are set one at a time in the object's order, with names taken as they are.
    utils::Setenv(name, value.get<std::string>());
    log::Info("environment set:", name + "=" + value.get<std::string>());
  }
}

std::string ReportKey(int type) {
  // Example: type 12 gives "agent.report.businessinfo.used", 150 gives "agent.report.error", and 7
  // gives "agent.report.defaultinfo".
  static const std::map<int, const char*> endings = {
      {1, "devinfo"},      {2, "businessinfo"},      {3, "flowinfo"},      {4, "netinfo"},
      {5, "regedt"},       {6, "regedt.single"},     {11, "devinfo.used"}, {12, "businessinfo.used"},
      {13, "flowinfo.used"}, {14, "netinfo.used"},   {15, "band"},         {16, "band.single"}};
  std::string ending = "defaultinfo";
  if (auto it = endings.find(type); it != endings.end())
    ending = it->second;
  else if (type >= 100 && type <= 199)
    ending = "error";
  return "agent.report." + ending;
}

void report2key(const std::string& key, const std::string& body) {
  auto members = utils::ParseJsonObject(body);
  if (!members) {
    log::Error("err handle failed, msg key is ", key);
    return;
  }
  nlohmann::json merged = boot::GetVendorInterfaceMap();
  // The sender's members overwrite settings-map members of the same name.
  for (auto& [name, value] : members->items()) merged[name] = std::move(value);
  msgq::Publish(utils::JsonText(merged), key);
}

void report(int type, const std::string& body) { report2key(ReportKey(type), body); }

// The reports task loops until Get returns nothing, which the destructor brings about by closing
// the queue.
WorkerSocket::WorkerSocket(int listener)
    : queue_(kWorkerSocketQueue),
      reports_("worker-reports",
               [this](const utils::StopToken&) {
                 while (auto m = queue_.Get()) Act(*m);
               }),
      inbox_(std::make_unique<msgq::LocalInbox>(listener, "worker-socket",
                                                [this](int fd, const msgq::Received& got) { Take(fd, got); })) {}

WorkerSocket::~WorkerSocket() {
  // The inbox goes first so no Take can put into the queue after it is closed; closing the queue
  // then lets the reports loop end before the join.
  inbox_.reset();
  queue_.Close();
  reports_.Join();
}

void WorkerSocket::Take(int fd, const msgq::Received& got) {
  const msgq::ReportMsg& m = got.msg;
  // Receive errors and empty bodies are dropped before the sender is checked.
  if (got.err || m.MsgBody.empty()) {
    log::Error("recvMsg[bad]:", m.MsgBody, "===", m.MsgType, "===", m.MsgKey, got.err);
    return;
  }
  log::Info("recvMsg:", m.MsgBody, "===", m.MsgType, "===", m.MsgKey);
  // Forwarded keys pass without a peer check, yet the accepted message still records the peer pid,
  // which Act checks for environment updates.
  if (!IsSafeFd(fd, m.MsgKey)) return;
  // For types 15 and 16 without a key, the sender gets the MQTT status figure written back on the
  // same descriptor before the report is queued.
  if (m.MsgKey.empty() && (m.MsgType == 15 || m.MsgType == 16))
    (void)log::WriteAll(fd, std::to_string(msgq::Figures().mqttStatus.load()));
  // Handing over never waits: relaying may wait for a full outbound queue, accepting must not.
  if (!queue_.TryPut(Accepted{m, msgq::PeerPid(fd)}))
    log::Error("worker socket: too many reports waiting, dropped:", m.MsgType, m.MsgKey);
}

std::unique_ptr<WorkerSocket> LoopRecvPluginMsg() {
  auto fd = msgq::ListenUnix(boot::Runtime().agentSock);
  // A listen failure goes to log::Panic; otherwise the listening descriptor is handed to a new
  // WorkerSocket.
  if (!fd) log::Panic("listen error:", fd.error());
  return std::unique_ptr<WorkerSocket>(new WorkerSocket(*fd));
}

}  // namespace agent::report
