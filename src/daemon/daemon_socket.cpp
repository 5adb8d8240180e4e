/*
 * Serves the daemon's unix socket on a thread of its own. Serve accepts one connection at a time,
 * drops any whose peer is not the started worker, reads one message, hands it to
 * HandleDaemonMessage and closes the connection. Messages are handled inside the accept loop, so a
 * long update or recovery holds back every further connection until it returns. DaemonSocket::Stop
 * requests the stop, shuts the listener down to wake accept, joins the thread and only then closes
 * the descriptor.
 */
#include "daemon/daemon_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "boot/resolver_files.hpp"
#include "boot/settings.hpp"
#include "daemon/agent_update.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/recovery.hpp"
#include "daemon/resolver_service.hpp"
#include "log/log.hpp"
#include "utils/retry.hpp"

namespace agent::daemon {

namespace {

// The worker may still be setting up its socket: three tries, a second apart.
void AnswerWorkerStarted() {
  // Retry gives up early when DaemonStop is requested; the reply is a type-240 message carrying
  // the current EventMap.
  const utils::RetrySchedule schedule{.attempts = 3, .pause = [](int) { return std::chrono::seconds(1); }};
  utils::Error e = utils::Retry(schedule, DaemonStop(), [](int) {
    return msgq::ReportJson2Msgq(boot::Runtime().agentSock, kLifecycleEventMsgType, EventMap());
  });
  if (e) log::Info("send to agent 3 times failed,drop it!");
}

void Serve(int listener, const utils::StopToken& stop) {
  while (!stop.StopRequested()) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop.StopRequested()) return;
      log::Error("accept error:", utils::Error::FromErrno("accept"));
      // EINVAL or EBADF mean the listener was shut down or closed, so the task ends; any other
      // accept error just loops to accept again.
      if (errno == EINVAL || errno == EBADF) return;  // the socket is gone
      continue;
    }
    if (!isSafeFd(fd)) {
      log::Info("unsafe fd package, drop it!");
      ::close(fd);
      continue;
    }
    msgq::Received got = msgq::MsgRcv(fd);
    // Read errors and empty bodies are dropped without a log line.
    if (got.err || got.msg.MsgBody.empty()) {
      ::close(fd);
      continue;
    }
    log::Info("recv msg ", got.msg.MsgBody, "===", got.msg.MsgType);
    HandleDaemonMessage(got.msg);
    ::close(fd);
  }
}

}  // namespace

bool isSafeFd(int fd) {
  pid_t peer = msgq::PeerPid(fd);
  // A peer pid of 0 means the peer could not be determined, and the connection is refused.
  if (peer == 0) return false;
  pid_t worker = WorkerPid();
  // Before the first worker start WorkerPid is 0, so every connection is refused until then.
  if (worker != 0 && peer == worker) return true;
  log::Info("unsafe fd package, drop it! ", peer);
  return false;
}

void HandleDaemonMessage(const msgq::ReportMsg& msg) {
  switch (msg.MsgType) {
    case kWorkerStartedMsgType:
      AnswerWorkerStarted();
      break;
    case kUpdateAgentMsgType:
      updateAgent(msg.MsgBody);
      break;
    case kRecoveryMsgType:
      agentRecoveryByHTTP(DaemonStop());
      break;
    case boot::kResolverFilesMsgType:
      updateUnbound(msg.MsgBody);
      break;
    default:
      log::Info("to default msg ", msg.MsgBody, "===", msg.MsgType);
  }
}

std::unique_ptr<DaemonSocket> LoopRecvAgentMsg() {
  auto fd = msgq::ListenUnix(boot::Runtime().daemonSock);
  if (!fd) log::Panic("listen error:", fd.error());
  auto socket = std::make_unique<DaemonSocket>();
  socket->fd_ = *fd;
  // The thread captures the listening descriptor by value; fd_ holds the same one so Stop can shut
  // it down and close it.
  socket->thread_ = utils::Thread("daemon-socket", [listener = *fd](const utils::StopToken& stop) { Serve(listener, stop); });
  return socket;
}

void DaemonSocket::Stop() {
  if (fd_ < 0) return;
  // The stop is requested before the shutdown so that Serve, woken by the failing accept, sees it
  // and returns without logging an error.
  thread_.RequestStop();
  ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
  thread_.Join();
  ::close(fd_);
  // With fd_ at -1 a second Stop, such as the destructor's after Exit, does nothing.
  fd_ = -1;
}

}  // namespace agent::daemon
