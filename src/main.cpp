// The process entry: start-up, then exactly one role.
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "boot/clock_check.hpp"
#include "boot/settings.hpp"
#include "boot/start_up.hpp"
#include "boot/startup_facts.hpp"
#include "check/self_check.hpp"
#include "log/log.hpp"
#include "roles.hpp"
#include "utils/signals.hpp"

int main(int argc, char** argv) {
  using namespace agent;
  // A peer that closes its socket early (a plugin, a broker) must cost a failed write, not
  // the process.
  ::signal(SIGPIPE, SIG_IGN);
#ifdef M_MMAP_THRESHOLD
  // Large blocks (a big task message, a download's buffers) get pages of their own that go
  // back to the system when freed, instead of growing the heap for good.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
#ifdef M_ARENA_MAX
  // Two heaps for all threads: a burst of tasks on many threads would otherwise leave an
  // arena per thread behind, holding memory the worker no longer uses.
  ::mallopt(M_ARENA_MAX, 2);
#endif
  try {
    boot::Init(argc, argv);
    if (boot::Facts().role == boot::Role::Check) {
      check::CheckReport report;
      std::exit(check::SelfCheck(boot::Facts().configName, report));
    }
    // Before any background task exists, so that only the signal thread receives them.
    utils::BlockSignals({SIGINT, SIGTERM, SIGUSR1});
    const bool daemonRole = boot::Facts().role == boot::Role::Daemon;
    // The role's log is opened here, so the clock check that runs beside the role's
    // start-up writes into it too.
    log::Init(daemonRole ? daemon::kLogFile : worker::kLogFile, boot::Setting("Deploy"));
    utils::Thread clockCheck = boot::StartClockCheck();
    if (daemonRole) daemon::DaemonMode();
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
