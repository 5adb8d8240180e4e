// Waiting for something to happen: a condition polled until it holds or a deadline passes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace agent::testing {

// True as soon as cond() holds; false when it still does not after `limit`.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace agent::testing
