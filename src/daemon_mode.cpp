/*
 * A plain daemon entry: it opens its own log, writes the banner and then parks the main thread in
 * pause(), while a separate task waits for SIGINT or SIGTERM. The first such signal flushes stdio
 * and ends the process with status 0.
 */
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "boot/settings.hpp"
#include "log/log.hpp"
#include "roles.hpp"
#include "signals.hpp"
#include "utils/go.hpp"

namespace agent {

namespace {

void signalHandleD(std::shared_ptr<utils::Chan<int>> signals) {
  while (auto sig = signals->Get()) {
    log::Info("D Recv signal:", SignalName(*sig));
    std::fflush(nullptr);
    // _Exit skips destructors and atexit handlers, so stdio buffers are flushed by hand first.
    std::_Exit(0);
  }
}

}  // namespace

void DaemonMode() {
  log::Init("agentDaemon.log", boot::Setting("Deploy"));
  log::Info(Banner());

  auto signals = NotifySignals({SIGINT, SIGTERM});
  utils::Go([signals] { signalHandleD(signals); });

  // Whenever pause returns, the loop enters it again, so the main thread stays parked until the
  // signal task ends the process.
  for (;;) ::pause();
}

}  // namespace agent
