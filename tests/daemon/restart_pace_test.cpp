#include <gtest/gtest.h>

#include "daemon/restart_pace.hpp"

namespace agent::daemon {
namespace {

using namespace std::chrono_literals;

TEST(RestartPaceTest, QuickEndsPastTheRecoverySlowDownUntilAWorkerRunsTenMinutes) {
  RestartPace pace;
  for (int i = 0; i < 30; ++i) ASSERT_EQ(pace.After(200ms), 1s) << i;  // a second apart, the recovery included
  std::vector<utils::Duration> pauses;
  for (int i = 0; i < 10; ++i) pauses.push_back(pace.After(200ms));
  EXPECT_EQ(pauses, (std::vector<utils::Duration>{2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s}));
  EXPECT_EQ(pace.After(5min), 300s);  // neither quick nor healthy: the pace holds
  EXPECT_EQ(pace.After(10min), 1s);   // a healthy run: back to a second
  for (int i = 0; i < 30; ++i) ASSERT_EQ(pace.After(0s), 1s) << i;
  EXPECT_EQ(pace.After(0s), 2s);
}

}  // namespace
}  // namespace agent::daemon
