// The process entry: start-up, then exactly one role.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "boot/settings.hpp"
#include "boot/start_up.hpp"
#include "log/log.hpp"
#include "roles.hpp"
#include "utils/signals.hpp"

int main(int argc, char** argv) {
  using namespace agent;
  // A peer that closes its socket early (a plugin, a broker) must cost a failed write, not
  // the process.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    boot::Init(argc, argv);
    // Before any background task exists, so that only the signal thread receives them.
    utils::BlockSignals({SIGINT, SIGTERM, SIGUSR1});
    if (boot::Facts().role == boot::Role::Daemon) daemon::DaemonMode();
    worker::AgentMode();
  } catch (const log::PanicError&) {
    // Background tasks may still run: end here, without running the destructors of the
    // objects they use. Log lines are written as they come; only stdio needs flushing.
    std::fflush(nullptr);
    std::_Exit(2);
  } catch (const std::exception& e) {
    log::Error("start-up ended by an unexpected error:", e.what());
    std::fflush(nullptr);
    std::_Exit(2);
  }
}
