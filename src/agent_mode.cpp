#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "boot/settings.hpp"
#include "db/schema.hpp"
#include "log/log.hpp"
#include "roles.hpp"
#include "signals.hpp"
#include "utils/env.hpp"
#include "utils/go.hpp"
#include "utils/process_kill.hpp"

namespace agent {

namespace {

// SIGUSR1 is acknowledged and the worker goes on; SIGINT and SIGTERM stop the plugins
// and end the worker with status 0.
void signalHandleB(std::shared_ptr<utils::Chan<int>> signals) {
  while (auto sig = signals->Get()) {
    log::Info("B Recv signal:", SignalName(*sig));
    if (*sig == SIGUSR1) continue;
    utils::KillAllPlugins();
    std::fflush(nullptr);
    std::_Exit(0);
  }
}

}  // namespace

const char* Banner() { return "========================= v0.2.47 ========================="; }

void AgentMode() {
  log::Init("agent.log", boot::Setting("Deploy"));
  log::Info(Banner());

  const boot::RuntimeSettings& rt = boot::Runtime();
  if (rt.dotEnabled) utils::Setenv("DOT_NAMESERVER", rt.dotServer);

  auto signals = NotifySignals({SIGINT, SIGTERM, SIGUSR1});
  utils::Go([signals] { signalHandleB(signals); });

  db::Init();

  for (;;) ::pause();
}

}  // namespace agent
