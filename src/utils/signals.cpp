#include "utils/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <thread>

#include "utils/thread.hpp"
#include "utils/text.hpp"

namespace agent::utils {

namespace {
sigset_t SetOf(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  return set;
}
}  // namespace

void BlockSignals(std::initializer_list<int> signals) {
  sigset_t set = SetOf(signals);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::shared_ptr<utils::Chan<int>> NotifySignals(std::initializer_list<int> signals) {
  auto queue = std::make_shared<utils::Chan<int>>(1);
  sigset_t set = SetOf(signals);
  // Waits for the process's life, so it is neither a short task nor a loop anyone stops.
  std::thread([queue, set] {
    NameThisThread("sigwait");
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) queue->Put(sig);
    }
  }).detach();
  return queue;
}

std::string SignalName(int sig) {
  const char* d = strsignal(sig);
  return utils::ToLower(d != nullptr ? d : "signal " + std::to_string(sig));
}

}  // namespace agent::utils
