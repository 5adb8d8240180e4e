/*
 * Implements the process clock: RealClock passes through to the system and steady clocks, while
 * FakeClock keeps a mutex-guarded elapsed time that moves only on Sleep, Advance or an unanswered
 * WaitFor, and records sleeps and time sets for inspection. The installed clock is a shared
 * pointer swapped under installMu, so a caller holding one from GetClock keeps using it after
 * SetClock replaces it.
 */
#include "utils/clock.hpp"

#include <sys/time.h>

#include <thread>

namespace agent::utils {

std::chrono::system_clock::time_point RealClock::Now() { return std::chrono::system_clock::now(); }
std::chrono::steady_clock::time_point RealClock::Monotonic() { return std::chrono::steady_clock::now(); }
void RealClock::Sleep(Duration d) { std::this_thread::sleep_for(d); }
bool RealClock::WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration d) {
  return cv.wait_for(lock, d) == std::cv_status::no_timeout;
}

Error RealClock::SetSystemTime(std::chrono::system_clock::time_point t) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  // Split into whole seconds and the remainder: 1.5 s becomes {1, 500000}.
  const timeval tv{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
  if (::settimeofday(&tv, nullptr) != 0) return Error::FromErrno("settimeofday");
  return {};
}

bool Clock::SleepOrStop(Duration d, StopState& stop) {
  std::unique_lock lock(stop.mu);
  // The end is fixed once under stop.mu; after each wake, spurious or not, the request is checked
  // again and the time left recomputed, so true means the time ran out with no request.
  const auto end = Monotonic() + d;
  while (!stop.requested) {
    auto left = end - Monotonic();
    if (left <= Duration::zero()) return true;
    WaitFor(stop.cv, lock, left);
  }
  return false;
}

FakeClock::FakeClock(std::chrono::system_clock::time_point start) : start_(start) {}

std::chrono::system_clock::time_point FakeClock::Now() {
  std::lock_guard lock(mu_);
  // Now and Monotonic both add the same elapsed time, so the two move together.
  return start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

std::chrono::steady_clock::time_point FakeClock::Monotonic() {
  std::lock_guard lock(mu_);
  return std::chrono::steady_clock::time_point{} + elapsed_;
}

void FakeClock::Sleep(Duration d) {
  std::lock_guard lock(mu_);
  sleeps_.push_back(d);
  elapsed_ += d;
}

bool FakeClock::WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration d) {
  // Work already under way in other threads (real I/O) gets a moment of real time to
  // deliver; when nothing comes, the whole time-out passes at once.
  if (cv.wait_for(lock, std::chrono::seconds(1)) == std::cv_status::no_timeout) return true;
  // The whole time-out is spent at once, then the caller is told it timed out and re-checks its
  // condition.
  Advance(d);
  return false;
}

bool FakeClock::SleepOrStop(Duration d, StopState& stop) {
  {
    std::lock_guard lock(stop.mu);
    if (stop.requested) return false;
  }
  // The sleep is not made under stop.mu, so a stop requested meanwhile does not shorten it but
  // still makes the result false.
  Sleep(d);
  std::lock_guard lock(stop.mu);
  return !stop.requested;
}

Error FakeClock::SetSystemTime(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  if (!refusal_.empty()) return Error(refusal_);
  systemTimeSets_.push_back(t);
  // start_ is chosen so that Now() returns t with elapsed_ unchanged: with 10 s elapsed, start_
  // becomes t minus 10 s.
  start_ = t - std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
  return {};
}

void FakeClock::RefuseSystemTime(std::string why) {
  std::lock_guard lock(mu_);
  refusal_ = std::move(why);
}

std::vector<std::chrono::system_clock::time_point> FakeClock::SystemTimeSets() {
  std::lock_guard lock(mu_);
  return systemTimeSets_;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  elapsed_ += d;
}

std::vector<Duration> FakeClock::Sleeps() {
  std::lock_guard lock(mu_);
  return sleeps_;
}

namespace {
std::shared_ptr<Clock> realClock = std::make_shared<RealClock>();
std::mutex installMu;
std::shared_ptr<Clock> installed = realClock;
}  // namespace

std::shared_ptr<Clock> GetClock() {
  std::lock_guard lock(installMu);
  return installed;
}

void SetClock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(installMu);
  // A null clock puts the real clock back, so GetClock never returns null.
  installed = clock ? std::move(clock) : realClock;
}

}  // namespace agent::utils
