// Owned threads and the retry helper: names, stop requests that wake pauses, schedules as data.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "utils/retry.hpp"
#include "utils/thread.hpp"

namespace agent::utils {
namespace {

using namespace std::chrono_literals;

TEST(ThreadTest, ANamedLoopWakesFromItsPauseOnAStopRequestAndIsJoined) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> finished{false};
  auto started = std::chrono::steady_clock::now();
  {
    Thread loop("test-loop", [&](const StopToken& stop) {
      tid = ::gettid();
      while (stop.SleepFor(1h)) {
      }
      finished = true;
    });
    ASSERT_TRUE(testing::WaitUntil([&] { return tid.load() != 0; }, 5s));
    std::string comm = testing::ReadFile("/proc/self/task/" + std::to_string(tid.load()) + "/comm");
    EXPECT_EQ(comm, "test-loop\n");
  }  // the owner's end stops and joins it
  EXPECT_TRUE(finished);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(ThreadTest, AGroupStopsItsLoopsAndLeavesOneThatWillNotEndToTheProcess) {
  std::atomic<int> ended{0};
  // The loop left running outlives this test's frame: it uses only what it holds.
  struct Busy {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> ended{false};
  };
  auto busy = std::make_shared<Busy>();
  ThreadGroup group;
  for (const char* name : {"pausing-1", "pausing-2"})
    group.Add(Thread(name, [&](const StopToken& stop) {
      while (stop.SleepFor(1h)) {
      }
      ++ended;
    }));
  // A loop inside a call that does not look at the stop (a network exchange, say).
  group.Add(Thread("busy", [busy](const StopToken&) {
    busy->released.wait();
    busy->ended = true;
  }));
  const auto started = std::chrono::steady_clock::now();
  group.StopAll(300ms);
  EXPECT_EQ(ended, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  std::atomic<bool> lateLoopEnded{false};
  group.Add(Thread("late", [&](const StopToken& stop) {
    while (stop.SleepFor(1h)) {
    }
    lateLoopEnded = true;
  }));
  EXPECT_TRUE(lateLoopEnded) << "a loop added after the stop is stopped at once";
  EXPECT_FALSE(busy->ended);
  busy->release.set_value();
  EXPECT_TRUE(testing::WaitUntil([&] { return busy->ended.load(); }, 5s));
}

TEST(ThreadTest, AGroupKeepsOnlyTheLoopsStillRunning) {
  ThreadGroup group;
  std::promise<void> ended;
  auto endedOnce = ended.get_future();
  group.Add(Thread("short", [&](const StopToken&) { ended.set_value(); }));
  endedOnce.wait();
  for (int i = 0; i < 3; ++i)
    group.Add(Thread("pausing", [](const StopToken& stop) {
      while (stop.SleepFor(1h)) {
      }
    }));
  EXPECT_TRUE(testing::WaitUntil([&] {
    group.Add(Thread("short", [](const StopToken&) {}));  // joined by a later Add once ended
    return group.Size() <= 4;
  }, 5s));
  group.StopAll();
}

TEST(RetryTest, TheScheduleIsDataAndEveryPauseGoesThroughTheClock) {
  auto clock = std::make_shared<FakeClock>();
  SetClock(clock);
  RetrySchedule schedule{.attempts = 4, .pause = [](int failures) { return std::chrono::minutes(failures); }};
  std::vector<int> attempts, reported;
  Error last = Retry(schedule, StopToken(), [&](int n) {
    attempts.push_back(n);
    return Error("down " + std::to_string(n));
  }, [&](int failures, const Error&) { reported.push_back(failures); });
  EXPECT_EQ(last.Text(), "down 3");
  EXPECT_EQ(attempts, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(reported, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(clock->Sleeps(), (std::vector<Duration>{1min, 2min, 3min}));

  // A schedule that pauses after its last failure too reports that failure before its pause.
  schedule.pauseAfterLast = true;
  reported.clear();
  EXPECT_TRUE(Retry(schedule, StopToken(), [](int) { return Error("down"); },
                    [&](int failures, const Error&) { reported.push_back(failures); }));
  EXPECT_EQ(reported, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(clock->Sleeps(), (std::vector<Duration>{1min, 2min, 3min, 1min, 2min, 3min, 4min}));
  schedule.pauseAfterLast = false;

  // Success ends it; a fatal error ends it; so does a stop request.
  EXPECT_FALSE(Retry(schedule, StopToken(), [](int n) { return n < 2 ? Error("x") : Error(); }));
  schedule.fatal = [](const Error& e) { return e.Text() == "fatal"; };
  int calls = 0;
  EXPECT_EQ(Retry(schedule, StopToken(), [&](int) { return ++calls, Error("fatal"); }).Text(), "fatal");
  EXPECT_EQ(calls, 1);
  StopToken stop;
  stop.RequestStop();
  calls = 0;
  EXPECT_TRUE(Retry(schedule, stop, [&](int) { return ++calls, Error("down"); }));
  EXPECT_EQ(calls, 1);
  SetClock(nullptr);
}

}  // namespace
}  // namespace agent::utils
