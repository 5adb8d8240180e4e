// A long-lived loop on a thread of its own that has a name (shown in
// /proc/<pid>/task/*/comm), a stop request and an owner that joins it. A panic (or any other
// escaped exception) ends the process with a non-zero status, as in a detached task.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "utils/stop_token.hpp"

namespace agent::utils {

class Thread {
 public:
  Thread() = default;
  // Starts fn(stop) at once under name (15 characters are kept).
  Thread(std::string name, std::function<void(const StopToken&)> fn);
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();  // requests the stop and joins

  void RequestStop() const { stop_.RequestStop(); }
  // Waits for the loop to end (after requesting the stop, or on its own).
  void Join();
  const StopToken& Stop() const { return stop_; }
  bool Running() const { return thread_.joinable(); }

 private:
  StopToken stop_;
  std::thread thread_;
};

// Names the calling thread (15 characters are kept).
void NameThisThread(const std::string& name);

}  // namespace agent::utils
