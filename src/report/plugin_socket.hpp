// The worker socket: plugins, scripts and the daemon hand reports over it; the worker checks
// who sent each and relays it to the platform under a key chosen by its key or type. A few
// types are commands for the worker itself.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "msgq/local_inbox.hpp"
#include "utils/chan.hpp"
#include "utils/thread.hpp"

namespace agent::report {

// Message types that are not reports.
inline constexpr int kContainerInventoryRequest = 20;
inline constexpr int kLifecycleEvent = 240;
inline constexpr int kEnvironmentUpdate = 241;

inline constexpr std::size_t kWorkerSocketQueue = 4096;  // reports accepted but not yet relayed

// A report taken from the worker socket, with the process that sent it.
struct Accepted : msgq::ReportMsg {
  pid_t peer = 0;
};

// The worker socket: its connections are read side by side (msgq::LocalInbox), checked and
// answered there, and the reports relayed in order by a task of their own, so a relay that
// waits for a full outbound queue never stops the socket from accepting.
class WorkerSocket {
 public:
  ~WorkerSocket();  // stops accepting, relays what was accepted, joins
  WorkerSocket(const WorkerSocket&) = delete;
  WorkerSocket& operator=(const WorkerSocket&) = delete;

 private:
  friend std::unique_ptr<WorkerSocket> LoopRecvPluginMsg();
  explicit WorkerSocket(int listener);
  void Take(int fd, const msgq::Received& got);

  utils::Chan<Accepted> queue_;
  utils::Thread reports_;
  std::unique_ptr<msgq::LocalInbox> inbox_;
};

// Listens on the worker socket (ends the worker when it cannot) and serves it.
std::unique_ptr<WorkerSocket> LoopRecvPluginMsg();

// Whether a message from peer pid may be acted on: the worker itself, the daemon (its
// parent), a plugin it runs, or anyone for "agent.forward." keys.
bool IsSafeFd(int fd, const std::string& key);
bool IsKnownPeer(pid_t pid);

// Sets the worker's environment from a JSON object of strings.
void envHandle(const std::string& body);

// The routing key of a typed report ("agent.report." + ending).
std::string ReportKey(int type);
// Relays a report: the settings map with "extra_cfg", then the body's members over it.
void report2key(const std::string& key, const std::string& body);
void report(int type, const std::string& body);

}  // namespace agent::report
