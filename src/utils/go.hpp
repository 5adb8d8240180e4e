// Starts a short background task on its own detached thread, named "task" unless named. A
// panic (or any other escaped exception) in a task that does not catch it ends the process
// with a non-zero status, and the daemon starts a new worker.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>

#include "log/log.hpp"
#include "utils/thread.hpp"

namespace agent::utils {

template <typename F>
void Go(F&& fn);

// Tasks started by Go that have not ended yet.
inline std::atomic<int>& RunningTasks() {
  static std::atomic<int> running{0};
  return running;
}

// As Go, on a thread that carries the name (shown in /proc/<pid>/task/*/comm).
template <typename F>
void Go(const char* name, F&& fn) {
  Go([name, fn = std::forward<F>(fn)]() mutable {
    NameThisThread(name);
    fn();
  });
}

template <typename F>
void Go(F&& fn) {
  ++RunningTasks();
  std::thread([fn = std::forward<F>(fn)]() mutable {
    NameThisThread("task");  // not its starter's name, which would mislead in a thread list
    struct Ended {
      ~Ended() { --RunningTasks(); }
    } ended;
    try {
      fn();
    } catch (const log::PanicError&) {
      std::fflush(nullptr);
      std::_Exit(2);
    } catch (const std::exception& e) {
      log::Error("background task ended by an unexpected error:", e.what());
      std::fflush(nullptr);
      std::_Exit(2);
    }
  }).detach();
}

}  // namespace agent::utils
