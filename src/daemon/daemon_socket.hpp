// The daemon socket: requests of the worker the daemon started, one message per connection,
// handled one at a time (an update or a recovery holds the socket until it ends).
#pragma once

#include <memory>

#include "msgq/local_messages.hpp"
#include "utils/thread.hpp"

namespace agent::daemon {

inline constexpr int kWorkerStartedMsgType = 253;
inline constexpr int kUpdateAgentMsgType = 255;
inline constexpr int kRecoveryMsgType = 256;
inline constexpr int kLifecycleEventMsgType = 240;

// Listening on the daemon socket and its accept task; stopping it closes the socket.
class DaemonSocket {
 public:
  ~DaemonSocket() { Stop(); }
  void Stop();

 private:
  friend std::unique_ptr<DaemonSocket> LoopRecvAgentMsg();
  int fd_ = -1;
  utils::Thread thread_;
};

// Listens at the daemon socket path (a panic when it cannot) and serves it on its own task.
std::unique_ptr<DaemonSocket> LoopRecvAgentMsg();

// Whether the connection comes from the worker process the daemon started.
bool isSafeFd(int fd);

// Acts on one accepted message.
void HandleDaemonMessage(const msgq::ReportMsg& msg);

}  // namespace agent::daemon
