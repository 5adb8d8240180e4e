// A long-lived loop on a thread of its own that has a name (shown in
// /proc/<pid>/task/*/comm), a stop request and an owner that joins it. A panic (or any other
// escaped exception) ends the process with a non-zero status, as in a detached task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  // Waits at most `limit` (real time) for the loop to end; true when it did.
  bool WaitEnded(std::chrono::milliseconds limit) const;
  // Lets a loop that would not end go on alone; the process ends it.
  void Detach();
  const StopToken& Stop() const { return stop_; }
  bool Running() const { return thread_.joinable(); }

 private:
  struct Ended {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  StopToken stop_;
  std::shared_ptr<Ended> ended_ = std::make_shared<Ended>();
  std::thread thread_;
};

// The long-lived loops of a role, stopped together in the reverse order of their start. Loops
// may be added from any thread until StopAll; afterwards an added loop is stopped at once.
class ThreadGroup {
 public:
  ~ThreadGroup() { StopAll(); }
  // Adds a loop; loops that have ended by then are joined and dropped.
  void Add(Thread thread);
  std::size_t Size();  // loops held, ended ones not yet joined included
  std::size_t Running();  // loops that have not ended
  // Requests every stop first (each loop wakes from its pause), then joins, last added first.
  // A loop still busy after `limit` (a network call under way) is left to end with the process.
  void StopAll(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // As StopAll, but the group stays open for loops added later (a test's end).
  void StopCurrent(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  std::mutex mu_;
  std::vector<Thread> threads_;
  bool stopped_ = false;

  void Stop(bool forGood, std::chrono::milliseconds limit);
};

// Names the calling thread (15 characters are kept).
void NameThisThread(const std::string& name);

}  // namespace agent::utils
