// The one replaceable clock: every pause and time-out goes through it, so tests can
// install a fake that runs minutes of retry pauses in no time and records them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "utils/error.hpp"

namespace agent::utils {

using Duration = std::chrono::steady_clock::duration;

// What a stoppable sleep waits on besides its time (see stop_token.hpp).
struct StopState {
  std::mutex mu;
  std::condition_variable cv;
  bool requested = false;
  // Wakers of loops blocked elsewhere (a queue, a socket), run once at the request.
  std::mutex wakersMu;
  std::map<int, std::function<void()>> wakers;
  int nextWaker = 0;
  bool woken = false;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  virtual std::chrono::steady_clock::time_point Monotonic() = 0;
  virtual void Sleep(Duration d) = 0;
  // Waits on cv for at most d; returns false on time-out. The caller re-checks its condition.
  virtual bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration d) = 0;
  // Sleeps d unless a stop is requested first; true when the whole time passed.
  virtual bool SleepOrStop(Duration d, StopState& stop);
  // How long d of this clock lasts in real time, for waits the clock cannot make itself (a
  // network library's poll): the same on the system's clock, shorter on a test's faster one.
  virtual Duration RealTimeOf(Duration d) { return d; }
  // Sets the system clock (microseconds kept). The one place the agent changes the time of
  // the box, so tests can watch it without touching the machine's clock.
  virtual Error SetSystemTime(std::chrono::system_clock::time_point t) = 0;
};

// Time as the system keeps it.
class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override;
  std::chrono::steady_clock::time_point Monotonic() override;
  void Sleep(Duration d) override;
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration d) override;
  Error SetSystemTime(std::chrono::system_clock::time_point t) override;
};

// Time that only moves when somebody sleeps or waits: each sleep advances it at once and is
// recorded; a wait that nothing ends within a second of real time lets its whole time-out pass.
class FakeClock : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{
                         std::chrono::seconds(1'700'000'000)});
  std::chrono::system_clock::time_point Now() override;
  std::chrono::steady_clock::time_point Monotonic() override;
  void Sleep(Duration d) override;
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration d) override;
  // Recorded like Sleep; a stop already requested ends it without time passing.
  bool SleepOrStop(Duration d, StopState& stop) override;
  // Moves Now() to t (the monotonic time goes on) and records it; fails with the refusal
  // when one is set, as a process without the privilege would.
  Error SetSystemTime(std::chrono::system_clock::time_point t) override;
  void RefuseSystemTime(std::string why);
  std::vector<std::chrono::system_clock::time_point> SystemTimeSets();

  void Advance(Duration d);
  std::vector<Duration> Sleeps();

 private:
  std::mutex mu_;
  Duration elapsed_{};
  std::chrono::system_clock::time_point start_;
  std::vector<Duration> sleeps_;
  std::vector<std::chrono::system_clock::time_point> systemTimeSets_;
  std::string refusal_;
};

// The installed clock, kept alive for as long as the caller holds it.
std::shared_ptr<Clock> GetClock();
// Installs a clock for the whole process; nullptr puts the real clock back.
void SetClock(std::shared_ptr<Clock> clock);

inline void Sleep(Duration d) { GetClock()->Sleep(d); }
inline std::chrono::system_clock::time_point Now() { return GetClock()->Now(); }
// Unix time in whole seconds, as reports carry it.
inline long long UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
}

}  // namespace agent::utils
