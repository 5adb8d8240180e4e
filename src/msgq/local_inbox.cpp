/*
 * Serves a listening Unix socket on one thread. poll watches an eventfd, the listener and every
 * pending connection. Bytes collect per connection until the peer closes, the size limit is passed
 * or the connection's deadline expires; the text is then decoded, handed to the handler with the
 * fd and closed. The destructor requests a stop, signals the eventfd so poll returns, joins, and
 * closes both descriptors. Accepting pauses while maxPending connections are open or for a second
 * after an accept error.
 */
#include "msgq/local_inbox.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "log/log.hpp"

namespace agent::msgq {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Connection {
  int fd = -1;
  std::string text;
  SteadyClock::time_point deadline;
  // done is set at end of stream or on a read error, and err on overflow or timeout. Either one
  // finishes the connection.
  bool done = false;
  utils::Error err;
};

}  // namespace

LocalInbox::LocalInbox(int listener, const std::string& name, Handler handler, Limits limits)
    : listener_(listener), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), handler_(std::move(handler)), limits_(limits) {
  ::fcntl(listener_, F_SETFL, ::fcntl(listener_, F_GETFL) | O_NONBLOCK);
  thread_ = utils::Thread(name, [this](const utils::StopToken& stop) { Serve(stop); });
}

LocalInbox::~LocalInbox() {
  // Stop is requested before the eventfd write, so the loop sees it as soon as poll returns.
  thread_.RequestStop();
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.Join();
  ::close(wake_);
  ::close(listener_);
}

void LocalInbox::Serve(const utils::StopToken& stop) {
  std::vector<Connection> pending;
  std::vector<pollfd> fds;
  char buf[64 * 1024];
  // Out of descriptors, accepting pauses a second instead of spinning on the ready listener.
  SteadyClock::time_point acceptPausedUntil{};
  while (!stop.StopRequested()) {
    const auto now = SteadyClock::now();
    std::optional<SteadyClock::time_point> wakeAt;
    for (const auto& c : pending) wakeAt = wakeAt ? std::min(*wakeAt, c.deadline) : c.deadline;
    const bool accepting = pending.size() < limits_.maxPending && now >= acceptPausedUntil;
    // While paused, poll also wakes at the pause's end so the listener rejoins.
    if (!accepting && now < acceptPausedUntil) wakeAt = wakeAt ? std::min(*wakeAt, acceptPausedUntil) : acceptPausedUntil;
    int timeoutMs = -1;
    // Rounded up so poll cannot return just short of a deadline, e.g. 0.3 ms left gives 1. An
    // elapsed deadline gives 0, and no deadline gives -1, which means wait indefinitely.
    if (wakeAt) timeoutMs = static_cast<int>(std::max<long>(std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - now).count(), 0));
    // The listener stays in slot 1 even when not accepting, so connection i is always at slot i+2.
    fds.assign({{wake_, POLLIN, 0}, {listener_, static_cast<short>(accepting ? POLLIN : 0), 0}});
    for (const auto& c : pending) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) {
      log::Error("local socket:", utils::Error::FromErrno("poll"));
      return;
    }
    if (stop.StopRequested()) break;

    for (std::size_t i = 0; i < pending.size(); ++i) {
      Connection& c = pending[i];
      if (fds[i + 2].revents == 0) continue;
      ssize_t n = ::read(c.fd, buf, sizeof buf);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        c.done = true;  // a read error ends the message like the end of the stream
      } else if (c.text.size() + static_cast<std::size_t>(n) > limits_.maxBytes) {
        c.err = utils::Error("read unix: message larger than " + std::to_string(limits_.maxBytes) + " bytes");
      } else {
        c.text.append(buf, static_cast<std::size_t>(n));
      }
    }
    const auto after = SteadyClock::now();
    // Checked against the time after the reads, so a connection whose data arrived in this pass is
    // not marked late.
    for (Connection& c : pending) {
      if (!c.done && !c.err && after >= c.deadline)
        c.err = utils::Error("read unix: no complete message within " + std::to_string(limits_.perConnection.count()) + " ms");
      if (!c.done && !c.err) continue;
      Received got;
      if (c.err) {
        got.err = c.err;
        log::Error(got.err);
      } else {
        got = DecodeReportMsg(c.text);
      }
      try {
        // Handler exceptions are logged, and the connection is closed regardless.
        handler_(c.fd, got);
      } catch (const std::exception& e) {
        log::Error("local socket: message handling failed:", e.what());
      }
      ::close(c.fd);
      c.fd = -1;
    }
    std::erase_if(pending, [](const Connection& c) { return c.fd < 0; });

    // Accepts only after finished connections are erased, so freed slots count. It drains the
    // backlog until EAGAIN or the limit.
    if (fds[1].revents != 0) {
      while (pending.size() < limits_.maxPending) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) break;
          log::Error("accept error:", utils::Error::FromErrno("accept"));
          // Any other error, such as running out of descriptors, pauses accepting for a second.
          acceptPausedUntil = SteadyClock::now() + std::chrono::seconds(1);
          break;
        }
        pending.push_back({.fd = fd, .deadline = SteadyClock::now() + limits_.perConnection});
      }
    }
  }
  // On stop, unfinished connections are closed without calling the handler.
  for (const auto& c : pending) ::close(c.fd);
}

}  // namespace agent::msgq
