/*
 * Tests that Chan bounds its queue, keeps order, wakes waiters on Close and on a stop request, and
 * that GetFor times out on the installed fake clock or delivers on the real one; FakeClock's
 * record of sleeps is checked too.
 */
#include "utils/chan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/wait.hpp"
#include "utils/go.hpp"
#include "utils/thread.hpp"

namespace agent::utils {
namespace {

TEST(ChanTest, WriterWaitsWhileFullAndEveryItemArrivesInOrder) {
  Chan<int> ch(2);
  std::atomic<int> put{0};
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) {
      ch.Put(i);
      put = i + 1;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(put.load(), 3);  // two queued, at most one more waiting in Put
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ch.Get(), i);
  writer.join();
  // After the hundred Gets the queue is empty, so capacity 2 takes two TryPuts and refuses the
  // third, making the conjunction false.
  EXPECT_FALSE(ch.TryPut(1) && ch.TryPut(2) && ch.TryPut(3));
}

TEST(ChanTest, CloseWakesReadersAndWritersButKeepsWhatIsQueued) {
  Chan<std::string> ch(1);
  ASSERT_TRUE(ch.Put("kept"));
  // The queue already holds one item at capacity 1, so this Put blocks until Close makes it return
  // false.
  std::thread blockedWriter([&] { EXPECT_FALSE(ch.Put("refused")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ch.Close();
  blockedWriter.join();
  EXPECT_EQ(ch.Get(), "kept");
  // Close leaves "kept" for Get; only once the queue is empty does Get return nullopt.
  EXPECT_EQ(ch.Get(), std::nullopt);
}

TEST(ChanTest, AReaderOfAnOwnedLoopEndsOnItsStopRequestAndLeavesTheQueueWhole) {
  Chan<int> ch(4);
  std::vector<int> taken;
  std::atomic<int> count{0};
  {
    Thread reader("reader", [&](const StopToken& stop) {
      while (auto v = ch.Get(stop)) {
        taken.push_back(*v);
        ++count;
      }
    });
    ch.Put(1);
    ch.Put(2);
    EXPECT_TRUE(testing::WaitUntil([&] { return count == 2; }, std::chrono::seconds(5)));
  }  // blocked in Get: the stop wakes it and the owner joins it
  EXPECT_EQ(taken, (std::vector<int>{1, 2}));

  StopToken stopped;
  stopped.RequestStop();
  ch.Put(3);
  // A stop already requested wins over a queued item: Get returns nullopt and 3 stays in the queue
  // for TryGet.
  EXPECT_EQ(ch.Get(stopped), std::nullopt);
  EXPECT_EQ(ch.TryGet(), 3);
}

TEST(ChanTest, GetForTimesOutOnTheInstalledClock) {
  auto fake = std::make_shared<FakeClock>();
  SetClock(fake);
  Chan<int> ch(1);
  auto before = fake->Monotonic();
  EXPECT_EQ(ch.GetFor(std::chrono::seconds(60)), std::nullopt);  // returns at once
  // The fake clock advanced by the full 60 seconds, showing GetFor's wait ran on it.
  EXPECT_GE(fake->Monotonic() - before, std::chrono::seconds(60));
  ch.Put(7);
  EXPECT_EQ(ch.GetFor(std::chrono::seconds(60)), 7);
  SetClock(nullptr);
}

TEST(ChanTest, RealClockGetForDeliversAnItemPutMeanwhile) {
  Chan<int> ch(1);
  Go([&ch] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ch.Put(5);
  });
  // The 20 ms sleep makes GetFor wait before the item arrives; the 10 s limit only bounds a
  // failing run.
  EXPECT_EQ(ch.GetFor(std::chrono::seconds(10)), 5);
}

TEST(FakeClockTest, SleepsAdvanceTimeAndAreRecorded) {
  FakeClock clock;
  auto t0 = clock.Now();
  clock.Sleep(std::chrono::seconds(10));
  clock.Sleep(std::chrono::seconds(20));
  EXPECT_EQ(clock.Now() - t0, std::chrono::seconds(30));
  // Sleeps lists every duration slept, in order.
  EXPECT_EQ(clock.Sleeps(), (std::vector<Duration>{std::chrono::seconds(10), std::chrono::seconds(20)}));
}

}  // namespace
}  // namespace agent::utils
